// How much stack the bot's handlers really use, against the stack that the
// listener gives each handler thread. Each handler runs on a thread whose
// stack is painted with a pattern beforehand; the deepest byte that changed
// tells how much was used, thread-local storage at the top included, as on a
// real handler thread. The deepest work is a meeting request: two HTTPS
// lookups through libcurl and OpenSSL (the first one a full TLS handshake,
// through a proxy, in a process that has not used TLS before) and a client
// process started with posix_spawn for the reply.

#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "bot.h"
#include "handlers.h"
#include "keybaseclient/listen.h"
#include "lib/http.h"
#include "resources.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_keybase.h"
#include "tests/support/meet_service.h"
#include "tests/support/stderr_capture.h"

namespace {

constexpr std::size_t kPaintedStack = std::size_t{4} * 1024 * 1024;
constexpr unsigned char kPaint = 0xa5;

// Runs fn on a thread with a painted stack of kPaintedStack bytes and
// returns how many bytes of it were touched.
std::size_t stackUsedBy(const std::function<void()>& fn) {
  void* base = ::mmap(nullptr, kPaintedStack, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) {
    ADD_FAILURE() << "mmap failed";
    return 0;
  }
  std::memset(base, kPaint, kPaintedStack);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, base, kPaintedStack);
  pthread_t t;
  auto* arg = new std::function<void()>(fn);
  const int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> f(
            static_cast<std::function<void()>*>(p));
        (*f)();
        return nullptr;
      },
      arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    ADD_FAILURE() << "pthread_create: " << rc;
    return 0;
  }
  pthread_join(t, nullptr);
  const auto* bytes = static_cast<const unsigned char*>(base);
  std::size_t untouched = 0;
  while (untouched < kPaintedStack && bytes[untouched] == kPaint) {
    ++untouched;
  }
  ::munmap(base, kPaintedStack);
  return kPaintedStack - untouched;
}

std::string chatLine(std::uint64_t id, std::string_view body,
                     std::string_view payments = "null") {
  return R"({"type":"chat","msg":{"id":)" + std::to_string(id) +
         R"(,"conversation_id":"c0ffee","channel":{"name":"alice,quorvelbot",)"
         R"("members_type":"impteamnative"},"sender":{"username":"alice"},)"
         R"("content":{"type":"text","text":{"body":")" +
         std::string(body) + R"(","payments":)" + std::string(payments) +
         "}}}}";
}

template <class T>
T decoded(const std::string& line) {
  auto e = keybaseclient::decodeEvent(line);
  if (!e || !std::holds_alternative<T>(*e)) {
    ADD_FAILURE() << "line did not decode: " << line;
    return T{};
  }
  return std::get<T>(*e);
}

TEST(HandlerStack, TheDeepestHandlerWorkFitsTheHandlerStackWithRoomToSpare) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's runtime touches nearly all of each thread's stack
  // (about 790 KiB of 1 MiB measured for the shallowest handler), so the
  // touched pages say nothing of what the handlers use.
  GTEST_SKIP() << "ThreadSanitizer touches the whole stack";
#endif
  auto service = testsupport::MeetService::start();
  ASSERT_TRUE(service) << service.error().text;
  testsupport::FakeKeybase fake;
  // Set before any thread of this test, and before the HTTPS client reads
  // its trust settings.
  testsupport::EnvGuard env;
  env.set("FAKE_KEYBASE_DIR", fake.scriptDir());
  env.set("SSL_CERT_FILE", (*service)->caFile());
  env.set("https_proxy", (*service)->proxyUrl());
  lib::httpGlobalInit();

  keybaseclient::KeybaseClient client;
  client.path = fake.program();
  client.loggedIn = true;
  client.username = "quorvelbot";
  botcore::bot b(client);
  b.config.Debug = true;

  const auto meeting =
      decoded<keybaseclient::ChatMessage>(chatLine(7, "!jitsi"));
  const auto payments = decoded<keybaseclient::ChatMessage>(chatLine(
      8, "+5XLM@quorvelbot +1XLM@quorvelbot",
      R"([{"username":"quorvelbot","paymentText":"+5XLM@quorvelbot",)"
      R"("result":{"resultTyp":0,"sent":"pay-1"}},{"username":"quorvelbot",)"
      R"("paymentText":"+1XLM@quorvelbot","result":{"resultTyp":1,)"
      R"("error":"no funds"}}])"));
  const auto conv = decoded<keybaseclient::ConversationSummary>(
      R"({"type":"chat_conv","conv":{"id":"c1","channel":{"name":"acme",)"
      R"("members_type":"team"}}})");
  const auto completed = decoded<keybaseclient::PaymentNotification>(
      R"({"type":"wallet","notification":{"summary":{"id":"pay-1",)"
      R"("statusSimplified":3}}})");
  const auto error = decoded<keybaseclient::DecodeError>(
      R"({"type":"chat","msg":{"id":"x"}})");

  const struct {
    const char* name;
    bool requests;  // whether it makes chat requests
    std::function<void()> run;
  } cases[] = {
      {"meeting request (cold TLS)", true,
       [&] { botcore::chatHandler(b, meeting); }},
      {"meeting request (warm)", true,
       [&] { botcore::chatHandler(b, meeting); }},
      {"payments", true, [&] { botcore::chatHandler(b, payments); }},
      {"conversation", true, [&] { botcore::convHandler(b, conv); }},
      {"completed payment", true,
       [&] { botcore::walletHandler(b, completed); }},
      {"decoding failure", false, [&] { botcore::errHandler(b, error); }},
  };
  std::size_t deepest = 0;
  std::size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t used = 0;
    {
      testsupport::StderrCapture quiet;  // the handlers' log entries
      used = stackUsedBy(c.run);
    }
    std::cout << "stack used by " << c.name << ": " << used << " bytes\n";
    deepest = std::max(deepest, used);
    if (c.requests) {
      EXPECT_GT(fake.requests().size(), requests) << "the handler did nothing";
    }
    requests = fake.requests().size();
  }
  EXPECT_GE((*service)->stats().handshakes, 1) << "no TLS was used";
  std::cout << "deepest: " << deepest << " of " << botcore::kHandlerStack
            << " bytes\n";
  EXPECT_LT(deepest, botcore::kHandlerStack / 2);
}

}  // namespace
