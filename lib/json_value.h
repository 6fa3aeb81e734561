#pragma once

// A small ordered tree of JSON values, for the places where a tree is the
// point: values built for the log, and any JSON text read whole. The tree
// as text is lib/json_render.h.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.h"

namespace lib::json {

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

// Parses any JSON text into a tree, with the reading rules of
// lib/json_decode.h for syntax and strings. Fails with the syntax error's
// text.
Result<Value> parse(std::string_view text);

}  // namespace lib::json
