/*
 * Pins down how decodeEvent treats one line of JSON: it yields a chat, conversation or payment
 * record, yields a DecodeError, or yields nothing when the line is dropped. The tests feed it
 * either recorded lines, read afresh from the fixture file by fixtureLines, or lines written in
 * place, then pick the expected alternative out of the optional variant with as and check its
 * members. When the alternative is another one, describe puts what did come back into the failure
 * message. The tests share no state, so they can run in any order.
 */
#include "keybaseclient/events.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "lib/json_writer.h"

namespace {

using keybaseclient::ChatMessage;
using keybaseclient::ConversationSummary;
using keybaseclient::DecodeError;
using keybaseclient::decodeEvent;
using keybaseclient::Event;
using keybaseclient::PaymentNotification;
using keybaseclient::PaymentSummary;

// Reads the fixture file into one string per line, blank lines included, so that element n - 1 is
// line n of the file. A file that cannot be opened gives an empty vector rather than an error,
// which is why the callers assert on the size before they index. TEST_FIXTURES_DIR has to be
// defined by the build.
std::vector<std::string> fixtureLines() {
  std::ifstream in(std::string(TEST_FIXTURES_DIR) + "/events-real.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Gives a pointer to the T inside the event, or null both when the line was dropped and when the
// event holds another alternative. The pointer refers into the caller's optional, so the result of
// decodeEvent has to be kept in a named variable for as long as the pointer is used; passing the
// call itself would leave the pointer dangling.
template <class T>
const T* as(const std::optional<Event>& e) {
  return e ? std::get_if<T>(&*e) : nullptr;
}

// Says in words what decodeEvent returned, for use after << in an assertion, where it is evaluated
// only if the assertion fails. Unlike as, it tells a dropped line from a wrong alternative, and a
// decoding failure brings its own text along.
std::string describe(const std::optional<Event>& e) {
  if (!e) {
    return "dropped";
  }
  if (const auto* d = std::get_if<DecodeError>(&*e)) {
    return "DecodeError: " + d->text();
  }
  // The index is the position in the Event variant: 0 for a chat message, 1 for a conversation, 2
  // for a payment, the same numbers the repeated-type test expects.
  return "record of kind " + std::to_string(e->index());
}

// The lines the real client writes, one per situation: each yields its
// record (or is dropped), none is a decoding failure.
TEST(DecodeEvent, RealClientLines) {
  // A separate enum is used because a dropped line has no alternative in Event and still needs a
  // row in the table.
  enum class Kind { Chat, Conv, Payment, Dropped };
  // One row per line of the fixture file. What id and detail are compared with depends on kind:
  // for Chat they are the message ID and content type, for Conv the conversation ID and members
  // type, for Payment the summary's ID and simplified status. Numbers are written as decimal text
  // so that the columns can serve the three kinds alike. Dropped rows leave both unused.
  const struct {
    int line;  // 1-based, as in the file
    Kind kind;
    std::string_view id;      // message ID, conversation ID or payment ID
    std::string_view detail;  // content type, members type or status
  } cases[] = {
      {1, Kind::Chat, "14", "text"},
      {2, Kind::Chat, "231", "text"},
      {3, Kind::Chat, "15", "text"},
      {4, Kind::Chat, "232", "text"},
      {5, Kind::Chat, "57", "text"},
      {6, Kind::Chat, "233", "text"},
      {7, Kind::Chat, "234", "text"},
      {8, Kind::Chat, "16", "text"},
      {9, Kind::Chat, "235", "text"},
      {10, Kind::Chat, "18", "text"},
      {11, Kind::Chat, "19", "text"},
      {12, Kind::Chat, "236", "edit"},
      {13, Kind::Chat, "237", "reaction"},
      {14, Kind::Chat, "238", "delete"},
      {15, Kind::Chat, "58", "attachment"},
      {16, Kind::Chat, "1", "system"},
      {17, Kind::Chat, "2", "join"},
      {18, Kind::Chat, "20", "sendpayment"},
      {19, Kind::Chat, "21", "text"},
      {20, Kind::Chat, "1", "text"},
      {21, Kind::Chat, "239", "text"},
      {22, Kind::Chat, "240", "text"},
      {23, Kind::Chat, "243", "text"},
      {24, Kind::Dropped, "", ""},  // chat line with "error" only
      {25, Kind::Dropped, "", ""},  // "error" and "pagination", no "msg"
      {26, Kind::Conv,
       "000064079cb1adfd233621e465fae31e1586046223fa985387aada955dbfdf0a",
       "team"},
      {27, Kind::Conv,
       "00004ed2ce6fce763b69ed728497d2d33516d51f15dcbb443dc59cd4e5783753",
       "impteamnative"},
      {28, Kind::Dropped, "", ""},  // chat_conv with "error" only
      {29, Kind::Payment,
       "5fe8d3d7e4f510c78bd5a5517722fe16ad84e1b3994b9a892475c58f30e2f2c7", "1"},
      {30, Kind::Payment,
       "5fe8d3d7e4f510c78bd5a5517722fe16ad84e1b3994b9a892475c58f30e2f2c7", "3"},
      {31, Kind::Payment,
       "d4ce233e6542f226e1999a26496be2dddf14b70a88b4e94d6fd9eb2ccb0ad990", "4"},
      {32, Kind::Payment, "1ecca4e3838b1d30df08415d43847830", "6"},
      {33, Kind::Payment, "", "0"},  // "error", no "notification"
      {34, Kind::Payment, "", "0"},  // a request: no "summary"
      {35, Kind::Dropped, "", ""},   // old client: no "type"
      {36, Kind::Dropped, "", ""},   // old client: no "type"
  };
  const std::vector<std::string> lines = fixtureLines();
  // The table and the file must have the same length, so a line added to the fixture needs a row
  // here. The check also has to come before the loop: it ends the test when the file is missing or
  // short, where lines[c.line - 1] would otherwise read past the end of the vector.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (const auto& c : cases) {
    // Adds the fixture line number to each failure reported in this pass of the loop; the
    // assertions below are shared by the rows and would not show which one failed.
    SCOPED_TRACE("line " + std::to_string(c.line));
    const std::optional<Event> e = decodeEvent(lines[c.line - 1]);
    switch (c.kind) {
      case Kind::Chat: {
        const auto* m = as<ChatMessage>(e);
        // ASSERT rather than EXPECT, because the next lines dereference the pointer. It leaves the
        // whole test, so the rows after a wrong kind are not checked in that run.
        ASSERT_NE(m, nullptr) << describe(e);
        EXPECT_EQ(std::to_string(m->id), c.id);
        EXPECT_EQ(m->content.type, c.detail);
        // The text member must be filled exactly when the content type is "text". Row 12, an
        // "edit", therefore fails if a text turns up, just as row 1 fails if it is missing.
        EXPECT_EQ(m->content.text.has_value(), c.detail == "text");
        break;
      }
      case Kind::Conv: {
        const auto* s = as<ConversationSummary>(e);
        ASSERT_NE(s, nullptr) << describe(e);
        EXPECT_EQ(s->id, c.id);
        EXPECT_EQ(s->channel.membersType, c.detail);
        break;
      }
      case Kind::Payment: {
        const auto* n = as<PaymentNotification>(e);
        ASSERT_NE(n, nullptr) << describe(e);
        EXPECT_EQ(n->summary.id, c.id);
        // Payments without a summary are compared here too: in rows 33 and 34 the ID is expected
        // to be empty and the status 0, the values of an untouched summary.
        EXPECT_EQ(std::to_string(n->summary.statusSimplified), c.detail);
        break;
      }
      case Kind::Dropped:
        EXPECT_FALSE(e.has_value()) << describe(e);
        break;
    }
  }
}

TEST(DecodeEvent, ChatLineWithPaymentsAndMentions) {
  const std::vector<std::string> lines = fixtureLines();
  // Eight lines are enough, since the highest index used below is 7.
  ASSERT_GE(lines.size(), 8u);

  const auto mention = decodeEvent(lines[5]);
  const auto* m = as<ChatMessage>(mention);
  ASSERT_NE(m, nullptr) << describe(mention);
  EXPECT_EQ(m->conversationId,
            "0000aaafc4f5040ddad803421b4d0b19c3f33fe13fa93b959294bf92df7dc57c");
  EXPECT_EQ(m->channel.name, "quorvelfans");
  EXPECT_EQ(m->channel.membersType, "team");
  EXPECT_EQ(m->channel.topicName, "general");
  EXPECT_FALSE(m->channel.isPublic);
  EXPECT_EQ(m->sender.username, "bob");
  EXPECT_EQ(m->sender.deviceName, "bob-pixel7");
  EXPECT_EQ(m->sentAtMs, 1697558563092);
  ASSERT_TRUE(m->content.text.has_value());
  EXPECT_EQ(m->content.text->body, "@quorvelbot can we get a call going?");
  ASSERT_EQ(m->content.text->userMentions.size(), 1u);
  EXPECT_EQ(m->content.text->userMentions[0].text, "quorvelbot");
  // The uid arrives as base64 and is held as raw bytes, so it is compared with 16 bytes and not
  // with readable text. The length is passed explicitly, so the comparison covers the full 16
  // bytes whatever their values are.
  EXPECT_EQ(m->content.text->userMentions[0].uid.data,
            std::string("\x2c\x35\xb6\x0d\x5c\xa8\x3b\x01\x82\x1c\x72\xba\x9e"
                        "\x70\x8a\x19",
                        16));
  EXPECT_EQ(m->atMentionUsernames, std::vector<std::string>{"quorvelbot"});
  EXPECT_EQ(m->channelMention, "none");
  EXPECT_TRUE(m->prev.empty());

  const auto paid = decodeEvent(lines[7]);
  const auto* p = as<ChatMessage>(paid);
  ASSERT_NE(p, nullptr) << describe(paid);
  ASSERT_TRUE(p->content.text.has_value());
  const auto& payments = p->content.text->payments;
  ASSERT_EQ(payments.size(), 2u);
  EXPECT_EQ(payments[0].username, "quorvelbot");
  EXPECT_EQ(payments[0].paymentText, "+5XLM@quorvelbot");
  EXPECT_EQ(payments[0].result.resultTyp, 0);
  EXPECT_EQ(payments[0].result.sent,
            "5fe8d3d7e4f510c78bd5a5517722fe16ad84e1b3994b9a892475c58f30e2f2c7");
  EXPECT_EQ(payments[0].result.error, std::nullopt);
  EXPECT_EQ(payments[1].paymentText, "+2500XLM@quorvelbot");
  EXPECT_EQ(payments[1].result.resultTyp, 1);
  EXPECT_EQ(payments[1].result.error,
            "Your available to send is *12.4999900 XLM*.");
  EXPECT_EQ(payments[1].result.sent, std::nullopt);
}

// A line that carries every key of a record, each with a value of its own,
// fills every member from its own key.
TEST(DecodeEvent, EveryKeyOfTheChatMessageReachesItsMember) {
  // The numbers sit at the edges on purpose: 18446744073709551615 is the largest unsigned 64-bit
  // value and 9223372036854775807 the largest signed one, and neither survives a detour through a
  // double. The negative sent_at and endTime need signed members. The outer "error" stands beside
  // a complete "msg" and must not cause the line to be dropped. The adjacent literals join into
  // one line without breaks.
  const std::string line =
      R"({"type":"chat","source":"remote","msg":{)"
      R"("id":18446744073709551615,"conversation_id":"c0","channel":)"
      R"({"name":"n","public":true,"members_type":"team","topic_type":"chat",)"
      R"("topic_name":"general"},"sender":{"uid":"u","username":"alice",)"
      R"("device_id":"d","device_name":"dn"},"sent_at":-5,)"
      R"("sent_at_ms":9223372036854775807,"content":{"type":"text","text":)"
      R"({"body":"b","payments":[{"username":"pu","paymentText":"pt",)"
      R"("result":{"resultTyp":7,"error":"","sent":"s"}}],"replyTo":0,)"
      R"("replyToUID":"QUJD","userMentions":[{"text":"t","uid":"QQ=="}],)"
      R"("teamMentions":[{"name":"tn","channel":"tc"}],)"
      R"("liveLocation":{"endTime":-9}},"attachment":{},"edit":{},)"
      R"("reaction":{},"delete":{},"metadata":{},"headline":{},)"
      R"("attachment_uploaded":{},"system":{},"send_payment":{},)"
      R"("request_payment":{},"unfurl":{},"flip":{}},)"
      R"("prev":[{"id":3,"hash":"AAEC"}],"unread":true,"revoked_device":true,)"
      R"("offline":true,"kbfs_encrypted":true,"is_ephemeral":true,)"
      R"("is_ephemeral_expired":true,"e_time":11,"reactions":{"x":1},)"
      R"("has_pairwise_macs":true,"at_mention_usernames":["a","b"],)"
      R"("channel_mention":"all","channel_name_mentions":)"
      R"([{"name":"cn","convID":"ci"}],"bot_info":{"bot_uid":"bu",)"
      R"("bot_username":"bn"}},"error":"e","pagination":{"next":"x",)"
      R"("previous":"y","num":1,"last":true}})";
  const auto e = decodeEvent(line);
  const auto* m = as<ChatMessage>(e);
  ASSERT_NE(m, nullptr) << describe(e);
  EXPECT_EQ(m->id, 18446744073709551615u);
  EXPECT_EQ(m->conversationId, "c0");
  // The extra parentheses keep the commas inside the braces from being read as separators between
  // macro arguments.
  EXPECT_EQ(m->channel,
            (keybaseclient::ChannelRef{"n", true, "team", "chat", "general"}));
  EXPECT_EQ(m->sender.uid, "u");
  EXPECT_EQ(m->sender.username, "alice");
  EXPECT_EQ(m->sender.deviceId, "d");
  EXPECT_EQ(m->sender.deviceName, "dn");
  EXPECT_EQ(m->sentAt, -5);
  EXPECT_EQ(m->sentAtMs, 9223372036854775807);
  EXPECT_EQ(m->content.type, "text");
  ASSERT_TRUE(m->content.text.has_value());
  const auto& t = *m->content.text;
  EXPECT_EQ(t.body, "b");
  ASSERT_EQ(t.payments.size(), 1u);
  EXPECT_EQ(t.payments[0].username, "pu");
  EXPECT_EQ(t.payments[0].paymentText, "pt");
  EXPECT_EQ(t.payments[0].result.resultTyp, 7);
  EXPECT_EQ(t.payments[0].result.error, "");  // present, though empty
  EXPECT_EQ(t.payments[0].result.sent, "s");
  EXPECT_EQ(t.replyTo, 0u);  // present, though zero
  ASSERT_TRUE(t.replyToUid.has_value());
  // Base64 fields are compared after decoding: "QUJD" gives the three bytes "ABC", and the padded
  // "QQ==" below gives the single byte "A".
  EXPECT_EQ(t.replyToUid->data, "ABC");
  ASSERT_EQ(t.userMentions.size(), 1u);
  EXPECT_EQ(t.userMentions[0].text, "t");
  EXPECT_EQ(t.userMentions[0].uid.data, "A");
  ASSERT_EQ(t.teamMentions.size(), 1u);
  EXPECT_EQ(t.teamMentions[0].name, "tn");
  EXPECT_EQ(t.teamMentions[0].channel, "tc");
  ASSERT_TRUE(t.liveLocation.has_value());
  EXPECT_EQ(t.liveLocation->endTime, -9);
  const auto& c = m->content;
  // These twelve objects are empty in the line, so presence is what can be checked: an empty
  // object must still fill its member, unlike a missing key or null. The braced list compiles
  // because the members have one common type.
  for (const auto* o :
       {&c.attachment, &c.edit, &c.reaction, &c.delete_, &c.metadata,
        &c.headline, &c.attachmentUploaded, &c.system, &c.sendPayment,
        &c.requestPayment, &c.unfurl, &c.flip}) {
    EXPECT_TRUE(o->has_value());
  }
  ASSERT_EQ(m->prev.size(), 1u);
  EXPECT_EQ(m->prev[0].id, 3u);
  // "AAEC" decodes to the bytes 0, 1, 2. Without the length of 3, the string would be built up to
  // the first zero byte and come out empty.
  EXPECT_EQ(m->prev[0].hash.data, std::string("\0\1\2", 3));
  EXPECT_TRUE(m->unread);
  EXPECT_TRUE(m->revokedDevice);
  EXPECT_TRUE(m->offline);
  EXPECT_TRUE(m->kbfsEncrypted);
  EXPECT_TRUE(m->isEphemeral);
  EXPECT_TRUE(m->isEphemeralExpired);
  EXPECT_EQ(m->eTime, 11);
  EXPECT_TRUE(m->reactions.has_value());
  EXPECT_TRUE(m->hasPairwiseMacs);
  EXPECT_EQ(m->atMentionUsernames, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m->channelMention, "all");
  ASSERT_EQ(m->channelNameMentions.size(), 1u);
  EXPECT_EQ(m->channelNameMentions[0].name, "cn");
  EXPECT_EQ(m->channelNameMentions[0].convId, "ci");
  ASSERT_TRUE(m->botInfo.has_value());
  EXPECT_EQ(m->botInfo->botUid, "bu");
  EXPECT_EQ(m->botInfo->botUsername, "bn");
}

// A key set to null must leave its member just as a missing key does: numbers 0, texts and lists
// empty, optionals unset. Null for a nested record such as "sender" works the same way. An empty
// "msg" object is still a message, whereas "msg" itself missing or null drops the line, as a later
// test shows.
TEST(DecodeEvent, AbsentAndNullKeysLeaveEmptyValues) {
  const char* lines[] = {
      R"({"type":"chat","msg":{}})",
      R"({"type":"chat","msg":{"id":null,"content":{"text":null},)"
      R"("reactions":null,"bot_info":null,"prev":null,"sender":null}})",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    const auto e = decodeEvent(line);
    const auto* m = as<ChatMessage>(e);
    ASSERT_NE(m, nullptr) << describe(e);
    EXPECT_EQ(m->id, 0u);
    EXPECT_EQ(m->conversationId, "");
    EXPECT_EQ(m->content.type, "");
    EXPECT_FALSE(m->content.text.has_value());
    EXPECT_FALSE(m->reactions.has_value());
    EXPECT_FALSE(m->botInfo.has_value());
    EXPECT_TRUE(m->prev.empty());
    EXPECT_EQ(m->sender.username, "");
  }
}

TEST(DecodeEvent, EveryKeyOfTheConversationSummaryReachesItsMember) {
  // There are two "error" keys at different depths. The one inside "conv" belongs to the summary
  // and must come through as "oops"; the one beside "conv" must neither replace it nor drop the
  // line.
  const std::string line =
      R"({"type":"chat_conv","conv":{"id":"c1","channel":{"name":"acme",)"
      R"("members_type":"impteamnative"},"is_default_conv":true,)"
      R"("unread":true,"active_at":-1,"active_at_ms":2,)"
      R"("member_status":"active","reset_users":["r"],"finalize_info":)"
      R"({"resetUser":"ru","resetDate":"rd","resetFull":"rf",)"
      R"("resetTimestamp":4},"supersedes":["s1","s2"],)"
      R"("superseded_by":["sb"],"error":"oops","creator_info":)"
      R"({"ctime":5,"username":"cu"}},"error":"ignored"})";
  const auto e = decodeEvent(line);
  const auto* s = as<ConversationSummary>(e);
  ASSERT_NE(s, nullptr) << describe(e);
  EXPECT_EQ(s->id, "c1");
  EXPECT_EQ(s->channel.name, "acme");
  EXPECT_EQ(s->channel.membersType, "impteamnative");
  EXPECT_TRUE(s->isDefaultConv);
  EXPECT_TRUE(s->unread);
  EXPECT_EQ(s->activeAt, -1);
  EXPECT_EQ(s->activeAtMs, 2);
  EXPECT_EQ(s->memberStatus, "active");
  EXPECT_EQ(s->resetUsers, std::vector<std::string>{"r"});
  ASSERT_TRUE(s->finalizeInfo.has_value());
  EXPECT_EQ(s->finalizeInfo->resetUser, "ru");
  EXPECT_EQ(s->finalizeInfo->resetDate, "rd");
  EXPECT_EQ(s->finalizeInfo->resetFull, "rf");
  EXPECT_EQ(s->finalizeInfo->resetTimestamp, 4);
  EXPECT_EQ(s->supersedes, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(s->supersededBy, std::vector<std::string>{"sb"});
  EXPECT_EQ(s->error, "oops");
  ASSERT_TRUE(s->creatorInfo.has_value());
  EXPECT_EQ(s->creatorInfo->ctime, 5);
  EXPECT_EQ(s->creatorInfo->username, "cu");
}

// The 39 keys of a payment summary, each given a value of its own kind: texts
// carry their key's name, integers their position, true/false true.
TEST(DecodeEvent, EveryKeyOfThePaymentSummaryReachesItsMember) {
  // Each table pairs a JSON key with a pointer to the member it should fill, and serves twice:
  // once to write the line and once to check the result. A new key of one of these kinds therefore
  // needs just a row here and a change to the total below.
  const struct {
    const char* key;
    std::string PaymentSummary::*member;
  } texts[] = {
      {"id", &PaymentSummary::id},
      {"txID", &PaymentSummary::txId},
      {"statusDescription", &PaymentSummary::statusDescription},
      {"statusDetail", &PaymentSummary::statusDetail},
      {"amountDescription", &PaymentSummary::amountDescription},
      {"worth", &PaymentSummary::worth},
      {"worthAtSendTime", &PaymentSummary::worthAtSendTime},
      {"issuerDescription", &PaymentSummary::issuerDescription},
      {"assetCode", &PaymentSummary::assetCode},
      {"fromAccountID", &PaymentSummary::fromAccountId},
      {"fromAccountName", &PaymentSummary::fromAccountName},
      {"fromUsername", &PaymentSummary::fromUsername},
      {"toAccountName", &PaymentSummary::toAccountName},
      {"toUsername", &PaymentSummary::toUsername},
      {"toAssertion", &PaymentSummary::toAssertion},
      {"originalToAssertion", &PaymentSummary::originalToAssertion},
      {"note", &PaymentSummary::note},
      {"noteErr", &PaymentSummary::noteErr},
      {"sourceAmountMax", &PaymentSummary::sourceAmountMax},
      {"sourceAmountActual", &PaymentSummary::sourceAmountActual},
      {"sourceConvRate", &PaymentSummary::sourceConvRate},
      {"summaryAdvanced", &PaymentSummary::summaryAdvanced},
      {"batchID", &PaymentSummary::batchId},
  };
  // These have a table of their own because a pointer to an optional member is of another type.
  // The check fails if such a member is left unset.
  const struct {
    const char* key;
    std::optional<std::string> PaymentSummary::*member;
  } optionalTexts[] = {
      {"issuerAccountID", &PaymentSummary::issuerAccountId},
      {"toAccountID", &PaymentSummary::toAccountId},
      {"inflationSource", &PaymentSummary::inflationSource},
  };
  // The row's position sets its value: time gets 100, statusSimplified 101, and so on to toType
  // with 104. Starting at 100 keeps the values apart from the 0 of an unfilled member, and their
  // being different exposes two swapped keys.
  const struct {
    const char* key;
    std::int64_t PaymentSummary::*member;
  } integers[] = {
      {"time", &PaymentSummary::time},
      {"statusSimplified", &PaymentSummary::statusSimplified},
      {"delta", &PaymentSummary::delta},
      {"fromType", &PaymentSummary::fromType},
      {"toType", &PaymentSummary::toType},
  };
  const struct {
    const char* key;
    bool PaymentSummary::*member;
  } flags[] = {
      {"showCancel", &PaymentSummary::showCancel},
      {"isAdvanced", &PaymentSummary::isAdvanced},
      {"unread", &PaymentSummary::unread},
      {"fromAirdrop", &PaymentSummary::fromAirdrop},
      {"isInflation", &PaymentSummary::isInflation},
  };
  // 23 texts, 3 optional texts, 5 integers and 5 flags make 36, and the three keys written by hand
  // below bring the total to 39. A row lost from a table fails here instead of quietly going
  // untested.
  ASSERT_EQ(std::size(texts) + std::size(optionalTexts) + std::size(integers) +
                std::size(flags) + 3,  // operations, sourceAsset, trustline
            39u);

  // Builds the wallet line from the tables. Each key call is followed by exactly one value, and
  // each begin needs its matching end, because the nesting decides which record a key belongs to.
  lib::json::Writer w;
  w.beginObject();
  w.key("type");
  w.string("wallet");
  w.key("notification");
  w.beginObject();
  w.key("summary");
  w.beginObject();
  for (const auto& t : texts) {
    w.key(t.key);
    w.string(t.key);
  }
  for (const auto& t : optionalTexts) {
    w.key(t.key);
    w.string(t.key);
  }
  for (std::size_t i = 0; i < std::size(integers); ++i) {
    w.key(integers[i].key);
    w.integer(static_cast<std::int64_t>(i) + 100);
  }
  for (const auto& f : flags) {
    w.key(f.key);
    w.boolean(true);
  }
  w.key("operations");
  w.beginArray();
  w.string("op1");
  w.string("op2");
  w.endArray();
  w.key("sourceAsset");
  w.beginObject();
  w.key("code");
  w.string("XLM");
  w.endObject();
  w.key("trustline");
  // An empty object is enough for "trustline", which is checked for presence alone.
  w.beginObject();
  w.endObject();
  // Closes "summary" while "notification" stays open, so that "details" becomes its sibling and
  // not one more key of the summary.
  w.endObject();
  w.key("details");
  w.beginObject();
  for (const char* k : {"publicNote", "publicNoteType", "externalTxURL",
                        "feeChargedDescription"}) {
    w.key(k);
    w.string(k);
  }
  // Two empty objects, since the check at the end looks at the number of entries.
  w.key("pathIntermediate");
  w.beginArray();
  w.beginObject();
  w.endObject();
  w.beginObject();
  w.endObject();
  w.endArray();
  // From the inside out, the three calls close "details", "notification" and the line's outer
  // object.
  w.endObject();
  w.endObject();
  w.endObject();

  const auto e = decodeEvent(w.text());
  const auto* n = as<PaymentNotification>(e);
  ASSERT_NE(n, nullptr) << describe(e);
  const PaymentSummary& s = n->summary;
  for (const auto& t : texts) {
    // The dot binds tighter than .*, so this reads as s.*(t.member): the member pointer is fetched
    // from the row and then applied to the summary. The text expected is the key's own name, so a
    // value stored under the wrong member shows at once.
    EXPECT_EQ(s.*t.member, t.key);
  }
  for (const auto& t : optionalTexts) {
    EXPECT_EQ(s.*t.member, t.key);
  }
  for (std::size_t i = 0; i < std::size(integers); ++i) {
    EXPECT_EQ(s.*integers[i].member, static_cast<std::int64_t>(i) + 100)
        << integers[i].key;
  }
  for (const auto& f : flags) {
    EXPECT_TRUE(s.*f.member) << f.key;
  }
  EXPECT_EQ(s.operations, (std::vector<std::string>{"op1", "op2"}));
  EXPECT_TRUE(s.trustline.has_value());
  EXPECT_EQ(n->details.publicNote, "publicNote");
  EXPECT_EQ(n->details.publicNoteType, "publicNoteType");
  EXPECT_EQ(n->details.externalTxUrl, "externalTxURL");
  EXPECT_EQ(n->details.feeChargedDescription, "feeChargedDescription");
  EXPECT_EQ(n->details.pathIntermediate.size(), 2u);
}

// Wallet lines differ from chat and conversation lines: when the record is missing or null, the
// result is still a PaymentNotification with empty values and not a dropped line. The same holds
// one level down for a null "summary" or "details".
TEST(DecodeEvent, WalletLineWithoutNotificationYieldsAnEmptyOne) {
  const char* lines[] = {
      R"({"type":"wallet"})",
      R"({"type":"wallet","notification":null})",
      R"({"type":"wallet","source":"payment","error":"network down"})",
      R"({"type":"wallet","notification":{}})",
      R"({"type":"wallet","notification":{"summary":null,"details":null}})",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    const auto e = decodeEvent(line);
    const auto* n = as<PaymentNotification>(e);
    ASSERT_NE(n, nullptr) << describe(e);
    EXPECT_EQ(n->summary.id, "");
    EXPECT_EQ(n->summary.statusSimplified, 0);
    EXPECT_FALSE(n->summary.trustline.has_value());
  }
}

TEST(DecodeEvent, DropsLinesWithoutAKnownTypeOrWithoutTheirRecord) {
  // The lines fall into groups: input that is no JSON object, a "type" that is missing, not a
  // string or not an exact match (case and trailing space count), a known type without its record,
  // and broken JSON. A "type" of 5 drops the line instead of giving a DecodeError. The last group
  // shows that the whole line has to be valid JSON before a mistyped value is reported. The final
  // entry is an ordinary literal because a raw string would not turn \x01 into a byte.
  const char* lines[] = {
      "",
      " ",
      "not json",
      "[]",
      R"([{"type":"chat","msg":{}}])",
      "null",
      "17",
      R"("chat")",
      "{}",
      R"({"type":5,"msg":{}})",
      R"({"type":null,"msg":{}})",
      R"({"type":{"x":"chat"},"msg":{}})",
      R"({"type":"CHAT","msg":{}})",
      R"({"type":"Chat","msg":{}})",
      R"({"type":"chat ","msg":{}})",
      R"({"type":"","msg":{}})",
      R"({"type":"attachment","msg":{}})",
      R"({"type":"chat"})",
      R"({"type":"chat","msg":null})",
      R"({"type":"chat","source":"remote","error":"cannot decrypt"})",
      R"({"type":"chat_conv"})",
      R"({"type":"chat_conv","conv":null,"error":"no info"})",
      // Not JSON, though a known type and a mistyped key come first.
      R"({"type":"chat","msg":{"id":"x"})",
      R"({"type":"chat","msg":{"id":"x"}} {})",
      R"({"type":"chat","msg":{"id":1},})",
      "{\"type\":\"wallet\"}\x01",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    const auto e = decodeEvent(line);
    EXPECT_FALSE(e.has_value()) << describe(e);
  }
}

// A line that begins with one "type" and holds another later is of the later
// type, as for any repeated key.
TEST(DecodeEvent, ARepeatedTypeKeyTakesTheLaterOne) {
  // The record is chosen by the last "type", wherever it stands. With "chat" followed by "wallet",
  // "msg" is passed over and an empty payment results, 2, even when the message ID in it is
  // mistyped. With "wallet" followed by "chat", there is no "msg" to decode, so the line is
  // dropped, -1. The numbers depend on the order of the alternatives in Event.
  const struct {
    const char* line;
    int kind;  // the Event alternative, or -1 when the line is dropped
  } cases[] = {
      {R"({"type":"chat","msg":{"id":1}})", 0},
      {R"({"type":"chat","msg":{"id":1},"type":"wallet"})", 2},
      {R"({"type":"wallet","notification":{},"type":"chat"})", -1},
      {R"({"type":"chat_conv","conv":{"id":"c"},"type":"other"})", -1},
      {R"({"type":"other","type":"chat_conv","conv":{"id":"c"}})", 1},
      {R"({"type":"chat","msg":{"id":"x"},"type":"wallet"})", 2},
      {R"({"type":"wallet","notification":{},"type":5})", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto e = decodeEvent(c.line);
    // The cast is needed because index() is unsigned: mixed with -1 in one conditional expression,
    // the -1 would turn into a huge positive number.
    EXPECT_EQ(e ? static_cast<int>(e->index()) : -1, c.kind) << describe(e);
  }
}

// A value that does not fit its key fails the whole line with what was met,
// where, and in which record.
TEST(DecodeEvent, MistypedValuesYieldTheirDecodeError) {
  // Offset counts the bytes of the line up to the end of the offending value. In the first row 27
  // bytes precede "x" and its three bytes make 30. For a list or an object counting stops after
  // the opening bracket, hence 28. Value names the JSON kind met and adds the literal when a
  // number does not fit an integer, so 1e2 is refused although it equals 100. Field is the path of
  // keys, with no index for list elements.
  const struct {
    std::string line;
    std::string value;
    std::string type;
    std::uint64_t offset;
    std::string structName;
    std::string field;
  } cases[] = {
      // The message ID as a text, negative, with a fraction, too large.
      {R"({"type":"chat","msg":{"id":"x"}})", "string", "uint64", 30,
       "ChatMessage", "msg.id"},
      {R"({"type":"chat","msg":{"id":-1}})", "number -1", "uint64", 29,
       "ChatMessage", "msg.id"},
      {R"({"type":"chat","msg":{"id":1.5}})", "number 1.5", "uint64", 30,
       "ChatMessage", "msg.id"},
      {R"({"type":"chat","msg":{"id":1e2}})", "number 1e2", "uint64", 30,
       "ChatMessage", "msg.id"},
      {R"({"type":"chat","msg":{"id":18446744073709551616}})",
       "number 18446744073709551616", "uint64", 47, "ChatMessage", "msg.id"},
      {R"({"type":"chat","msg":{"id":true}})", "bool", "uint64", 31,
       "ChatMessage", "msg.id"},
      // Lists and objects count up to their opening bracket.
      {R"({"type":"chat","msg":{"id":[1]}})", "array", "uint64", 28,
       "ChatMessage", "msg.id"},
      {R"({"type":"chat","msg":{"id":{}}})", "object", "uint64", 28,
       "ChatMessage", "msg.id"},
      // The line records themselves.
      {R"({"type":"chat","msg":"hello"})", "string", "ChatMessage", 28,
       "MsgNotification", "msg"},
      {R"({"type":"chat","source":7,"msg":{}})", "number", "string", 25,
       "MsgNotification", "source"},
      {R"({"type":"chat","error":false})", "bool", "string", 28,
       "MsgNotification", "error"},
      {R"({"type":"chat_conv","conv":[]})", "array", "ConversationSummary", 28,
       "ConvNotification", "conv"},
      {R"({"type":"wallet","notification":"x"})", "string",
       "PaymentNotification", 35, "WalletNotification", "notification"},
      // Nested records name themselves and the whole key path.
      {R"({"type":"chat","msg":{"sent_at":1.5}})", "number 1.5", "int64", 35,
       "ChatMessage", "msg.sent_at"},
      {R"({"type":"chat","msg":{"channel":{"public":"yes"}}})", "string",
       "bool", 47, "ChannelRef", "msg.channel.public"},
      {R"({"type":"chat","msg":{"content":{"text":{"payments":[{"result":)"
       R"({"resultTyp":"0"}}]}}}})",
       "string", "int64", 79, "TextPaymentResult",
       "msg.content.text.payments.result.resultTyp"},
      {R"({"type":"chat","msg":{"content":{"attachment":"a"}}})", "string", "",
       49, "MsgContent", "msg.content.attachment"},
      {R"({"type":"chat","msg":{"at_mention_usernames":[1]}})", "number",
       "string", 47, "ChatMessage", "msg.at_mention_usernames"},
      {R"({"type":"chat_conv","conv":{"channel":{"name":5}}})", "number",
       "string", 47, "ChannelRef", "conv.channel.name"},
      {R"({"type":"wallet","notification":{"summary":)"
       R"({"statusSimplified":"3"}}})",
       "string", "int64", 66, "PaymentLocal",
       "notification.summary.statusSimplified"},
      {R"({"type":"wallet","notification":{"summary":{"delta":-0.5}}})",
       "number -0.5", "int64", 56, "PaymentLocal",
       "notification.summary.delta"},
      // The first problem in the text is the one reported.
      {R"({"type":"chat","msg":{"sent_at":"a","id":"b"}})", "string", "int64",
       35, "ChatMessage", "msg.sent_at"},
      // "Struct" names the record that directly holds the value: the three
      // event records and the channel go by their own names.
      {R"({"type":"chat","msg":{"conversation_id":5}})", "number", "string", 41,
       "ChatMessage", "msg.conversation_id"},
      {R"({"type":"chat","msg":{"channel":"general"}})", "string", "ChannelRef",
       41, "ChatMessage", "msg.channel"},
      {R"({"type":"chat","msg":{"channel":{"members_type":true}}})", "bool",
       "string", 52, "ChannelRef", "msg.channel.members_type"},
      {R"({"type":"chat_conv","conv":{"id":[]}})", "array", "string", 34,
       "ConversationSummary", "conv.id"},
      {R"({"type":"chat_conv","conv":{"channel":{"name":{"x":1}}}})", "object",
       "string", 47, "ChannelRef", "conv.channel.name"},
      {R"({"type":"wallet","notification":{"summary":"s"}})", "string",
       "PaymentLocal", 46, "PaymentNotification", "notification.summary"},
      {R"({"type":"wallet","notification":{"details":7}})", "number",
       "PaymentDetailsOnlyLocal", 44, "PaymentNotification",
       "notification.details"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto e = decodeEvent(c.line);
    const auto* d = as<DecodeError>(e);
    ASSERT_NE(d, nullptr) << describe(e);
    EXPECT_EQ(d->kind, DecodeError::Kind::TypeMismatch);
    EXPECT_EQ(d->value, c.value);
    // An empty type in the table means that the type is not compared; the row for "attachment"
    // uses this.
    if (!c.type.empty()) {
      EXPECT_EQ(d->type, c.type);
    }
    EXPECT_EQ(d->offset, c.offset);
    EXPECT_EQ(d->structName, c.structName);
    EXPECT_EQ(d->field, c.field);
  }
}

TEST(DecodeEvent, BadBase64YieldsThePositionOfTheFirstBadCharacter) {
  // Position is zero-based and counts within the base64 text, not within the line. In "QUJ!" the
  // bad character is at 3. An unfinished group of four is reported at its start: 0 for "QQ", and 4
  // for "QUJDRA", whose first four characters are complete. In "QQ==QQ==" the padding ends the
  // data, so the character after it, at 4, is the bad one.
  const struct {
    std::string line;
    std::uint64_t position;
  } cases[] = {
      {R"({"type":"chat","msg":{"content":{"text":{"userMentions":)"
       R"([{"text":"a","uid":"QUJ!"}]}}}})",
       3},
      {R"({"type":"chat","msg":{"content":{"text":{"replyToUID":"QQ"}}}})", 0},
      {R"({"type":"chat","msg":{"prev":[{"id":1,"hash":"QUJDRA"}]}})", 4},
      {R"({"type":"chat","msg":{"prev":[{"hash":"QQ==QQ=="}]}})", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto e = decodeEvent(c.line);
    const auto* d = as<DecodeError>(e);
    ASSERT_NE(d, nullptr) << describe(e);
    // The kind tells which members describe the failure: position for bad base64, as here, and
    // value, type, offset, structName and field for the type mismatches above.
    EXPECT_EQ(d->kind, DecodeError::Kind::BadBase64);
    EXPECT_EQ(d->position, c.position);
  }
}

}  // namespace
