#pragma once

// One-shot datagrams to a local (AF_UNIX) datagram socket.

#include <string_view>

#include "lib/result.h"

namespace lib {

// Sends message as one datagram to the AF_UNIX datagram socket at address,
// from a socket of its own that is closed again before it returns. address
// is a file system path, or an abstract socket name when it begins with "@"
// (the "@" stands for the leading zero byte). Never waits: when the
// receiver's queue is full the datagram is not sent, and the failure's
// errnum is EAGAIN. Fails, saying why, when the address is empty or too
// long, or when the socket cannot be made or the datagram is not sent whole.
// Never raises SIGPIPE. Thread-safe.
Status sendDatagram(std::string_view address, std::string_view message);

}  // namespace lib
