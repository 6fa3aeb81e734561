/*
 * Checks the chat requests of a KeybaseClient from both ends: the exact JSON and arguments handed
 * to the client program, and how its output and its way of ending decide success or failure.
 * ChatTest answers requests within this process, while ChatProcessTest starts a scripted double as
 * a child wherever delays, open outputs or parallel runs matter. A test scripts the answer first,
 * then makes the typed call, and reads the recorded requests last, as the fakes keep what they
 * saw. Results of different types are flattened into one Outcome, so that sends, replies,
 * reactions and advertisements can go through the same checks.
 */
#include "keybaseclient/chat.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "keybaseclient/client.h"
#include "lib/json_render.h"
#include "lib/json_value.h"
#include "lib/loop.h"
#include "tests/support/fake_keybase.h"
#include "tests/support/recording_client.h"
#include "tests/support/requests.h"
#include "tests/support/temp_dir.h"

#include <asio/io_context.hpp>
#include <stdlib.h>

namespace keybaseclient {
namespace {

using lib::Async;
using testsupport::FakeKeybase;

// The argument list of the latest run, without the program name.
std::vector<std::string> lastArgsOf(
    const std::vector<std::vector<std::string>>& runs) {
  // back() on an empty vector is undefined. With no run recorded the list is empty, and a caller's
  // check of its size then fails cleanly.
  if (runs.empty()) {
    return {};
  }
  // Element 0 is the program, so a run of {"keybase", "chat", "api"} gives {"chat", "api"}. A
  // recorded run must have at least that one element for begin() + 1 to be valid.
  return {runs.back().begin() + 1, runs.back().end()};
}

// A client handle whose requests are answered in this process.
class ChatTest : public ::testing::Test {
 protected:
  ChatTest() { k.runner = fake.runner(); }

  std::vector<std::string> lastArgs() const {
    return lastArgsOf(fake.invocations());
  }

  // Declared ahead of k on purpose: members are built in this order and destroyed in reverse, so
  // the runner that k holds never outlives the object it was taken from.
  testsupport::RecordingClient fake;
  KeybaseClient k;
};

// A client handle on the test double, a child process of its own for every
// request. The double finds its script directory through the environment,
// which every request passes on to it.
class ChatProcessTest : public ::testing::Test {
 protected:
  // Tests set the environment while no other thread runs.
  ChatProcessTest() {
    ::setenv("FAKE_KEYBASE_DIR",  // NOLINT(concurrency-mt-unsafe): one thread
             fake.scriptDir().c_str(), 1);
    // Unlike ChatTest this leaves k.runner as it is and changes just the path, so the handle's own
    // way of starting a program is exercised too.
    k.path = fake.program();
  }
  // The environment belongs to the whole test process. Without this, a later test would start with
  // the script directory of a fixture that has ended.
  ~ChatProcessTest() override {
    ::unsetenv("FAKE_KEYBASE_DIR");  // NOLINT(concurrency-mt-unsafe)
  }

  std::vector<std::string> lastArgs() const {
    return lastArgsOf(fake.invocations());
  }

  FakeKeybase fake;
  KeybaseClient k;
};

using testsupport::botAdvertisement;

// Standard base64 with padding, to compare decoded bytes with answer text.
std::string base64(std::string_view bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Three input bytes make a group of 24 bits, which is written as four characters of 6 bits.
  // Empty input skips the loop and gives the empty text.
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = 0;
    // Less than 3 in the last group only, when the size is not a multiple of three.
    const std::size_t len = std::min<std::size_t>(3, bytes.size() - i);
    for (std::size_t j = 0; j < 3; ++j) {
      // The shift is done for missing bytes as well, so a short group is filled with zero bits on
      // the right and the bits present keep their place.
      n <<= 8;
      if (j < len) {
        // Plain char may be signed. Without the cast a byte such as 0xff would be sign-extended
        // and set bits far above its own eight.
        n |= static_cast<unsigned char>(bytes[i + j]);
      }
    }
    for (std::size_t j = 0; j < 4; ++j) {
      // A group of len bytes fills len + 1 characters, and the rest is padding. The single byte
      // "M" (0x4d) gives n = 0x4d0000, whose first two 6-bit parts are 19 and 16, so the output is
      // "TQ==".
      out.push_back(j <= len ? kAlphabet[(n >> (18 - 6 * j)) & 63] : '=');
    }
  }
  return out;
}

// Compares whole texts, so key order, spacing, escaping and left-out keys are all fixed here. The
// cases also hold an asymmetry that is easy to lose: message_id 0 and an empty conversation_id are
// left out, but reply_to is written for each reply, even with the value 0.
TEST_F(ChatTest, WritesEachRequestByteForByte) {
  const std::string conv = "0a1b";
  const struct {
    const char* name;
    std::function<void(const KeybaseClient&)> call;
    std::string want;
  } cases[] = {
      {"reply to 42",
       [&](const KeybaseClient& c) {
         (void)lib::runSync(replyText(c, conv, 42, "hi"));
       },
       R"({"Method":"send","Params":{"Options":{"channel":{"name":""},"conversation_id":"0a1b","Message":{"Body":"hi"},"confirm_lumen_send":false,"reply_to":42}}})"},
      {"react on 42",
       [&](const KeybaseClient& c) {
         (void)lib::runSync(react(c, conv, 42, ":cry:"));
       },
       R"({"Method":"reaction","Params":{"Options":{"channel":{"name":""},"conversation_id":"0a1b","Message":{"Body":":cry:"},"message_id":42,"confirm_lumen_send":false}}})"},
      {"plain send",
       [&](const KeybaseClient& c) {
         (void)lib::runSync(sendText(c, conv, "hi"));
       },
       R"({"Method":"send","Params":{"Options":{"channel":{"name":""},"conversation_id":"0a1b","Message":{"Body":"hi"},"confirm_lumen_send":false}}})"},
      {"react on message 0 leaves message_id out",
       [&](const KeybaseClient& c) {
         (void)lib::runSync(react(c, conv, 0, ":cry:"));
       },
       R"({"Method":"reaction","Params":{"Options":{"channel":{"name":""},"conversation_id":"0a1b","Message":{"Body":":cry:"},"confirm_lumen_send":false}}})"},
      {"reply to message 0 writes reply_to 0",
       [&](const KeybaseClient& c) {
         (void)lib::runSync(replyText(c, conv, 0, "hi"));
       },
       R"({"Method":"send","Params":{"Options":{"channel":{"name":""},"conversation_id":"0a1b","Message":{"Body":"hi"},"confirm_lumen_send":false,"reply_to":0}}})"},
      {"largest message number (reaction)",
       [&](const KeybaseClient& c) {
         (void)lib::runSync(react(c, conv, UINT64_MAX, "+1"));
       },
       R"({"Method":"reaction","Params":{"Options":{"channel":{"name":""},"conversation_id":"0a1b","Message":{"Body":"+1"},"message_id":18446744073709551615,"confirm_lumen_send":false}}})"},
      {"largest message number (reply)",
       [&](const KeybaseClient& c) {
         (void)lib::runSync(replyText(c, conv, UINT64_MAX, "hi"));
       },
       R"({"Method":"send","Params":{"Options":{"channel":{"name":""},"conversation_id":"0a1b","Message":{"Body":"hi"},"confirm_lumen_send":false,"reply_to":18446744073709551615}}})"},
      {"empty conversation leaves conversation_id out (send)",
       [&](const KeybaseClient& c) {
         (void)lib::runSync(sendText(c, "", "hi"));
       },
       R"({"Method":"send","Params":{"Options":{"channel":{"name":""},"Message":{"Body":"hi"},"confirm_lumen_send":false}}})"},
      {"empty conversation leaves conversation_id out (reaction)",
       [&](const KeybaseClient& c) {
         (void)lib::runSync(react(c, "", 7, ":cry:"));
       },
       R"({"Method":"reaction","Params":{"Options":{"channel":{"name":""},"Message":{"Body":":cry:"},"message_id":7,"confirm_lumen_send":false}}})"},
      {"empty body is still written",
       [&](const KeybaseClient& c) {
         (void)lib::runSync(sendText(c, conv, ""));
       },
       R"({"Method":"send","Params":{"Options":{"channel":{"name":""},"conversation_id":"0a1b","Message":{"Body":""},"confirm_lumen_send":false}}})"},
      {"conversation ID is escaped like any text",
       [&](const KeybaseClient& c) {
         (void)lib::runSync(sendText(c, "a\"<b", "hi"));
       },
       R"({"Method":"send","Params":{"Options":{"channel":{"name":""},"conversation_id":"a\"\u003cb","Message":{"Body":"hi"},"confirm_lumen_send":false}}})"},
      {"the bot's advertisement",
       [&](const KeybaseClient& c) {
         (void)lib::runSync(publishCommands(c, "", botAdvertisement()));
       },
       R"({"Method":"advertisecommands","Params":{"Options":{"Alias":"","Advertisements":[{"type":"public","commands":[{"name":"jitsi","description":"Starts a meet.jit.si meeting","usage":""},{"name":"meeting","description":"Starts a meet.jit.si meeting","usage":""}]}]}}})"},
      {"advertisement with alias, team name and extended description",
       [&](const KeybaseClient& c) {
         (void)lib::runSync(publishCommands(
             c, "Bot & co",
             {{.type = "teammembers",
               .commands = {{.name = "a",
                             .description = "",
                             .usage = "<x>",
                             .extendedDescription =
                                 ExtendedDescription{.title = "T",
                                                     .desktopBody = "d\nb",
                                                     .mobileBody = "m"}}},
               .teamName = "acme"},
              {.type = "public", .commands = {}, .teamName = ""}}));
       },
       R"({"Method":"advertisecommands","Params":{"Options":{"Alias":"Bot \u0026 co","Advertisements":[{"type":"teammembers","commands":[{"name":"a","description":"","usage":"\u003cx\u003e","extended_description":{"title":"T","desktop_body":"d\nb","mobile_body":"m"}}],"team_name":"acme"},{"type":"public","commands":[]}]}}})"},
      {"no advertisement at all",
       [&](const KeybaseClient& c) {
         (void)lib::runSync(publishCommands(c, "", {}));
       },
       R"({"Method":"advertisecommands","Params":{"Options":{"Alias":"","Advertisements":[]}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.call(k);
    // The recorder is not reset between cases, so just the last entry belongs to this one. No two
    // cases share a wanted text; a call that recorded nothing would leave the previous text here
    // and fail the comparison.
    const std::vector<std::string> requests = fake.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back(), c.want);
    const std::vector<std::string> args = lastArgs();
    // Has to be an ASSERT, since the lines below index up to args[3]. The count also shows that
    // the JSON travels as a single argument.
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[0], "chat");
    EXPECT_EQ(args[1], "api");
    EXPECT_EQ(args[2], "-m");
    EXPECT_EQ(args[3], c.want);
  }
}

TEST_F(ChatTest, EscapesTextsInTheBody) {
  const struct {
    const char* name;
    // A std::string and not a pointer, because one case begins with a NUL byte and needs its
    // explicit length of 7. Literals like "a\xff" "b" are split since a hex escape takes in every
    // hex digit that follows, and b is one.
    std::string text;
    const char* body;  // as written between the quotes of "Body"
  } cases[] = {
      {"markup", "<b>Tom & Jerry</b>",
       R"(\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e)"},
      {"percent signs stay", "100% %s %d %%", "100% %s %d %%"},
      {"quotes and backslashes", R"(say "hi" \ C:\path\n)",
       R"(say \"hi\" \\ C:\\path\\n)"},
      {"line feed, carriage return, tab", "one\ntwo\r\n\tthree",
       R"(one\ntwo\r\n\tthree)"},
      {"other control characters",
       std::string("\0\x01\x08\x0b\x0c\x1b\x1f", 7) + "\x7f",
       "\\u0000\\u0001\\u0008\\u000b\\u000c\\u001b\\u001f\x7f"},
      {"line and paragraph separators", "a\u2028b\u2029c",
       R"(a\u2028b\u2029c)"},
      {"other non-ASCII characters as they are", "café ☕ 🎉 \u2027\u202a",
       "café ☕ 🎉 \u2027\u202a"},
      {"a stray byte",
       "a\xff"
       "b",
       R"(a\ufffdb)"},
      {"a truncated sequence, one replacement per byte",
       "\xe2\x82"
       "A",
       R"(\ufffd\ufffdA)"},
      {"an encoded surrogate", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"an overlong encoding", "\xc0\xaf", R"(\ufffd\ufffd)"},
      {"a sequence cut off at the end", "ok\xf0\x9f\x8e",
       R"(ok\ufffd\ufffd\ufffd)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)lib::runSync(sendText(k, "c", c.text));
    const std::vector<std::string> requests = fake.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(
        requests.back(),
        std::string(
            R"({"Method":"send","Params":{"Options":{"channel":{"name":""},"conversation_id":"c","Message":{"Body":")") +
            c.body + R"("},"confirm_lumen_send":false}}})");
  }
}

// Numbers in a parsed request or answer, from their text.
std::uint64_t unsignedOf(const lib::json::Value* v) {
  // std::from_chars leaves n untouched when it cannot parse or the number does not fit, so a null
  // pointer, other text and an overflow all give 0. In replay a reaction recorded without
  // message_id is therefore made with 0, which leaves the key out again.
  std::uint64_t n = 0;
  if (v != nullptr) {
    const std::string& t = v->str();
    std::from_chars(t.data(), t.data() + t.size(), n);
  }
  return n;
}
// Same rules as unsignedOf, with a sign allowed. A recorded case without an exit_status thus
// counts as a client that ended with 0.
std::int64_t signedOf(const lib::json::Value* v) {
  std::int64_t n = 0;
  if (v != nullptr) {
    const std::string& t = v->str();
    std::from_chars(t.data(), t.data() + t.size(), n);
  }
  return n;
}
// Turns an absent value into the empty text, so that it can be wrapped around find() directly.
// Callers that must tell "absent" from "empty" have to look at the pointer themselves.
std::string textOf(const lib::json::Value* v) {
  return v == nullptr ? "" : v->str();
}
// Follows nested keys one by one and gives null as soon as a step is absent. The value v has to
// outlive the returned pointer; for an empty path that is the address of v itself.
const lib::json::Value* at(const lib::json::Value& v,
                           std::initializer_list<std::string_view> path) {
  const lib::json::Value* cur = &v;
  for (std::string_view key : path) {
    // Tested before each step, as the step before may have found nothing. When it is the last key
    // that is absent, the loop ends and the null is returned below.
    if (cur == nullptr) {
      return nullptr;
    }
    cur = cur->find(key);
  }
  return cur;
}

// What a request gave back.
struct Outcome {
  // Starts as false, so the empty Outcome that replay returns for a malformed record reads as a
  // failed request.
  bool ok = false;
  std::string error;
  // Filled on success, and just for requests that give a SendResult. After a failure or an
  // advertisement it keeps its default.
  SendResult result;
};

// Takes both lib::Result<SendResult> and lib::Status, so that one list can hold the outcomes of
// all four kinds of request.
template <class R>
Outcome outcomeOf(const R& r) {
  Outcome o;
  o.ok = r.has_value();
  if (!o.ok) {
    o.error = r.error().text;
  }
  // Status carries no SendResult, and the assignment below would not compile for it. A plain if
  // would still have to compile for both types.
  if constexpr (!std::is_same_v<R, lib::Status>) {
    // Reading *r is allowed only while r holds a value.
    if (o.ok) {
      o.result = *r;
    }
  }
  return o;
}

// Makes the call whose request is the recorded one.
Outcome replay(const KeybaseClient& k, const lib::json::Value& request) {
  // Turns recorded JSON back into the typed call that should produce it. The caller then compares
  // the newly written request with the recorded one, which tests the encoder against real data.
  const std::string method = textOf(request.find("Method"));
  const lib::json::Value* options = at(request, {"Params", "Options"});
  if (options == nullptr) {
    // ADD_FAILURE marks the test as failed without leaving it. ASSERT macros cannot be used here,
    // because they return nothing and this function returns an Outcome.
    ADD_FAILURE() << "request without options";
    return {};
  }
  const std::string conv = textOf(options->find("conversation_id"));
  const std::string body = textOf(at(*options, {"Message", "Body"}));
  // The key's presence decides, not its value, since a reply to message 0 writes "reply_to":0.
  // This test must come before the plain send, which has the same method name.
  if (method == "send" && options->find("reply_to") != nullptr) {
    return outcomeOf(lib::runSync(
        replyText(k, conv, unsignedOf(options->find("reply_to")), body)));
  }
  if (method == "send") {
    return outcomeOf(lib::runSync(sendText(k, conv, body)));
  }
  if (method == "reaction") {
    return outcomeOf(lib::runSync(
        react(k, conv, unsignedOf(options->find("message_id")), body)));
  }
  // Any other method is treated as an advertisement. Such a record must have an Advertisements
  // list, and a commands list in each entry, because both are dereferenced without a check.
  std::vector<CommandAdvertisement> ads;
  for (const lib::json::Value& a : options->find("Advertisements")->items()) {
    CommandAdvertisement ad{.type = textOf(a.find("type")),
                            .commands = {},
                            .teamName = textOf(a.find("team_name"))};
    for (const lib::json::Value& c : a.find("commands")->items()) {
      // The extended description is never carried over, so a record that contains one would not
      // compare equal to the request written from this call.
      ad.commands.push_back({.name = textOf(c.find("name")),
                             .description = textOf(c.find("description")),
                             .usage = textOf(c.find("usage")),
                             .extendedDescription = std::nullopt});
    }
    ads.push_back(std::move(ad));
  }
  return outcomeOf(
      lib::runSync(publishCommands(k, textOf(options->find("Alias")), ads)));
}

// Compares a decoded result with the answer's "result" as the client wrote
// it.
void expectResult(const SendResult& got, const lib::json::Value& want) {
  // Absent keys read as the empty text, so a message that the answer leaves out must decode to an
  // empty string.
  EXPECT_EQ(got.message, textOf(want.find("message")));
  // An id is optional, and its absence differs from the number 0. That is why the pointer is
  // tested here and unsignedOf is not simply applied to it.
  if (const lib::json::Value* id = want.find("id")) {
    EXPECT_EQ(got.id, unsignedOf(id));
  } else {
    EXPECT_EQ(got.id, std::nullopt);
  }
  // The client prints bytes as base64, so the decoded bytes are encoded again for the comparison.
  // No bytes give the empty text, which matches an absent outbox_id.
  EXPECT_EQ(base64(got.outboxId.data), textOf(want.find("outbox_id")));
  const lib::json::Value* limits = want.find("ratelimits");
  const std::size_t nLimits = limits == nullptr ? 0 : limits->items().size();
  // Stops before the loop could index past the decoded list. Within a helper, ASSERT returns from
  // the helper alone; the calling test goes on with its next case. An absent list counts as an
  // empty one.
  ASSERT_EQ(got.ratelimits.size(), nLimits);
  for (std::size_t i = 0; i < nLimits; ++i) {
    const lib::json::Value& w = limits->items()[i];
    EXPECT_EQ(got.ratelimits[i].tank, textOf(w.find("tank")));
    EXPECT_EQ(got.ratelimits[i].capacity, signedOf(w.find("capacity")));
    EXPECT_EQ(got.ratelimits[i].reset, signedOf(w.find("reset")));
    EXPECT_EQ(got.ratelimits[i].gas, signedOf(w.find("gas")));
  }
  const lib::json::Value* failures = want.find("identify_failures");
  const std::size_t nFailures =
      failures == nullptr ? 0 : failures->items().size();
  ASSERT_EQ(got.identifyFailures.size(), nFailures);
  for (std::size_t i = 0; i < nFailures; ++i) {
    const lib::json::Value& w = failures->items()[i];
    // Looked up through both levels at once, so a failure entry without a user gives empty texts
    // and not a null dereference.
    EXPECT_EQ(got.identifyFailures[i].user.uid, textOf(at(w, {"user", "uid"})));
    EXPECT_EQ(got.identifyFailures[i].user.username,
              textOf(at(w, {"user", "username"})));
  }
}

// Plays back recorded runs, one JSON object per line with the request, the client's output and its
// exit status. Both directions are checked: the request written by this code, and the result
// decoded from the recorded output.
TEST_F(ChatProcessTest, HandlesEveryRecordedClientAnswer) {
  const std::string fixture = testsupport::fixture("api-answers.jsonl");
  const std::string_view whole = fixture;
  std::size_t start = 0;
  int cases = 0;
  while (start < fixture.size()) {
    std::size_t end = fixture.find('\n', start);
    // The last line may lack its line feed. It then ends at the size of the text, and the next
    // start lies one beyond it, which ends the loop.
    if (end == std::string::npos) {
      end = fixture.size();
    }
    const std::string_view line = whole.substr(start, end - start);
    start = end + 1;
    if (line.empty()) {
      continue;
    }
    lib::Result<lib::json::Value> rec = lib::json::parse(line);
    ASSERT_TRUE(rec) << rec.error().text;
    SCOPED_TRACE(textOf(rec->find("comment")));
    ++cases;
    const std::int64_t exitStatus = signedOf(rec->find("exit_status"));
    // The script must be in place before replay runs the child. It is set under "api" for every
    // method, so one setting fits whichever request the record holds.
    fake.answer("api", textOf(rec->find("stdout")),
                "exit " + std::to_string(exitStatus));
    // Recorded error output is played back as well, although the expected failure text below is
    // the exit status and not what was printed there.
    fake.set("api", "err", textOf(rec->find("stderr")));

    const Outcome o = replay(k, *rec->find("request"));

    // The request went out exactly as the real client was given it.
    const std::vector<std::string> requests = fake.requests();
    ASSERT_FALSE(requests.empty());
    // The request has been parsed along with its line, so it is written compactly again to have a
    // text to compare. Blanks in the fixture therefore do not matter.
    EXPECT_EQ(requests.back(), lib::json::writeCompact(*rec->find("request")));

    const lib::json::Value* answer = rec->find("answer");
    const lib::json::Value* error =
        answer == nullptr ? nullptr : answer->find("error");
    // The order of these branches is the rule under test: a non-zero exit fails whatever was
    // printed, then a non-null error fails with its message, and what remains is a success. A
    // record of the last kind must have an answer.
    if (exitStatus != 0) {
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.error, "exit status " + std::to_string(exitStatus));
    } else if (error != nullptr && !error->isNull()) {
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.error, textOf(error->find("message")));
    } else {
      EXPECT_TRUE(o.ok) << o.error;
      // An advertisement gives a mere Status, so its Outcome holds a default result that says
      // nothing about the answer.
      if (textOf(at(*rec, {"request", "Method"})) != "advertisecommands") {
        expectResult(o.result, *answer->find("result"));
      }
    }
  }
  // An empty fixture would run no checks at all and pass, so at least one case is required.
  EXPECT_GT(cases, 0) << "no answers read from the fixture";
}

// Send, reply and reaction must judge an answer alike, so each case goes through all three. The
// table fixes which rule wins: a bad exit beats any output, an error beats a result, and an error
// object with a field of the wrong kind is reported by that field's path, not by its message.
TEST_F(ChatTest, DecidesTheOutcomeOfASendFromTheAnswer) {
  const struct {
    const char* name;
    const char* out;
    // How the run ends, as "exit N" or "signal N".
    const char* end;
    bool ok;
    // On failure: the whole text when exact, otherwise a part of it.
    const char* error;
    bool exact;
    // Compared for successful cases only. There nullopt means that the answer named no id, which
    // is still a success.
    std::optional<MessageId> id;
  } cases[] = {
      {"success", R"({"result":{"message":"message sent","id":22}})", "exit 0",
       true, "", true, 22},
      {"error null", R"({"error":null,"result":{"message":"sent","id":9}})",
       "exit 0", true, "", true, 9},
      {"no id", R"({"result":{"message":"message sent"}})", "exit 0", true, "",
       true, std::nullopt},
      {"result null", R"({"result":null})", "exit 0", true, "", true,
       std::nullopt},
      {"unknown keys are skipped",
       R"({"jsonrpc":"2.0","id":5,"result":{"x":[1,{"y":null}],"id":3}})",
       "exit 0", true, "", true, 3},
      {"keys in another letter case", R"({"Result":{"ID":4},"ERROR":null})",
       "exit 0", true, "", true, 4},
      {"error with a message",
       R"({"error":{"code":0,"message":"invalid conv ID: 0a1bz"}})", "exit 0",
       false, "invalid conv ID: 0a1bz", true, std::nullopt},
      {"empty error object fails with the empty text", R"({"error":{}})",
       "exit 0", false, "", true, std::nullopt},
      {"error without a message", R"({"error":{"code":7}})", "exit 0", false,
       "", true, std::nullopt},
      {"error wins over a result",
       R"({"result":{"message":"message sent","id":1},"error":{"message":"no"}})",
       "exit 0", false, "no", true, std::nullopt},
      {"error message with escapes",
       R"({"error":{"message":"a \"b\"\n\u003c\u00e9"}})", "exit 0", false,
       "a \"b\"\n<\xc3\xa9", true, std::nullopt},
      {"empty output", "", "exit 0", false, "", false, std::nullopt},
      {"not JSON", "message sent\n", "exit 0", false, "", false, std::nullopt},
      {"cut-off JSON", R"({"result":{"message":"message sent")", "exit 0",
       false, "", false, std::nullopt},
      {"two objects", R"({"result":{}}{"result":{}})", "exit 0", false, "",
       false, std::nullopt},
      {"an array, not an object", R"([{"result":{}}])", "exit 0", false, "",
       false, std::nullopt},
      {"id as a text", R"({"result":{"message":"message sent","id":"22"}})",
       "exit 0", false, "result.id", false, std::nullopt},
      {"negative id", R"({"result":{"id":-1}})", "exit 0", false, "result.id",
       false, std::nullopt},
      {"message as a number", R"({"result":{"message":1}})", "exit 0", false,
       "result.message", false, std::nullopt},
      {"ratelimits as an object", R"({"result":{"ratelimits":{}}})", "exit 0",
       false, "result.ratelimits", false, std::nullopt},
      {"gas as a fraction",
       R"({"result":{"ratelimits":[{"tank":"chat","gas":1.5}]}})", "exit 0",
       false, "result.ratelimits.gas", false, std::nullopt},
      {"identify failure user as a text",
       R"({"result":{"identify_failures":[{"user":"alice"}]}})", "exit 0",
       false, "result.identify_failures.user", false, std::nullopt},
      {"error as a text, not an object", R"({"error":"boom"})", "exit 0", false,
       "error", false, std::nullopt},
      {"error code as a text", R"({"error":{"code":"0","message":"boom"}})",
       "exit 0", false, "error.code", false, std::nullopt},
      {"bad base64 outbox_id", R"({"result":{"outbox_id":"dQ1+V4/XHck"}})",
       "exit 0", false, "base64", false, std::nullopt},
      {"outbox_id with a bad character",
       R"({"result":{"outbox_id":"dQ1+V4*XHck="}})", "exit 0", false, "base64",
       false, std::nullopt},
      {"non-zero exit with an error object",
       R"({"error":{"code":0,"message":"boom"}})", "exit 2", false,
       "exit status 2", true, std::nullopt},
      {"non-zero exit with a success answer",
       R"({"result":{"message":"message sent","id":1}})", "exit 1", false,
       "exit status 1", true, std::nullopt},
      {"killed by a signal", R"({"result":{"message":"message sent","id":1}})",
       "signal 9", false, "killed by signal 9", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.answer("api", c.out, c.end);
    // The list is complete before the body runs once, so all three requests are made here, from
    // left to right, and the answer has to be set before this line. That single answer serves all
    // of them.
    for (const Outcome& o :
         {outcomeOf(lib::runSync(sendText(k, "0a1b", "hi"))),
          outcomeOf(lib::runSync(replyText(k, "0a1b", 3, "hi"))),
          outcomeOf(lib::runSync(react(k, "0a1b", 3, ":cry:")))}) {
      EXPECT_EQ(o.ok, c.ok) << o.error;
      if (c.ok) {
        EXPECT_EQ(o.result.id, c.id);
      } else if (c.exact) {
        EXPECT_EQ(o.error, c.error);
      } else {
        // An empty c.error is found at position 0 of any text, so such cases ask for a failure
        // without fixing its wording. The others must name the offending field or the kind of
        // damage.
        EXPECT_NE(o.error.find(c.error), std::string::npos) << o.error;
        // "boom" is what the answers with a malformed error carry. Getting exactly that text would
        // mean that the error was accepted despite its wrong kind.
        EXPECT_NE(o.error, "boom");
      }
    }
  }
}

// Differs from a send in that the result is ignored: a list, a number or no result at all is a
// success. The output must nevertheless be a JSON object, so a broken result or an empty output
// fails.
TEST_F(ChatTest, DecidesTheOutcomeOfAnAdvertisementFromTheAnswer) {
  const struct {
    const char* name;
    const char* out;
    const char* end;
    bool ok;
    const char* error;  // the whole text on failure; nullptr: any text
  } cases[] = {
      {"the service's rate limits",
       R"({"result":{"rateLimits":[{"name":"chat","callsRemaining":8936}]}})",
       "exit 0", true, ""},
      {"any result at all", R"({"result":["x",1,true,null]})", "exit 0", true,
       ""},
      {"no result", "{}", "exit 0", true, ""},
      {"error null", R"({"error":null,"result":7})", "exit 0", true, ""},
      {"error with a message", R"({"error":{"code":0,"message":"nope"}})",
       "exit 0", false, "nope"},
      {"empty error object", R"({"error":{}})", "exit 0", false, ""},
      {"result that is not JSON", R"({"result":nope})", "exit 0", false,
       nullptr},
      {"error as a number", R"({"error":3})", "exit 0", false, nullptr},
      {"empty output", "", "exit 0", false, nullptr},
      {"options refused", "", "exit 2", false, "exit status 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.answer("api", c.out, c.end);
    const lib::Status s =
        lib::runSync(publishCommands(k, "", botAdvertisement()));
    EXPECT_EQ(s.has_value(), c.ok) << s.error().text;
    // A null c.error leaves the wording open, and the failure alone counts. For the empty error
    // object the text is compared and must be empty.
    if (!c.ok && c.error != nullptr) {
      EXPECT_EQ(s.error().text, c.error);
    }
  }
}

// The advertisement is a call at start: a client that has not ended by the
// client's startCallLimit is killed, and the advertisement fails. Chat
// requests have no such limit.
// Every request, whatever its kind, tells the client's observer its
// outcome once, with the text its caller gets.
TEST_F(ChatTest, TellsTheOutcomeOfEachRequest) {
  std::vector<std::string> heard;  // "ok", or the failure's text
  // The observer refers to the local list, while k belongs to the fixture and lives longer. No
  // request may be made through k after this test's body has ended.
  k.onChatOutcome = [&](const lib::Status& s) {
    heard.push_back(s ? "ok" : s.error().text);
  };
  // Scripts are chosen by method. A reply is written with the method "send" too, so this one
  // answer serves the first two cases, while the advertisement gets the recorder's default answer.
  fake.answer("api.send", R"({"error":{"code":0,"message":"boom"}})");
  fake.fail("api.reaction", 3);
  const std::vector<CommandAdvertisement> ads = {
      {.type = "public", .commands = {}, .teamName = ""}};
  const struct {
    const char* name;
    std::function<lib::Status()> request;
    std::string want;
  } cases[] = {
      {"send, an error answer",
       [&] {
         // Reduces the result to a Status, so that all cases have one type. error() is read
         // without a check, which is valid because this request is scripted to fail.
         return lib::Status(lib::runSync(sendText(k, "c", "hi")).error());
       },
       "boom"},
      {"reply, an error answer",
       [&] {
         return lib::Status(lib::runSync(replyText(k, "c", 1, "hi")).error());
       },
       "boom"},
      {"reaction, a failed client",
       [&] {
         return lib::Status(lib::runSync(react(k, "c", 1, ":+1:")).error());
       },
       "exit status 3"},
      {"advertisement, answered",
       [&] { return lib::runSync(publishCommands(k, "", ads)); }, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for every case, so that the size check below counts the calls of this request alone
    // and catches a second report as well as a missing one.
    heard.clear();
    const lib::Status got = c.request();
    ASSERT_EQ(heard.size(), 1U);
    EXPECT_EQ(heard[0], c.want);
    EXPECT_EQ(got ? "ok" : got.error().text, c.want);
  }
}

// The first two scripts print a complete and valid answer and still fail: neither the answer nor
// the end of the output completes the call, only the end of the process does.
TEST_F(ChatProcessTest, AnAdvertisementThatHangsFailsAtTheStartCallLimit) {
  using namespace std::chrono_literals;
  k.startCallLimit = 300ms;
  const std::string ok = R"({"result":{}})";
  const struct {
    const char* name;
    std::function<void()> script;
  } cases[] = {
      {"answers, then closes its output and runs on",
       [&] { fake.answer("api.advertisecommands", ok, "linger"); }},
      {"answers, then keeps its output open",
       [&] { fake.answer("api.advertisecommands", ok, "stay"); }},
      // Last: the delay stays in the script.
      {"never answers",
       [&] {
         fake.answer("api.advertisecommands", ok);
         fake.delay("api.advertisecommands", 1h);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    const auto start = std::chrono::steady_clock::now();
    const lib::Status s =
        lib::runSync(publishCommands(k, "", botAdvertisement()));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text, fake.program() + " did not end within 300 ms");
    // The lower bound shows that the call waited for the limit and did not fail early. The upper
    // one is generous for a busy machine, yet far below the scripted hour.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 10s);
  }
  // A send that takes longer than that still gets its answer.
  fake.delay("api.send", 800ms);
  const lib::Result<SendResult> sent = lib::runSync(sendText(k, "c", "hi"));
  EXPECT_TRUE(sent.has_value()) << sent.error().text;
}

TEST(ChatClient, RequestsFailWhenTheClientCannotBeStarted) {
  const testsupport::TempDir dir;
  // A name with a slash is opened as a path, while a bare name is searched for on PATH. Both kinds
  // have to end in an ordinary failure.
  for (const std::string& path : {dir.file("no-such-keybase"),
                                  std::string("meetingbot-no-such-client")}) {
    SCOPED_TRACE(path);
    KeybaseClient k;
    k.path = path;
    for (const Outcome& o :
         {outcomeOf(lib::runSync(sendText(k, "c", "hi"))),
          outcomeOf(lib::runSync(replyText(k, "c", 1, "hi"))),
          outcomeOf(lib::runSync(react(k, "c", 1, ":cry:"))),
          outcomeOf(
              lib::runSync(publishCommands(k, "", botAdvertisement())))}) {
      EXPECT_FALSE(o.ok);
      // Both names contain "no-such", so this checks that the failure says which program could not
      // be started.
      EXPECT_NE(o.error.find("no-such"), std::string::npos) << o.error;
    }
  }
}

// Sends texts to conversation "conv<t>", each of them one after another,
// and counts the requests that failed into *failures.
Async<void> sendEach(const KeybaseClient* k, int t, int each,
                     const std::string* filler, int* failures) {
  // The coroutine's frame keeps copies of the pointers, not of what they point to. The client, the
  // filler and the counter must all live until the loop has finished.
  const std::string conv = "conv" + std::to_string(t);
  for (int i = 0; i < each; ++i) {
    const std::string text =
        std::to_string(t) + "/" + std::to_string(i) + *filler;
    Async<lib::Result<SendResult>> send = sendText(*k, conv, text);
    const lib::Result<SendResult> sent = co_await std::move(send);
    if (!sent) {
      // Needs no lock: the senders run on the single thread that drives the loop, and each has a
      // counter of its own.
      ++*failures;
    }
  }
}

// Requests of many coroutines of one loop, each with a client run of its
// own, are in flight at once.
TEST_F(ChatProcessTest, ConcurrentRequestsEachReachTheClientWhole) {
  constexpr int kSenders = 16;
  constexpr int kEach = 6;
  // Each send's client is held until every sender's first one has come.
  fake.answer("api.send", R"({"result":{"message":"message sent","id":1}})",
              "until go");
  // A long body makes a torn or mixed-up argument easy to see.
  const std::string filler(2000, 'x');
  // Sized once and never grown, since the senders keep pointers to its elements and a reallocation
  // would leave them dangling.
  std::vector<int> failures(kSenders, 0);
  asio::io_context loop;
  for (int t = 0; t < kSenders; ++t) {
    // Spawned before the loop is started, because run() returns as soon as it has no work left.
    lib::spawnDetached(loop.get_executor(),
                       sendEach(&k, t, kEach, &filler, &failures[t]));
  }
  // The loop needs its own thread, as this one has to watch for the held requests and then release
  // them.
  std::thread looping([&loop] { loop.run(); });
  // Must not be an ASSERT: leaving here would destroy a joinable std::thread, which terminates the
  // process, and would skip the release below. Sixteen requests held at the same time prove that
  // the senders do not wait for one another.
  EXPECT_TRUE(fake.waitForRequests(kSenders));
  // Has to come before join(). The held clients do not end without it, so the loop would keep
  // waiting for them.
  fake.release("go");
  looping.join();
  std::vector<std::string> want;
  for (int t = 0; t < kSenders; ++t) {
    EXPECT_EQ(failures[t], 0) << "coroutine " << t;
    for (int i = 0; i < kEach; ++i) {
      want.push_back(
          R"({"Method":"send","Params":{"Options":{"channel":{"name":""},"conversation_id":"conv)" +
          std::to_string(t) + R"(","Message":{"Body":")" + std::to_string(t) +
          "/" + std::to_string(i) + filler +
          R"("},"confirm_lumen_send":false}}})");
    }
  }
  std::vector<std::string> got = fake.requests();
  // Requests of different senders arrive in no fixed order, so both lists are sorted as text. A
  // lost, doubled or damaged request among the 96 then shows as a difference.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(ChatProcessTest, ShellMetacharactersReachTheClientAsOneArgument) {
  // Each of these would create a file if any shell saw the text.
  const testsupport::TempDir here;
  // The text mixes substitution, separators, a pipe, quotes, a redirection, wildcards and a final
  // backslash. All paths lie in a fresh directory, so a file found there later can only have come
  // from a shell.
  const std::string text =
      "$(touch " + here.file("dollar") + ") `touch " + here.file("backquote") +
      "`; touch " + here.file("semicolon") + " | touch " + here.file("pipe") +
      " && x || y 'single' \"double\" > " + here.file("redirect") +
      " * ? ~ # \\";
  ASSERT_TRUE(lib::runSync(sendText(k, "c", text)));
  const std::vector<std::string> args = lastArgs();
  ASSERT_EQ(args.size(), 4u);
  lib::Result<lib::json::Value> request = lib::json::parse(args[3]);
  ASSERT_TRUE(request) << request.error().text;
  const lib::json::Value* body = request->find("Params");
  // Goes down one key at a time, so that a failure names the first key that is absent.
  for (const char* key : {"Options", "Message", "Body"}) {
    ASSERT_NE(body, nullptr) << key;
    body = body->find(key);
  }
  ASSERT_NE(body, nullptr);
  // Parsing undoes the JSON escapes, so equality here means that the quotes and the backslash
  // arrived unchanged as well.
  EXPECT_EQ(body->str(), text);
  for (const char* name :
       {"dollar", "backquote", "semicolon", "pipe", "redirect"}) {
    // access() with F_OK gives 0 when the file exists, so any other value is wanted.
    EXPECT_NE(::access(here.file(name).c_str(), F_OK), 0) << name;
  }
}

}  // namespace
}  // namespace keybaseclient
