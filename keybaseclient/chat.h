#pragma once

// Requests to the Keybase chat API: post a text, reply to a message, react to
// a message, advertise the bot's commands. Each request is one run of the
// client with "chat", "api", "-m" and the request as one compact JSON
// argument; the client answers with one JSON object on its standard output.
//
// Every function here is a coroutine of the caller's loop: a request shares
// nothing but the read-only client handle, and waits for its client without
// holding the loop, within kChatRequestLimit (publishCommands within the
// client's startCallLimit).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keybaseclient/types.h"
#include "lib/json_schema.h"
#include "lib/loop.h"
#include "lib/result.h"

namespace keybaseclient {

struct KeybaseClient;

// One entry of "ratelimits" in a send or reaction answer.
struct RateLimit {
  std::string tank;
  std::int64_t capacity = 0;
  std::int64_t reset = 0;
  std::int64_t gas = 0;
};

// The user named in an identify failure.
struct IdentifyUser {
  std::string uid;
  std::string username;
};

// One entry of "identify_failures": a member whose identity checks failed.
struct IdentifyFailure {
  IdentifyUser user;
  lib::json::AnyObject breaks;
};

// The "result" of a send or reaction answer.
struct SendResult {
  std::string message;          // "message", e.g. "message sent"
  std::optional<MessageId> id;  // "id", absent when the client gave none
  lib::json::Bytes outboxId;    // "outbox_id", base64 in the answer
  std::vector<IdentifyFailure> identifyFailures;  // "identify_failures"
  std::vector<RateLimit> ratelimits;              // "ratelimits"
};

// The long form of a command's help.
struct ExtendedDescription {
  std::string title;
  std::string desktopBody;  // "desktop_body"
  std::string mobileBody;   // "mobile_body"
};

// One command the bot offers.
struct BotCommand {
  std::string name;
  std::string description;
  std::string usage;  // written even when empty
  std::optional<ExtendedDescription> extendedDescription;  // written when set
};

// A group of commands advertised together.
struct CommandAdvertisement {
  std::string type;  // "public" for the bot's own advertisement
  std::vector<BotCommand> commands;
  std::string teamName;  // "team_name", written when not empty
};

// How a request fails: when the client cannot be started or ends with a
// non-zero status or by a signal, with runCommand's failure (the output is
// not read); when the output is not one JSON object that fits the answer,
// with the decoding failure; when the answer holds an "error" that is not
// null, with exactly its "message" (possibly empty). Each request's outcome
// also goes to the client's onChatOutcome, when set.

// Posts text into conv. An empty conv leaves "conversation_id" out.
lib::Async<lib::Result<SendResult>> sendText(const KeybaseClient& k,
                                             const ConversationId& conv,
                                             std::string_view text);

// Posts text into conv as a reply to message replyTo ("reply_to" is written
// even when replyTo is 0).
lib::Async<lib::Result<SendResult>> replyText(const KeybaseClient& k,
                                              const ConversationId& conv,
                                              MessageId replyTo,
                                              std::string_view text);

// As sendText and replyText, for a message whose answer nobody reads: the
// outcome goes to onChatOutcome alone, and a request that waits keeps no
// room for the answer.
lib::Async<void> postText(const KeybaseClient& k, const ConversationId& conv,
                          std::string_view text);
lib::Async<void> postReply(const KeybaseClient& k, const ConversationId& conv,
                           MessageId replyTo, std::string_view text);

// Puts reaction (such as ":cry:") on message msg of conv. A msg of 0 leaves
// "message_id" out.
lib::Async<lib::Result<SendResult>> react(const KeybaseClient& k,
                                          const ConversationId& conv,
                                          MessageId msg,
                                          std::string_view reaction);

// Advertises ads under alias (the empty alias is written too). The answer's
// "result" is checked for syntax only. The bot advertises once, at start, so
// this runs within the client's startCallLimit: a client still running then
// is killed, and the advertisement fails.
lib::Async<lib::Status> publishCommands(
    const KeybaseClient& k, std::string_view alias,
    const std::vector<CommandAdvertisement>& ads);

}  // namespace keybaseclient
