#pragma once

// JSON for every boundary of the bot: a strict reader that decodes a text into
// a declared C++ record in one pass, a compact writer with the escaping the
// chat client expects, and a small ordered Value tree for the places where a
// tree is the point (rendering values for the log).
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
// Declaring a record:
//
//   struct Foo { uint64_t id = 0; std::string name; std::optional<Bar> bar; };
//   template <>
//   struct lib::json::Schema<Foo> {
//     static constexpr std::string_view name = "Foo";
//     static constexpr auto fields = lib::json::fields(
//         lib::json::field<&Foo::id>("id"),
//         lib::json::field<&Foo::name>("name"),
//         lib::json::field<&Foo::bar>("bar"));
//   };
//
// Adding `static constexpr bool lenient = true;` to a Schema makes the record
// lenient.
//
// Member types a field may have: std::string, bool, int64_t, uint64_t,
// Bytes (base64 in the text), AnyObject, AnyValue, any type with a Schema,
// std::optional<X> (remembers presence; null or absent is nullopt),
// std::vector<X> and std::map<std::string, X>, for any X in this list.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/result.h"

namespace lib::json {

// ---------------------------------------------------------------------------
// Decoding failures

// The text is not one valid JSON value.
struct SyntaxError {
  std::string message;
  std::uint64_t offset = 0;  // byte at which the text stopped being JSON
};

// A valid JSON text whose content does not fit the record.
struct DecodeError {
  enum class Kind { TypeMismatch, BadBase64 };
  Kind kind = Kind::TypeMismatch;

  // TypeMismatch: what the text held ("string", "number", "bool", "array",
  // "object", or "number " and the number as written when a number does not
  // fit its integer field), the expected type, the bytes from the start of
  // the text to the end of the offending scalar (or up to and including the
  // opening bracket of a list or object), the record that directly holds the
  // field, and the keys from the top down to the field joined with ".".
  std::string value;
  std::string type;
  std::uint64_t offset = 0;
  std::string structName;
  std::string field;

  // BadBase64: the index within the base64 text of the first bad character.
  std::uint64_t position = 0;

  // A one-line description for logs.
  std::string text() const;
};

// Why a text did not decode: it is not JSON, or it does not fit the record.
struct DecodeFailure {
  std::variant<SyntaxError, DecodeError> what;

  // Non-null exactly when the text is not JSON.
  const SyntaxError* syntaxError() const {
    return std::get_if<SyntaxError>(&what);
  }
  // Non-null exactly when the text is JSON but does not fit the record.
  const DecodeError* decodeError() const {
    return std::get_if<DecodeError>(&what);
  }
  // A one-line description for logs.
  std::string text() const;
};

// What decode returns: success, or the failure.
using DecodeResult = Result<void, DecodeFailure>;

// The failure's syntax error; nullptr when r succeeded or the text is JSON.
inline const SyntaxError* syntaxError(const DecodeResult& r) {
  return r ? nullptr : r.error().syntaxError();
}
// The failure's decode error; nullptr when r succeeded or the text is not
// JSON.
inline const DecodeError* decodeError(const DecodeResult& r) {
  return r ? nullptr : r.error().decodeError();
}
// The failure's description; empty when r succeeded.
inline std::string failureText(const DecodeResult& r) {
  return r ? std::string() : r.error().text();
}

// ---------------------------------------------------------------------------
// Field kinds without a plain C++ counterpart

// Bytes carried as standard base64 with "=" padding.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// Any JSON object (or null); its content is checked for syntax only.
struct AnyObject {
  bool operator==(const AnyObject&) const = default;
};

// Any JSON value at all; checked for syntax only.
struct AnyValue {
  bool operator==(const AnyValue&) const = default;
};

// Specialised for every record type; see the example at the top.
template <class T>
struct Schema;

}  // namespace lib::json

// The declaration machinery (field, fields, decode) lives here.
#include "lib/json_schema.h"

namespace lib::json {

// ---------------------------------------------------------------------------
// Decoding entry point

// Decodes text into out, which should start as a default-constructed record.
// The text must be a JSON object or null (null leaves out empty); any other
// top-level kind is a TypeMismatch. Thread-safe.
template <class T>
DecodeResult decode(std::string_view text, T& out);

// ---------------------------------------------------------------------------
// Writing

// Appends s to out as a JSON string: quote and backslash escaped with a
// backslash; \n \r \t; every other character below U+0020, and "<", ">",
// "&", U+2028, U+2029 as \u00XX (lowercase hex); each byte that is not valid
// UTF-8 as \ufffd; everything else unchanged.
void appendQuoted(std::string& out, std::string_view s);

// A compact streaming writer: no white space, keys in the order written,
// commas placed automatically.
class Writer {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);
  void string(std::string_view s);
  void boolean(bool b);
  void integer(std::int64_t n);
  void uinteger(std::uint64_t n);
  void null();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // one per open container: no member written yet
  bool afterKey_ = false;
};

// ---------------------------------------------------------------------------
// Value tree

class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Value() = default;  // null
  // Destroys deep trees without deep recursion.
  ~Value();
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Scalars convert implicitly, so values can be built as v.set("Offset", 30).
  Value(bool b);
  Value(std::int64_t n);
  Value(std::uint64_t n);
  Value(int n) : Value(static_cast<std::int64_t>(n)) {}
  Value(std::string_view s);
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(std::string s);
  static Value array();
  static Value object();
  // A number given by its JSON text, kept exactly as written.
  static Value number(std::string_view text);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool boolean() const { return bool_; }
  // The text of a String, or the literal text of a Number.
  const std::string& str() const { return text_; }

  // Arrays.
  const std::vector<Value>& items() const { return items_; }
  void push(Value v);

  // Objects keep their members in insertion order. set() replaces the value
  // of an existing member with the same key.
  const std::vector<Member>& members() const { return members_; }
  Value& set(std::string_view key, Value v);
  // The member named key: an exact match first, then one equal under
  // Unicode simple case folding (the last such member wins). Null if none.
  const Value* find(std::string_view key) const;

  bool operator==(const Value&) const = default;

 private:
  friend struct ValueAccess;  // the parser fills trees in place
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// Parses any JSON text into a tree. Fails with the syntax error's text.
Result<Value> parse(std::string_view text);

// Compact form, escaped as appendQuoted does.
std::string writeCompact(const Value& v);

// Indented form: an object or array that has members opens with its bracket at
// the end of its line; each member stands on a line of its own, preceded by
// prefix and indent repeated once per nesting level, as "key": value, with a
// comma after all but the last; the closing bracket stands on its own line at
// the opening line's indentation. Empty objects and arrays are {} and [].
std::string writeIndented(const Value& v, std::string_view prefix,
                          std::string_view indent);

}  // namespace lib::json
