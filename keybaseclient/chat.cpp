#include "keybaseclient/chat.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "keybaseclient/client.h"
#include "lib/json_decode.h"
#include "lib/json_writer.h"

namespace keybaseclient {
namespace {

// The "error" object of an answer. The client always puts 0 in "code"; only
// "message" is passed on.
struct ApiError {
  std::int64_t code = 0;
  std::string message;
};

// The answer to "send" and "reaction". The client leaves "error" out on
// success and "result" out on failure.
struct SendAnswer {
  // Optional so that its presence alone marks a failure: an "error" object with an empty message
  // still counts as one.
  std::optional<ApiError> error;
  // Stays at its defaults when the client reports an error, so it is read only after error was
  // found empty.
  SendResult result;
};

// The answer to "advertisecommands": its "result" is the service's own
// record, which the bot has no use for.
struct AdvertiseAnswer {
  std::optional<ApiError> error;
  lib::json::AnyValue result;
};

}  // namespace
}  // namespace keybaseclient

// The schemas specialize a template of lib::json, which cannot be done inside keybaseclient, so
// that namespace is closed around them and reopened below. Types from its unnamed namespace can
// still be named through keybaseclient:: in this file. A specialization must be declared before
// any code that would instantiate it, so keep these above request.
template <>
struct lib::json::Schema<keybaseclient::RateLimit> {
  using T = keybaseclient::RateLimit;
  static constexpr std::string_view name = "RateLimitRes";
  static constexpr auto fields = lib::json::fields(
      lib::json::field<&T::tank>("tank"),
      lib::json::field<&T::capacity>("capacity"),
      lib::json::field<&T::reset>("reset"), lib::json::field<&T::gas>("gas"));
};

template <>
struct lib::json::Schema<keybaseclient::IdentifyUser> {
  using T = keybaseclient::IdentifyUser;
  static constexpr std::string_view name = "TLFIdentifyFailureUser";
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&T::uid>("uid"),
                        lib::json::field<&T::username>("username"));
};

template <>
struct lib::json::Schema<keybaseclient::IdentifyFailure> {
  using T = keybaseclient::IdentifyFailure;
  static constexpr std::string_view name = "TLFIdentifyFailure";
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&T::user>("user"),
                        lib::json::field<&T::breaks>("breaks"));
};

template <>
struct lib::json::Schema<keybaseclient::SendResult> {
  using T = keybaseclient::SendResult;
  static constexpr std::string_view name = "SendRes";
  static constexpr auto fields = lib::json::fields(
      lib::json::field<&T::message>("message"), lib::json::field<&T::id>("id"),
      lib::json::field<&T::outboxId>("outbox_id"),
      lib::json::field<&T::identifyFailures>("identify_failures"),
      lib::json::field<&T::ratelimits>("ratelimits"));
};

template <>
struct lib::json::Schema<keybaseclient::ApiError> {
  using T = keybaseclient::ApiError;
  static constexpr std::string_view name = "CallError";
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&T::code>("code"),
                        lib::json::field<&T::message>("message"));
};

template <>
struct lib::json::Schema<keybaseclient::SendAnswer> {
  using T = keybaseclient::SendAnswer;
  static constexpr std::string_view name = "SendReply";
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&T::error>("error"),
                        lib::json::field<&T::result>("result"));
};

template <>
struct lib::json::Schema<keybaseclient::AdvertiseAnswer> {
  using T = keybaseclient::AdvertiseAnswer;
  static constexpr std::string_view name = "AdvertiseReply";
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&T::error>("error"),
                        lib::json::field<&T::result>("result"));
};

namespace keybaseclient {
namespace {

// The options object of "send" and "reaction". The requests here set only
// the conversation, the body and one of the two message numbers; the other
// keys keep their empty values and are left out.
struct MessageOptions {
  ChannelRef channel;
  // The views borrow the caller's text and copy nothing; that text must outlive the call of
  // writeMessageRequest, which puts it into the request string.
  std::string_view conversationId;
  std::string_view body;
  std::string_view filename;
  std::string_view title;
  // Here 0 means "not set", while replyTo below is optional and so can tell a given 0 from no
  // reply at all.
  MessageId messageId = 0;
  bool confirmLumenSend = false;
  std::optional<MessageId> replyTo;
  std::optional<std::string_view> explodingLifetime;
  bool unreadOnly = false;
};

// Opens {"Method":method,"Params":{"Options":{ ; the caller writes the
// options' members and then closeRequest.
void openRequest(lib::json::Writer& w, std::string_view method) {
  w.beginObject();
  w.key("Method");
  w.string(method);
  w.key("Params");
  w.beginObject();
  w.key("Options");
  w.beginObject();
}

// Ends, from the inside out, the three objects openRequest left open: the options, the params and
// the request itself. Any object or array the caller began within the options must be ended before
// this, or these calls would close the wrong ones.
std::string closeRequest(lib::json::Writer& w) {
  w.endObject();
  w.endObject();
  w.endObject();
  return w.take();
}

// Writes the options in a fixed order, leaving out those that are unset. For example, method
// "reaction" with conversation "c1", body ":cry:" and messageId 7 gives, after "channel",
// "conversation_id":"c1","Message":{"Body":":cry:"},"message_id":7,"confirm_lumen_send":false.
std::string writeMessageRequest(std::string_view method,
                                const MessageOptions& o) {
  lib::json::Writer w;
  openRequest(w, method);
  w.key("channel");
  // Called even for a default channel, because the key just written needs a value after it.
  writeChannelRef(w, o.channel);
  if (!o.conversationId.empty()) {
    w.key("conversation_id");
    w.string(o.conversationId);
  }
  w.key("Message");
  w.beginObject();
  w.key("Body");
  w.string(o.body);
  w.endObject();
  if (!o.filename.empty()) {
    w.key("filename");
    w.string(o.filename);
  }
  if (!o.title.empty()) {
    w.key("title");
    w.string(o.title);
  }
  if (o.messageId != 0) {
    w.key("message_id");
    w.uinteger(o.messageId);
  }
  // Written even when false, unlike unread_only, which appears only when true.
  w.key("confirm_lumen_send");
  w.boolean(o.confirmLumenSend);
  // Tests whether a value is present, not whether it is non-zero, so a reply to message 0 keeps
  // its key.
  if (o.replyTo) {
    w.key("reply_to");
    w.uinteger(*o.replyTo);
  }
  if (o.explodingLifetime) {
    w.key("exploding_lifetime");
    w.string(*o.explodingLifetime);
  }
  if (o.unreadOnly) {
    w.key("unread_only");
    w.boolean(true);
  }
  return closeRequest(w);
}

// Writes one complete object, so writeAdvertiseRequest can call it once per element of its
// "commands" array. The three texts are written even when empty; only the extended description is
// left out when unset.
void writeBotCommand(lib::json::Writer& w, const BotCommand& c) {
  w.beginObject();
  w.key("name");
  w.string(c.name);
  w.key("description");
  w.string(c.description);
  w.key("usage");
  w.string(c.usage);
  if (c.extendedDescription) {
    w.key("extended_description");
    w.beginObject();
    w.key("title");
    w.string(c.extendedDescription->title);
    w.key("desktop_body");
    w.string(c.extendedDescription->desktopBody);
    w.key("mobile_body");
    w.string(c.extendedDescription->mobileBody);
    w.endObject();
  }
  w.endObject();
}

// Nests two arrays: one object per advertisement, each with its own array of commands. An empty
// ads still yields "Advertisements":[], and an advertisement without commands yields
// "commands":[].
std::string writeAdvertiseRequest(
    std::string_view alias, const std::vector<CommandAdvertisement>& ads) {
  lib::json::Writer w;
  openRequest(w, "advertisecommands");
  w.key("Alias");
  w.string(alias);
  w.key("Advertisements");
  w.beginArray();
  for (const CommandAdvertisement& ad : ads) {
    w.beginObject();
    w.key("type");
    w.string(ad.type);
    w.key("commands");
    w.beginArray();
    for (const BotCommand& c : ad.commands) {
      writeBotCommand(w, c);
    }
    w.endArray();
    if (!ad.teamName.empty()) {
      w.key("team_name");
      w.string(ad.teamName);
    }
    w.endObject();
  }
  w.endArray();
  return closeRequest(w);
}

// Which time limit a request runs within: a chat request's, or the
// client's startCallLimit for a call at start.
enum class Limit { ChatRequest, StartCall };

// The answer's part a caller wants, from the answer: the send's result,
// or nothing for an advertisement.
SendResult resultOf(SendAnswer& answer) { return std::move(answer.result); }
std::monostate resultOf(AdvertiseAnswer& /*answer*/) { return {}; }

// The part wanted of the client's output, or why there is none: its
// decoding failure, or the answer's "error". Apart from call, so that the
// decoded answer takes no room in a waiting request's frame.
template <class Answer>
lib::Result<decltype(resultOf(std::declval<Answer&>()))> decodeAnswer(
    const std::string& out) {
  Answer answer;
  if (lib::json::DecodeResult decoded = lib::json::decode(out, answer);
      !decoded) {
    return lib::Error{decoded.error().text()};
  }
  if (answer.error) {
    return lib::Error{std::move(answer.error->message)};
  }
  return resultOf(answer);
}

// The client's arguments for a chat API request.
std::vector<std::string> requestArgs(std::string request) {
  std::vector<std::string> args;
  args.reserve(5);  // and the program in front of them
  args.emplace_back("chat");
  args.emplace_back("api");
  args.emplace_back("-m");
  // Kept for as long as the run: without the room it grew into.
  request.shrink_to_fit();
  args.push_back(std::move(request));
  return args;
}

// What a call hands back for the run's outcome, the client's observer told.
template <class Answer>
lib::Result<decltype(resultOf(std::declval<Answer&>()))> answerOf(
    const KeybaseClient& k, const lib::Result<std::string>& out) {
  auto answer = out ? decodeAnswer<Answer>(*out)
                    : decltype(decodeAnswer<Answer>(*out))(out.error());
  if (k.onChatOutcome) {
    k.onChatOutcome(answer ? lib::Status() : lib::Status(answer.error()));
  }
  return answer;
}

// Runs the client with the request, decodes its answer and tells the
// client's observer the outcome. A failed run fails without looking at the
// output: the client prints its option errors on standard error and may
// still have written something to standard output. One coroutine for all
// of it, with the work before and after the run in plain functions: each
// frame a waiting request keeps, and everything in it, costs memory.
template <class Answer>
lib::Async<lib::Result<decltype(resultOf(std::declval<Answer&>()))>> call(
    const KeybaseClient& k, std::string request,
    Limit limit = Limit::ChatRequest) {
  auto run = limit == Limit::StartCall
                 ? k.runStartCall(requestArgs(std::move(request)))
                 : k.runCommand(requestArgs(std::move(request)));
  const lib::Result<std::string> out = co_await std::move(run);
  co_return answerOf<Answer>(k, out);
}

// As call, for a request whose answer nobody reads: its outcome goes to
// the client's observer alone, and a waiting request keeps no room for it.
template <class Answer>
lib::Async<void> callUnread(const KeybaseClient& k, std::string request) {
  auto run = k.runCommand(requestArgs(std::move(request)));
  const lib::Result<std::string> out = co_await std::move(run);
  (void)answerOf<Answer>(k, out);
}

}  // namespace

lib::Async<void> postText(const KeybaseClient& k, const ConversationId& conv,
                          std::string_view text) {
  MessageOptions o;
  o.conversationId = conv;
  o.body = text;
  return callUnread<SendAnswer>(k, writeMessageRequest("send", o));
}

lib::Async<void> postReply(const KeybaseClient& k, const ConversationId& conv,
                           MessageId replyTo, std::string_view text) {
  MessageOptions o;
  o.conversationId = conv;
  o.body = text;
  o.replyTo = replyTo;
  return callUnread<SendAnswer>(k, writeMessageRequest("send", o));
}

lib::Async<lib::Result<SendResult>> sendText(const KeybaseClient& k,
                                             const ConversationId& conv,
                                             std::string_view text) {
  MessageOptions o;
  o.conversationId = conv;
  o.body = text;
  return call<SendAnswer>(k, writeMessageRequest("send", o));
}

lib::Async<lib::Result<SendResult>> replyText(const KeybaseClient& k,
                                              const ConversationId& conv,
                                              MessageId replyTo,
                                              std::string_view text) {
  MessageOptions o;
  o.conversationId = conv;
  o.body = text;
  o.replyTo = replyTo;
  return call<SendAnswer>(k, writeMessageRequest("send", o));
}

lib::Async<lib::Result<SendResult>> react(const KeybaseClient& k,
                                          const ConversationId& conv,
                                          MessageId msg,
                                          std::string_view reaction) {
  MessageOptions o;
  o.conversationId = conv;
  o.body = reaction;
  o.messageId = msg;
  return call<SendAnswer>(k, writeMessageRequest("reaction", o));
}

lib::Async<lib::Status> publishCommands(
    const KeybaseClient& k, std::string_view alias,
    const std::vector<CommandAdvertisement>& ads) {
  auto asking = call<AdvertiseAnswer>(k, writeAdvertiseRequest(alias, ads),
                                      Limit::StartCall);
  lib::Result<std::monostate> answer = co_await std::move(asking);
  if (!answer) {
    co_return answer.error();
  }
  co_return lib::Status();
}

}  // namespace keybaseclient
