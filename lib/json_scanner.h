#pragma once

// The validating scanner under lib::json::decode and lib::json::parse. It
// walks the text once; the typed decoder in lib/json_decode.h calls its
// primitives at the start of each value. Hot paths are inline here; slow
// paths (escapes, invalid UTF-8, skipping, error reports) live in
// json_scanner.cpp.
//
// Conventions: every primitive that can meet a syntax error returns false
// after recording it; the caller then returns false at once. A type mismatch
// is recorded (the first one only) and decoding goes on.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/json_error.h"

namespace lib::json::detail {

// Containers may nest this deep; one more is a syntax error.
inline constexpr int kMaxDepth = 10000;

// Builds the expected type's name for a DecodeError; called only on failure.
using TypeNameFn = std::string (*)();

// What the scanner was looking for when it met a bad byte.
enum class Expect : std::uint8_t {
  Value,        // beginning of value
  Key,          // beginning of object key string
  Colon,        // after object key
  AfterMember,  // after object key:value pair
  AfterItem,    // after array element
  StringChar,   // in string literal
  Escape,       // in string escape code
  HexEscape,    // in \u hexadecimal character escape
  Number,       // in numeric literal
  Literal,      // in literal true, false or null
  AfterTop,     // after top-level value
  Depth,        // nesting limit reached
};

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

inline std::uint64_t load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint32_t load4(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// Index of the first byte (in memory order) flagged by a mask from the
// functions below. REQUIRES: m != 0.
inline int firstFlagged(std::uint64_t m) {
  if constexpr (std::endian::native == std::endian::little) {
    return std::countr_zero(m) / 8;
  } else {
    return std::countl_zero(m) / 8;
  }
}
// The masks below flag each byte that matches; bytes after the first match
// may be flagged wrongly, never bytes before it.

// Nonzero exactly when some byte of v is below n (n <= 128).
constexpr std::uint64_t bytesBelow(std::uint64_t v, std::uint64_t n) {
  return (v - kOnes * n) & ~v & kHighs;
}
// Nonzero exactly when some byte of v is zero.
constexpr std::uint64_t zeroBytes(std::uint64_t v) {
  return (v - kOnes) & ~v & kHighs;
}
// Nonzero when some byte of v ends a plain run inside a string: a quote, a
// backslash or a control character; with high, also any byte >= 0x80.
template <bool high>
constexpr std::uint64_t stringStops(std::uint64_t v) {
  std::uint64_t m = zeroBytes(v ^ (kOnes * 0x22)) |
                    zeroBytes(v ^ (kOnes * 0x5C)) | bytesBelow(v, 0x20);
  if constexpr (high) {
    m |= v & kHighs;
  }
  return m;
}

// The first byte at or after p that ends a plain run inside a string (see
// stringStops), or end when there is none. In json_scanner.cpp, which scans
// with the widest registers the target has; the call costs less than
// inlining that scan into every caller.
template <bool high>
const char* scanPlain(const char* p, const char* end);

inline bool isDigit(int c) { return c >= '0' && c <= '9'; }

// Byte equality of n bytes without a library call.
[[gnu::always_inline]] inline bool sameBytes(const char* x, const char* y,
                                             std::size_t n) {
  if (n >= 8) {
    for (std::size_t i = 0; i + 16 < n; i += 8) {
      if (load8(x + i) != load8(y + i)) {
        return false;
      }
    }
    // Up to 16 bytes left: two overlapping words.
    const std::size_t last = n - 8;
    return load8(x + (n > 16 ? last - 8 : 0)) ==
               load8(y + (n > 16 ? last - 8 : 0)) &&
           load8(x + last) == load8(y + last);
  }
  if (n >= 4) {
    return load4(x) == load4(y) && load4(x + n - 4) == load4(y + n - 4);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) {
      return false;
    }
  }
  return true;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // The next byte, or -1 at the end of the text.
  int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }
  void advance() { ++p_; }
  const char* pos() const { return p_; }
  std::uint64_t offset() const {
    return static_cast<std::uint64_t>(p_ - begin_);
  }

  // Event lines are compact: white space is rare, so only its test is inline.
  [[gnu::always_inline]] void skipWs() {
    if (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ') {
      skipWsSlow();
    }
  }
  // skipWs(), then peek().
  [[gnu::always_inline]] int peekToken() {
    if (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c > ' ') {
        return c;
      }
      skipWsSlow();
      return peek();
    }
    return -1;
  }

  // Consumes text when the input continues with exactly these bytes.
  [[gnu::always_inline]] bool matchText(std::string_view text) {
    const std::size_t n = text.size();
    if (static_cast<std::size_t>(end_ - p_) >= n &&
        sameBytes(p_, text.data(), n)) {
      p_ += n;
      return true;
    }
    return false;
  }

  // Records a syntax error at the current byte. Always returns false.
  bool fail(Expect what) { return failAt(p_, what); }
  bool failAt(const char* at, Expect what);

  // Consumes "[" or "{" and counts one nesting level.
  bool enter() {
    if (++depth_ > kMaxDepth) {
      return fail(Expect::Depth);
    }
    ++p_;
    return true;
  }
  void leave() {
    --depth_;
    ++p_;
  }
  // Containers open around the current position.
  int depth() const { return depth_; }

  // The key path of a mismatch is assembled on the way out: a record or map
  // at nesting level `level` calls unwind() with the key after each member,
  // a list calls unwindItem() after each element. Only the level that holds
  // the recorded mismatch adds to the path; it then hands on to the next
  // level out.
  [[gnu::always_inline]] void unwind(int level, std::string_view key) {
    if (pendingLevel_ == level) {
      addKey(key);
    }
  }
  [[gnu::always_inline]] void unwindItem(int level) {
    if (pendingLevel_ == level) {
      --pendingLevel_;
    }
  }

  // REQUIRES: peek() == '"'. Sets out to the decoded content: a view into
  // the text when it needs no change, otherwise into buf (whose old content
  // is replaced). buf may be the destination string itself.
  [[gnu::always_inline]] bool string(std::string_view& out, std::string& buf) {
    const char* s = ++p_;
    p_ = scanPlain<true>(p_, end_);
    if (p_ < end_ && *p_ == '"') {
      out = std::string_view(s, static_cast<std::size_t>(p_ - s));
      ++p_;
      return true;
    }
    // Escapes, bytes >= 0x80, control characters and the end of the text.
    return stringSlow(s, out, buf);
  }

  // REQUIRES: peek() == '"'. Validates a string without decoding it.
  [[gnu::always_inline]] bool skipString() {
    ++p_;
    for (;;) {
      p_ = scanPlain<false>(p_, end_);
      if (p_ == end_) {
        return fail(Expect::StringChar);
      }
      const char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') {
        return fail(Expect::StringChar);  // a control character
      }
      if (!skipEscape()) {
        return false;
      }
    }
  }

  // REQUIRES: peek() is '-' or a digit. Sets text to the number as written
  // and integer to whether it has neither fraction nor exponent.
  bool number(std::string_view& text, bool& integer) {
    const char* s = p_;
    integer = true;
    if (*p_ == '-') {
      ++p_;
    }
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
      ++p_;
      while (p_ < end_ && isDigit(*p_)) {
        ++p_;
      }
    } else {
      return fail(Expect::Number);
    }
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) {
      integer = false;
      if (!numberTail()) {
        return false;
      }
    }
    text = std::string_view(s, static_cast<std::size_t>(p_ - s));
    return true;
  }

  // REQUIRES: peek() is 't', 'f' or 'n'. Consumes the literal that the
  // first byte announces and sets value for true and false.
  [[gnu::always_inline]] bool literal(bool& value) {
    if (end_ - p_ >= 4) {
      const std::uint32_t w = load4(p_);
      if (w == load4("true")) {
        p_ += 4;
        value = true;
        return true;
      }
      if (w == load4("null")) {
        p_ += 4;
        value = false;
        return true;
      }
      if (w == load4("fals") && end_ - p_ >= 5 && p_[4] == 'e') {
        p_ += 5;
        value = false;
        return true;
      }
    }
    return badLiteral();
  }

  // Reads a plain integer of at most 18 digits (no fraction or exponent)
  // as its magnitude and sign. Consumes nothing and returns false for any
  // other text, which the general path then reads.
  [[gnu::always_inline]] bool shortInteger(std::uint64_t& magnitude,
                                           bool& negative) {
    const char* q = p_;
    negative = q < end_ && *q == '-';
    if (negative) {
      ++q;
    }
    if (q == end_ || !isDigit(*q)) {
      return false;
    }
    std::uint64_t m = 0;
    if (*q == '0') {
      ++q;
    } else {
      const char* first = q;
      while (q < end_ && isDigit(*q)) {
        m = m * 10 + static_cast<std::uint64_t>(*q - '0');
        ++q;
      }
      if (q - first > 18) {
        return false;
      }
    }
    if (q < end_ && (*q == '.' || *q == 'e' || *q == 'E' || isDigit(*q))) {
      return false;
    }
    magnitude = m;
    p_ = q;
    return true;
  }

  // Validates and skips one value of any kind, without recursion.
  bool skipValue();

  // Inside a lenient record (between enterLenient() and leaveLenient(),
  // which nest) mismatches are not recorded: the value is skipped and its
  // field keeps what it held, as if the key were absent.
  void enterLenient() { ++lenient_; }
  void leaveLenient() { --lenient_; }

  // Skips the value at the current position and records a type mismatch
  // for it (if none was recorded yet): the kind found, the offset just
  // after a scalar or its opening bracket, the expected type and the
  // record holding the field. A null is no mismatch and is just skipped.
  bool mismatch(TypeNameFn type, std::string_view holder);
  // Records a mismatch for a number that does not fit (already consumed).
  void numberMismatch(std::string_view text, TypeNameFn type,
                      std::string_view holder);
  // Records a bad base64 text at position within it (already consumed).
  void base64Mismatch(std::uint64_t position, TypeNameFn type,
                      std::string_view holder);

  // After the top-level value: only white space may follow.
  bool finish() {
    skipWs();
    if (p_ != end_) {
      return fail(Expect::AfterTop);
    }
    return true;
  }

  DecodeResult result();

  std::string scratch;  // unescaped keys

 private:
  void record(std::string value, std::uint64_t offset, TypeNameFn type,
              std::string_view holder);
  void skipWsSlow();
  void addKey(std::string_view key);
  bool stringSlow(const char* s, std::string_view& out, std::string& buf);
  bool skipEscape();
  bool numberTail();
  bool badLiteral();
  bool skipContainer();

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  int pendingLevel_ = -1;  // the level whose key the mismatch path needs next
  int lenient_ = 0;        // lenient records open around the current position
  bool syntaxFailed_ = false;
  bool decodeFailed_ = false;
  SyntaxError syntax_;    // when syntaxFailed_
  DecodeError mismatch_;  // the first mismatch, when decodeFailed_
};

// Equality of keys under simple case folding, for a field key of ASCII
// characters: ASCII letters in either case, and U+017F and U+212A with "s"
// and "k". Non-ASCII characters of key must otherwise match exactly.
bool foldEqual(std::string_view fieldKey, std::string_view key);

// Index of the first of the n keys that equals key under foldEqual, or n.
std::size_t foldFind(const std::string_view* keys, std::size_t n,
                     std::string_view key);

// Decodes standard base64 with "=" padding, read in groups of four, into
// out. Returns -1, or the position in s where it stops being valid: a
// character outside the alphabet, or a "=" in the first or second place of
// a group; the start of a last group of one to three characters without
// padding; a "=" in the third place that no second "=" follows (s.size()
// when s ends there); the first character after the padding.
std::int64_t decodeBase64(std::string_view s, std::string& out);

}  // namespace lib::json::detail
