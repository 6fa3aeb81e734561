#pragma once

// Why a JSON text did not decode into its record: it is not JSON (a
// SyntaxError), or it is JSON that does not fit the record (a DecodeError).
// lib/json_decode.h returns these; code that only reports them, such as the
// log, needs just this header.

#include <cstdint>
#include <string>
#include <variant>

#include "lib/result.h"

namespace lib::json {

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

}  // namespace lib::json
