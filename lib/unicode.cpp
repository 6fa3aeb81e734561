#include "lib/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "lib/utf8.h"

namespace lib::unicode {

namespace {

// Code points first..last, stride apart, lower-case to themselves plus delta.
struct LowerRun {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint8_t stride;
};

constexpr LowerRun kLowerRuns[] = {
#include "lib/unicode_lower.inc"
};

// Code points first..last are all printable.
struct PrintRun {
  char32_t first;
  char32_t last;
};

constexpr PrintRun kPrintRuns[] = {
#include "lib/unicode_print.inc"
};

}  // namespace

char32_t simpleLower(char32_t c) {
  // The last run whose first code point is not above c.
  const auto* it = std::upper_bound(
      std::begin(kLowerRuns), std::end(kLowerRuns), c,
      [](char32_t v, const LowerRun& r) { return v < r.first; });
  if (it == std::begin(kLowerRuns)) {
    return c;
  }
  const LowerRun& r = *std::prev(it);
  if (c > r.last || (c - r.first) % r.stride != 0) {
    return c;
  }
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + r.delta);
}

bool isPrintable(char32_t c) {
  // Most text is ASCII, whose printable characters are one run.
  if (c < 0x80) {
    return c >= 0x20 && c < 0x7F;
  }
  // The last run whose first code point is not above c.
  const auto* it = std::upper_bound(
      std::begin(kPrintRuns), std::end(kPrintRuns), c,
      [](char32_t v, const PrintRun& r) { return v < r.first; });
  return it != std::begin(kPrintRuns) && c <= std::prev(it)->last;
}

bool isWhiteSpace(char32_t c) {
  // PropList.txt, unchanged since Unicode 6.3 removed U+180E.
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Rune r = utf8::decode(s, i);
    if (r.code == utf8::kReplacement && r.length == 1) {
      // An invalid byte (a real U+FFFD is three bytes long).
      out.push_back(s[i]);
    } else {
      utf8::append(out, simpleLower(r.code));
    }
    i += r.length;
  }
  return out;
}

std::vector<std::string> splitWords(std::string_view s) {
  std::vector<std::string> words;
  std::size_t start = 0;
  bool inWord = false;
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Rune r = utf8::decode(s, i);
    const bool space = isWhiteSpace(r.code);
    if (space && inWord) {
      words.emplace_back(s.substr(start, i - start));
      inWord = false;
    } else if (!space && !inWord) {
      start = i;
      inWord = true;
    }
    i += r.length;
  }
  if (inWord) {
    words.emplace_back(s.substr(start));
  }
  return words;
}

}  // namespace lib::unicode
