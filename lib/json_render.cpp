/*
 * Turns a Value tree into JSON text with one loop and an explicit stack, so deep nesting grows a
 * heap vector and not the call stack. start writes a scalar or an empty container outright, and
 * for any other container writes the opening bracket and pushes a frame. Each turn of the loop
 * then writes one child of the top frame or closes it. Both public functions share this path and
 * differ only in layout.
 */
#include "lib/json_render.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json_value.h"
#include "lib/json_writer.h"

namespace lib::json {

namespace {

enum class Layout : bool { Compact, Indented };

// Writes v without recursion, laid out as layout says.
void writeValue(std::string& out, const Value& root, Layout layout,
                std::string_view prefix, std::string_view indent) {
  // An open container and the index of its next child; v points into the caller's tree.
  struct Frame {
    const Value* v;
    std::size_t next;
  };
  std::vector<Frame> stack;
  auto newline = [&](std::size_t level) {
    out.push_back('\n');
    out.append(prefix);
    for (std::size_t i = 0; i < level && !indent.empty(); ++i) {
      out.append(indent);
    }
  };
  auto start = [&](const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null:
        out += "null";
        break;
      case Value::Kind::Bool:
        out += v.boolean() ? "true" : "false";
        break;
      case Value::Kind::Number:
        out += v.str();
        break;
      case Value::Kind::String:
        appendQuoted(out, v.str());
        break;
      case Value::Kind::Array:
        if (v.items().empty()) {
          out += "[]";
        } else {
          out.push_back('[');
          stack.push_back({&v, 0});
        }
        break;
      case Value::Kind::Object:
        if (v.members().empty()) {
          out += "{}";
        } else {
          out.push_back('{');
          stack.push_back({&v, 0});
        }
        break;
    }
  };
  start(root);
  while (!stack.empty()) {
    // Copied, because start may push and reallocate the stack; next is advanced in the stack
    // before that for the same reason.
    const Frame top = stack.back();
    const bool object = top.v->kind() == Value::Kind::Object;
    const std::size_t size =
        object ? top.v->members().size() : top.v->items().size();
    if (top.next == size) {
      // Popping before the newline puts the closing bracket at the opening line's level: for a
      // root array the size is then 0, so only prefix precedes it.
      stack.pop_back();
      if (layout == Layout::Indented) {
        newline(stack.size());
      }
      out.push_back(object ? '}' : ']');
      continue;
    }
    stack.back().next++;
    if (top.next > 0) {
      out.push_back(',');
    }
    if (layout == Layout::Indented) {
      newline(stack.size());
    }
    if (object) {
      const auto& m = top.v->members()[top.next];
      appendQuoted(out, m.first);
      out.push_back(':');
      if (layout == Layout::Indented) {
        out.push_back(' ');
      }
      start(m.second);
    } else {
      start(top.v->items()[top.next]);
    }
  }
}

}  // namespace

std::string writeCompact(const Value& v) {
  std::string out;
  writeValue(out, v, Layout::Compact, {}, {});
  return out;
}

std::string writeIndented(const Value& v, std::string_view prefix,
                          std::string_view indent) {
  std::string out;
  writeValue(out, v, Layout::Indented, prefix, indent);
  return out;
}

}  // namespace lib::json
