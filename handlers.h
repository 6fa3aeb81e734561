#pragma once

// The bot's four event handlers, the recognition of meeting requests and the
// table of payments that wait for completion.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "jitsi.h"
#include "keybaseclient/events.h"
#include "keybaseclient/types.h"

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

// Where to thank the sender of a remembered payment.
struct botReply {
  keybaseclient::ConversationId convID;
  keybaseclient::MessageId msgID = 0;
  bool operator==(const botReply&) const = default;
};

// Payments to the bot that were sent and wait for the wallet to report them
// completed, by payment ID (compared byte for byte). Entries are replaced but
// never removed. Safe for concurrent use: every member takes the lock for
// that one operation and hands out copies, so no caller holds it while it
// makes a request.
class paymentTable {
 public:
  paymentTable() = default;
  paymentTable(const paymentTable&) = delete;
  paymentTable& operator=(const paymentTable&) = delete;

  // Remembers reply under id, replacing any earlier entry.
  void set(const keybaseclient::PaymentId& id, botReply reply);
  // A copy of the entry under id; nullopt when there is none.
  std::optional<botReply> find(const keybaseclient::PaymentId& id) const;

 private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::unordered_map<keybaseclient::PaymentId, botReply> entries_;
};

// The words to set up a meeting with when body asks for one, nullopt when it
// does not. body asks for a meeting when it begins with "@" and username
// (byte for byte), or when it begins with "!" and its first word, less that
// "!", lowers (Unicode simple mapping) to "jitsi" or "meeting". The words are
// body split at runs of Unicode White_Space, each as typed. Pure.
std::optional<std::vector<std::string>> meetingRequestWords(
    std::string_view body, std::string_view username);

// Fills the four slots of b.handlers with the handlers below, bound to b.
void registerHandlers(bot& b);

// For a text message: first the donation step (a failed payment to the bot
// gets failedPaymentReaction on the message; a sent one is remembered in
// b.payments), then, when the body asks for a meeting, setupMeeting with its
// words; get is passed on to it. Other kinds of message are ignored.
void chatHandler(bot& b, const keybaseclient::ChatMessage& m,
                 const HttpGet& get = {});

// Logs (as debug output) which kind of conversation c is and posts
// welcomeText into it.
void convHandler(bot& b, const keybaseclient::ConversationSummary& c);

// For a completed payment (status 3) that b.payments remembers, posts
// thanksText as a reply to the message that carried it.
void walletHandler(bot& b, const keybaseclient::PaymentNotification& n);

// Logs "---[ error ]---", then e as indented JSON (see p in utils.h), as two
// entries whatever Debug says.
void errHandler(bot& b, const keybaseclient::DecodeError& e);

}  // namespace botcore
