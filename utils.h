#pragma once

// Values as indented JSON for the log.

#include <string>

#include "lib/json_error.h"
#include "lib/json_value.h"

namespace botcore {

// v as JSON with no prefix and an indent of two spaces per level.
std::string p(const lib::json::Value& v);

// The public content of a decoding failure: for a type mismatch the object
// "Value", "Type" (always {}), "Offset", "Struct", "Field" in that order; for
// bad base64 the bare position within the base64 text.
lib::json::Value decodeErrorValue(const lib::json::DecodeError& e);

// p of decodeErrorValue(e).
std::string p(const lib::json::DecodeError& e);

}  // namespace botcore
