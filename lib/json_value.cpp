/*
 * Builds, searches, parses and destroys trees of JSON values. The parser keeps its own stack of
 * open containers and the destructor its own list of pending nodes, so input nesting does not turn
 * into call depth in either. Each parsed value is written straight into its place in the tree, and
 * the scanner holds the text position and the first syntax error. A number stays as text
 * throughout, so reading one loses no digits.
 */
#include "lib/json_value.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json_error.h"
#include "lib/json_scanner.h"
#include "lib/result.h"

namespace lib::json {

// The references lead into v's own vectors, so one to an element is good only until that vector
// grows. lastItem() needs a non-empty items_.
struct ValueAccess {
  static Value& lastItem(Value& v) { return v.items_.back(); }
  static std::vector<Value>& items(Value& v) { return v.items_; }
  static std::vector<Value::Member>& members(Value& v) { return v.members_; }
  static void setKind(Value& v, Value::Kind k) { v.kind_ = k; }
  static std::string& text(Value& v) { return v.text_; }
};

Value::~Value() {
  // Leaves stop here, and so do nodes whose children were already taken, which is what ends the
  // recursion.
  if (items_.empty() && members_.empty()) {
    return;
  }
  // Take the subtree apart level by level, so no destructor recurses.
  std::vector<Value> pending;
  auto takeChildren = [&pending](Value& v) {
    for (auto& item : v.items_) {
      pending.push_back(std::move(item));
    }
    // What is left are moved-from shells without children; clearing them lets v's own destructor
    // take the early return.
    v.items_.clear();
    for (auto& member : v.members_) {
      pending.push_back(std::move(member.second));
    }
    v.members_.clear();
  };
  takeChildren(*this);
  while (!pending.empty()) {
    // Moved out before takeChildren() runs, since that appends to pending and may reallocate it.
    Value v = std::move(pending.back());
    pending.pop_back();
    takeChildren(v);
  }
}

Value::Value(bool b) : kind_(Kind::Bool), bool_(b) {}

Value::Value(std::int64_t n) : kind_(Kind::Number), text_(std::to_string(n)) {}

Value::Value(std::uint64_t n) : kind_(Kind::Number), text_(std::to_string(n)) {}

Value::Value(std::string_view s) : kind_(Kind::String), text_(s) {}

Value::Value(std::string s) : kind_(Kind::String), text_(std::move(s)) {}

Value Value::array() {
  Value v;
  v.kind_ = Kind::Array;
  return v;
}

Value Value::object() {
  Value v;
  v.kind_ = Kind::Object;
  return v;
}

// The text is not checked here. Equality compares it as written, so 1 and 1.0 are different
// values.
Value Value::number(std::string_view text) {
  Value v;
  v.kind_ = Kind::Number;
  v.text_.assign(text);
  return v;
}

void Value::push(Value v) { items_.push_back(std::move(v)); }

// The reference returned is good until another member is appended.
Value& Value::set(std::string_view key, Value v) {
  for (auto& m : members_) {
    if (m.first == key) {
      m.second = std::move(v);
      return m.second;
    }
  }
  members_.emplace_back(std::string(key), std::move(v));
  return members_.back().second;
}

// Runs through all members without stopping, so later ones win: with "ID":1 and "Id":2, find("id")
// gives 2, but a member spelled "id" anywhere beats both.
const Value* Value::find(std::string_view key) const {
  const Value* folded = nullptr;
  const Value* exact = nullptr;
  for (const auto& m : members_) {
    if (m.first == key) {
      exact = &m.second;
    } else if (detail::foldEqual(key, m.first)) {
      folded = &m.second;
    }
  }
  return exact != nullptr ? exact : folded;
}

namespace {

// Parses the scalar at d into slot, or opens the container there (slot
// becomes an empty array or object and opened is set).
bool parseValueStart(detail::Scanner& d, Value& slot, std::string& buf,
                     bool& opened) {
  opened = false;
  const int c = d.peek();
  switch (c) {
    case '{':
    case '[':
      if (!d.enter()) {
        return false;
      }
      slot = c == '{' ? Value::object() : Value::array();
      opened = true;
      return true;
    case '"': {
      std::string_view s;
      if (!d.string(s, buf)) {
        return false;
      }
      slot = Value(s);
      return true;
    }
    case 't':
    case 'f':
    case 'n': {
      bool b = false;
      if (!d.literal(b)) {
        return false;
      }
      // literal() yields false for null as well, so the first byte has to tell them apart.
      slot = c == 'n' ? Value() : Value(b);
      return true;
    }
    default:
      if (c == '-' || detail::isDigit(c)) {
        std::string_view text;
        bool integer = false;
        if (!d.number(text, integer)) {
          return false;
        }
        slot = Value::number(text);
        return true;
      }
      return d.fail(detail::Expect::Value);
  }
}

}  // namespace

Result<Value> parse(std::string_view text) {
  detail::Scanner d(text);
  Value root;
  // These pointers stay valid because only the innermost container grows: its ancestors' vectors
  // do not change until it is closed and popped.
  std::vector<Value*> open;  // containers being filled, innermost last
  std::string buf;
  // Reads members and items until every open container is closed; false on
  // a syntax error.
  auto run = [&]() -> bool {
    d.skipWs();
    bool opened;
    if (!parseValueStart(d, root, buf, opened)) {
      return false;
    }
    if (opened) {
      open.push_back(&root);
    }
    bool first = true;  // the innermost container has no member yet
    while (!open.empty()) {
      Value& c = *open.back();
      const bool object = c.kind() == Value::Kind::Object;
      d.skipWs();
      const int next = d.peek();
      if (next == (object ? '}' : ']')) {
        d.leave();
        open.pop_back();
        // The parent now holds at least the container just closed, so a comma or its own closing
        // bracket must follow.
        first = false;
        continue;
      }
      if (!first) {
        if (next != ',') {
          return d.fail(object ? detail::Expect::AfterMember
                               : detail::Expect::AfterItem);
        }
        // A closing bracket is not accepted after the comma: [1,] fails looking for a value,
        // {"a":1,} looking for a key.
        d.advance();
        d.skipWs();
      }
      Value* slot;
      if (object) {
        if (d.peek() != '"') {
          return d.fail(detail::Expect::Key);
        }
        std::string_view key;
        if (!d.string(key, buf)) {
          return false;
        }
        auto& members = ValueAccess::members(c);
        // Appending without a lookup keeps duplicate keys in order. The key is copied now because
        // it may be a view into buf, which the member's string value can overwrite.
        members.emplace_back(std::string(key), Value());
        d.skipWs();
        if (d.peek() != ':') {
          return d.fail(detail::Expect::Colon);
        }
        d.advance();
        d.skipWs();
        slot = &members.back().second;
      } else {
        ValueAccess::items(c).emplace_back();
        slot = &ValueAccess::lastItem(c);
      }
      if (!parseValueStart(d, *slot, buf, opened)) {
        return false;
      }
      // A container just opened is the innermost one and still empty; after a scalar, the current
      // container has a member.
      first = opened;
      if (opened) {
        open.push_back(slot);
      }
    }
    return d.finish();
  };
  if (!run()) {
    return Error{failureText(d.result())};
  }
  return root;
}

}  // namespace lib::json
