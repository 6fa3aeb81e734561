#pragma once

// The strict JSON reader: decodes a text into a record declared in
// lib/json_schema.h, in one pass.
//
// Reading rules, the same for every record:
// - The whole text is one RFC 8259 value with only white space around it,
//   nested at most 10,000 levels; otherwise it is a syntax error, which wins
//   over every other problem in the text.
// - Strings: escapes decoded; a lone or mismatched surrogate escape and every
//   byte that does not begin valid UTF-8 become U+FFFD (one per byte).
// - A key names a field when it equals the field's key, or failing that,
//   equals it under Unicode simple case folding. Other keys are skipped.
//   Absent keys and null leave the empty value.
// - A value of the wrong JSON kind, a number that does not fit its integer
//   field or a base64 text that does not decode is a DecodeError. Decoding
//   goes on to check the rest of the text; the first problem in text order is
//   the one reported.
// - A key that occurs more than once, in the same or another letter case,
//   fills its field each time, so the last one wins. A later null empties an
//   optional, list or map and leaves any other field as it was.
// - A record may be declared lenient: a value of the wrong kind among its
//   members, or a number that does not fit, is skipped as if its key were
//   absent, and the field keeps what it held. Lenient records hold only
//   texts, booleans, integers and other lenient records. Syntax errors still
//   fail.
//
// How: decode() walks the text once: at each key it finds the field (exact
// match, with the field after the previous one tried first, then simple case
// folding) and calls the decoder generated for that member's type; unknown
// keys are validated and skipped. The scanner under it is lib/json_scanner.h.

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/json_error.h"
#include "lib/json_scanner.h"
#include "lib/json_schema.h"

namespace lib::json {

namespace detail {

template <class T>
concept HasSchema = requires {
  { Schema<T>::name } -> std::convertible_to<std::string_view>;
  Schema<T>::fields;
};

// Whether a record's Schema declares `static constexpr bool lenient = true`.
template <class T>
constexpr bool isLenient() {
  if constexpr (requires { Schema<T>::lenient; }) {
    return Schema<T>::lenient;
  } else {
    return false;
  }
}

// The members a lenient record may have: those whose value stays as it was
// when their key holds a value of the wrong kind.
template <class M>
constexpr bool fitsLenient() {
  if constexpr (HasSchema<M>) {
    return isLenient<M>();
  } else {
    return std::is_same_v<M, std::string> || std::is_same_v<M, bool> ||
           std::is_same_v<M, std::int64_t> || std::is_same_v<M, std::uint64_t>;
  }
}

// Keeps a lenient record's scope open on the scanner while it is in scope;
// nothing for other records.
template <bool on>
class LenientScope {
 public:
  explicit LenientScope(Scanner&) {}
};
template <>
class LenientScope<true> {
 public:
  explicit LenientScope(Scanner& d) : d_(d) { d_.enterLenient(); }
  ~LenientScope() { d_.leaveLenient(); }
  LenientScope(const LenientScope&) = delete;
  LenientScope& operator=(const LenientScope&) = delete;

 private:
  Scanner& d_;
};

// Name of the expected type, for DecodeError::type.
template <class T>
struct TypeName;
template <>
struct TypeName<std::string> {
  static std::string get() { return "string"; }
};
template <>
struct TypeName<bool> {
  static std::string get() { return "bool"; }
};
template <>
struct TypeName<std::int64_t> {
  static std::string get() { return "int64"; }
};
template <>
struct TypeName<std::uint64_t> {
  static std::string get() { return "uint64"; }
};
template <>
struct TypeName<Bytes> {
  static std::string get() { return "[]byte"; }
};
template <>
struct TypeName<AnyObject> {
  static std::string get() { return "object"; }
};
template <>
struct TypeName<AnyValue> {
  static std::string get() { return "any"; }
};
template <class X>
struct TypeName<std::optional<X>> {
  static std::string get() { return TypeName<X>::get(); }
};
template <class X>
struct TypeName<std::vector<X>> {
  static std::string get() { return "[]" + TypeName<X>::get(); }
};
template <class X>
struct TypeName<std::map<std::string, X>> {
  static std::string get() { return "map[string]" + TypeName<X>::get(); }
};
template <HasSchema T>
struct TypeName<T> {
  static std::string get() { return std::string(Schema<T>::name); }
};

// One decoder per member type. Each starts at a value or the white space
// before it, consumes the whole value and returns false only on a syntax
// error. holder names the record whose field is being decoded.
[[gnu::always_inline]] inline bool decodeValue(Scanner& d, std::string& out,
                                               std::string_view holder);
[[gnu::always_inline]] inline bool decodeValue(Scanner& d, bool& out,
                                               std::string_view holder);
[[gnu::always_inline]] inline bool decodeValue(Scanner& d, std::int64_t& out,
                                               std::string_view holder);
[[gnu::always_inline]] inline bool decodeValue(Scanner& d, std::uint64_t& out,
                                               std::string_view holder);
bool decodeValue(Scanner& d, Bytes& out, std::string_view holder);
bool decodeValue(Scanner& d, AnyObject& out, std::string_view holder);
bool decodeValue(Scanner& d, AnyValue& out, std::string_view holder);
template <class X>
bool decodeValue(Scanner& d, std::optional<X>& out, std::string_view holder);
template <class X>
bool decodeValue(Scanner& d, std::vector<X>& out, std::string_view holder);
template <class X>
bool decodeValue(Scanner& d, std::map<std::string, X>& out,
                 std::string_view holder);
template <HasSchema T>
bool decodeValue(Scanner& d, T& out, std::string_view holder);

// A null where a scalar belongs: consumed, the value stays as it was.
[[gnu::always_inline]] inline bool skipNull(Scanner& d) {
  bool unused = false;
  return d.literal(unused);
}

[[gnu::always_inline]] inline bool decodeValue(Scanner& d, std::string& out,
                                               std::string_view holder) {
  if (d.peekToken() == '"') {
    std::string_view v;
    if (!d.string(v, out)) {
      return false;
    }
    if (v.data() != out.data()) {
      // Cheaper than assign(), which must allow for overlap.
      out.clear();
      out.append(v.data(), v.size());
    }
    return true;
  }
  if (d.peek() == 'n') {
    return skipNull(d);
  }
  return d.mismatch(&TypeName<std::string>::get, holder);
}

[[gnu::always_inline]] inline bool decodeValue(Scanner& d, bool& out,
                                               std::string_view holder) {
  const int c = d.peekToken();
  if (c == 't' || c == 'f') {
    return d.literal(out);
  }
  if (c == 'n') {
    return skipNull(d);
  }
  return d.mismatch(&TypeName<bool>::get, holder);
}

template <class Int>
[[gnu::always_inline]] inline bool decodeInteger(Scanner& d, Int& out,
                                                 std::string_view holder) {
  const int c = d.peekToken();
  if (c == '-' || isDigit(c)) {
    const char* start = d.pos();
    std::uint64_t magnitude = 0;
    bool negative = false;
    if (d.shortInteger(magnitude, negative)) {
      // At most 18 digits: fits either type unless negative and unsigned.
      if constexpr (std::is_unsigned_v<Int>) {
        if (negative) {
          d.numberMismatch(std::string_view(start, static_cast<std::size_t>(
                                                       d.pos() - start)),
                           &TypeName<Int>::get, holder);
          return true;
        }
        out = magnitude;
      } else {
        out = negative ? -static_cast<Int>(magnitude)
                       : static_cast<Int>(magnitude);
      }
      return true;
    }
    std::string_view text;
    bool integer = false;
    if (!d.number(text, integer)) {
      return false;
    }
    Int v = 0;
    const char* last = text.data() + text.size();
    const char* first = text.data();
    if constexpr (std::is_unsigned_v<Int>) {
      if (*first == '-') {
        integer = false;  // "-0" included
      }
    }
    if (integer) {
      const auto r = std::from_chars(first, last, v);
      if (r.ec == std::errc() && r.ptr == last) {
        out = v;
        return true;
      }
    }
    d.numberMismatch(text, &TypeName<Int>::get, holder);
    return true;
  }
  if (c == 'n') {
    return skipNull(d);
  }
  return d.mismatch(&TypeName<Int>::get, holder);
}

[[gnu::always_inline]] inline bool decodeValue(Scanner& d, std::int64_t& out,
                                               std::string_view holder) {
  return decodeInteger(d, out, holder);
}

[[gnu::always_inline]] inline bool decodeValue(Scanner& d, std::uint64_t& out,
                                               std::string_view holder) {
  return decodeInteger(d, out, holder);
}

template <class X>
bool decodeValue(Scanner& d, std::optional<X>& out, std::string_view holder) {
  if (d.peekToken() == 'n') {
    out.reset();
    return skipNull(d);
  }
  if (!out) {
    out.emplace();
  }
  return decodeValue(d, *out, holder);
}

template <class X>
bool decodeValue(Scanner& d, std::vector<X>& out, std::string_view holder) {
  const int c = d.peekToken();
  if (c != '[') {
    if (c == 'n') {
      out.clear();
      return skipNull(d);
    }
    return d.mismatch(&TypeName<std::vector<X>>::get, holder);
  }
  if (!d.enter()) {
    return false;
  }
  const int level = d.depth();
  out.clear();
  d.skipWs();
  if (d.peek() == ']') {
    d.leave();
    return true;
  }
  for (;;) {
    out.emplace_back();
    if (!decodeValue(d, out.back(), holder)) {
      return false;
    }
    d.unwindItem(level);
    d.skipWs();
    const int next = d.peek();
    if (next == ',') {
      d.advance();
      d.skipWs();
    } else if (next == ']') {
      d.leave();
      return true;
    } else {
      return d.fail(Expect::AfterItem);
    }
  }
}

template <class X>
bool decodeValue(Scanner& d, std::map<std::string, X>& out,
                 std::string_view holder) {
  const int c = d.peekToken();
  if (c != '{') {
    if (c == 'n') {
      out.clear();
      return skipNull(d);
    }
    return d.mismatch(&TypeName<std::map<std::string, X>>::get, holder);
  }
  if (!d.enter()) {
    return false;
  }
  const int level = d.depth();
  d.skipWs();
  if (d.peek() == '}') {
    d.leave();
    return true;
  }
  std::string key;
  for (;;) {
    if (d.peek() != '"') {
      return d.fail(Expect::Key);
    }
    std::string_view k;
    if (!d.string(k, key)) {
      return false;
    }
    if (k.data() != key.data()) {
      key.assign(k.data(), k.size());
    }
    d.skipWs();
    if (d.peek() != ':') {
      return d.fail(Expect::Colon);
    }
    d.advance();
    d.skipWs();
    auto it = out.try_emplace(key).first;
    it->second = X{};
    if (!decodeValue(d, it->second, holder)) {
      return false;
    }
    d.unwind(level, it->first);
    d.skipWs();
    const int next = d.peek();
    if (next == ',') {
      d.advance();
      d.skipWs();
    } else if (next == '}') {
      d.leave();
      return true;
    } else {
      return d.fail(Expect::AfterMember);
    }
  }
}

// The generated tables of a record: its keys and one decoder per field.
template <class T>
struct RecordTable {
  using Fields = std::remove_cvref_t<decltype(Schema<T>::fields)>;
  static constexpr std::size_t size = std::tuple_size_v<Fields>;
  using Fn = bool (*)(Scanner&, T&);

  template <std::size_t I>
  [[gnu::always_inline]] static bool decodeField(Scanner& d, T& out) {
    using F = std::tuple_element_t<I, Fields>;
    return decodeValue(d, out.*F::member, Schema<T>::name);
  }

  template <std::size_t... I>
  static constexpr std::array<std::string_view, size> makeKeys(
      std::index_sequence<I...>) {
    return {std::get<I>(Schema<T>::fields).key...};
  }
  template <std::size_t... I>
  static constexpr std::array<Fn, size> makeDecoders(
      std::index_sequence<I...>) {
    return {&decodeField<I>...};
  }

  static constexpr std::array<std::string_view, size> keys =
      makeKeys(std::make_index_sequence<size>{});
  static constexpr std::array<Fn, size> decoders =
      makeDecoders(std::make_index_sequence<size>{});

  // Every key as it stands in compact text, quoted and followed by the
  // colon, one after another; quotedKeys[i] is field i's.
  static constexpr std::size_t quotedSize = [] {
    std::size_t n = 0;
    for (std::string_view k : keys) {
      n += k.size() + 3;
    }
    return n;
  }();
  struct Quoted {
    // Padded so that word-sized loads near the end stay inside.
    std::array<char, quotedSize + 16> text{};
    std::array<std::size_t, size + 1> at{};
  };
  static constexpr Quoted quoted = [] {
    Quoted q;
    std::size_t n = 0;
    for (std::size_t i = 0; i < size; ++i) {
      q.at[i] = n;
      q.text[n++] = '"';
      for (char c : keys[i]) {
        q.text[n++] = c;
      }
      q.text[n++] = '"';
      q.text[n++] = ':';
    }
    q.at[size] = n;
    return q;
  }();
  static constexpr std::array<std::string_view, size> quotedKeys = [] {
    std::array<std::string_view, size> v;
    for (std::size_t i = 0; i < size; ++i) {
      v[i] = std::string_view(quoted.text.data() + quoted.at[i],
                              quoted.at[i + 1] - quoted.at[i]);
    }
    return v;
  }();

  // Decodes field i; a chain of tests on i that the compiler turns into a
  // jump table, with each field's decoder inlined.
  template <std::size_t... I>
  [[gnu::always_inline]] static bool dispatchIn(std::size_t i, Scanner& d,
                                                T& out,
                                                std::index_sequence<I...>) {
    bool ok = true;
    (void)((i == I && ((ok = decodeField<I>(d, out)), true)) || ...);
    return ok;
  }
  [[gnu::always_inline]] static bool dispatch(std::size_t i, Scanner& d,
                                              T& out) {
    return dispatchIn(i, d, out, std::make_index_sequence<size>{});
  }

  // Keys are matched against the raw text and folded as ASCII, so they must
  // be printable ASCII without quote or backslash.
  static constexpr bool plainKeys() {
    for (std::string_view k : keys) {
      for (char c : k) {
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
          return false;
        }
      }
    }
    return true;
  }
  static_assert(
      plainKeys(),
      "JSON field keys must be printable ASCII without quote or backslash");

  template <std::size_t... I>
  static constexpr bool membersFitLenient(std::index_sequence<I...>) {
    return (fitsLenient<std::remove_cvref_t<
                decltype(std::declval<T&>().*
                         std::tuple_element_t<I, Fields>::member)>>() &&
            ...);
  }
  static_assert(!isLenient<T>() ||
                    membersFitLenient(std::make_index_sequence<size>{}),
                "a lenient record holds only texts, booleans, integers and "
                "lenient records");
};

// The field index for key; hint is the field after the one matched last,
// which is the next key in the usual case.
template <std::size_t N>
inline std::size_t findField(const std::array<std::string_view, N>& keys,
                             std::string_view key, std::size_t hint) {
  // Keys the peer leaves out make the next key one further on.
  for (std::size_t i = hint; i < N; ++i) {
    if (keys[i] == key) {
      return i;
    }
  }
  for (std::size_t i = 0; i < hint && i < N; ++i) {
    if (keys[i] == key) {
      return i;
    }
  }
  return foldFind(keys.data(), N, key);
}

template <HasSchema T>
bool decodeValue(Scanner& d, T& out, std::string_view holder) {
  using Table = RecordTable<T>;
  const int c = d.peekToken();
  if (c != '{') {
    if (c == 'n') {
      return skipNull(d);
    }
    return d.mismatch(&TypeName<T>::get, holder);
  }
  if (!d.enter()) {
    return false;
  }
  [[maybe_unused]] const LenientScope<isLenient<T>()> lenient(d);
  const int level = d.depth();
  int next = d.peekToken();
  if (next == '}') {
    d.leave();
    return true;
  }
  std::size_t hint = 0;  // the field after the last one matched
  for (;;) {
    if (next != '"') {
      return d.fail(Expect::Key);
    }
    std::size_t i;
    if (hint < Table::size && d.matchText(Table::quotedKeys[hint])) {
      i = hint;  // the usual case: the next key, colon included
    } else {
      std::string_view key;
      if (!d.string(key, d.scratch)) {
        return false;
      }
      i = findField(Table::keys, key, hint);
      if (d.peekToken() != ':') {
        return d.fail(Expect::Colon);
      }
      d.advance();
    }
    if (i < Table::size) {
      hint = i + 1;
      if (!Table::dispatch(i, d, out)) {
        return false;
      }
      d.unwind(level, Table::keys[i]);
    } else {
      d.skipWs();
      if (!d.skipValue()) {
        return false;
      }
    }
    next = d.peekToken();
    if (next == ',') {
      d.advance();
      next = d.peekToken();
    } else if (next == '}') {
      d.leave();
      return true;
    } else {
      return d.fail(Expect::AfterMember);
    }
  }
}

}  // namespace detail

// Decodes text into out, which should start as a default-constructed record.
// The text must be a JSON object or null (null leaves out empty); any other
// top-level kind is a TypeMismatch. Thread-safe.
template <class T>
DecodeResult decode(std::string_view text, T& out) {
  detail::Scanner d(text);
  d.skipWs();
  // A recorded mismatch does not stop the walk; result() tells what was met.
  (void)(detail::decodeValue(d, out, std::string_view()) && d.finish());
  return d.result();
}

}  // namespace lib::json
