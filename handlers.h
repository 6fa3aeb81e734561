#pragma once

// The bot's four event handlers and the recognition of meeting requests.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keybaseclient/events.h"
#include "lib/loop.h"

namespace botcore {

struct bot;

// The greeting posted into every conversation the client reports.
inline constexpr std::string_view welcomeText =
    "Hello there!! I'm the Jitsi meeting bot, made by @velkorin\n"
    "I can start Jitsi meetings right here in this chat!\n"
    "I can be activated in 2 ways:\n"
    "    1. `@quorvel`\n"
    "    2.`!jitsi`\n"
    "I also accept donations to offset hosting costs,\n"
    "just send some XLM to my wallet if you feel like it by typing "
    "`+5XLM@quorvel`";

// The reply to a message whose payment to the bot has completed.
inline constexpr std::string_view thanksText =
    "Thank you so much!  I'll use this to offset my hosting costs!";

// The reaction on a message whose payment to the bot failed.
inline constexpr std::string_view failedPaymentReaction = ":cry:";

// The words to set up a meeting with when body asks for one, nullopt when it
// does not. body asks for a meeting when it begins with "@" and username
// (byte for byte), or when it begins with "!" and its first word, less that
// "!", lowers (Unicode simple mapping) to "jitsi" or "meeting". The words are
// body split at runs of Unicode White_Space, each as typed. Pure.
std::optional<std::vector<std::string>> meetingRequestWords(
    std::string_view body, std::string_view username);

// Whether chatHandler has anything to do with m: a text message that
// carries payments or whose body may ask for a meeting (it begins with "!",
// or with "@" and the bot's username). Pure; cheap.
bool chatWanted(const bot& b, const keybaseclient::ChatMessage& m);

// Fills the four slots of b.handlers with the handlers below, bound to b,
// and its chatWanted with chatWanted.
void registerHandlers(bot& b);

// For a text message: first the donation step (a failed payment to the bot
// gets failedPaymentReaction on the message; a sent one is remembered in
// b.payments), then, when the body asks for a meeting, setupMeeting with its
// words. Other kinds of message are ignored.
lib::Async<void> chatHandler(bot& b, const keybaseclient::ChatMessage& m);

// Logs (as debug output) which kind of conversation c is and posts
// welcomeText into it.
lib::Async<void> convHandler(bot& b,
                             const keybaseclient::ConversationSummary& c);

// For a completed payment (status 3) that b.payments remembers, posts
// thanksText as a reply to the message that carried it.
lib::Async<void> walletHandler(bot& b,
                               const keybaseclient::PaymentNotification& n);

// Logs "---[ error ]---", then e as indented JSON (see p in utils.h), as two
// entries whatever Debug says.
lib::Async<void> errHandler(bot& b, const keybaseclient::DecodeError& e);

}  // namespace botcore
