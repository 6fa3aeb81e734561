#pragma once

// The systemd unit templates of packaging/, read as systemd reads their
// settings, for tests that check them or run the bot as an instance would.
//
//   testsupport::UnitFile bot = testsupport::UnitFile::instance(
//       "meetingbot@.service.in", "alice");
//   bot.get("Service", "User");            // "meetingbot-alice"
//   bot.environment();                      // {{"HOME", ...}, ...}

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

class UnitFile {
 public:
  // packaging/NAME from the source tree, with "%i" (and "%I") replaced by
  // instance and "%%" by "%". Records a test failure when the file cannot
  // be read, or holds another specifier.
  static UnitFile instance(std::string_view name, std::string_view instance);

  // Every value of key in section, in order (a key may be given more than
  // once, as Environment= is).
  std::vector<std::string> all(std::string_view section,
                               std::string_view key) const;
  // The last value of key in section; nullopt when it has none.
  std::optional<std::string> get(std::string_view section,
                                 std::string_view key) const;
  // The service's Environment= assignments, NAME and VALUE, in order.
  std::vector<std::pair<std::string, std::string>> environment() const;

 private:
  struct Setting {
    std::string section, key, value;
  };
  std::vector<Setting> settings_;
};

}  // namespace testsupport
