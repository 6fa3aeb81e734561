/*
 * Reads a unit template from the packaging directory into a flat list of section, key and value
 * settings, in file order. The lookups scan that list: get builds on all, and environment splits
 * what all returns for the service's assignments. Anything the reader does not understand is
 * recorded as a test failure and skipped, so a test goes on but cannot pass.
 */
#include "tests/support/unit_file.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace testsupport {

UnitFile UnitFile::instance(std::string_view name, std::string_view instance) {
  const std::string path =
      std::string(TEST_SOURCE_DIR) + "/../packaging/" + std::string(name);
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  UnitFile unit;
  std::string section;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';') {
      continue;
    }
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    // Only the first "=" separates key from value: "Environment=HOME=/x" gives the key
    // "Environment" and the value "HOME=/x".
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) {
      ADD_FAILURE() << path << ": not a setting: " << line;
      continue;
    }
    std::string value;
    const std::string raw = line.substr(eq + 1);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '%') {
        value.push_back(raw[i]);
        continue;
      }
      // A "%" that ends the line gets '\0' here and so lands in the failure branch below.
      const char specifier = i + 1 < raw.size() ? raw[i + 1] : '\0';
      // Steps over the specifier too, so "%%i" yields the text "%i" and not the instance.
      ++i;
      if (specifier == 'i' || specifier == 'I') {
        value += instance;
      } else if (specifier == '%') {
        value.push_back('%');
      } else {
        ADD_FAILURE() << path << ": a specifier the tests do not know: %"
                      << specifier;
      }
    }
    unit.settings_.push_back({section, line.substr(0, eq), value});
  }
  return unit;
}

std::vector<std::string> UnitFile::all(std::string_view section,
                                       std::string_view key) const {
  std::vector<std::string> out;
  for (const Setting& s : settings_) {
    if (s.section == section && s.key == key) {
      out.push_back(s.value);
    }
  }
  return out;
}

std::optional<std::string> UnitFile::get(std::string_view section,
                                         std::string_view key) const {
  std::vector<std::string> values = all(section, key);
  if (values.empty()) {
    return std::nullopt;
  }
  return values.back();
}

std::vector<std::pair<std::string, std::string>> UnitFile::environment() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& assignment : all("Service", "Environment")) {
    const std::size_t eq = assignment.find('=');
    // A space would mean several assignments or a quoted value, neither of which is split here.
    if (eq == std::string::npos || assignment.find(' ') != std::string::npos) {
      ADD_FAILURE() << "an Environment= the tests do not read: " << assignment;
      continue;
    }
    out.emplace_back(assignment.substr(0, eq), assignment.substr(eq + 1));
  }
  return out;
}

}  // namespace testsupport
