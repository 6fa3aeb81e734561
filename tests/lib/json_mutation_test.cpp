// Seeded random mutations of realistic lines (the client's event lines, its
// answers, its status output) fed to the reader. Deterministic and bounded;
// under the sanitizer build it doubles as a short fuzzing run. Besides "no
// crash", each input is checked against properties that tie the typed
// decoder, the tree parser and the writer together.

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "lib/json_decode.h"
#include "lib/json_error.h"
#include "lib/json_render.h"
#include "lib/json_schema.h"
#include "lib/json_value.h"
#include "tests/lib/json_test_records.h"

namespace mut {

// A chat line shaped like the client's, with every kind of member.
struct Channel {
  std::string name;
  // The scalar members carry initialisers because check() default-initialises its events and a key
  // may be absent from the input. Without them the final comparison could read indeterminate
  // values.
  bool isPublic = false;
  std::string membersType;
  std::string topicType;
  std::string topicName;
  // check() compares two decoded events with ==, which recurses through the nested records. If one
  // of them lost this operator, the defaulted comparison of the records that hold it would be
  // deleted and the test would not compile.
  bool operator==(const Channel&) const = default;
};
struct Sender {
  std::string uid;
  std::string username;
  std::string deviceId;
  std::string deviceName;
  bool operator==(const Sender&) const = default;
};
struct PaymentResult {
  std::int64_t resultTyp = 0;
  // An optional can hold "no text" separately from an empty text, so the comparison in check()
  // tells the two apart.
  std::optional<std::string> error;
  std::optional<std::string> sent;
  bool operator==(const PaymentResult&) const = default;
};
struct Payment {
  std::string username;
  std::string paymentText;
  PaymentResult result;
  bool operator==(const Payment&) const = default;
};
// The uid is Bytes here but a plain string in Sender, so the same key name is decoded through two
// different member types.
struct Mention {
  std::string text;
  lib::json::Bytes uid;
  bool operator==(const Mention&) const = default;
};
struct Text {
  std::string body;
  std::vector<Payment> payments;
  std::optional<std::uint64_t> replyTo;
  std::optional<lib::json::Bytes> replyToUid;
  std::vector<Mention> userMentions;
  bool operator==(const Text&) const = default;
};
// Only the text part has a record of its own. The attachment and the reaction are held as
// AnyObject, so no schema here names their keys.
struct Content {
  std::string type;
  std::optional<Text> text;
  std::optional<lib::json::AnyObject> attachment;
  std::optional<lib::json::AnyObject> reaction;
  bool operator==(const Content&) const = default;
};
struct Prev {
  std::uint64_t id = 0;
  lib::json::Bytes hash;
  bool operator==(const Prev&) const = default;
};
struct Msg {
  std::uint64_t id = 0;
  std::string conversationId;
  Channel channel;
  Sender sender;
  // The times are signed while the ids are unsigned, so one planted number can fit one member and
  // not the other: 9223372036854775808 is in range for id but one too large for sentAt, and
  // 18446744073709551616 is too large for both.
  std::int64_t sentAt = 0;
  std::int64_t sentAtMs = 0;
  Content content;
  std::vector<Prev> prev;
  bool unread = false;
  std::optional<lib::json::AnyObject> reactions;
  std::vector<std::string> atMentionUsernames;
  std::string channelMention;
  bool operator==(const Msg&) const = default;
};
struct Summary {
  std::string id;
  std::int64_t statusSimplified = 0;
  bool showCancel = false;
  std::vector<std::string> operations;
  lib::json::AnyObject sourceAsset;
  bool operator==(const Summary&) const = default;
};
struct Notification {
  Summary summary;
  lib::json::AnyValue details;
  bool operator==(const Notification&) const = default;
};
// The root record: check() decodes every input into it, whichever seed the input came from.
// Through msg, content, text and payments it reaches records nested several levels deep, inside
// optionals and vectors.
struct Event {
  std::string type;
  std::string source;
  std::optional<Msg> msg;
  std::optional<std::string> error;
  std::optional<Notification> notification;
  // A std::map is ordered by key, so two events compare equal here whatever order the keys had in
  // the text.
  std::map<std::string, std::vector<std::string>> numbers;
  lib::json::AnyValue answer;
  bool operator==(const Event&) const = default;
};

}  // namespace mut

// Ties a member to its JSON key: MUT_FIELD(Channel, isPublic, "public") becomes
// lib::json::field<&mut::Channel::isPublic>("public"). A misspelt member fails to compile, but a
// misspelt key does not. T must be a bare name from namespace mut.
#define MUT_FIELD(T, m, k) lib::json::field<&mut::T::m>(k)

// The Schema specialisations have to stand before the first use that would instantiate the
// template for these types, so they come ahead of check() and its decode calls. A member added to
// a record also needs a line in its schema; otherwise it is not listed for decoding.
template <>
struct lib::json::Schema<mut::Channel> {
  static constexpr std::string_view name = "Channel";
  static constexpr auto fields = lib::json::fields(
      MUT_FIELD(Channel, name, "name"), MUT_FIELD(Channel, isPublic, "public"),
      MUT_FIELD(Channel, membersType, "members_type"),
      MUT_FIELD(Channel, topicType, "topic_type"),
      MUT_FIELD(Channel, topicName, "topic_name"));
};
template <>
struct lib::json::Schema<mut::Sender> {
  static constexpr std::string_view name = "Sender";
  static constexpr auto fields = lib::json::fields(
      MUT_FIELD(Sender, uid, "uid"), MUT_FIELD(Sender, username, "username"),
      MUT_FIELD(Sender, deviceId, "device_id"),
      MUT_FIELD(Sender, deviceName, "device_name"));
};
template <>
struct lib::json::Schema<mut::PaymentResult> {
  static constexpr std::string_view name = "PaymentResult";
  static constexpr auto fields =
      lib::json::fields(MUT_FIELD(PaymentResult, resultTyp, "resultTyp"),
                        MUT_FIELD(PaymentResult, error, "error"),
                        MUT_FIELD(PaymentResult, sent, "sent"));
};
template <>
struct lib::json::Schema<mut::Payment> {
  static constexpr std::string_view name = "Payment";
  static constexpr auto fields =
      lib::json::fields(MUT_FIELD(Payment, username, "username"),
                        MUT_FIELD(Payment, paymentText, "paymentText"),
                        MUT_FIELD(Payment, result, "result"));
};
template <>
struct lib::json::Schema<mut::Mention> {
  static constexpr std::string_view name = "Mention";
  static constexpr auto fields = lib::json::fields(
      MUT_FIELD(Mention, text, "text"), MUT_FIELD(Mention, uid, "uid"));
};
// The key is spelled "replyToUID" while the member is replyToUid, so the key text cannot be
// derived from the member name.
template <>
struct lib::json::Schema<mut::Text> {
  static constexpr std::string_view name = "Text";
  static constexpr auto fields = lib::json::fields(
      MUT_FIELD(Text, body, "body"), MUT_FIELD(Text, payments, "payments"),
      MUT_FIELD(Text, replyTo, "replyTo"),
      MUT_FIELD(Text, replyToUid, "replyToUID"),
      MUT_FIELD(Text, userMentions, "userMentions"));
};
template <>
struct lib::json::Schema<mut::Content> {
  static constexpr std::string_view name = "Content";
  static constexpr auto fields = lib::json::fields(
      MUT_FIELD(Content, type, "type"), MUT_FIELD(Content, text, "text"),
      MUT_FIELD(Content, attachment, "attachment"),
      MUT_FIELD(Content, reaction, "reaction"));
};
template <>
struct lib::json::Schema<mut::Prev> {
  static constexpr std::string_view name = "Prev";
  static constexpr auto fields = lib::json::fields(
      MUT_FIELD(Prev, id, "id"), MUT_FIELD(Prev, hash, "hash"));
};
// Keys at this level use underscores, such as "sent_at_ms", while those inside Text are in camel
// case. Each key must match the spelling in the input lines.
template <>
struct lib::json::Schema<mut::Msg> {
  static constexpr std::string_view name = "Msg";
  static constexpr auto fields = lib::json::fields(
      MUT_FIELD(Msg, id, "id"),
      MUT_FIELD(Msg, conversationId, "conversation_id"),
      MUT_FIELD(Msg, channel, "channel"), MUT_FIELD(Msg, sender, "sender"),
      MUT_FIELD(Msg, sentAt, "sent_at"), MUT_FIELD(Msg, sentAtMs, "sent_at_ms"),
      MUT_FIELD(Msg, content, "content"), MUT_FIELD(Msg, prev, "prev"),
      MUT_FIELD(Msg, unread, "unread"), MUT_FIELD(Msg, reactions, "reactions"),
      MUT_FIELD(Msg, atMentionUsernames, "at_mention_usernames"),
      MUT_FIELD(Msg, channelMention, "channel_mention"));
};
template <>
struct lib::json::Schema<mut::Summary> {
  static constexpr std::string_view name = "Summary";
  static constexpr auto fields = lib::json::fields(
      MUT_FIELD(Summary, id, "id"),
      MUT_FIELD(Summary, statusSimplified, "statusSimplified"),
      MUT_FIELD(Summary, showCancel, "showCancel"),
      MUT_FIELD(Summary, operations, "operations"),
      MUT_FIELD(Summary, sourceAsset, "sourceAsset"));
};
template <>
struct lib::json::Schema<mut::Notification> {
  static constexpr std::string_view name = "Notification";
  static constexpr auto fields =
      lib::json::fields(MUT_FIELD(Notification, summary, "summary"),
                        MUT_FIELD(Notification, details, "details"));
};
template <>
struct lib::json::Schema<mut::Event> {
  static constexpr std::string_view name = "Event";
  static constexpr auto fields = lib::json::fields(
      MUT_FIELD(Event, type, "type"), MUT_FIELD(Event, source, "source"),
      MUT_FIELD(Event, msg, "msg"), MUT_FIELD(Event, error, "error"),
      MUT_FIELD(Event, notification, "notification"),
      MUT_FIELD(Event, numbers, "numbers"), MUT_FIELD(Event, answer, "answer"));
};

namespace {

// Collects the starting texts. In the .jsonl files each non-empty line is one document; each
// status file is one document as a whole, line breaks included.
std::vector<std::string> seeds() {
  std::vector<std::string> out;
  for (const char* file : {"/events-real.jsonl", "/api-answers.jsonl"}) {
    std::ifstream in(std::string(TEST_FIXTURES_DIR) + file);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) {
        out.push_back(line);
      }
    }
  }
  for (const char* file : {"/status.json", "/status-logged-out.json"}) {
    std::ifstream in(std::string(TEST_FIXTURES_DIR) + file);
    std::stringstream all;
    all << in.rdbuf();
    // A status file that cannot be opened still adds an entry, an empty string, whereas a missing
    // .jsonl file adds nothing.
    out.push_back(all.str());
  }
  // Gives Event::numbers lists of one, two and zero entries.
  out.push_back(
      R"({"numbers":{"US":["+1 512 402 2718"],"UK":["+44 20 3885 2010","x"],"DE":[]}})");
  // A default Sample, the second record type that check() decodes into.
  out.push_back(jsontest::toJson(jsontest::Sample{}));
  return out;
}

// Byte sequences worth planting: structure, escapes, bad UTF-8, numbers at
// the edges, deep nesting.
const std::vector<std::string>& tokens() {
  // Built once and kept for the whole run, so mutate() can hold a reference to an entry. Entries
  // are picked by index modulo the list size, so adding, removing or reordering them changes the
  // inputs that the fixed random seed produces.
  static const std::vector<std::string> t = {
      "{",
      "}",
      "[",
      "]",
      "\"",
      ",",
      ":",
      "\\",
      "\\u",
      "\\ud800",
      "\\udc00",
      "\\u0041",
      "\\n",
      "null",
      "true",
      "false",
      "-",
      "0",
      "-0",
      "1.5",
      "1e400",
      "18446744073709551616",
      "9223372036854775808",
      "-9223372036854775809",
      "\xff",
      "\xed\xa0\x80",
      "\xe2\x82",
      "\xc0\xaf",
      " ",
      "\t",
      "\r\n",
      "\x01",
      "QQ==",
      "QUJ!",
      "=",
      "{}",
      "[]",
      "\"\"",
      std::string(40, '['),
      std::string(40, '{') + "\"a\":",
      "\"ID\":",
      "\"\xe2\x84\xaaind\":",
  };
  return t;
}

// Replaces the value of a random member with a value of some kind, so the
// text stays JSON but may no longer fit the record.
void swapValue(std::string& s, std::mt19937_64& rng) {
  static const std::vector<std::string> values = {
      "\"x\"",    "1",
      "-1",       "1.5",
      "true",     "null",
      "[]",       "{}",
      "[1]",      "{\"a\":1}",
      "[\"s\"]",  "\"QUJ!\"",
      "\"QQ==\"", "18446744073709551616",
      "-0",       "[{\"id\":\"x\"}]"};
  std::vector<std::size_t> colons;
  // Writing the bound as i + 1 < s.size() also works for an empty string, where s.size() - 1 would
  // wrap around. Earlier rounds can leave the text empty.
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == '"' && s[i + 1] == ':') {
      // The value is taken to start right after the colon. In {"id":12} the quote before the colon
      // is at index 4, so the start is 6. The start can equal s.size() when the text ends with the
      // colon.
      colons.push_back(i + 2);
    }
  }
  // Also keeps the modulo below from dividing by zero.
  if (colons.empty()) {
    return;
  }
  const std::size_t start = colons[rng() % colons.size()];
  std::size_t end = start;
  if (end < s.size() && s[end] == '"') {
    for (++end; end < s.size() && s[end] != '"'; ++end) {
      // Steps over the escaped character, so an escaped quote does not end the string early.
      if (s[end] == '\\') {
        ++end;
      }
    }
    ++end;
  } else {
    // These characters cover numbers and the words true, false and null, so the scan stops at a
    // comma, a closing bracket or a space. In {"id":12} it runs from 6 to 8, and picking null
    // gives {"id":null}.
    while (end < s.size() &&
           std::string_view("0123456789.eE+-truefalsn").find(s[end]) !=
               std::string_view::npos) {
      ++end;
    }
  }
  s.replace(start, std::min(end, s.size()) - start,
            values[rng() % values.size()]);
}

// Applies one to four random edits to a copy of the seed, each working on the result of the one
// before. The text may therefore be empty in any round after a cut or a delete.
std::string mutate(const std::string& seed, std::mt19937_64& rng) {
  std::string s = seed;
  // Returns an index below n, or 0 for n == 0 without drawing from the generator, which avoids a
  // modulo by zero.
  auto pick = [&](std::size_t n) {
    return n == 0 ? 0 : static_cast<std::size_t>(rng() % n);
  };
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    // Ranges from 0 to s.size() inclusive, so an insertion can also append. It is drawn in every
    // round, even for edits that ignore it; moving the draw would change all later random choices.
    const std::size_t at = pick(s.size() + 1);
    // Planting a token and swapping a value have two of the nine outcomes each, the other edits
    // one each; the default branch is outcome 6.
    switch (rng() % 9) {
      case 7:  // a value of another kind
      case 8:
        swapValue(s, rng);
        break;
      case 0:  // replace one byte
        if (!s.empty()) {
          s[pick(s.size())] = static_cast<char>(rng() & 0xFF);
        }
        break;
      case 1:  // plant a token
      case 2:
        s.insert(at, tokens()[pick(tokens().size())]);
        break;
      case 3:  // delete a run
        // Deletes 1 to 16 bytes, or fewer near the end, since erase stops there. With at ==
        // s.size() nothing is removed.
        s.erase(at, 1 + pick(16));
        break;
      case 4: {  // repeat a run
        // Copied out before the insertion, because the insertion changes s. The copy can land
        // anywhere, not just beside the original.
        const std::string run = s.substr(at, 1 + pick(32));
        s.insert(pick(s.size() + 1), run);
        break;
      }
      case 5:  // cut the text short
        s.resize(at);
        break;
      default:  // overwrite a token in place
        if (!s.empty()) {
          const std::string& t = tokens()[pick(tokens().size())];
          // The replaced range is clipped at the end of the text, so the text can grow: writing a
          // four-byte token at index 9 of a 10-byte text gives 13 bytes.
          s.replace(pick(s.size()), t.size(), t);
        }
        break;
    }
  }
  return s;
}

// The properties every input must keep.
void check(const std::string& text) {
  mut::Event event;
  const auto typed = lib::json::decode(text, event);
  const auto tree = lib::json::parse(text);

  // One grammar: the typed decoder and the tree parser agree on syntax.
  ASSERT_EQ(lib::json::syntaxError(typed) != nullptr, !tree.has_value())
      << lib::json::failureText(typed);
  // From here on a syntax error is settled, so the code below may dereference the tree, and a
  // failed decode can only be a mismatch with the record.
  if (const auto* e = lib::json::syntaxError(typed)) {
    EXPECT_LE(e->offset, text.size());
    EXPECT_EQ(tree.error().text, e->message);
    return;
  }
  if (const auto* e = lib::json::decodeError(typed)) {
    EXPECT_LE(e->offset, text.size());
    EXPECT_FALSE(e->text().empty());
  }

  // The tree survives writing, and writing is stable.
  const std::string written = lib::json::writeCompact(*tree);
  const auto again = lib::json::parse(written);
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_EQ(*again, *tree);
  EXPECT_EQ(lib::json::writeCompact(*again), written);
  (void)lib::json::writeIndented(*tree, "", "  ");

  // Rewriting the text changes no decoded value and no reported problem
  // (only offsets move).
  mut::Event event2;
  // Decodes into a fresh event, so values left from the first decode cannot hide a difference.
  const auto typed2 = lib::json::decode(written, event2);
  ASSERT_EQ(typed2.has_value(), typed.has_value())
      << lib::json::failureText(typed) << " / "
      << lib::json::failureText(typed2);
  if (typed.has_value()) {
    EXPECT_EQ(event2, event);
  } else {
    // Every part of the two errors is compared except the offset, which may differ because the
    // rewritten text can have different spacing and escapes.
    const auto& a = *lib::json::decodeError(typed);
    ASSERT_NE(lib::json::decodeError(typed2), nullptr)
        << lib::json::failureText(typed2);
    const auto& b = *lib::json::decodeError(typed2);
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.value, b.value);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.structName, b.structName);
    EXPECT_EQ(a.field, b.field);
    EXPECT_EQ(a.position, b.position);
  }

  // Another record over the same text: same syntax verdict.
  jsontest::Sample sample;
  // A mismatch with Sample is allowed here; only a syntax error would contradict the parse that
  // has already succeeded.
  EXPECT_EQ(lib::json::syntaxError(lib::json::decode(text, sample)), nullptr);
}

// Runs the unmodified seeds first, so a failure here points to the seed or the reader, not to a
// mutation. A failing seed does not stop the loop.
TEST(JsonMutation, SeedsHoldTheProperties) {
  for (const auto& s : seeds()) {
    SCOPED_TRACE(s.substr(0, 80));
    check(s);
  }
}

TEST(JsonMutation, MutatedLinesHoldTheProperties) {
  const auto base = seeds();
  // Catches missing fixtures. seeds() adds four entries even when no file can be read, so at least
  // 37 must come from the .jsonl lines.
  ASSERT_GT(base.size(), 40u);
  // The output of mt19937_64 is fixed by the standard, and the code reduces it with % instead of a
  // library distribution, whose results may vary between implementations. The same fixtures
  // therefore give the same cases everywhere.
  std::mt19937_64 rng(20231017);
  int syntaxErrors = 0;
  int mismatches = 0;
  int fits = 0;
  for (int i = 0; i < 6000; ++i) {
    const std::string text = mutate(base[rng() % base.size()], rng);
    SCOPED_TRACE(testing::Message()
                 << "case " << i << ": " << text.substr(0, 200));
    check(text);
    // An ASSERT that fails inside check() returns only from check(), so the test has to look for
    // failures itself. Returning here also skips the totals below.
    if (HasFatalFailure() || HasNonfatalFailure()) {
      return;  // one report is enough
    }
    // check() returns nothing, so the text is decoded once more to count its outcome.
    mut::Event e;
    const auto r = lib::json::decode(text, e);
    syntaxErrors += lib::json::syntaxError(r) != nullptr;
    mismatches += lib::json::decodeError(r) != nullptr;
    fits += r.has_value();
  }
  // The mutations reach every outcome.
  EXPECT_GT(syntaxErrors, 1000);
  // These are lower bounds out of 6000 cases, not exact counts. Changing the tokens, the edits,
  // the fixtures or the random seed shifts the totals and may push one below its bound.
  EXPECT_GT(mismatches, 100);
  EXPECT_GT(fits, 100);
}

}  // namespace
