// What a handler holds while it waits. Handlers are coroutines of the bot's
// one loop: one whose chat request has not been answered yet holds its
// frames, its request and what the loop keeps for its wait, and its record
// is held for it until it ends. Many are held at once here, on one loop,
// against a client whose answers come only when the test lets them go, and
// the heap's growth is divided among them: it must stay within what the
// handler budget counts for a handler besides its work.

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bot.h"
#include "handlers.h"
#include "jitsi.h"
#include "keybaseclient/client.h"
#include "keybaseclient/events.h"
#include "lib/loop.h"
#include "resources.h"
#include "tests/support/fake_http.h"
#include "tests/support/recording_client.h"
#include "tests/support/requests.h"

#include <asio/io_context.hpp>

namespace {

using keybaseclient::ChatMessage;
using keybaseclient::ConversationSummary;

// Whether the heap's figures count what is allocated: a sanitizer's
// allocator keeps none.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kHeapCounted = false;
#else
constexpr bool kHeapCounted = true;
#endif

// What the handler budget counts for a handler's own frames and record:
// its cost, less the costlier of its two kinds of work (a meeting request
// and a client run), which it makes one after the other.
std::size_t allowancePerHandler() {
  const std::size_t work = std::max(keybaseclient::kClientRunCost.bytes,
                                    botcore::kMeetingCost.bytes);
  return botcore::handlerCost(botcore::clientAtWork{}).bytes - work;
}

ChatMessage textMessage(std::string body, std::uint64_t id) {
  ChatMessage m;
  m.id = id;
  m.conversationId = "c0ffee";
  m.channel.name = "alice,quorvelbot";
  m.channel.membersType = "impteamnative";
  m.content.type = "text";
  m.content.text.emplace();
  m.content.text->body = std::move(body);
  return m;
}

// A message that asks for a meeting: the handler waits at the reply.
ChatMessage meetingRequest(std::uint64_t id) {
  return textMessage("!jitsi", id);
}

// A message with a failed payment to the bot: the handler waits at the
// reaction.
ChatMessage failedPayment(std::uint64_t id) {
  ChatMessage m = textMessage("+5XLM@quorvelbot", id);
  keybaseclient::TextPayment p;
  p.username = "quorvelbot";
  p.paymentText = "+5XLM@quorvelbot";
  p.result.resultTyp = 1;
  p.result.error = "insufficient funds";
  m.content.text->payments.push_back(std::move(p));
  return m;
}

// A new conversation: the handler waits at the welcome.
ConversationSummary newConversation(std::uint64_t id) {
  ConversationSummary c;
  c.id = "c" + std::to_string(id);
  c.channel.name = "acme";
  c.channel.membersType = "team";
  return c;
}

// What the handlers of a round are asked to do.
enum class Work : std::uint8_t { Meeting, Reaction, Welcome, Mixed };

// The records of n handlers of the given work (Mixed: a third of each).
struct Records {
  Records(Work work, std::size_t n) {
    chats.reserve(n);
    convs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Work w = work == Work::Mixed ? static_cast<Work>(i % 3) : work;
      switch (w) {
        case Work::Meeting:
          chats.push_back(meetingRequest(i));
          break;
        case Work::Reaction:
          chats.push_back(failedPayment(i));
          break;
        default:
          convs.push_back(newConversation(i));
          break;
      }
    }
  }
  std::size_t size() const { return chats.size() + convs.size(); }

  std::vector<ChatMessage> chats;
  std::vector<ConversationSummary> convs;
};

lib::Async<void> counted(lib::Async<void> h, std::size_t& done) {
  co_await std::move(h);
  ++done;
}

// What one round of handlers showed.
struct Round {
  bool allWaited = false;  // all were held at once
  std::size_t done = 0;    // how many finished once let go
  // Bytes of heap in use when they all waited, beyond those before the
  // records were made, and beyond those once the records were made.
  std::size_t withRecords = 0;
  std::size_t handlersAlone = 0;
};

// Bytes allocated and not freed: from the heap's arenas, and mapped apart
// for large blocks (such as the records' arrays).
std::size_t heapInUse() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

std::size_t growth(std::size_t from, std::size_t to) {
  return to > from ? to - from : 0;
}

// Once all n wait, measures the heap and lets them go.
lib::Async<void> measureThenOpen(testsupport::Gate& gate, std::size_t n,
                                 std::size_t atStart, std::size_t withRecords,
                                 Round& round) {
  lib::Async<bool> all = gate.waitUntilWaiting(n);
  round.allWaited = co_await std::move(all);
  const std::size_t now = heapInUse();
  round.withRecords = growth(atStart, now);
  round.handlersAlone = growth(withRecords, now);
  gate.open();
}

// A bot whose client holds every chat request until the round's gate is
// opened, and whose meetings are made at once.
class WaitingHandlers : public testing::Test {
 protected:
  WaitingHandlers() {
    client.runner = fake.runner();
    client.loggedIn = true;
    client.username = "quorvelbot";
    http.route(testsupport::idPrefix(), 200, R"({"id":1234567890})");
    http.route(testsupport::numbersPrefix(), 200,
               R"({"numbers":{"US":["+1.512.402.2718"]}})");
    b.http = http.sessions();
  }

  // Runs n handlers of work side by side on one loop until they are all
  // held, then lets them go and runs the loop until they are done.
  Round run(Work work, std::size_t n) {
    testsupport::Gate gate;
    fake.beforeAnswerAsync("api", [&gate] { return gate.hold(); });
    asio::io_context ctx;
    Round round;
    const std::size_t atStart = heapInUse();
    const Records records(work, n);
    const std::size_t withRecords = heapInUse();
    for (const ChatMessage& m : records.chats) {
      lib::spawnDetached(ctx.get_executor(),
                         counted(botcore::chatHandler(b, m), round.done));
    }
    for (const ConversationSummary& c : records.convs) {
      lib::spawnDetached(ctx.get_executor(),
                         counted(botcore::convHandler(b, c), round.done));
    }
    lib::spawnDetached(
        ctx.get_executor(),
        measureThenOpen(gate, records.size(), atStart, withRecords, round));
    ctx.run();
    EXPECT_EQ(gate.timedOut(), 0u);
    return round;
  }

  testsupport::RecordingClient fake;
  testsupport::FakeHttp http;
  keybaseclient::KeybaseClient client;
  botcore::bot b{client};
};

TEST_F(WaitingHandlers, EachHoldsNoMoreThanTheBudgetCountsAndAllFinish) {
  constexpr std::size_t kHandlers = 1000;
  // A first round, so that what the loop, the allocator and the test
  // doubles set up once is not counted.
  const Round first = run(Work::Mixed, 30);
  EXPECT_TRUE(first.allWaited);
  EXPECT_EQ(first.done, 30u);

  const struct {
    const char* what;
    Work work;
  } cases[] = {
      {"meeting requests, held at the reply", Work::Meeting},
      {"failed payments, held at the reaction", Work::Reaction},
      {"new conversations, held at the welcome", Work::Welcome},
      {"all three at once", Work::Mixed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t requestsBefore = fake.requests().size();
    const Round round = run(c.work, kHandlers);
    EXPECT_TRUE(round.allWaited) << "the handlers were not all held at once";
    EXPECT_EQ(round.done, kHandlers) << "not every handler finished";
    EXPECT_EQ(fake.requests().size() - requestsBefore, kHandlers)
        << "one chat request each: a reply, a reaction or a welcome";
    if (!kHeapCounted) {
      continue;
    }
    const std::size_t each = round.withRecords / kHandlers;
    std::cout << c.what << ": " << each << " bytes of heap each, "
              << round.handlersAlone / kHandlers
              << " of them besides the record; the budget counts "
              << allowancePerHandler() << "\n";
    EXPECT_LT(each, allowancePerHandler())
        << "the heap grew by " << round.withRecords << " bytes for "
        << kHandlers << " waiting handlers and their records";
  }
}

}  // namespace
