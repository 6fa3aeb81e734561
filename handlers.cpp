#include "handlers.h"

#include <cstdint>

#include "bot.h"
#include "commands.h"
#include "keybaseclient/chat.h"
#include "lib/log.h"
#include "lib/unicode.h"
#include "utils.h"

namespace botcore {

using keybaseclient::ChatMessage;
using keybaseclient::ConversationSummary;
using keybaseclient::DecodeError;
using keybaseclient::PaymentNotification;

namespace {

// The wallet's status of a completed payment.
constexpr std::int64_t kStatusCompleted = 3;
// The result type of a payment that was sent.
constexpr std::int64_t kResultSent = 0;

// Follows every payment of a text message that names the bot in its text.
// Requests run one after the other, and never while the table is locked.
lib::Async<void> donationStep(
    bot& b, const ChatMessage& m,
    const std::vector<keybaseclient::TextPayment>& payments) {
  for (const keybaseclient::TextPayment& pay : payments) {
    // An empty username is found in every text.
    if (pay.paymentText.find(b.k.username) == std::string::npos) {
      continue;
    }
    if (pay.result.resultTyp != kResultSent || pay.result.error) {
      (void)co_await keybaseclient::react(b.k, m.conversationId, m.id,
                                          failedPaymentReaction);
      continue;
    }
    // A sent payment without an ID cannot be matched to its completion.
    if (pay.result.sent) {
      b.payments.set(*pay.result.sent, botReply{m.conversationId, m.id});
    }
  }
}

}  // namespace

std::optional<std::vector<std::string>> meetingRequestWords(
    std::string_view body, std::string_view username) {
  std::string mention = "@";
  mention.append(username);
  if (body.starts_with(mention)) {
    return lib::unicode::splitWords(body);
  }
  if (!body.starts_with('!')) {
    return std::nullopt;
  }
  std::vector<std::string> words = lib::unicode::splitWords(body);
  // "!" is not white space, so the first word exists and begins with it.
  std::string_view first = words.front();
  first.remove_prefix(1);
  const std::string command = lib::unicode::lower(first);
  if (command == "jitsi" || command == "meeting") {
    return words;
  }
  return std::nullopt;
}

bool chatWanted(const bot& b, const ChatMessage& m) {
  if (m.content.type != "text" || !m.content.text) {
    return false;
  }
  const keybaseclient::MessageText& text = *m.content.text;
  if (!text.payments.empty() || text.body.starts_with('!')) {
    return true;
  }
  const std::string_view body = text.body;
  return body.starts_with('@') && body.substr(1).starts_with(b.k.username);
}

void registerHandlers(bot& b) {
  b.handlers.chatWanted = [&b](const ChatMessage& m) {
    return chatWanted(b, m);
  };
  b.handlers.chat = [&b](const ChatMessage& m) { return chatHandler(b, m); };
  b.handlers.conversation = [&b](const ConversationSummary& c) {
    return convHandler(b, c);
  };
  b.handlers.payment = [&b](const PaymentNotification& n) {
    return walletHandler(b, n);
  };
  b.handlers.error = [&b](const DecodeError& e) { return errHandler(b, e); };
}

lib::Async<void> chatHandler(bot& b, const ChatMessage& m) {
  if (m.content.type != "text") {
    co_return;
  }
  // Without a text object there is neither a body nor a payment.
  if (!m.content.text) {
    co_return;
  }
  const keybaseclient::MessageText& text = *m.content.text;
  co_await donationStep(b, m, text.payments);
  const std::optional<std::vector<std::string>> words =
      meetingRequestWords(text.body, b.k.username);
  if (words) {
    co_await setupMeeting(b, m.conversationId, m.id, *words,
                          m.channel.membersType);
  }
}

lib::Async<void> convHandler(bot& b, const ConversationSummary& c) {
  const std::string& type = c.channel.membersType;
  if (type == "team") {
    b.debug("Added to new team: @%s (%s) Sending welcome message",
            c.channel.name, c.id);
  } else if (type == "impteamnative") {
    b.debug("New conversation found %s (%s) Sending welcome message",
            c.channel.name, c.id);
  } else {
    b.debug("New convID found %s, sending welcome message.", c.id);
  }
  // Not a coroutine of its own: the greeting's request is all that waits.
  return keybaseclient::postText(b.k, c.id, welcomeText);
}

lib::Async<void> walletHandler(bot& b, const PaymentNotification& n) {
  if (n.summary.statusSimplified != kStatusCompleted) {
    co_return;
  }
  const std::optional<botReply> reply = b.payments.find(n.summary.id);
  if (!reply || reply->convID.empty()) {
    co_return;
  }
  co_await keybaseclient::postReply(b.k, reply->convID, reply->msgID,
                                    thanksText);
}

lib::Async<void> errHandler(bot& /*b*/, const DecodeError& e) {
  lib::log("---[ error ]---");
  lib::log(p(e));
  co_return;
}

}  // namespace botcore
