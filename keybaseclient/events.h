#pragma once

// The records of the client's event stream ("chat api-listen"), the handler
// table that receives them, the stream's options, and the decoding of one
// output line into one record.
//
// Every record is declared once, through lib::json::Schema, in the key order
// the client writes. Objects whose content the bot does not look at are
// lib::json::AnyObject (checked for syntax only); base64 keys are
// lib::json::Bytes; keys whose absence matters are std::optional.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "keybaseclient/types.h"
#include "lib/json.h"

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

// ---------------------------------------------------------------------------
// Handlers and options

// One slot per kind of record; an empty slot drops records of its kind. Each
// call gets a record of its own and runs on a thread of its own, so a handler
// may run concurrently with every other call, itself included.
struct EventHandlers {
  std::function<void(const ChatMessage&)> chat;
  std::function<void(const ConversationSummary&)> conversation;
  std::function<void(const PaymentNotification&)> payment;
  std::function<void(const DecodeError&)> error;
};

// What the listener tells an observer each time the client's event stream
// changes state.
struct StreamState {
  enum class Phase {
    // The client was started; the listener reads what it writes.
    running,
    // The client could not be started.
    cannotStart,
    // The client's output ended and the client was reaped.
    ended,
  };
  Phase phase = Phase::running;
  // cannotStart: why ("cannot start keybase: No such file or directory").
  // ended: how the client ended ("exit status 1", "killed by signal 9"), or
  // empty when it exited with status 0.
  std::string reason{};
  // ended: whether the client wrote any line.
  bool wroteLines = false;
  // cannotStart and ended: the pause before the next start; zero when the
  // client is started again at once.
  std::chrono::milliseconds nextTry{0};
};

// Settings of the event stream; the bot leaves them all at their defaults.
struct ListenOptions {
  int capacity = 0;            // places in each event queue; below 1 means 100
  bool local = false;          // adds "--local"
  bool hideExploding = false;  // adds "--hide-exploding"
  bool dev = false;            // adds "--dev"
  // When not empty, adds "--filter-channels" and the list as a JSON array.
  std::vector<ChannelRef> filterChannels;
  // When its name is not empty, adds "--filter-channel" and the object.
  ChannelRef filterChannel;
  // When set, called on the listener thread at each change of the stream's
  // state, before the listener goes on; it should return quickly.
  std::function<void(const StreamState&)> onStreamState;
  // When beatEvery is above zero, onBeat is called about every beatEvery
  // on the dispatching thread (the one that called listen()) for as long as
  // it serves the stream: while no queued record has waited beatEvery or
  // longer. It should return quickly.
  std::chrono::milliseconds beatEvery{0};
  std::function<void()> onBeat;
};

// ---------------------------------------------------------------------------
// Decoding

// The record one line yields.
using Event = std::variant<ChatMessage, ConversationSummary,
                           PaymentNotification, DecodeError>;

// Decodes one output line (without its line end). Returns nullopt for a line
// that is dropped: not a JSON object, no text "type", a type other than
// "chat", "chat_conv" and "wallet" (compared byte for byte), and chat or
// chat_conv lines without their record. A line of a known type that does not
// fit its record yields its DecodeError. Pure and thread-safe.
std::optional<Event> decodeEvent(std::string_view line);

}  // namespace keybaseclient

// ---------------------------------------------------------------------------
// Declarations for the JSON reader. A DecodeError shows the schema name of
// the record that holds the field as its "Struct": the event records and the
// channel go by their names here (ChatMessage, ConversationSummary,
// PaymentNotification, ChannelRef), the other objects by the client's own
// type names.

template <>
struct lib::json::Schema<keybaseclient::MsgSender> {
  using T = keybaseclient::MsgSender;
  static constexpr std::string_view name = "MsgSender";
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&T::uid>("uid"),
                        lib::json::field<&T::username>("username"),
                        lib::json::field<&T::deviceId>("device_id"),
                        lib::json::field<&T::deviceName>("device_name"));
};

template <>
struct lib::json::Schema<keybaseclient::MessagePreviousPointer> {
  using T = keybaseclient::MessagePreviousPointer;
  static constexpr std::string_view name = "MessagePreviousPointer";
  static constexpr auto fields = lib::json::fields(
      lib::json::field<&T::id>("id"), lib::json::field<&T::hash>("hash"));
};

template <>
struct lib::json::Schema<keybaseclient::ChannelNameMention> {
  using T = keybaseclient::ChannelNameMention;
  static constexpr std::string_view name = "UIChannelNameMention";
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&T::name>("name"),
                        lib::json::field<&T::convId>("convID"));
};

template <>
struct lib::json::Schema<keybaseclient::MsgBotInfo> {
  using T = keybaseclient::MsgBotInfo;
  static constexpr std::string_view name = "MsgBotInfo";
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&T::botUid>("bot_uid"),
                        lib::json::field<&T::botUsername>("bot_username"));
};

template <>
struct lib::json::Schema<keybaseclient::TextPaymentResult> {
  using T = keybaseclient::TextPaymentResult;
  static constexpr std::string_view name = "TextPaymentResult";
  static constexpr auto fields = lib::json::fields(
      lib::json::field<&T::resultTyp>("resultTyp"),
      lib::json::field<&T::error>("error"), lib::json::field<&T::sent>("sent"));
};

template <>
struct lib::json::Schema<keybaseclient::TextPayment> {
  using T = keybaseclient::TextPayment;
  static constexpr std::string_view name = "TextPayment";
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&T::username>("username"),
                        lib::json::field<&T::paymentText>("paymentText"),
                        lib::json::field<&T::result>("result"));
};

template <>
struct lib::json::Schema<keybaseclient::KnownUserMention> {
  using T = keybaseclient::KnownUserMention;
  static constexpr std::string_view name = "KnownUserMention";
  static constexpr auto fields = lib::json::fields(
      lib::json::field<&T::text>("text"), lib::json::field<&T::uid>("uid"));
};

template <>
struct lib::json::Schema<keybaseclient::KnownTeamMention> {
  using T = keybaseclient::KnownTeamMention;
  static constexpr std::string_view name = "KnownTeamMention";
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&T::name>("name"),
                        lib::json::field<&T::channel>("channel"));
};

template <>
struct lib::json::Schema<keybaseclient::LiveLocation> {
  using T = keybaseclient::LiveLocation;
  static constexpr std::string_view name = "LiveLocation";
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&T::endTime>("endTime"));
};

template <>
struct lib::json::Schema<keybaseclient::MessageText> {
  using T = keybaseclient::MessageText;
  static constexpr std::string_view name = "MessageText";
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&T::body>("body"),
                        lib::json::field<&T::payments>("payments"),
                        lib::json::field<&T::replyTo>("replyTo"),
                        lib::json::field<&T::replyToUid>("replyToUID"),
                        lib::json::field<&T::userMentions>("userMentions"),
                        lib::json::field<&T::teamMentions>("teamMentions"),
                        lib::json::field<&T::liveLocation>("liveLocation"));
};

template <>
struct lib::json::Schema<keybaseclient::MsgContent> {
  using T = keybaseclient::MsgContent;
  static constexpr std::string_view name = "MsgContent";
  static constexpr auto fields = lib::json::fields(
      lib::json::field<&T::type>("type"), lib::json::field<&T::text>("text"),
      lib::json::field<&T::attachment>("attachment"),
      lib::json::field<&T::edit>("edit"),
      lib::json::field<&T::reaction>("reaction"),
      lib::json::field<&T::delete_>("delete"),
      lib::json::field<&T::metadata>("metadata"),
      lib::json::field<&T::headline>("headline"),
      lib::json::field<&T::attachmentUploaded>("attachment_uploaded"),
      lib::json::field<&T::system>("system"),
      lib::json::field<&T::sendPayment>("send_payment"),
      lib::json::field<&T::requestPayment>("request_payment"),
      lib::json::field<&T::unfurl>("unfurl"),
      lib::json::field<&T::flip>("flip"));
};

template <>
struct lib::json::Schema<keybaseclient::ChatMessage> {
  using T = keybaseclient::ChatMessage;
  static constexpr std::string_view name = "ChatMessage";
  static constexpr auto fields = lib::json::fields(
      lib::json::field<&T::id>("id"),
      lib::json::field<&T::conversationId>("conversation_id"),
      lib::json::field<&T::channel>("channel"),
      lib::json::field<&T::sender>("sender"),
      lib::json::field<&T::sentAt>("sent_at"),
      lib::json::field<&T::sentAtMs>("sent_at_ms"),
      lib::json::field<&T::content>("content"),
      lib::json::field<&T::prev>("prev"),
      lib::json::field<&T::unread>("unread"),
      lib::json::field<&T::revokedDevice>("revoked_device"),
      lib::json::field<&T::offline>("offline"),
      lib::json::field<&T::kbfsEncrypted>("kbfs_encrypted"),
      lib::json::field<&T::isEphemeral>("is_ephemeral"),
      lib::json::field<&T::isEphemeralExpired>("is_ephemeral_expired"),
      lib::json::field<&T::eTime>("e_time"),
      lib::json::field<&T::reactions>("reactions"),
      lib::json::field<&T::hasPairwiseMacs>("has_pairwise_macs"),
      lib::json::field<&T::atMentionUsernames>("at_mention_usernames"),
      lib::json::field<&T::channelMention>("channel_mention"),
      lib::json::field<&T::channelNameMentions>("channel_name_mentions"),
      lib::json::field<&T::botInfo>("bot_info"));
};

template <>
struct lib::json::Schema<keybaseclient::ConversationFinalizeInfo> {
  using T = keybaseclient::ConversationFinalizeInfo;
  static constexpr std::string_view name = "ConversationFinalizeInfo";
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&T::resetUser>("resetUser"),
                        lib::json::field<&T::resetDate>("resetDate"),
                        lib::json::field<&T::resetFull>("resetFull"),
                        lib::json::field<&T::resetTimestamp>("resetTimestamp"));
};

template <>
struct lib::json::Schema<keybaseclient::ConversationCreatorInfo> {
  using T = keybaseclient::ConversationCreatorInfo;
  static constexpr std::string_view name = "ConversationCreatorInfoLocal";
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&T::ctime>("ctime"),
                        lib::json::field<&T::username>("username"));
};

template <>
struct lib::json::Schema<keybaseclient::ConversationSummary> {
  using T = keybaseclient::ConversationSummary;
  static constexpr std::string_view name = "ConversationSummary";
  static constexpr auto fields = lib::json::fields(
      lib::json::field<&T::id>("id"), lib::json::field<&T::channel>("channel"),
      lib::json::field<&T::isDefaultConv>("is_default_conv"),
      lib::json::field<&T::unread>("unread"),
      lib::json::field<&T::activeAt>("active_at"),
      lib::json::field<&T::activeAtMs>("active_at_ms"),
      lib::json::field<&T::memberStatus>("member_status"),
      lib::json::field<&T::resetUsers>("reset_users"),
      lib::json::field<&T::finalizeInfo>("finalize_info"),
      lib::json::field<&T::supersedes>("supersedes"),
      lib::json::field<&T::supersededBy>("superseded_by"),
      lib::json::field<&T::error>("error"),
      lib::json::field<&T::creatorInfo>("creator_info"));
};

template <>
struct lib::json::Schema<keybaseclient::PaymentSummary> {
  using T = keybaseclient::PaymentSummary;
  static constexpr std::string_view name = "PaymentLocal";
  static constexpr auto fields = lib::json::fields(
      lib::json::field<&T::id>("id"), lib::json::field<&T::txId>("txID"),
      lib::json::field<&T::time>("time"),
      lib::json::field<&T::statusSimplified>("statusSimplified"),
      lib::json::field<&T::statusDescription>("statusDescription"),
      lib::json::field<&T::statusDetail>("statusDetail"),
      lib::json::field<&T::showCancel>("showCancel"),
      lib::json::field<&T::amountDescription>("amountDescription"),
      lib::json::field<&T::delta>("delta"),
      lib::json::field<&T::worth>("worth"),
      lib::json::field<&T::worthAtSendTime>("worthAtSendTime"),
      lib::json::field<&T::issuerDescription>("issuerDescription"),
      lib::json::field<&T::issuerAccountId>("issuerAccountID"),
      lib::json::field<&T::fromType>("fromType"),
      lib::json::field<&T::toType>("toType"),
      lib::json::field<&T::assetCode>("assetCode"),
      lib::json::field<&T::fromAccountId>("fromAccountID"),
      lib::json::field<&T::fromAccountName>("fromAccountName"),
      lib::json::field<&T::fromUsername>("fromUsername"),
      lib::json::field<&T::toAccountId>("toAccountID"),
      lib::json::field<&T::toAccountName>("toAccountName"),
      lib::json::field<&T::toUsername>("toUsername"),
      lib::json::field<&T::toAssertion>("toAssertion"),
      lib::json::field<&T::originalToAssertion>("originalToAssertion"),
      lib::json::field<&T::note>("note"),
      lib::json::field<&T::noteErr>("noteErr"),
      lib::json::field<&T::sourceAmountMax>("sourceAmountMax"),
      lib::json::field<&T::sourceAmountActual>("sourceAmountActual"),
      lib::json::field<&T::sourceAsset>("sourceAsset"),
      lib::json::field<&T::sourceConvRate>("sourceConvRate"),
      lib::json::field<&T::isAdvanced>("isAdvanced"),
      lib::json::field<&T::summaryAdvanced>("summaryAdvanced"),
      lib::json::field<&T::operations>("operations"),
      lib::json::field<&T::unread>("unread"),
      lib::json::field<&T::batchId>("batchID"),
      lib::json::field<&T::fromAirdrop>("fromAirdrop"),
      lib::json::field<&T::isInflation>("isInflation"),
      lib::json::field<&T::inflationSource>("inflationSource"),
      lib::json::field<&T::trustline>("trustline"));
};

template <>
struct lib::json::Schema<keybaseclient::PaymentDetails> {
  using T = keybaseclient::PaymentDetails;
  static constexpr std::string_view name = "PaymentDetailsOnlyLocal";
  static constexpr auto fields = lib::json::fields(
      lib::json::field<&T::publicNote>("publicNote"),
      lib::json::field<&T::publicNoteType>("publicNoteType"),
      lib::json::field<&T::externalTxUrl>("externalTxURL"),
      lib::json::field<&T::feeChargedDescription>("feeChargedDescription"),
      lib::json::field<&T::pathIntermediate>("pathIntermediate"));
};

template <>
struct lib::json::Schema<keybaseclient::PaymentNotification> {
  using T = keybaseclient::PaymentNotification;
  static constexpr std::string_view name = "PaymentNotification";
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&T::summary>("summary"),
                        lib::json::field<&T::details>("details"));
};

template <>
struct lib::json::Schema<keybaseclient::Pagination> {
  using T = keybaseclient::Pagination;
  static constexpr std::string_view name = "UIPagination";
  static constexpr auto fields = lib::json::fields(
      lib::json::field<&T::next>("next"),
      lib::json::field<&T::previous>("previous"),
      lib::json::field<&T::num>("num"), lib::json::field<&T::last>("last"));
};

template <>
struct lib::json::Schema<keybaseclient::ChatLine> {
  using T = keybaseclient::ChatLine;
  static constexpr std::string_view name = "MsgNotification";
  static constexpr auto fields = lib::json::fields(
      lib::json::field<&T::type>("type"),
      lib::json::field<&T::source>("source"), lib::json::field<&T::msg>("msg"),
      lib::json::field<&T::error>("error"),
      lib::json::field<&T::pagination>("pagination"));
};

template <>
struct lib::json::Schema<keybaseclient::ConvLine> {
  using T = keybaseclient::ConvLine;
  static constexpr std::string_view name = "ConvNotification";
  static constexpr auto fields = lib::json::fields(
      lib::json::field<&T::type>("type"), lib::json::field<&T::conv>("conv"),
      lib::json::field<&T::error>("error"));
};

template <>
struct lib::json::Schema<keybaseclient::WalletLine> {
  using T = keybaseclient::WalletLine;
  static constexpr std::string_view name = "WalletNotification";
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&T::notification>("notification"));
};
