#pragma once

// The records of the client's event stream ("chat api-listen"), the handler
// table that receives them, the stream's options, and the decoding of one
// output line into one record.
//
// Every record is declared once, through lib::json::Schema, in the key order
// the client writes. Objects whose content the bot does not look at are
// lib::json::AnyObject (checked for syntax only); base64 keys are
// lib::json::Bytes; keys whose absence matters are std::optional. The schemas
// are in keybaseclient/events_schema.h, for the code that decodes lines.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "keybaseclient/types.h"
#include "lib/json_error.h"
#include "lib/json_schema.h"
#include "lib/loop.h"
#include "lib/result.h"

namespace keybaseclient {

// What the error slot receives when a line of a known type does not fit its
// record: the kind of value met, the expected type, the record and the dotted
// key path, and the byte offset; or, for bad base64, the position in that
// text.
using DecodeError = lib::json::DecodeError;

// ---------------------------------------------------------------------------
// Chat messages

struct MsgSender {
  std::string uid;
  std::string username;
  std::string deviceId;
  std::string deviceName;
};

struct MessagePreviousPointer {
  MessageId id = 0;
  lib::json::Bytes hash;
};

struct ChannelNameMention {
  std::string name;
  std::string convId;  // JSON key "convID"
};

struct MsgBotInfo {
  std::string botUid;
  std::string botUsername;
};

struct TextPaymentResult {
  std::int64_t resultTyp = 0;  // 0 SENT, 1 ERROR; any integer is taken
  std::optional<std::string> error;
  std::optional<PaymentId> sent;
};

// One payment carried by a text message ("+5XLM@someone").
struct TextPayment {
  std::string username;
  std::string paymentText;
  TextPaymentResult result;
};

struct KnownUserMention {
  std::string text;
  lib::json::Bytes uid;
};

struct KnownTeamMention {
  std::string name;
  std::string channel;
};

struct LiveLocation {
  std::int64_t endTime = 0;
};

// "content" -> "text".
struct MessageText {
  std::string body;
  std::vector<TextPayment> payments;
  std::optional<MessageId> replyTo;
  std::optional<lib::json::Bytes> replyToUid;  // JSON key "replyToUID"
  std::vector<KnownUserMention> userMentions;
  std::vector<KnownTeamMention> teamMentions;
  std::optional<LiveLocation> liveLocation;
};

// "content": the kind of message and one optional object per kind.
struct MsgContent {
  std::string type;
  std::optional<MessageText> text;
  std::optional<lib::json::AnyObject> attachment;
  std::optional<lib::json::AnyObject> edit;
  std::optional<lib::json::AnyObject> reaction;
  std::optional<lib::json::AnyObject> delete_;  // JSON key "delete"
  std::optional<lib::json::AnyObject> metadata;
  std::optional<lib::json::AnyObject> headline;
  std::optional<lib::json::AnyObject> attachmentUploaded;
  std::optional<lib::json::AnyObject> system;
  std::optional<lib::json::AnyObject> sendPayment;
  std::optional<lib::json::AnyObject> requestPayment;
  std::optional<lib::json::AnyObject> unfurl;
  std::optional<lib::json::AnyObject> flip;
};

// The "msg" object of a "chat" line.
struct ChatMessage {
  MessageId id = 0;
  ConversationId conversationId;
  ChannelRef channel;
  MsgSender sender;
  std::int64_t sentAt = 0;
  std::int64_t sentAtMs = 0;
  MsgContent content;
  std::vector<MessagePreviousPointer> prev;
  bool unread = false;
  bool revokedDevice = false;
  bool offline = false;
  bool kbfsEncrypted = false;
  bool isEphemeral = false;
  bool isEphemeralExpired = false;
  std::int64_t eTime = 0;
  std::optional<lib::json::AnyObject> reactions;
  bool hasPairwiseMacs = false;
  std::vector<std::string> atMentionUsernames;
  std::string channelMention;
  std::vector<ChannelNameMention> channelNameMentions;
  std::optional<MsgBotInfo> botInfo;
};

// ---------------------------------------------------------------------------
// Conversations

struct ConversationFinalizeInfo {
  std::string resetUser;
  std::string resetDate;
  std::string resetFull;
  std::int64_t resetTimestamp = 0;
};

struct ConversationCreatorInfo {
  std::int64_t ctime = 0;
  std::string username;
};

// The "conv" object of a "chat_conv" line.
struct ConversationSummary {
  ConversationId id;
  ChannelRef channel;
  bool isDefaultConv = false;
  bool unread = false;
  std::int64_t activeAt = 0;
  std::int64_t activeAtMs = 0;
  std::string memberStatus;
  std::vector<std::string> resetUsers;
  std::optional<ConversationFinalizeInfo> finalizeInfo;
  std::vector<std::string> supersedes;
  std::vector<std::string> supersededBy;
  std::string error;
  std::optional<ConversationCreatorInfo> creatorInfo;
};

// ---------------------------------------------------------------------------
// Wallet payments

// "notification" -> "summary". Integers that are enumerations travel as
// plain integers and are taken whatever their value.
struct PaymentSummary {
  PaymentId id;
  std::string txId;  // JSON key "txID"
  std::int64_t time = 0;
  // 0 NONE, 1 PENDING, 2 CLAIMABLE, 3 COMPLETED, 4 ERROR, 5 UNKNOWN,
  // 6 CANCELED.
  std::int64_t statusSimplified = 0;
  std::string statusDescription;
  std::string statusDetail;
  bool showCancel = false;
  std::string amountDescription;
  std::int64_t delta = 0;
  std::string worth;
  std::string worthAtSendTime;
  std::string issuerDescription;
  std::optional<std::string> issuerAccountId;  // JSON key "issuerAccountID"
  std::int64_t fromType = 0;
  std::int64_t toType = 0;
  std::string assetCode;
  std::string fromAccountId;  // JSON key "fromAccountID"
  std::string fromAccountName;
  std::string fromUsername;
  std::optional<std::string> toAccountId;  // JSON key "toAccountID"
  std::string toAccountName;
  std::string toUsername;
  std::string toAssertion;
  std::string originalToAssertion;
  std::string note;
  std::string noteErr;
  std::string sourceAmountMax;
  std::string sourceAmountActual;
  lib::json::AnyObject sourceAsset;
  std::string sourceConvRate;
  bool isAdvanced = false;
  std::string summaryAdvanced;
  std::vector<std::string> operations;
  bool unread = false;
  std::string batchId;  // JSON key "batchID"
  bool fromAirdrop = false;
  bool isInflation = false;
  std::optional<std::string> inflationSource;
  std::optional<lib::json::AnyObject> trustline;
};

// "notification" -> "details".
struct PaymentDetails {
  std::string publicNote;
  std::string publicNoteType;
  std::string externalTxUrl;  // JSON key "externalTxURL"
  std::string feeChargedDescription;
  std::vector<lib::json::AnyObject> pathIntermediate;
};

// The "notification" object of a "wallet" line.
struct PaymentNotification {
  PaymentSummary summary;
  PaymentDetails details;
};

// ---------------------------------------------------------------------------
// Whole lines, as the client writes them

struct Pagination {
  std::string next;
  std::string previous;
  std::int64_t num = 0;
  bool last = false;
};

// A line whose "type" is "chat".
struct ChatLine {
  std::string type;
  std::string source;
  std::optional<ChatMessage> msg;
  std::optional<std::string> error;
  std::optional<Pagination> pagination;
};

// A line whose "type" is "chat_conv".
struct ConvLine {
  std::string type;
  std::optional<ConversationSummary> conv;
  std::optional<std::string> error;
};

// A line whose "type" is "wallet". Only "notification" is read; without it
// the notification is empty.
struct WalletLine {
  PaymentNotification notification;
};

// A wallet line with its "type", for decoding such a line in one pass.
struct TypedWalletLine {
  std::string type;
  PaymentNotification notification;
};

// ---------------------------------------------------------------------------
// Handlers and options

// One slot per kind of record; an empty slot drops records of its kind. Each
// call gets a record of its own, kept until the coroutine it returns has
// finished, and runs on the listener's loop beside every other call, itself
// included.
template <class Record>
using Handler = std::function<lib::Async<void>(const Record&)>;
struct EventHandlers {
  Handler<ChatMessage> chat;
  Handler<ConversationSummary> conversation;
  Handler<PaymentNotification> payment;
  Handler<DecodeError> error;
  // When set, asked as each chat record is read: one it does not want is
  // dropped there, without a handler, so that the many messages that ask
  // nothing of the bot cost no handler at all.
  std::function<bool(const ChatMessage&)> chatWanted{};
};

// What the listener tells an observer each time the client's event stream
// changes state.
struct StreamState {
  enum class Phase {
    // The client was started; the listener reads what it writes.
    Running,
    // The client could not be started.
    CannotStart,
    // The client's output ended and the client was reaped.
    Ended,
  };
  Phase phase = Phase::Running;
  // CannotStart: why ("cannot start keybase: No such file or directory",
  // with ENOENT as its number). Ended: how the client ended ("exit status
  // 1", "killed by signal 9"), or empty when it exited with status 0.
  lib::Error error{};
  // Ended: whether the client wrote any line.
  bool wroteLines = false;
  // CannotStart and Ended: the pause before the next start; zero when the
  // client is started again at once.
  std::chrono::milliseconds nextTry{0};
};

// Settings of the event stream. The bot sets the last group, which says
// what the machine allows, and leaves the others at their defaults.
struct ListenOptions {
  int capacity = 0;            // places in each event queue; below 1 means 100
  bool local = false;          // adds "--local"
  bool hideExploding = false;  // adds "--hide-exploding"
  bool dev = false;            // adds "--dev"
  // When not empty, adds "--filter-channels" and the list as a JSON array.
  std::vector<ChannelRef> filterChannels;
  // When its name is not empty, adds "--filter-channel" and the object.
  ChannelRef filterChannel;
  // When set, called on the loop at each change of the stream's state,
  // before it goes on; it should return quickly.
  std::function<void(const StreamState&)> onStreamState;

  // When set, called on the loop once for each run of the stream's client,
  // as soon as it is at work (its first line came), with the private
  // memory it holds then: what a run of the client holds of the machine.
  std::function<void(std::size_t bytes)> onClientAtWork;
  // The most handlers that may run at once. Asked at start and again every
  // second while handlers run, so that limits changed meanwhile are
  // followed. Empty: as many as the events need.
  std::function<std::size_t()> handlerBudget;
  // When set, run on the loop once no handler has started or ended for two
  // seconds after some ran (such as to give memory back).
  std::function<lib::Async<void>()> onQuiet;
  // When beatEvery is above zero, onBeat is called on the loop about that
  // often for as long as the loop turns.
  std::chrono::milliseconds beatEvery{0};
  std::function<void()> onBeat;
};

// ---------------------------------------------------------------------------
// Decoding

// The record one line yields.
using Event = std::variant<ChatMessage, ConversationSummary,
                           PaymentNotification, DecodeError>;

// The handler slot a record goes to.
enum class EventKind : std::uint8_t { Chat, Conversation, Payment, Error };

// One output line decoded in one pass into the record of the line's type.
// The event is looked at where it was decoded (most lines are dropped
// there) and moved out, once, only for a line that gets a handler: the
// holder is sized for the largest record, and a waiting handler should
// hold only its own.
class DecodedLine {
 public:
  // Decodes line (without its line end) into this, which must be new.
  // Returns the kind of its event, or nullopt for a line that is dropped:
  // not a JSON object, no text "type", a type other than "chat",
  // "chat_conv" and "wallet" (compared byte for byte), and chat or
  // chat_conv lines without their record. A line of a known type that does
  // not fit its record yields its DecodeError. Thread-safe.
  std::optional<EventKind> decode(std::string_view line);

  // Calls f with the event: a const ChatMessage&, ConversationSummary&,
  // PaymentNotification& or DecodeError&. REQUIRES: decode() gave a kind.
  template <class F>
  void visit(F&& f) const {
    visitIn(record_, std::forward<F>(f));
  }

  // Calls f with the event as an rvalue, to be moved into a place of its
  // own. REQUIRES: decode() gave a kind.
  template <class F>
  void visitToMove(F&& f) {
    visitIn(record_, [&](auto& r) { f(std::move(r)); });
  }

  // The event, moved out. REQUIRES: decode() gave a kind.
  Event take();

 private:
  using Record = std::variant<std::monostate, ChatLine, ConvLine,
                              TypedWalletLine, WalletLine, DecodeError>;

  template <class V, class F>
  static void visitIn(V& record, F&& f) {
    std::visit(
        [&](auto& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, ChatLine>) {
            f(*r.msg);
          } else if constexpr (std::is_same_v<R, ConvLine>) {
            f(*r.conv);
          } else if constexpr (std::is_same_v<R, TypedWalletLine> ||
                               std::is_same_v<R, WalletLine>) {
            f(r.notification);
          } else if constexpr (std::is_same_v<R, DecodeError>) {
            f(r);
          }
        },
        record);
  }

  Record record_;
};

// Decodes one output line (without its line end) into its own record, as
// DecodedLine::decode says; nullopt for a line that is dropped. Pure and
// thread-safe.
std::optional<Event> decodeEvent(std::string_view line);

}  // namespace keybaseclient
