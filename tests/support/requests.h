#pragma once

// Chat requests of the bot: the command advertisement of a bot built for
// meet.jit.si, as the chat requests take it, a "send" as the client
// receives it, and what the client received, read back.

#include <optional>
#include <string>
#include <string_view>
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

// A chat API request as the client received it: its method and, of its
// options, the conversation, the body and the message numbers, as written
// (absent when the request leaves them out).
struct ChatRequest {
  std::string method;
  std::string conv;
  std::string body;
  std::optional<std::string> replyTo{};    // "reply_to"
  std::optional<std::string> messageId{};  // "message_id"
};

// The request in json, the JSON argument of "chat api -m"; nullopt when it
// is not JSON.
std::optional<ChatRequest> parseChatRequest(std::string_view json);

}  // namespace testsupport
