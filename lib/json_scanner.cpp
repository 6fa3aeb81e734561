/*
 * Checks JSON text and reads its strings, numbers and literals by moving p_ from begin_ towards
 * end_, and also matches keys and decodes base64. A syntax error is stored by failAt, and its
 * false return travels up through the callers and ends the scan. A value of the wrong type is only
 * noted by record, and scanning goes on, so a syntax error further along can still be found.
 * result then reports the syntax error ahead of the mismatch. Strings stay views into the text
 * until a byte has to change.
 */
#include "lib/json_scanner.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json_error.h"
#include "lib/utf8.h"

namespace lib::json::detail {

// ---------------------------------------------------------------------------
// Scanner: plain runs inside strings

template <bool high>
const char* scanPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  // Returns the first quote, backslash or byte below 0x20, with high also the first byte from 0x80
  // up, or end when there is none. The steps of 16, 8 and 1 bytes each run only while that many
  // bytes remain.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m =
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    if constexpr (high) {
      // Signed: bytes >= 0x80 are negative, so below 0x20 as well.
      m = _mm_or_si128(m, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    } else {
      // The unsigned minimum equals v exactly when v is at most 0x1F. Byte 0x80 gives 0x1F, which
      // differs, so it is not flagged; a signed compare would flag it.
      m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
    }
    // Bit i stands for byte i, so the trailing zeros count the plain bytes before the first stop:
    // bits 0x0008 means p + 3.
    const auto bits = static_cast<unsigned>(_mm_movemask_epi8(m));
    if (bits != 0) {
      return p + std::countr_zero(bits);
    }
    p += 16;
  }
#endif
  while (end - p >= 8) {
    const std::uint64_t m = stringStops<high>(load8(p));
    if (m != 0) {
      return p + firstFlagged(m);
    }
    p += 8;
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || (high && c >= 0x80)) {
      return p;
    }
  }
  return end;
}

// The template's body is in this source file, so other files can link only to the instantiations
// made here.
template const char* scanPlain<true>(const char* p, const char* end);
template const char* scanPlain<false>(const char* p, const char* end);

// ---------------------------------------------------------------------------
// Scanner: slow paths and reports

namespace {

const char* expectText(Expect what) {
  switch (what) {
    case Expect::Value:
      return "looking for beginning of value";
    case Expect::Key:
      return "looking for beginning of object key string";
    case Expect::Colon:
      return "after object key";
    case Expect::AfterMember:
      return "after object key:value pair";
    case Expect::AfterItem:
      return "after array element";
    case Expect::StringChar:
      return "in string literal";
    case Expect::Escape:
      return "in string escape code";
    case Expect::HexEscape:
      return "in \\u hexadecimal character escape";
    case Expect::Number:
      return "in numeric literal";
    case Expect::Literal:
      return "in literal";
    case Expect::AfterTop:
      return "after top-level value";
    // failAt builds the depth message itself and never asks for this text.
    case Expect::Depth:
      break;
  }
  return "";
}

// A byte as a log reader wants to see it: 'x', or '\x01' when not printable.
std::string quoteByte(unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'";
  // DEL and bytes from 0x80 up take the hex form too, so a newline shows as '\x0a' and a lone
  // UTF-8 byte stays readable.
  if (c >= 0x20 && c < 0x7F) {
    if (c == '\'' || c == '\\') {
      out.push_back('\\');
    }
    out.push_back(static_cast<char>(c));
  } else {
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  out.push_back('\'');
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// The code unit of "\uXXXX" at p (p at the backslash), or -1 when the four
// hex digits are not all there.
int readEscapeUnit(const char* p, const char* end) {
  // The length test comes first because p may stand at end, as when a high surrogate closes the
  // text.
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') {
    return -1;
  }
  int unit = 0;
  for (int i = 2; i < 6; ++i) {
    const int h = hexValue(p[i]);
    if (h < 0) {
      return -1;
    }
    unit = unit * 16 + h;
  }
  return unit;
}

// U+FFFD in UTF-8, written in place of a byte that does not decode.
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

}  // namespace

// Stores the error and returns false, so a caller can return the call directly. The end test must
// precede the read of *at. A stray x at the start gives "invalid character 'x' looking for
// beginning of value at offset 0".
bool Scanner::failAt(const char* at, Expect what) {
  syntaxFailed_ = true;
  syntax_.offset = static_cast<std::uint64_t>(at - begin_);
  if (what == Expect::Depth) {
    syntax_.message = "exceeded max depth of " + std::to_string(kMaxDepth);
  } else if (at >= end_) {
    syntax_.message = "unexpected end of JSON input";
  } else {
    syntax_.message = "invalid character " +
                      quoteByte(static_cast<unsigned char>(*at)) + " " +
                      expectText(what);
  }
  syntax_.message += " at offset " + std::to_string(syntax_.offset);
  return false;
}

// Stops at end_ or at the first byte that is not one of JSON's four whitespace characters; other
// control bytes are not skipped.
void Scanner::skipWsSlow() {
  while (p_ < end_) {
    const char c = *p_;
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
      return;
    }
    ++p_;
  }
}

// Picks the intended word by its first letter, then reports the first byte that departs from it.
// p_ must be before end_. "trux" gives "invalid character 'x' in literal true at offset 3", while
// "tru" gives the unexpected end message.
bool Scanner::badLiteral() {
  const std::string_view want = *p_ == 't'   ? "true"
                                : *p_ == 'f' ? "false"
                                             : "null";
  const char* q = p_;
  for (std::size_t i = 0; i < want.size(); ++i, ++q) {
    if (q == end_ || *q != want[i]) {
      break;
    }
  }
  failAt(q, Expect::Literal);
  if (q < end_) {
    // "in literal" names which one.
    const std::string suffix = " at offset " + std::to_string(syntax_.offset);
    // failAt has already appended the offset, so it is cut off and put back after the word. This
    // relies on both places building the same suffix.
    syntax_.message.resize(syntax_.message.size() - suffix.size());
    syntax_.message += " " + std::string(want) + suffix;
  }
  return false;
}

bool Scanner::skipEscape() {
  // p_ at the backslash.
  const char* at = p_ + 1;
  if (at == end_) {
    return failAt(at, Expect::Escape);
  }
  switch (*at) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      p_ = at + 1;
      return true;
    case 'u':
      for (int i = 1; i <= 4; ++i) {
        // The bound is tested before the digit is read, and the error points at the first position
        // that lacks a hex digit.
        if (at + i >= end_ || hexValue(at[i]) < 0) {
          return failAt(at + i, Expect::HexEscape);
        }
      }
      p_ = at + 5;
      return true;
    default:
      return failAt(at, Expect::Escape);
  }
}

// Reads the rest of a string whose content starts at s, and leaves p_ after the closing quote. out
// views either the text or buf, so a caller must keep whichever it is unchanged while using out.
bool Scanner::stringSlow(const char* s, std::string_view& out,
                         std::string& buf) {
  // p_ stands at the first byte that may need work. Until a byte has to
  // change, the content is still a view into the text.
  bool copying = false;
  // Takes the content from s up to p_, so it must run before p_ moves past the byte being
  // replaced. In ab\n it copies "ab", and the newline is then pushed.
  auto startCopy = [&] {
    if (!copying) {
      buf.assign(s, static_cast<std::size_t>(p_ - s));
      copying = true;
    }
  };
  const std::string_view all(begin_, static_cast<std::size_t>(end_ - begin_));
  for (;;) {
    const char* run = p_;
    // Stops at bytes from 0x80 up as well, so that each multi-byte character goes through the
    // UTF-8 decoder.
    p_ = scanPlain<true>(p_, end_);
    if (copying) {
      buf.append(run, static_cast<std::size_t>(p_ - run));
    }
    if (p_ == end_) {
      return fail(Expect::StringChar);
    }
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out = copying ? std::string_view(buf.data(), buf.size())
                    : std::string_view(s, static_cast<std::size_t>(p_ - s));
      ++p_;
      return true;
    }
    if (c < 0x20) {
      return fail(Expect::StringChar);
    }
    if (c >= 0x80) {
      const utf8::Rune r =
          utf8::decode(all, static_cast<std::size_t>(p_ - begin_));
      // Length 1 tells a bad byte from a real U+FFFD in the text, which takes three bytes and is
      // kept as it stands.
      if (r.code == utf8::kReplacement && r.length == 1) {
        startCopy();
        buf.append(kReplacementUtf8);
      } else if (copying) {
        buf.append(p_, r.length);
      }
      p_ += r.length;
      continue;
    }
    // A backslash.
    startCopy();
    const char* at = p_ + 1;
    if (at == end_) {
      return failAt(at, Expect::Escape);
    }
    char simple = 0;
    switch (*at) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        return failAt(at, Expect::Escape);
    }
    // Zero is left only by the u case, since the other accepted escapes set a nonzero character.
    if (simple != 0) {
      buf.push_back(simple);
      p_ = at + 1;
      continue;
    }
    for (int i = 1; i <= 4; ++i) {
      if (at + i >= end_ || hexValue(at[i]) < 0) {
        return failAt(at + i, Expect::HexEscape);
      }
    }
    // The loop above has checked the four digits, so this cannot be -1.
    const int unit = readEscapeUnit(p_, end_);
    p_ += 6;
    char32_t code = static_cast<char32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A pair joins into one character; otherwise the high half alone is
      // replaced and what follows is read on its own.
      const int low = readEscapeUnit(p_, end_);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        code = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
               (static_cast<char32_t>(low) - 0xDC00);
        p_ += 6;
      } else {
        code = utf8::kReplacement;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      code = utf8::kReplacement;
    }
    utf8::append(buf, code);
  }
}

// Requires a digit after the point and after the exponent's optional sign, so "1." and "1e+" fail
// while "1.5e-3" passes. On success p_ stands just after the number.
bool Scanner::numberTail() {
  // p_ at '.', 'e' or 'E' after the integer part.
  if (*p_ == '.') {
    ++p_;
    if (p_ == end_ || !isDigit(*p_)) {
      return fail(Expect::Number);
    }
    while (p_ < end_ && isDigit(*p_)) {
      ++p_;
    }
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
      ++p_;
    }
    if (p_ == end_ || !isDigit(*p_)) {
      return fail(Expect::Number);
    }
    while (p_ < end_ && isDigit(*p_)) {
      ++p_;
    }
  }
  return true;
}

// Passes over one value by its first byte, checking its syntax in full and discarding what it
// holds.
bool Scanner::skipValue() {
  const int c = peek();
  switch (c) {
    case '"':
      return skipString();
    case '[':
    case '{':
      return skipContainer();
    case 't':
    case 'f':
    case 'n': {
      bool unused = false;
      return literal(unused);
    }
    default:
      if (c == '-' || isDigit(c)) {
        std::string_view text;
        bool integer = false;
        return number(text, integer);
      }
      return fail(Expect::Value);
  }
}

// Walks nested containers in a loop, not by recursion. A bit per level recalls whether the
// enclosing container is an object once an inner one closes.
bool Scanner::skipContainer() {
  // Which open containers are objects: one bit per level, the first 256
  // levels without allocating.
  std::uint64_t near[4] = {};
  std::vector<std::uint64_t> far;
  std::size_t level = 0;
  bool object = false;  // the innermost open container is an object
  // Opens the container at p_; false on a syntax error.
  auto open = [&]() -> bool {
    object = *p_ == '{';
    if (!enter()) {
      return false;
    }
    // For level 300, word is 4 and the bit is 44, so far grows to one element and far[0] is used.
    // The bit is cleared for arrays as well as set for objects, because siblings reuse a level: in
    // [{},[ the second inner container must overwrite the 1 left by the first.
    const std::size_t word = level / 64;
    const std::uint64_t bit = std::uint64_t{1} << (level % 64);
    std::uint64_t* w;
    if (word < 4) {
      w = &near[word];
    } else {
      if (far.size() <= word - 4) {
        far.resize(word - 3);
      }
      w = &far[word - 4];
    }
    *w = object ? (*w | bit) : (*w & ~bit);
    ++level;
    return true;
  };
  // Closes the innermost container (p_ at its closing bracket).
  auto close = [&] {
    leave();
    --level;
    if (level > 0) {
      // level counts the open containers, so the innermost one left has its bit at level - 1. At
      // level 0 object keeps its old value, which is not read again because the scan is over.
      const std::size_t at = level - 1;
      const std::size_t word = at / 64;
      const std::uint64_t w = word < 4 ? near[word] : far[word - 4];
      object = ((w >> (at % 64)) & 1) != 0;
    }
  };

  if (!open()) {
    return false;
  }
  bool afterValue = false;  // otherwise at a member or item, not the first of
                            // an empty container
  if (peekToken() == (object ? '}' : ']')) {
    close();
    return true;
  }
  for (;;) {
    if (!afterValue) {
      if (object) {
        // Whitespace before the key is already gone: peekToken passed it after an opening bracket,
        // and skipWs does so after a comma.
        if (peek() != '"') {
          return fail(Expect::Key);
        }
        if (!skipString()) {
          return false;
        }
        if (peekToken() != ':') {
          return fail(Expect::Colon);
        }
        advance();
      }
      const int c = peekToken();
      if (c == '"') {
        if (!skipString()) {
          return false;
        }
      } else if (c == '{' || c == '[') {
        if (!open()) {
          return false;
        }
        if (peekToken() != (object ? '}' : ']')) {
          // afterValue is still false here, so the next turn reads the first entry of the
          // container just opened.
          continue;  // at its first member or item
        }
        // An empty container is complete at once. close brings back the parent's kind, and the
        // code below treats the container as a finished value.
        close();
      } else if (c == 't' || c == 'f' || c == 'n') {
        bool unused = false;
        if (!literal(unused)) {
          return false;
        }
      } else if (c == '-' || isDigit(c)) {
        std::string_view text;
        bool integer = false;
        if (!number(text, integer)) {
          return false;
        }
      } else {
        return fail(Expect::Value);
      }
      afterValue = true;
    }
    const int c = peekToken();
    if (c == ',') {
      advance();
      if (object) {
        skipWs();
      }
      // A comma demands another entry, so [1,] fails looking for a value and {"a":1,} fails
      // looking for a key.
      afterValue = false;
    } else if (c == (object ? '}' : ']')) {
      close();
      // At level 0 the container this call began with has closed. Otherwise afterValue stays true,
      // because the closed container is itself a value of its parent.
      if (level == 0) {
        return true;
      }
    } else {
      return fail(object ? Expect::AfterMember : Expect::AfterItem);
    }
  }
}

// Keeps only the first mismatch, and none while lenient_ is above zero. type is called only once
// the mismatch is kept, so a dropped one costs no name building.
void Scanner::record(std::string value, std::uint64_t offset, TypeNameFn type,
                     std::string_view holder) {
  if (decodeFailed_ || lenient_ > 0) {
    return;
  }
  decodeFailed_ = true;
  mismatch_.value = std::move(value);
  mismatch_.offset = offset;
  mismatch_.type = type();
  mismatch_.structName.assign(holder);
  mismatch_.field.clear();
  // Starts at the current depth; addKey counts it down as it prefixes keys.
  pendingLevel_ = depth_;
}

// Keys arrive from the innermost outwards, each going in front: c, then b, then a yields "a.b.c".
void Scanner::addKey(std::string_view key) {
  std::string& field = mismatch_.field;
  if (field.empty()) {
    field.assign(key);
  } else {
    field.insert(0, std::string(key) + ".");
  }
  --pendingLevel_;
}

// Steps over a value that does not fit and notes it; false means a syntax error, not a mismatch.
// null is accepted for every type and records nothing.
bool Scanner::mismatch(TypeNameFn type, std::string_view holder) {
  const int c = peek();
  if (c == '[' || c == '{') {
    // A container is recorded before it is skipped, so the offset lies just past its bracket: 6
    // for the array in {"a":[1]}.
    record(c == '[' ? "array" : "object", offset() + 1, type, holder);
    return skipValue();
  }
  if (c == 'n') {
    bool unused = false;
    return literal(unused);
  }
  const char* kind = c == '"'                 ? "string"
                     : (c == 't' || c == 'f') ? "bool"
                                              : "number";
  // A scalar is skipped first, so the offset is its end: 8 for the string in {"a":"x"}. A
  // malformed scalar records no mismatch.
  if (!skipValue()) {
    return false;
  }
  record(kind, offset(), type, holder);
  return true;
}

void Scanner::numberMismatch(std::string_view text, TypeNameFn type,
                             std::string_view holder) {
  // record makes this test too; making it here avoids building the string when a mismatch is
  // already held.
  if (!decodeFailed_) {
    record("number " + std::string(text), offset(), type, holder);
  }
}

// Repeats record's own conditions, because kind and position must not be written over an earlier
// mismatch or set when record ignores this one.
void Scanner::base64Mismatch(std::uint64_t position, TypeNameFn type,
                             std::string_view holder) {
  if (!decodeFailed_ && lenient_ == 0) {
    record("string", offset(), type, holder);
    mismatch_.kind = DecodeError::Kind::BadBase64;
    mismatch_.position = position;
  }
}

// Moves the stored error out, so it is meant to be called once, after the scan.
DecodeResult Scanner::result() {
  if (syntaxFailed_) {
    return DecodeFailure{std::move(syntax_)};
  }
  if (decodeFailed_) {
    return DecodeFailure{std::move(mismatch_)};
  }
  return DecodeResult();
}

// ---------------------------------------------------------------------------
// Keys and base64

namespace {

// One representative of each character's simple case folding orbit, for the
// orbits of ASCII letters.
char32_t foldAscii(char32_t c) {
  if (c >= 'A' && c <= 'Z') {
    return c + ('a' - 'A');
  }
  if (c == 0x017F) {  // LATIN SMALL LETTER LONG S
    return 's';
  }
  if (c == 0x212A) {  // KELVIN SIGN
    return 'k';
  }
  return c;
}

bool isAscii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool foldEqual(std::string_view fieldKey, std::string_view key) {
  // With an ASCII key the comparison goes byte by byte, so unequal lengths settle it at once.
  if (isAscii(key)) {
    if (key.size() != fieldKey.size()) {
      return false;
    }
    for (std::size_t i = 0; i < key.size(); ++i) {
      if (foldAscii(static_cast<unsigned char>(key[i])) !=
          foldAscii(static_cast<unsigned char>(fieldKey[i]))) {
        return false;
      }
    }
    return true;
  }
  std::size_t i = 0;
  std::size_t j = 0;
  // Each side advances by its own character length, because matching characters can differ in
  // size: the Kelvin sign takes three bytes and matches a one-byte k. Non-ASCII characters other
  // than it and the long s must be identical.
  while (i < fieldKey.size() && j < key.size()) {
    const utf8::Rune a = utf8::decode(fieldKey, i);
    const utf8::Rune b = utf8::decode(key, j);
    if (foldAscii(a.code) != foldAscii(b.code)) {
      return false;
    }
    i += a.length;
    j += b.length;
  }
  // Both must be used up, or a mere prefix would count as equal.
  return i == fieldKey.size() && j == key.size();
}

// Returns the index of the first match, so the lower index wins if several keys fold alike, and n
// when none matches.
std::size_t foldFind(const std::string_view* keys, std::size_t n,
                     std::string_view key) {
  for (std::size_t i = 0; i < n; ++i) {
    if (foldEqual(keys[i], key)) {
      return i;
    }
  }
  return n;
}

namespace {

// The value of each base64 character; kNotBase64 for every other byte.
constexpr std::uint8_t kNotBase64 = 0xFF;
constexpr std::array<std::uint8_t, 256> kBase64Values = [] {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) {
    v = kNotBase64;
  }
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return t;
}();

}  // namespace

// Returns -1 on success, otherwise the index where decoding failed; out then holds the bytes
// decoded before that point.
std::int64_t decodeBase64(std::string_view s, std::string& out) {
  const std::size_t n = s.size();
  // An upper bound, three bytes for each whole group plus three spare: 10 characters give 9. The
  // room is set up front because w points into out; result trims it to what was written.
  out.resize(n / 4 * 3 + 3);
  char* w = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(s.data());
  auto result = [&](std::int64_t r) {
    out.resize(static_cast<std::size_t>(w - out.data()));
    return r;
  };
  std::size_t i = 0;
  // Whole groups of four alphabet characters; a group with padding or a bad
  // character is left to the loop below.
  while (n - i >= 4) {
    const std::uint32_t a = kBase64Values[in[i]];
    const std::uint32_t b = kBase64Values[in[i + 1]];
    const std::uint32_t c = kBase64Values[in[i + 2]];
    const std::uint32_t d = kBase64Values[in[i + 3]];
    // Alphabet values are at most 63, so bit 0x80 can come only from kNotBase64, which '=' has as
    // well. One test covers all four characters.
    if (((a | b | c | d) & 0x80) != 0) {
      break;
    }
    // Four 6-bit values make three bytes: "TWFu" is 19, 22, 5, 46, which gives 0x4D616E, "Man".
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    w[0] = static_cast<char>(v >> 16);
    w[1] = static_cast<char>(v >> 8);
    w[2] = static_cast<char>(v);
    w += 3;
    i += 4;
  }
  while (i < n) {
    std::uint32_t acc = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const std::size_t at = i + j;
      if (at == n) {
        // A last group of one to three characters without padding.
        return result(static_cast<std::int64_t>(i));
      }
      const char c = s[at];
      if (c == '=') {
        // One character carries 6 bits, less than a byte, so padding cannot start before the third
        // place.
        if (j < 2) {
          return result(static_cast<std::int64_t>(at));
        }
        if (j == 2) {
          // "QQ=" returns 3, its length, as the second '=' is absent; "QQ=A" returns 2, the lone
          // '='; "QQ==A" returns 4, the first character after the padding.
          if (at + 1 == n) {
            return result(static_cast<std::int64_t>(n));
          }
          if (s[at + 1] != '=') {
            return result(static_cast<std::int64_t>(at));
          }
          if (at + 2 < n) {
            return result(static_cast<std::int64_t>(at + 2));
          }
          *w++ = static_cast<char>(acc >> 4);
          // Two characters hold 12 bits, of which the low 4 are dropped: "QQ==" gives 1040 >> 4 =
          // 65, "A".
          return result(-1);
        }
        // j == 3
        if (at + 1 < n) {
          return result(static_cast<std::int64_t>(at + 1));
        }
        *w++ = static_cast<char>(acc >> 10);
        *w++ = static_cast<char>(acc >> 2);
        // Three characters hold 18 bits, of which the low 2 are dropped: "QUI=" gives 66824, whose
        // shifts yield 65 and 66, "AB".
        return result(-1);
      }
      const std::uint32_t v = kBase64Values[static_cast<unsigned char>(c)];
      if (v == kNotBase64) {
        return result(static_cast<std::int64_t>(at));
      }
      acc = (acc << 6) | v;
    }
    *w++ = static_cast<char>(acc >> 16);
    *w++ = static_cast<char>(acc >> 8);
    *w++ = static_cast<char>(acc);
    i += 4;
  }
  return result(-1);
}

}  // namespace lib::json::detail
