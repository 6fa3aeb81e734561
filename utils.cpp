/*
 * Renders JSON values and decoding failures as indented text; a failure is first turned into a
 * JSON value, so both end in the same writer.
 */
#include "utils.h"

#include <string>

#include "lib/json_error.h"
#include "lib/json_render.h"
#include "lib/json_value.h"

namespace botcore {

std::string p(const lib::json::Value& v) {
  return lib::json::writeIndented(v, "", "  ");
}

lib::json::Value decodeErrorValue(const lib::json::DecodeError& e) {
  using lib::json::DecodeError;
  using lib::json::Value;
  switch (e.kind) {
    case DecodeError::Kind::TypeMismatch: {
      Value v = Value::object();
      v.set("Value", Value(e.value));
      // The expected type is an internal detail; the log shows it as {}.
      v.set("Type", Value::object());
      v.set("Offset", Value(e.offset));
      v.set("Struct", Value(e.structName));
      v.set("Field", Value(e.field));
      return v;
    }
    case DecodeError::Kind::BadBase64:
      return Value(e.position);
  }
  // Reached only for a kind without a case above; without this return, control would run off the
  // end of a non-void function.
  return Value::object();
}

std::string p(const lib::json::DecodeError& e) {
  // The argument is a Value, so this picks the other overload and does not recurse.
  return p(decodeErrorValue(e));
}

}  // namespace botcore
