#pragma once

// The operating system's cryptographically secure random source.

#include <cstdint>
#include <span>

#include "lib/result.h"

namespace lib {

// Fills out from getrandom(2), retrying interrupted calls and short reads
// until every byte is delivered. Fails only when the source itself does, with
// the system's reason. Thread-safe.
Status tryRandomBytes(std::span<std::uint8_t> out);

// As tryRandomBytes, but a failing source ends the process: the error goes to
// the log and the process exits with status 2. Thread-safe.
void randomBytes(std::span<std::uint8_t> out);

}  // namespace lib
