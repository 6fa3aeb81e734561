#pragma once

// UTF-8 helpers with decode-rune semantics: every byte that does not begin a
// valid sequence (overlong forms and encoded surrogates included) counts as
// one U+FFFD of length 1.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lib::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t code;       // kReplacement for an invalid byte
  std::size_t length;  // bytes consumed, at least 1
};

// Decodes the rune that starts at s[pos]. REQUIRES: pos < s.size().
inline Rune decode(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  const std::size_t left = s.size() - pos;
  auto cont = [&](std::size_t i) {
    return i < left && (static_cast<unsigned char>(s[pos + i]) & 0xC0) == 0x80;
  };
  auto byte = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i]) & 0x3F);
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) {
      return {((b0 & 0x1Fu) << 6) | byte(1), 2};
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (cont(1) && cont(2)) {
      const char32_t c = ((b0 & 0x0Fu) << 12) | (byte(1) << 6) | byte(2);
      if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
        return {c, 3};
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      const char32_t c =
          ((b0 & 0x07u) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
      if (c >= 0x10000 && c <= 0x10FFFF) {
        return {c, 4};
      }
    }
  }
  return {kReplacement, 1};
}

// Appends the UTF-8 encoding of c (a scalar value) to out.
inline void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Number of runes in s, each invalid byte counting as one.
inline std::size_t count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decode(s, i).length) {
    ++n;
  }
  return n;
}

}  // namespace lib::utf8
