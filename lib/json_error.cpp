/*
 * Builds the one-line log text of a decoding failure: a syntax error's message unchanged, or a
 * sentence made from a DecodeError's fields.
 */
#include "lib/json_error.h"

#include <string>
#include <variant>

namespace lib::json {

std::string DecodeError::text() const {
  if (kind == Kind::BadBase64) {
    return "illegal base64 data at input byte " + std::to_string(position);
  }
  // A "string" for a "bool" at a.b in Foo reads "json: cannot unmarshal string into Foo field a.b
  // of type bool".
  std::string out = "json: cannot unmarshal " + value + " into ";
  if (structName.empty() && field.empty()) {
    out += "value";
  } else {
    out += structName + " field " + field;
  }
  out += " of type " + type;
  return out;
}

std::string DecodeFailure::text() const {
  if (const auto* s = syntaxError()) {
    return s->message;
  }
  return std::get<DecodeError>(what).text();
}

}  // namespace lib::json
