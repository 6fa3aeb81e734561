/*
 * Produces compact JSON by appending to a string. Writer tracks, for each open container, whether
 * a member has been written, and every value or key passes through separate() first, so callers
 * never place commas themselves. They must pair each begin with its end and follow each key with
 * one value. Strings and keys both go through appendQuoted, which does the escaping.
 */
#include "lib/json_writer.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/utf8.h"

namespace lib::json {

namespace {

// Bytes below 0x80 that appendQuoted copies unchanged.
constexpr std::array<bool, 128> kPlain = [] {
  std::array<bool, 128> t{};
  for (std::size_t c = 0x20; c < 0x80; ++c) {
    t[c] = true;
  }
  // These are printable but still need escaping; 0x7F stays plain.
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

void appendEscapeU(std::string& out, unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  char u[6] = {'\\',
               'u',
               kHex[(code >> 12) & 0xF],
               kHex[(code >> 8) & 0xF],
               kHex[(code >> 4) & 0xF],
               kHex[code & 0xF]};
  out.append(u, sizeof u);
}

template <class Int>
void appendInteger(std::string& out, Int n) {
  // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  // Bytes from start up to i are passed but not yet copied; they are appended in one run when an
  // escape or the end is reached.
  std::size_t start = 0;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kPlain[c]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          appendEscapeU(out, c);
          break;
      }
      start = ++i;
      continue;
    }
    const utf8::Rune r = utf8::decode(s, i);
    // Length 1 marks a byte that did not decode. A genuine U+FFFD in the input is three bytes long
    // and is copied unchanged.
    if ((r.code == utf8::kReplacement && r.length == 1) || r.code == 0x2028 ||
        r.code == 0x2029) {
      out.append(s.data() + start, i - start);
      appendEscapeU(out, static_cast<unsigned>(r.code));
      i += r.length;
      start = i;
      continue;
    }
    i += r.length;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

void Writer::separate() {
  // The value after a key takes no comma, since key() already placed one if needed. Writing a:1
  // then b:2 calls this four times and yields a single comma, before "b".
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) {
      out_.push_back(',');
    }
    first_.back() = false;
  }
}

void Writer::beginObject() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
}

void Writer::endObject() {
  out_.push_back('}');
  first_.pop_back();
}

void Writer::beginArray() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::endArray() {
  out_.push_back(']');
  first_.pop_back();
}

void Writer::key(std::string_view k) {
  separate();
  appendQuoted(out_, k);
  out_.push_back(':');
  afterKey_ = true;
}

void Writer::string(std::string_view s) {
  separate();
  appendQuoted(out_, s);
}

void Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
}

void Writer::integer(std::int64_t n) {
  separate();
  appendInteger(out_, n);
}

void Writer::uinteger(std::uint64_t n) {
  separate();
  appendInteger(out_, n);
}

void Writer::null() {
  separate();
  out_ += "null";
}

}  // namespace lib::json
