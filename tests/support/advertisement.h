#pragma once

// The command advertisement of a bot built for meet.jit.si, as the chat
// requests take it.

#include <optional>
#include <string>
#include <vector>

#include "keybaseclient/chat.h"

namespace testsupport {

inline std::vector<keybaseclient::CommandAdvertisement> botAdvertisement() {
  const std::string d = "Starts a meet.jit.si meeting";
  return {{.type = "public",
           .commands = {{.name = "jitsi",
                         .description = d,
                         .usage = "",
                         .extendedDescription = std::nullopt},
                        {.name = "meeting",
                         .description = d,
                         .usage = "",
                         .extendedDescription = std::nullopt}},
           .teamName = ""}};
}

}  // namespace testsupport
