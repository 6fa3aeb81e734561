#include "keybaseclient/listen.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/loop.h"
#include "lib/shortage.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_keybase.h"
#include "tests/support/process_watch.h"
#include "tests/support/stderr_capture.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace {

using keybaseclient::ChannelRef;
using keybaseclient::ChatMessage;
using keybaseclient::ConversationSummary;
using keybaseclient::DecodeError;
using keybaseclient::EventHandlers;
using keybaseclient::KeybaseClient;
using keybaseclient::Listener;
using keybaseclient::ListenOptions;
using keybaseclient::PaymentNotification;
using keybaseclient::RestartPolicy;
using std::chrono::milliseconds;
using testsupport::kDeadline;

// ---------------------------------------------------------------------------
// The client's command line

TEST(ListenArgs, FollowFilledSlotsAndOptions) {
  const auto noop = [](const auto&) -> lib::Async<void> { co_return; };
  EventHandlers all{noop, noop, noop, noop};
  EventHandlers chatOnly{noop, nullptr, nullptr, nullptr};
  EventHandlers payOnly{nullptr, nullptr, noop, nullptr};
  EventHandlers convAndError{nullptr, noop, nullptr, noop};

  ListenOptions flags;
  flags.local = true;
  flags.hideExploding = true;
  flags.dev = true;
  ListenOptions devOnly;
  devOnly.dev = true;
  ListenOptions channels;
  channels.filterChannels = {ChannelRef{"acme", true, "team", "chat", "a&b"},
                             ChannelRef{"alice,bob", false, "", "", ""}};
  ListenOptions channel;
  channel.filterChannel = ChannelRef{"<x>", false, "impteamnative", "", ""};
  ListenOptions namelessChannel;
  namelessChannel.filterChannel = ChannelRef{"", true, "team", "chat", "gen"};
  ListenOptions everything = flags;
  everything.filterChannels = {ChannelRef{"t", false, "", "", ""}};
  everything.filterChannel = ChannelRef{"u", false, "", "dev", ""};

  const struct {
    const char* name;
    EventHandlers handlers;
    ListenOptions opts;
    std::vector<std::string> want;
  } cases[] = {
      {"the bot's", all, {}, {"chat", "api-listen", "--wallet", "--convs"}},
      {"chat only", chatOnly, {}, {"chat", "api-listen"}},
      {"no slot", {}, {}, {"chat", "api-listen"}},
      {"payment only", payOnly, {}, {"chat", "api-listen", "--wallet"}},
      {"conversation and error",
       convAndError,
       {},
       {"chat", "api-listen", "--convs"}},
      {"flags",
       chatOnly,
       flags,
       {"chat", "api-listen", "--local", "--hide-exploding", "--dev"}},
      {"dev alone",
       all,
       devOnly,
       {"chat", "api-listen", "--wallet", "--convs", "--dev"}},
      {"channels",
       chatOnly,
       channels,
       {"chat", "api-listen", "--filter-channels",
        R"([{"name":"acme","public":true,"members_type":"team",)"
        R"("topic_type":"chat","topic_name":"a\u0026b"},)"
        R"({"name":"alice,bob"}])"}},
      {"channel",
       chatOnly,
       channel,
       {"chat", "api-listen", "--filter-channel",
        R"({"name":"\u003cx\u003e","members_type":"impteamnative"})"}},
      {"channel without a name",
       chatOnly,
       namelessChannel,
       {"chat", "api-listen"}},
      {"everything",
       all,
       everything,
       {"chat", "api-listen", "--wallet", "--convs", "--local",
        "--hide-exploding", "--dev", "--filter-channels", R"([{"name":"t"}])",
        "--filter-channel", R"({"name":"u","topic_type":"dev"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keybaseclient::listenArgs(c.handlers, c.opts), c.want);
  }
}

TEST(QueueCapacity, BelowOneMeansAHundred) {
  const struct {
    int asked;
    std::size_t got;
  } cases[] = {{0, 100},   {-1, 100}, {INT_MIN, 100}, {1, 1},
               {100, 100}, {7, 7},    {5000, 5000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(keybaseclient::queueCapacity(c.asked), c.got);
  }
}

// ---------------------------------------------------------------------------
// Event lines

std::string chatLine(std::uint64_t id, std::string_view body = "hi") {
  return R"({"type":"chat","source":"remote","msg":{"id":)" +
         std::to_string(id) +
         R"(,"conversation_id":"c1","channel":{"name":"alice,quorvelbot",)"
         R"("members_type":"impteamnative"},"content":{"type":"text",)"
         R"("text":{"body":")" +
         std::string(body) + R"("}}}})";
}

std::string convLine(std::string_view id) {
  return R"({"type":"chat_conv","conv":{"id":")" + std::string(id) +
         R"(","channel":{"name":"acme","members_type":"team"}}})";
}

std::string walletLine(std::string_view id, int status) {
  return R"({"type":"wallet","source":"payment","notification":{"summary":)"
         R"({"id":")" +
         std::string(id) + R"(","statusSimplified":)" + std::to_string(status) +
         "}}}";
}

// A chat line of exactly size bytes (line feed not counted).
std::string chatLineOfSize(std::uint64_t id, std::size_t size) {
  std::string line = chatLine(id);
  const std::string head = R"({"type":"chat","pad":")";
  const std::size_t fixed = line.size() - 1 + head.size() + 2;
  line = head + std::string(size - fixed, 'x') + "\"," + line.substr(1);
  EXPECT_EQ(line.size(), size);
  return line;
}

// ---------------------------------------------------------------------------
// What reached the handlers

using ChatHook = std::function<lib::Async<void>(const ChatMessage&)>;

class Calls {
 public:
  // Handlers that record each call, for the slots asked. Each is a
  // coroutine of the listener's loop.
  EventHandlers handlers(bool chat = true, bool conv = true, bool pay = true,
                         bool error = true) {
    auto token = std::make_shared<Token>(this);
    EventHandlers h;
    if (chat) {
      h.chat = [this, token](const ChatMessage& m) { return chatCall(m); };
    }
    if (conv) {
      h.conversation = [this, token](const ConversationSummary& s) {
        return call(convs_, s);
      };
    }
    if (pay) {
      h.payment = [this, token](const PaymentNotification& n) {
        return call(payments_, n);
      };
    }
    if (error) {
      h.error = [this, token](const DecodeError& e) {
        return call(errors_, e);
      };
    }
    return h;
  }

  // Awaited before each chat call is recorded, on the loop. Set before the
  // listener starts.
  void onChat(ChatHook hook) { chatHook_ = std::move(hook); }

  // Waits, up to the deadline, until pred(*this) holds under the lock.
  template <class Pred>
  bool waitUntil(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return pred(*this); });
  }

  // Waits until every copy of the handlers is gone: the listener has been
  // destroyed and no handler call is running or will ever run.
  bool waitReleased() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return tokens_ == 0; });
  }

  // REQUIRES: called inside waitUntil's predicate, or after waitReleased().
  const std::vector<ChatMessage>& chats() const { return chats_; }
  const std::vector<ConversationSummary>& convs() const { return convs_; }
  const std::vector<PaymentNotification>& payments() const { return payments_; }
  const std::vector<DecodeError>& errors() const { return errors_; }
  // Chat calls begun so far, finished or not.
  std::size_t chatsStarted() const { return chatsStarted_; }
  // The most handler calls, of all kinds and of chats, running at once.
  std::size_t mostRunning() const { return mostRunning_; }
  std::size_t mostChatsRunning() const { return mostChatsRunning_; }

  std::vector<std::uint64_t> chatIds() const {
    std::vector<std::uint64_t> ids;
    for (const auto& m : chats_) {
      ids.push_back(m.id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // chatsStarted(), read from any thread without waiting.
  std::size_t chatsStartedNow() {
    std::scoped_lock lock(mu_);
    return chatsStarted_;
  }

 private:
  struct Token {
    explicit Token(Calls* c) : calls(c) {
      std::scoped_lock lock(calls->mu_);
      ++calls->tokens_;
    }
    ~Token() {
      // Notified under the lock: once the count reaches zero the waiter may
      // destroy the Calls, condition variable included.
      std::scoped_lock lock(calls->mu_);
      --calls->tokens_;
      calls->cv_.notify_all();
    }
    Calls* calls;
  };

  lib::Async<void> chatCall(const ChatMessage& m) {
    begin(true);
    if (chatHook_) {
      lib::Async<void> hook = chatHook_(m);
      co_await std::move(hook);
    }
    end(chats_, m, true);
  }

  template <class T>
  lib::Async<void> call(std::vector<T>& to, const T& item) {
    begin(false);
    end(to, item, false);
    co_return;
  }

  void begin(bool chat) {
    {
      std::scoped_lock lock(mu_);
      mostRunning_ = std::max(mostRunning_, ++running_);
      if (chat) {
        ++chatsStarted_;
        mostChatsRunning_ = std::max(mostChatsRunning_, ++chatsRunning_);
      }
    }
    cv_.notify_all();
  }

  template <class T>
  void end(std::vector<T>& to, const T& item, bool chat) {
    {
      std::scoped_lock lock(mu_);
      to.push_back(item);
      --running_;
      if (chat) {
        --chatsRunning_;
      }
    }
    cv_.notify_all();
  }

  ChatHook chatHook_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ChatMessage> chats_;             // Guarded by mu_.
  std::vector<ConversationSummary> convs_;     // Guarded by mu_.
  std::vector<PaymentNotification> payments_;  // Guarded by mu_.
  std::vector<DecodeError> errors_;            // Guarded by mu_.
  std::size_t running_ = 0;                    // Guarded by mu_.
  std::size_t chatsRunning_ = 0;               // Guarded by mu_.
  std::size_t chatsStarted_ = 0;               // Guarded by mu_.
  std::size_t mostRunning_ = 0;                // Guarded by mu_.
  std::size_t mostChatsRunning_ = 0;           // Guarded by mu_.
  int tokens_ = 0;  // Guarded by mu_. Sets of handlers still alive.
};

// Where handlers wait, holding nothing but their frames, until the test
// lets them go. On the loop's thread only (the test reaches it through
// ListenerTest::onLoop).
class Gate {
 public:
  lib::Async<void> pass() {
    const lib::Clock::time_point deadline = lib::Clock::now() + kDeadline;
    while (!open_) {
      lib::Async<bool> wait = opened_.wait(deadline);
      if (!co_await std::move(wait)) {
        ADD_FAILURE() << "a handler waited at its gate until the deadline";
        break;
      }
    }
  }
  void open() {
    open_ = true;
    opened_.notifyAll();
  }

 private:
  lib::Signal opened_;
  bool open_ = false;
};

// Hooks, as coroutines whose frames hold all they use.
lib::Async<void> passIf(Gate* gate, bool wait) {
  if (wait) {
    lib::Async<void> pass = gate->pass();
    co_await std::move(pass);
  }
}

// Passes the gate, then works a millisecond, long enough for the calls
// that run beside it to overlap.
lib::Async<void> passThenWork(Gate* gate) {
  lib::Async<void> pass = gate->pass();
  co_await std::move(pass);
  lib::Async<void> work = lib::sleepFor(milliseconds(1));
  co_await std::move(work);
}

// Counts into *count a call that began while anything of its loop waited
// for room.
lib::Async<void> countRoomWaiters(std::size_t* count) {
  const lib::Executor ex = co_await lib::currentExecutor();
  if (lib::roomWait(ex).waiting() > 0) {
    ++*count;
  }
}

// Something of the loop that waits for room, in the loop's RoomWait, until
// the test lets it go: woken by the wait's own pace, it waits again.
struct RoomWaiter {
  bool released = false;
  std::size_t wakeups = 0;
};

lib::Async<void> waitForRoom(RoomWaiter* w) {
  const lib::Executor ex = co_await lib::currentExecutor();
  lib::RoomWait& room = lib::roomWait(ex);
  const lib::Clock::time_point deadline = lib::Clock::now() + kDeadline;
  while (!w->released) {
    lib::Async<bool> wait = room.wait(deadline);
    if (!co_await std::move(wait)) {
      ADD_FAILURE() << "the waiter for room was not let go";
      break;
    }
    ++w->wakeups;
  }
}

// How full the pipe is that the process pid writes its standard output
// into, as seen from this process's end of it.
struct PipeFill {
  int unread = 0;  // bytes written and not yet read
  int size = 0;    // bytes it holds
};
std::optional<PipeFill> outputPipeOf(int pid) {
  auto linkOf = [](const std::string& path) {
    char buf[128];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n))
                 : std::string();
  };
  const std::string pipe = linkOf("/proc/" + std::to_string(pid) + "/fd/1");
  if (pipe.rfind("pipe:", 0) != 0) {
    return std::nullopt;
  }
  std::optional<int> ours;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {  // NOLINT(concurrency-mt-unsafe)
      if (e->d_name[0] != '.' &&
          linkOf(std::string("/proc/self/fd/") + e->d_name) == pipe) {
        ours = std::atoi(e->d_name);
      }
    }
    ::closedir(d);
  }
  PipeFill fill;
  if (!ours || ::ioctl(*ours, FIONREAD, &fill.unread) != 0) {
    return std::nullopt;
  }
  fill.size = ::fcntl(*ours, F_GETPIPE_SZ);
  if (fill.size <= 0) {
    return std::nullopt;
  }
  return fill;
}

// The process ID of the client run that the listener reads, if one runs.
std::optional<int> listeningClient() {
  for (const testsupport::ChildProcess& c :
       testsupport::childrenOf(::getpid())) {
    if (c.state != 'Z' && c.command.find("api-listen") != std::string::npos) {
      return c.pid;
    }
  }
  return std::nullopt;
}

// Pauses that keep restart tests short; each test that is about pauses sets
// its own.
constexpr RestartPolicy kQuickPolicy{milliseconds(20), milliseconds(20),
                                     milliseconds(5000)};

// A real listener on the client test double, run on a loop that a thread
// of the test turns.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The double finds its scripts through the environment it inherits.
    env.set("FAKE_KEYBASE_DIR", fake.scriptDir());
    client.path = fake.program();
  }

  void TearDown() override {
    (void)stop();
    EXPECT_TRUE(calls.waitReleased()) << "a handler call is still running";
  }

  // Starts the loop on a thread and the listener's run() on it; with
  // roomWaiterFirst, something that waits for room starts on the loop
  // before the listener does.
  void start(const EventHandlers& handlers, const ListenOptions& opts = {},
             const RestartPolicy& policy = kQuickPolicy,
             bool roomWaiterFirst = false) {
    ctx = std::make_unique<asio::io_context>();
    work.emplace(asio::make_work_guard(*ctx));
    listener = std::make_unique<Listener>(client, handlers, opts, policy);
    ran = std::promise<void>();
    loopEnded = std::promise<void>();
    asio::post(*ctx, [this, roomWaiterFirst] {
      if (roomWaiterFirst) {
        lib::spawnDetached(ctx->get_executor(), waitForRoom(&roomWaiter));
      }
      lib::spawnDetached(ctx->get_executor(), runListener());
    });
    loop = std::thread([this] {
      ctx->run();
      loopEnded.set_value();
    });
  }

  // Stops the listener from the loop and waits for its run() to return;
  // then lets the loop run out of work and joins its thread. False when
  // run() did not return in time.
  bool stop() {
    if (!listener) {
      return true;
    }
    asio::post(*ctx, [this] { listener->stop(); });
    const bool ended =
        ran.get_future().wait_for(kDeadline) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the listener's run did not return";
    work.reset();
    if (loopEnded.get_future().wait_for(kDeadline) !=
        std::future_status::ready) {
      ADD_FAILURE() << "the loop still had work after the listener ended";
      ctx->stop();
    }
    loop.join();
    if (ended) {
      listener.reset();
    } else {
      // Coroutines of the listener may still be alive in the loop: it is
      // left to them rather than freed under them.
      (void)listener.release();
    }
    ctx.reset();
    return ended;
  }

  // Runs f on the loop's thread and returns what it returns.
  template <class F>
  auto onLoop(F f) -> decltype(f()) {
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    std::future<R> done = task->get_future();
    asio::post(*ctx, [task] { (*task)(); });
    if (done.wait_for(kDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "the loop did not run what the test gave it";
      return R();
    }
    return done.get();
  }

  // Start and end times of the double's api-listen runs, by run.
  struct Run {
    std::int64_t start = -1;
    std::int64_t end = -1;
  };
  std::vector<Run> runs() const {
    std::vector<Run> out;
    for (const auto& e : fake.listenLog()) {
      if (static_cast<std::size_t>(e.n) > out.size()) {
        out.resize(static_cast<std::size_t>(e.n));
      }
      Run& r = out[static_cast<std::size_t>(e.n) - 1];
      (e.start ? r.start : r.end) = e.monotonicNanos;
    }
    return out;
  }

  testsupport::EnvGuard env;
  testsupport::FakeKeybase fake;
  KeybaseClient client;
  Calls calls;            // outlives the listener and every handler call
  Gate gate;              // on the loop
  RoomWaiter roomWaiter;  // on the loop
  // Waiters for room on the loop when the listener's run() began.
  std::size_t roomWaitersAtStart = 0;
  std::unique_ptr<Listener> listener;
  std::unique_ptr<asio::io_context> ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>>
      work;
  std::thread loop;
  std::promise<void> ran;        // the listener's run() returned
  std::promise<void> loopEnded;  // the loop ran out of work

 private:
  lib::Async<void> runListener() {
    const lib::Executor ex = co_await lib::currentExecutor();
    roomWaitersAtStart = lib::roomWait(ex).waiting();
    lib::Async<void> run = listener->run();
    co_await std::move(run);
    ran.set_value();
  }
};

TEST_F(ListenerTest, RunsTheClientWithTheArgumentsOfTheFilledSlots) {
  start(calls.handlers());
  ASSERT_TRUE(fake.waitForListenStart(1));
  const auto inv = fake.invocations();
  ASSERT_EQ(inv.size(), 1u);
  EXPECT_EQ(inv[0],
            (std::vector<std::string>{fake.program(), "chat", "api-listen",
                                      "--wallet", "--convs"}));
}
// Every kind of line the client may write, in one stream.
TEST_F(ListenerTest, EachRecordReachesTheHandlerOfItsKindOnly) {
  const std::string lines[] = {
      chatLine(1, "first"),
      convLine("conv-1"),
      walletLine("pay-1", 3),
      R"({"type":"wallet","source":"payment","error":"timed out"})",
      // No record: reaches nothing.
      R"({"type":"chat","source":"remote"})",
      R"({"type":"chat","source":"remote","msg":null})",
      R"({"type":"chat","source":"remote","error":"cannot decrypt"})",
      R"({"type":"chat_conv","error":"No conversation info found"})",
      // Not for us: dropped silently.
      "not json at all",
      "",
      R"([{"type":"chat"}])",
      R"({"source":"remote","msg":{"id":50}})",
      R"({"type":7,"msg":{"id":51}})",
      R"({"type":"CHAT","msg":{"id":52}})",
      R"({"type":"attachment","msg":{"id":53}})",
      // Mistyped message IDs: the error slot, not the chat slot.
      R"({"type":"chat","msg":{"id":"60"}})",
      R"({"type":"chat","msg":{"id":-61}})",
      R"({"type":"chat","msg":{"id":62.5}})",
      // Carriage return before the line feed.
      chatLine(2, "crlf") + "\r",
      // The last record of each kind: once handled, every earlier one of
      // its kind has been handed out.
      convLine("conv-last"),
      walletLine("pay-last", 1),
      R"({"type":"chat","msg":{"id":true}})",
      chatLine(3, "last"),
  };
  std::string out;
  for (const auto& l : lines) {
    out += l + "\n";
  }
  out.pop_back();  // the last line has no line feed
  fake.listen(1, out, "exit 0");

  start(calls.handlers());
  auto has = [](const auto& records, auto pred) {
    return std::any_of(records.begin(), records.end(), pred);
  };
  ASSERT_TRUE(calls.waitUntil([&](const Calls& c) {
    return has(c.chats(), [](const auto& m) { return m.id == 3; }) &&
           has(c.convs(), [](const auto& s) { return s.id == "conv-last"; }) &&
           has(c.payments(),
               [](const auto& n) { return n.summary.id == "pay-last"; }) &&
           has(c.errors(), [](const auto& e) { return e.value == "bool"; });
  }));
  stop();
  ASSERT_TRUE(calls.waitReleased());

  EXPECT_EQ(calls.chatIds(), (std::vector<std::uint64_t>{1, 2, 3}));
  for (const auto& m : calls.chats()) {
    const char* want = m.id == 1 ? "first" : m.id == 2 ? "crlf" : "last";
    ASSERT_TRUE(m.content.text.has_value());
    EXPECT_EQ(m.content.text->body, want);
    EXPECT_EQ(m.conversationId, "c1");
  }
  ASSERT_EQ(calls.convs().size(), 2u);
  std::vector<std::string> convIds;
  for (const auto& s : calls.convs()) {
    convIds.push_back(s.id);
    EXPECT_EQ(s.channel.membersType, "team");
  }
  std::sort(convIds.begin(), convIds.end());
  EXPECT_EQ(convIds, (std::vector<std::string>{"conv-1", "conv-last"}));
  ASSERT_EQ(calls.payments().size(), 3u);
  std::vector<std::string> paymentIds;
  for (const auto& p : calls.payments()) {
    paymentIds.push_back(p.summary.id + "/" +
                         std::to_string(p.summary.statusSimplified));
  }
  std::sort(paymentIds.begin(), paymentIds.end());
  EXPECT_EQ(paymentIds,
            (std::vector<std::string>{"/0", "pay-1/3", "pay-last/1"}));
  ASSERT_EQ(calls.errors().size(), 4u);
  std::vector<std::string> values;
  for (const auto& e : calls.errors()) {
    EXPECT_EQ(e.field, "msg.id");
    EXPECT_EQ(e.structName, "ChatMessage");
    values.push_back(e.value);
  }
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::string>{"bool", "number -61",
                                              "number 62.5", "string"}));
}

TEST_F(ListenerTest, AnOverlongLineIsDroppedAndReadingGoesOn) {
  // The limit is 65,536 bytes with the line feed.
  std::string out;
  out += chatLineOfSize(1, 65535) + "\n";    // at the limit: handled
  out += chatLineOfSize(2, 65536) + "\n";    // one over: dropped
  out += chatLineOfSize(3, 65535) + "\r\n";  // over, by its CR
  out += chatLineOfSize(4, std::size_t{3} * 1024 * 1024) + "\n";  // far over
  out += R"({"type":"chat","msg":{"id":true}})"
         "\n";
  out += chatLine(5) + "\n";
  fake.listen(1, out);

  start(calls.handlers());
  ASSERT_TRUE(calls.waitUntil([](const Calls& c) {
    return !c.errors().empty() &&
           std::any_of(c.chats().begin(), c.chats().end(),
                       [](const ChatMessage& m) { return m.id == 5; });
  }));
  stop();
  ASSERT_TRUE(calls.waitReleased());
  EXPECT_EQ(calls.chatIds(), (std::vector<std::uint64_t>{1, 5}));
  EXPECT_EQ(calls.errors().size(), 1u);  // no piece of a long line decoded
}

// A client that wrote lines and ended: everything it wrote is handled and
// it is started again at once, although the pause after a failed start is
// an hour. The ended client is reaped.
TEST_F(ListenerTest, AClientThatWroteLinesAndEndedIsRestartedAtOnce) {
  fake.listen(1, chatLine(1) + "\n" + chatLine(2) + "\n" + chatLine(3) + "\n",
              "exit 3");
  start(calls.handlers(), {},
        RestartPolicy{std::chrono::hours(1), std::chrono::hours(1),
                      milliseconds(5000)});
  ASSERT_TRUE(fake.waitForListenStart(2));
  ASSERT_TRUE(
      calls.waitUntil([](const Calls& c) { return c.chatIds().size() == 3; }));
  EXPECT_EQ(calls.chatIds(), (std::vector<std::uint64_t>{1, 2, 3}));
  const auto r = runs();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_GT(r[0].end, 0);
  EXPECT_GE(r[1].start, r[0].end);

  // The first client was waited for before the second started, so only the
  // second is left, and it is no zombie.
  std::vector<std::string> children;
  if (DIR* d = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(d)) {  // NOLINT(concurrency-mt-unsafe)
      std::string path = "/proc/";
      path += e->d_name;
      path += "/stat";
      std::ifstream stat(path);
      std::string pid, comm, state;
      long ppid = 0;
      if (stat >> pid >> comm >> state >> ppid && ppid == ::getpid()) {
        children.push_back(comm.append(" ").append(state));
      }
    }
    ::closedir(d);
  }
  ASSERT_EQ(children.size(), 1u);
  EXPECT_NE(children[0].back(), 'Z') << children[0];
}

// A logged-out client writes nothing and exits at once: each such run is
// followed by a pause that doubles up to the maximum.
TEST_F(ListenerTest, QuietQuickExitsAreRetriedWithAGrowingPause) {
  fake.listen(0, "", "exit 1");
  const milliseconds first(100), most(200);
  start(calls.handlers(), {}, RestartPolicy{first, most, milliseconds(5000)});
  ASSERT_TRUE(fake.waitForListenStart(5));
  stop();
  const auto r = runs();
  ASSERT_GE(r.size(), 5u);
  const milliseconds want[] = {first, 2 * first, most, most};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE("pause after run " + std::to_string(i + 1));
    ASSERT_GT(r[i].end, 0);
    const auto gap = std::chrono::nanoseconds(r[i + 1].start - r[i].end);
    EXPECT_GE(gap, want[i]);
    // Doubling past the maximum would give 400 ms and more.
    EXPECT_LT(gap, 2 * most);
  }
}

// After a run that wrote a line the pause starts again from the first.
TEST_F(ListenerTest, ThePauseGoesBackToTheFirstAfterARunThatWroteALine) {
  const milliseconds first(150);
  fake.listen(1, "", "exit 0");
  fake.listen(2, "", "exit 0");
  fake.listen(3, chatLine(1) + "\n", "exit 0");
  fake.listen(4, "", "exit 0");
  fake.listen(5, "", "stay");
  start(calls.handlers(), {},
        RestartPolicy{first, milliseconds(10000), milliseconds(5000)});
  ASSERT_TRUE(fake.waitForListenStart(5));
  stop();
  const auto r = runs();
  ASSERT_GE(r.size(), 5u);
  auto gap = [&](std::size_t i) {
    return std::chrono::nanoseconds(r[i + 1].start - r[i].end);
  };
  EXPECT_GE(gap(0), first);
  EXPECT_GE(gap(1), 2 * first);
  EXPECT_LT(gap(2), first);  // wrote a line: at once
  EXPECT_GE(gap(3), first);
  EXPECT_LT(gap(3), 4 * first);  // not the 600 ms the old pause had grown to
}

// A run that wrote nothing but lasted at least the short-run time is not a
// failed start: it is restarted at once.
TEST_F(ListenerTest, AQuietRunLongerThanTheShortRunTimeIsRestartedAtOnce) {
  fake.listen(1, "", "exit 0");
  fake.set("listen.1", "delay", "300");
  start(calls.handlers(), {},
        RestartPolicy{std::chrono::hours(1), std::chrono::hours(1),
                      milliseconds(100)});
  EXPECT_TRUE(fake.waitForListenStart(2));
}

std::chrono::microseconds cpuTime() {
  auto total = [](int who) {
    rusage u{};
    ::getrusage(who, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  return total(RUSAGE_SELF) + total(RUSAGE_CHILDREN);
}

// A client that cannot be started is tried again and again, with pauses in
// between (no busy loop), until it can.
TEST_F(ListenerTest, AFailedStartIsRetriedUntilTheClientCanStart) {
  const std::string missing = fake.binDir() + "/keybase-later";
  client.path = missing;
  const auto cpuBefore = cpuTime();
  start(calls.handlers(), {},
        RestartPolicy{milliseconds(20), milliseconds(100), milliseconds(5000)});
  // Failing for a while; retrying without a pause would burn this much.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_LT(cpuTime() - cpuBefore, milliseconds(100));
  ASSERT_EQ(::symlink(FAKE_KEYBASE_PATH, missing.c_str()), 0);
  EXPECT_TRUE(fake.waitForListenStart(1));
}

// What an observer of the stream's state hears, in order.
class StateLog {
 public:
  std::function<void(const keybaseclient::StreamState&)> observer() {
    return [this](const keybaseclient::StreamState& s) {
      std::string line;
      switch (s.phase) {
        case keybaseclient::StreamState::Phase::Running:
          line = "running";
          break;
        case keybaseclient::StreamState::Phase::CannotStart:
          line = "cannot start: " + s.error.text;
          break;
        case keybaseclient::StreamState::Phase::Ended:
          line =
              "ended: " + (s.error.text.empty() ? "status 0" : s.error.text) +
              (s.wroteLines ? ", wrote lines" : ", wrote nothing");
          break;
      }
      line += ", next try in " + std::to_string(s.nextTry.count()) + " ms";
      std::scoped_lock lock(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    };
  }
  // The first n states, once there are that many (fewer at the deadline).
  std::vector<std::string> first(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kDeadline, [&] { return lines_.size() >= n; });
    return {lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(
                                                 std::min(n, lines_.size()))};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // Guarded by mu_.
};

TEST_F(ListenerTest, TellsItsObserverEachChangeOfTheStreamsState) {
  fake.listen(1, "", "exit 3");
  fake.listen(2, chatLine(1) + "\n", "exit 0");
  fake.listen(3, "", "signal 9");
  fake.listen(4, "", "stay");
  StateLog log;
  ListenOptions opts;
  opts.onStreamState = log.observer();
  start(calls.handlers(), opts);
  EXPECT_EQ(log.first(7),
            (std::vector<std::string>{
                "running, next try in 0 ms",
                "ended: exit status 3, wrote nothing, next try in 20 ms",
                "running, next try in 0 ms",
                "ended: status 0, wrote lines, next try in 0 ms",
                "running, next try in 0 ms",
                "ended: killed by signal 9, wrote nothing, next try in 20 ms",
                "running, next try in 0 ms",
            }));
  stop();  // before the log goes
}

TEST_F(ListenerTest, TellsItsObserverTheClientCannotStart) {
  client.path = fake.binDir() + "/keybase-missing";
  StateLog log;
  ListenOptions opts;
  opts.onStreamState = log.observer();
  start(calls.handlers(), opts);
  const std::string missing = "cannot start: cannot start " + client.path +
                              ": No such file or directory, next try in 20 ms";
  EXPECT_EQ(log.first(2), (std::vector<std::string>{missing, missing}));
  stop();  // before the log goes
}

// The beats come from the loop's thread, the one that proves the stream is
// served, and go on while events are handled.
TEST_F(ListenerTest, BeatsOnTheLoopThread) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread::id> beaters;  // Guarded by mu.
  ListenOptions opts;
  opts.beatEvery = milliseconds(5);
  opts.onBeat = [&] {
    std::scoped_lock lock(mu);
    beaters.push_back(std::this_thread::get_id());
    cv.notify_all();
  };
  fake.listen(1, chatLine(1) + "\n" + chatLine(2) + "\n");
  start(calls.handlers(), opts);
  ASSERT_TRUE(
      calls.waitUntil([](const Calls& c) { return c.chatIds().size() == 2; }));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(
        cv.wait_for(lock, kDeadline, [&] { return beaters.size() >= 3; }));
  }
  const std::thread::id looping = loop.get_id();
  stop();
  std::scoped_lock lock(mu);
  EXPECT_EQ(std::count(beaters.begin(), beaters.end(), looping),
            static_cast<std::ptrdiff_t>(beaters.size()));
}

// Handlers that all wait, however many, all run at once on the loop's one
// thread: the reading goes on ahead of them, and not one thread is added
// for them.
TEST_F(ListenerTest, HandlersThatAllBlockAllRunAtOnce) {
  constexpr int kLines = 2000;
  calls.onChat([this](const ChatMessage&) { return gate.pass(); });
  std::string out;
  for (int i = 1; i <= kLines; ++i) {
    out += chatLine(static_cast<std::uint64_t>(i)) + "\n";
  }
  fake.listen(1, out);
  start(calls.handlers());
  // Every thread the listener needs is there once its client has started.
  ASSERT_TRUE(fake.waitForListenStart(1));
  const long threads = testsupport::procStatus(::getpid(), "Threads");
  EXPECT_TRUE(calls.waitUntil([](const Calls& c) {
    return c.chatsStarted() == kLines;
  })) << calls.chatsStartedNow()
      << " of " << kLines << " running";
  EXPECT_EQ(testsupport::procStatus(::getpid(), "Threads"), threads);
  onLoop([this] { gate.open(); });
  EXPECT_TRUE(calls.waitUntil(
      [](const Calls& c) { return c.chatIds().size() == kLines; }));
}

TEST_F(ListenerTest, AHandlerThatNeverReturnsDoesNotHoldUpLaterEvents) {
  calls.onChat(
      [this](const ChatMessage& m) { return passIf(&gate, m.id == 1); });
  fake.listen(1, chatLine(1) + "\n" + chatLine(2) + "\n" + convLine("c") +
                     "\n" + walletLine("p", 1) + "\n" +
                     R"({"type":"chat","msg":{"id":"x"}})" + "\n" +
                     chatLine(3) + "\n");
  start(calls.handlers());
  EXPECT_TRUE(calls.waitUntil([](const Calls& c) {
    return c.chatIds() == std::vector<std::uint64_t>{2, 3} &&
           c.convs().size() == 1 && c.payments().size() == 1 &&
           c.errors().size() == 1;
  }));
  onLoop([this] { gate.open(); });
  EXPECT_TRUE(
      calls.waitUntil([](const Calls& c) { return c.chatIds().size() == 3; }));
}

lib::Async<void> failsAsItRuns() {
  throw std::runtime_error("failed as it ran");
  co_return;
}

// A handler that throws, as it is made or as it runs, is logged and ends
// alone: its place is given back (with one place for all, the records after
// it would otherwise never run) and the records after it are handled.
TEST_F(ListenerTest, AHandlerThatThrowsIsLoggedAndGivesItsPlaceBack) {
  EventHandlers h = calls.handlers();
  h.chat = [inner = h.chat](const ChatMessage& m) -> lib::Async<void> {
    if (m.id == 1) {
      throw std::runtime_error("no room to make it");
    }
    if (m.id == 2) {
      return failsAsItRuns();
    }
    return inner(m);
  };
  fake.listen(1, chatLine(1) + "\n" + chatLine(2) + "\n" + chatLine(3) + "\n" +
                     convLine("c") + "\n");
  ListenOptions opts;
  opts.handlerBudget = [] { return std::size_t{1}; };
  testsupport::StderrCapture log;
  start(h, opts);
  EXPECT_TRUE(calls.waitUntil([](const Calls& c) {
    return c.chatIds() == std::vector<std::uint64_t>{3} &&
           c.convs().size() == 1;
  }));
  stop();
  const std::string text = log.stop();
  EXPECT_NE(text.find("event handler: no room to make it"), std::string::npos)
      << text;
  EXPECT_NE(text.find("event handler: failed as it ran"), std::string::npos)
      << text;
}

// With only the chat slot filled, the client is not asked for conversations
// or payments; records of the empty slots are taken from their queues and
// dropped, and the stream goes on.
TEST_F(ListenerTest, RecordsOfAnEmptySlotAreDropped) {
  fake.listen(1, convLine("c") + "\n" + walletLine("p", 3) + "\n" +
                     R"({"type":"chat","msg":{"id":-1}})" + "\n" + chatLine(9) +
                     "\n");
  start(calls.handlers(true, false, false, false));
  ASSERT_TRUE(
      calls.waitUntil([](const Calls& c) { return c.chatIds().size() == 1; }));
  EXPECT_EQ(calls.chatIds(), std::vector<std::uint64_t>{9});
  const auto inv = fake.invocations();
  ASSERT_FALSE(inv.empty());
  EXPECT_EQ(inv[0],
            (std::vector<std::string>{fake.program(), "chat", "api-listen"}));
}

// One place per queue: the listener waits for room each time, and every
// record still arrives, once.
TEST_F(ListenerTest, AQueueOfOnePlaceLosesNothing) {
  constexpr int kLines = 500;
  std::string out;
  for (int i = 1; i <= kLines; ++i) {
    out += chatLine(static_cast<std::uint64_t>(i)) + "\n";
    if (i % 50 == 0) {
      out += walletLine("p" + std::to_string(i), 3) + "\n";
    }
  }
  fake.listen(1, out);
  ListenOptions opts;
  opts.capacity = 1;
  start(calls.handlers(), opts);
  ASSERT_TRUE(calls.waitUntil([](const Calls& c) {
    return c.chats().size() >= kLines && c.payments().size() >= kLines / 50;
  }));
  stop();
  ASSERT_TRUE(calls.waitReleased());
  std::vector<std::uint64_t> want(kLines);
  for (int i = 0; i < kLines; ++i) {
    want[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(i) + 1;
  }
  EXPECT_EQ(calls.chatIds(), want);
  EXPECT_EQ(calls.payments().size(), static_cast<std::size_t>(kLines / 50));
}

// Stopping works while the listener waits for room in a full queue that
// nobody empties, and while it reads a client that never ends. The records
// still queued then are dropped.
TEST_F(ListenerTest, StopsWhileWaitingOnAFullQueueOrAQuietClient) {
  for (bool full : {true, false}) {
    SCOPED_TRACE(full ? "full queue" : "quiet client");
    testsupport::FakeKeybase other;
    env.set("FAKE_KEYBASE_DIR", other.scriptDir());
    client.path = other.program();
    ListenOptions opts;
    opts.capacity = 1;
    if (full) {
      // One handler at a time, and it waits: the queue stays full.
      other.listen(
          1, chatLine(1) + "\n" + chatLine(2) + "\n" + chatLine(3) + "\n");
      opts.handlerBudget = [] { return std::size_t{1}; };
      calls.onChat([this](const ChatMessage&) { return gate.pass(); });
    }
    start(calls.handlers(), opts, kQuickPolicy);
    ASSERT_TRUE(other.waitForListenStart(1));
    if (full) {
      ASSERT_TRUE(calls.waitUntil(
          [](const Calls& c) { return c.chatsStarted() == 1; }));
    }
    asio::post(*ctx, [this] { listener->stop(); });
    // The handler that runs goes on with what it holds; once it ends, so
    // does the run.
    onLoop([this] { gate.open(); });
    ASSERT_TRUE(stop());
    ASSERT_TRUE(calls.waitReleased());
    calls.onChat(nullptr);
  }
  // Of the full queue's records only the one whose handler ran was handled;
  // the quiet client brought none.
  EXPECT_EQ(calls.chatIds(), std::vector<std::uint64_t>{1});
}

// Under a budget, no more handlers than it allows run at once, over all
// kinds, and every record still reaches its handler, once.
TEST_F(ListenerTest, NoMoreHandlersRunThanTheBudgetAllowsAndNoneIsLost) {
  constexpr int kChats = 60;
  std::string out;
  for (int i = 1; i <= kChats; ++i) {
    out += chatLine(static_cast<std::uint64_t>(i)) + "\n";
    if (i % 6 == 0) {
      out += convLine("c" + std::to_string(i)) + "\n" +
             walletLine("p" + std::to_string(i), 3) + "\n";
    }
  }
  fake.listen(1, out);
  ListenOptions opts;
  opts.handlerBudget = [] { return std::size_t{3}; };
  calls.onChat([this](const ChatMessage&) { return passThenWork(&gate); });
  start(calls.handlers(), opts);
  // The first three chats take the whole budget and wait.
  ASSERT_TRUE(
      calls.waitUntil([](const Calls& c) { return c.chatsStarted() >= 3; }));
  onLoop([this] { gate.open(); });
  ASSERT_TRUE(calls.waitUntil([](const Calls& c) {
    return c.chats().size() == kChats && c.convs().size() == kChats / 6 &&
           c.payments().size() == kChats / 6;
  }));
  stop();
  ASSERT_TRUE(calls.waitReleased());
  EXPECT_EQ(calls.mostRunning(), 3u);
  std::vector<std::uint64_t> want(kChats);
  for (int i = 0; i < kChats; ++i) {
    want[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(i) + 1;
  }
  EXPECT_EQ(calls.chatIds(), want);
}

// A burst of chats whose handlers all wait takes no more than its kind's
// share of the budget (8 less a quarter, 6): the conversations and payments
// that come after it still get places and are handled meanwhile.
TEST_F(ListenerTest, ChatHandlersThatAllWaitLeavePlacesForOtherKinds) {
  constexpr int kChats = 20;
  std::string out;
  for (int i = 1; i <= kChats; ++i) {
    out += chatLine(static_cast<std::uint64_t>(i)) + "\n";
  }
  for (int i = 1; i <= 5; ++i) {
    out += convLine("c" + std::to_string(i)) + "\n" +
           walletLine("p" + std::to_string(i), 3) + "\n";
  }
  fake.listen(1, out);
  ListenOptions opts;
  opts.handlerBudget = [] { return std::size_t{8}; };
  calls.onChat([this](const ChatMessage&) { return gate.pass(); });
  start(calls.handlers(), opts);
  ASSERT_TRUE(calls.waitUntil([](const Calls& c) {
    return c.convs().size() == 5 && c.payments().size() == 5;
  }));
  // Older than every conversation, the chats past the share still wait.
  EXPECT_EQ(calls.chatsStartedNow(), 6u);
  onLoop([this] { gate.open(); });
  ASSERT_TRUE(calls.waitUntil(
      [](const Calls& c) { return c.chats().size() == kChats; }));
  stop();
  ASSERT_TRUE(calls.waitReleased());
  EXPECT_EQ(calls.mostChatsRunning(), 6u);
  EXPECT_LE(calls.mostRunning(), 8u);
  EXPECT_EQ(calls.chatIds().size(), static_cast<std::size_t>(kChats));
}

// While anything of the loop waits for room, no handler starts: the records
// read go to their queue, and once it is full reading waits, so the client's
// output waits in its pipe. Once the waiter has its room, everything is
// handled, none lost.
TEST_F(ListenerTest, WhileAnythingWaitsForRoomNoHandlerStartsAndReadingWaits) {
  constexpr int kLines = 2000;  // far more than the reader and pipe hold
  std::string out;
  for (int i = 1; i <= kLines; ++i) {
    out += chatLine(static_cast<std::uint64_t>(i)) + "\n";
  }
  fake.listen(1, out, "exit 0");
  fake.listen(2, "", "stay");
  std::size_t startedWhileWaited = 0;  // on the loop
  calls.onChat([&startedWhileWaited](const ChatMessage&) {
    return countRoomWaiters(&startedWhileWaited);
  });
  ListenOptions opts;
  opts.capacity = 10;
  start(calls.handlers(), opts, kQuickPolicy, /*roomWaiterFirst=*/true);
  ASSERT_TRUE(fake.waitForListenStart(1));
  EXPECT_EQ(onLoop([this] { return roomWaitersAtStart; }), 1u);
  const std::optional<int> pid = listeningClient();
  ASSERT_TRUE(pid.has_value());

  // The client's pipe fills: the listener has taken what its queue holds
  // and reads no more.
  auto pipeFull = [&] {
    const std::optional<PipeFill> p = outputPipeOf(*pid);
    return p && p->unread >= p->size;
  };
  ASSERT_TRUE(testsupport::pollUntil(pipeFull, kDeadline));
  // Three more turns of the wait for room later (its pauses grow to 100 ms),
  // nothing has moved.
  const std::size_t woken = onLoop([this] { return roomWaiter.wakeups; });
  ASSERT_TRUE(testsupport::pollUntil(
      [&] {
        return onLoop([this] { return roomWaiter.wakeups; }) >= woken + 3;
      },
      kDeadline));
  EXPECT_TRUE(pipeFull());
  EXPECT_EQ(calls.chatsStartedNow(), 0u);
  for (const auto& e : fake.listenLog()) {
    EXPECT_TRUE(e.start) << "the client wrote all although nobody read it";
  }

  onLoop([this] {
    roomWaiter.released = true;
    lib::roomWait(ctx->get_executor()).ended();
  });
  ASSERT_TRUE(calls.waitUntil(
      [](const Calls& c) { return c.chats().size() >= kLines; }));
  stop();
  ASSERT_TRUE(calls.waitReleased());
  std::vector<std::uint64_t> want(kLines);
  for (int i = 0; i < kLines; ++i) {
    want[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(i) + 1;
  }
  EXPECT_EQ(calls.chatIds(), want);
  EXPECT_EQ(startedWhileWaited, 0u);
}

// Every record a read brings is handed to its handler before the next read:
// lines that came in one write with the start of an over-long line are
// handled while the client, its line unfinished, stays quiet.
TEST_F(ListenerTest, EveryRecordReadIsHandledBeforeTheNextRead) {
  std::string out;
  for (std::uint64_t i = 1; i <= 5; ++i) {
    out += chatLine(i) + "\n";
  }
  out += chatLineOfSize(6, 70000);  // no line feed: the line goes on
  fake.listen(1, out, "stay");
  // One write of it all, landed whole in the pipe before the listener reads.
  fake.set("listen.1", "pipe", std::to_string(1 << 20));
  start(calls.handlers());
  ASSERT_TRUE(calls.waitUntil([](const Calls& c) {
    return c.chatIds() == std::vector<std::uint64_t>{1, 2, 3, 4, 5};
  }));
  stop();
  ASSERT_TRUE(calls.waitReleased());
  EXPECT_TRUE(calls.errors().empty());
  EXPECT_EQ(calls.chatIds(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

// A client that closed its output but runs on past the exit grace is
// killed and reaped before the next one starts; no zombie is left.
TEST_F(ListenerTest, AClientThatLingersPastTheExitGraceIsKilledAndReaped) {
  fake.listen(1, chatLine(1) + "\n", "linger");
  fake.listen(2, "", "stay");
  StateLog log;
  ListenOptions opts;
  opts.onStreamState = log.observer();
  start(calls.handlers(), opts,
        RestartPolicy{milliseconds(20), milliseconds(20), milliseconds(5000),
                      milliseconds(200)});
  EXPECT_EQ(log.first(3),
            (std::vector<std::string>{
                "running, next try in 0 ms",
                "ended: its output ended, but it did not exit within 200 ms; "
                "killed, wrote lines, next try in 0 ms",
                "running, next try in 0 ms",
            }));
  ASSERT_TRUE(fake.waitForListenStart(2));
  EXPECT_EQ(testsupport::zombiesLeft(::getpid()).size(), 0u);
  const std::vector<testsupport::ChildProcess> children =
      testsupport::childrenOf(::getpid());
  ASSERT_EQ(children.size(), 1u);
  EXPECT_NE(children[0].command.find("api-listen"), std::string::npos);
  EXPECT_TRUE(
      calls.waitUntil([](const Calls& c) { return c.chatIds().size() == 1; }));
  stop();  // before the log goes
}

}  // namespace
