#pragma once

// A Value tree as JSON text: compact, or indented for people to read (the
// log).

#include <string>
#include <string_view>

#include "lib/json_value.h"

namespace lib::json {

// Compact form, escaped as appendQuoted (lib/json_writer.h) does.
std::string writeCompact(const Value& v);

// Indented form: an object or array that has members opens with its bracket at
// the end of its line; each member stands on a line of its own, preceded by
// prefix and indent repeated once per nesting level, as "key": value, with a
// comma after all but the last; the closing bracket stands on its own line at
// the opening line's indentation. Empty objects and arrays are {} and [].
std::string writeIndented(const Value& v, std::string_view prefix,
                          std::string_view indent);

}  // namespace lib::json
