/*
 * Decodes base64 text into bytes and checks the two kinds that store nothing; where the kind
 * matters, the value's first character decides between reading, skipping and a mismatch.
 */
#include "lib/json_decode.h"

#include <cstdint>
#include <string_view>

#include "lib/json_scanner.h"
#include "lib/json_schema.h"

namespace lib::json::detail {

// ---------------------------------------------------------------------------
// Decoders of the kinds without a plain C++ counterpart

bool decodeValue(Scanner& d, Bytes& out, std::string_view holder) {
  const int c = d.peekToken();
  if (c == '"') {
    std::string_view text;
    // Unescaped text goes to the scanner's scratch, not out.data, so decodeBase64 never writes
    // over its own input.
    if (!d.string(text, d.scratch)) {
      return false;
    }
    const std::int64_t bad = decodeBase64(text, out.data);
    // A bad first character gives 0, so only a negative result means success.
    if (bad >= 0) {
      d.base64Mismatch(static_cast<std::uint64_t>(bad), &TypeName<Bytes>::get,
                       holder);
    }
    return true;
  }
  if (c == 'n') {
    return skipNull(d);
  }
  return d.mismatch(&TypeName<Bytes>::get, holder);
}

bool decodeValue(Scanner& d, AnyObject& /*out*/, std::string_view holder) {
  const int c = d.peekToken();
  if (c == '{') {
    return d.skipValue();
  }
  if (c == 'n') {
    return skipNull(d);
  }
  return d.mismatch(&TypeName<AnyObject>::get, holder);
}

// No kind is a mismatch here, so holder goes unused.
bool decodeValue(Scanner& d, AnyValue& /*out*/, std::string_view /*holder*/) {
  d.skipWs();
  return d.skipValue();
}

}  // namespace lib::json::detail
