/*
 * Maps C++ types to JSON at compile time for the reader in lib/json: a specialization of
 * lib::json::Schema gives a type a name for error reports and a list that ties its members to
 * keys. Nothing here runs or keeps state; the decoding code reaches a schema through the type it
 * fills. Small objects come first, then the records made of them, and last the envelopes ChatLine,
 * ConvLine and WalletLine. C++ wants a specialization declared before the first use that would
 * instantiate it, so a new one belongs here, not in a source file after its first use.
 */
#pragma once

// The JSON schemas of the event stream's records (keybaseclient/events.h):
// each record's name and the keys of its fields, in the order the client
// writes them. Only the code that decodes lines into records includes this
// header, together with lib/json_decode.h; the many files that only handle
// records need neither.

#include <string_view>

#include "keybaseclient/events.h"
#include "keybaseclient/types.h"
#include "lib/json_schema.h"

// ---------------------------------------------------------------------------
// Declarations for the JSON reader. A DecodeError shows the schema name of
// the record that holds the field as its "Struct": the event records and the
// channel go by their names here (ChatMessage, ConversationSummary,
// PaymentNotification, ChannelRef), the other objects by the client's own
// type names.

template <>
struct lib::json::Schema<keybaseclient::MsgSender> {
  using T = keybaseclient::MsgSender;
  // Used for error reports, not for matching input: a device_id that fails to decode is shown with
  // the Struct "MsgSender". Changing the name alters that text but none of the keys below.
  static constexpr std::string_view name = "MsgSender";
  // The member is a template argument, so renaming or removing it in the type stops the build
  // here. The key is plain text that no compiler checks: a typo in "device_id" would still build,
  // and deviceId would no longer be tied to the key the client writes.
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

// The key ends in a capital ID while the member is convId. ChatMessage spells its conversation key
// conversation_id, so one spelling cannot be carried over to the other.
template <>
struct lib::json::Schema<keybaseclient::ChannelNameMention> {
  using T = keybaseclient::ChannelNameMention;
  // Differs from the C++ type: an error in convID is shown under UIChannelNameMention, so search
  // for that string, not for ChannelNameMention, when tracing a report back to this schema.
  static constexpr std::string_view name = "UIChannelNameMention";
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&T::name>("name"),
                        lib::json::field<&T::convId>("convID"));
};

// Snake case, as in MsgSender, while TextPayment and MessageText use camel case. The styles mix
// within the stream, so a key has to be taken from the client's output and cannot be derived from
// the member's name.
template <>
struct lib::json::Schema<keybaseclient::MsgBotInfo> {
  using T = keybaseclient::MsgBotInfo;
  static constexpr std::string_view name = "MsgBotInfo";
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&T::botUid>("bot_uid"),
                        lib::json::field<&T::botUsername>("bot_username"));
};

// The key is resultTyp, without a final e. It is part of the format, so tidying the spelling here
// would cut the member off from its value.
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

// A user mention is keyed by text and uid, a team mention by name and channel. The two share no
// key, so neither schema can stand in for the other.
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

// The list binds endTime without any unit or conversion; how the number is read depends on the
// member's own type.
template <>
struct lib::json::Schema<keybaseclient::LiveLocation> {
  using T = keybaseclient::LiveLocation;
  static constexpr std::string_view name = "LiveLocation";
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&T::endTime>("endTime"));
};

// Most keys equal their member names, but replyToUid is read from replyToUID. The plain replyTo is
// a separate key, so the two must not be swapped.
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

// Beside type there is one key for each kind of content. The schema does not link them: nothing
// here makes type agree with the object that is filled, so code that uses the content has to look
// at both.
template <>
struct lib::json::Schema<keybaseclient::MsgContent> {
  using T = keybaseclient::MsgContent;
  static constexpr std::string_view name = "MsgContent";
  // A new kind of content needs a member in the type and an entry here. The member delete_ has its
  // underscore because delete is a C++ keyword; the key stays "delete".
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

// The record that listen.cpp passes to the chat handler.
template <>
struct lib::json::Schema<keybaseclient::ChatMessage> {
  using T = keybaseclient::ChatMessage;
  static constexpr std::string_view name = "ChatMessage";
  // sent_at and sent_at_ms fill separate members; neither is computed from the other here, so
  // dropping one entry leaves its member without a source.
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

// resetDate and resetTimestamp are likewise two independent keys. This object uses camel case,
// although ConversationSummary, which names it finalize_info, uses snake case.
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

// The error key here belongs to the conversation itself; ConvLine has another of the same name for
// the line as a whole. A check of one does not cover the other.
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

// Errors in these fields appear under PaymentLocal: a bad statusDetail is reported with that
// Struct, not with PaymentSummary.
template <>
struct lib::json::Schema<keybaseclient::PaymentSummary> {
  using T = keybaseclient::PaymentSummary;
  static constexpr std::string_view name = "PaymentLocal";
  // Members ending in Id map to keys ending in ID: txId to txID, batchId to batchID, fromAccountId
  // to fromAccountID. Keep the capitals when adding a similar field.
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

// publicNote is separate from the note key of PaymentSummary, and externalTxUrl is read from
// externalTxURL, with URL in capitals.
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

// Splits a payment in two: unread and the status keys are listed in PaymentSummary, the public
// note and the fee text in PaymentDetails.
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

// The envelope of a chat line. msg and error sit side by side, and the schema does not exclude
// having both or neither. A failure in one of the envelope's own keys, such as source, is shown
// under MsgNotification, which sets it apart from one inside ChatMessage.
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

// Has type and error like ChatLine, but neither source nor pagination.
template <>
struct lib::json::Schema<keybaseclient::ConvLine> {
  using T = keybaseclient::ConvLine;
  static constexpr std::string_view name = "ConvNotification";
  static constexpr auto fields = lib::json::fields(
      lib::json::field<&T::type>("type"), lib::json::field<&T::conv>("conv"),
      lib::json::field<&T::error>("error"));
};

// The one envelope without type or error: a WalletLine carries just its notification, so code that
// tells lines apart by type gets nothing from this schema.
template <>
struct lib::json::Schema<keybaseclient::WalletLine> {
  using T = keybaseclient::WalletLine;
  static constexpr std::string_view name = "WalletNotification";
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&T::notification>("notification"));
};
