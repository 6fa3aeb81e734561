/*
 * Reads a chat request's JSON back into separate fields for a test to compare. Only text that does
 * not parse gives nullopt; a missing member leaves its field at the default.
 */
#include "tests/support/requests.h"

#include "lib/json_value.h"

namespace testsupport {

std::optional<ChatRequest> parseChatRequest(std::string_view json) {
  const lib::Result<lib::json::Value> doc = lib::json::parse(json);
  if (!doc) {
    return std::nullopt;
  }
  ChatRequest r;
  if (const auto* m = doc->find("Method")) {
    r.method = m->str();
  }
  const lib::json::Value* options = doc->find("Params");
  options = options != nullptr ? options->find("Options") : nullptr;
  // Without Params or Options the request still counts, with just its method filled in.
  if (options == nullptr) {
    return r;
  }
  if (const auto* c = options->find("conversation_id")) {
    r.conv = c->str();
  }
  if (const auto* m = options->find("Message")) {
    if (const auto* b = m->find("Body")) {
      r.body = b->str();
    }
  }
  if (const auto* v = options->find("reply_to")) {
    r.replyTo = v->str();
  }
  if (const auto* v = options->find("message_id")) {
    r.messageId = v->str();
  }
  return r;
}

}  // namespace testsupport
