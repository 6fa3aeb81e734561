#pragma once

// Chat requests of the bot: the command advertisement of a bot built for
// meet.jit.si, as the chat requests take it, and a "send" as the client
// receives it.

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

// The "send" request that posts body into conversation conv. The texts it
// serves need no JSON escaping beyond their line feeds.
inline std::string sendRequest(const std::string& conv,
                               const std::string& body) {
  std::string escaped;
  for (const char c : body) {
    if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return R"({"Method":"send","Params":{"Options":{"channel":{"name":""},)"
         R"("conversation_id":")" +
         conv + R"(","Message":{"Body":")" + escaped +
         R"("},"confirm_lumen_send":false}}})";
}

}  // namespace testsupport
