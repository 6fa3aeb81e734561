#include "main.h"

#include <malloc.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "bot.h"
#include "handlers.h"
#include "jitsi.h"
#include "keybaseclient/chat.h"
#include "keybaseclient/client.h"
#include "keybaseclient/listen.h"
#include "lib/http.h"
#include "lib/log.h"
#include "lib/loop.h"
#include "lib/process.h"
#include "resources.h"
#include "service.h"

namespace {

// Heap blocks of this size and more are mapped on their own (mallopt).
constexpr int kMmapThreshold = 128 * 1024;

}  // namespace

namespace botcore {

lib::Async<std::unique_ptr<bot>> newBot(keybaseclient::CommandRunner runner) {
  auto opening = keybaseclient::openKeybaseClient(
      std::nullopt, keybaseclient::kStartCallLimit, std::move(runner));
  auto client = std::make_unique<keybaseclient::KeybaseClient>(
      co_await std::move(opening));
  co_return std::make_unique<bot>(std::move(client));
}

lib::Async<void> registerCommands(bot& b) {
  const std::string description =
      "Starts a " + std::string(meetingHost) + " meeting";
  const auto command = [&](std::string name) {
    return keybaseclient::BotCommand{.name = std::move(name),
                                     .description = description,
                                     .usage = "",
                                     .extendedDescription = std::nullopt};
  };
  const std::vector<keybaseclient::CommandAdvertisement> ads = {{
      .type = "public",
      .commands = {command("jitsi"), command("meeting")},
      .teamName = "",
  }};
  // A failed advertisement is neither logged nor retried; start-up goes on.
  (void)co_await keybaseclient::publishCommands(b.k, "", ads);
}

lib::Async<lib::Status> run(bot& b, const std::vector<std::string>& args,
                            std::function<void(std::string_view)> beforeExit) {
  if (lib::Status s = parseArgs(b, args, beforeExit); !s) {
    co_return s;
  }
  registerHandlers(b);
  co_await registerCommands(b);
  lib::log("Starting...");
  const lib::Executor ex = co_await asio::this_coro::executor;
  // An identity query that timed out at start is asked again until it
  // answers; the bot uses the identity from then on.
  lib::spawnDetached(ex, keybaseclient::keepAskingIdentity(b.k));
  // How much the bot takes on at once, from what the machine leaves it.
  applyResourcePolicy(b.opts);
  releaseIdleWhenShort(lib::roomWait(ex));
  // Does not return: the loop serves the event stream from here on.
  co_await keybaseclient::listen(b.k, b.handlers, b.opts);
  co_return lib::Status();
}

// Makes the bot and runs it; status is what the process exits with.
lib::Async<void> start(std::vector<std::string> args,
                       std::shared_ptr<serviceNotifier> service, int& status) {
  keybaseclient::CommandRunner runner = keybaseclient::spawnCommand;
  if (service) {
    runner = service->startupRunner(std::move(runner));
  }
  auto making = newBot(std::move(runner));
  std::unique_ptr<bot> b = co_await std::move(making);
  if (service) {
    service->attach(b->k, b->opts);
  }
  std::function<void(std::string_view)> beforeExit;
  if (service) {
    beforeExit = [service](std::string_view why) {
      service->stopped(std::string(why) + " (exit status 2)");
    };
  }
  auto running = run(*b, args, std::move(beforeExit));
  const lib::Status s = co_await std::move(running);
  if (!s) {
    lib::log(s.error().text);
    if (service) {
      service->stopped("a wrong setting of BOT_DEBUG: " + s.error().text +
                       " (exit status 1)");
    }
    status = 1;
  }
}

}  // namespace botcore

int main(int argc, char** argv) {
  // Blocks of 128 KiB and more (such as a long client answer) get pages of
  // their own, which go back to the system when they are freed. By default
  // glibc raises this threshold each time such a block is freed, up to
  // 32 MiB, and later blocks below it stay in heaps that are seldom trimmed:
  // a few long answers would keep their memory taken for good.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs yet
  (void)mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  // Two heaps shared by all threads, where glibc would make up to eight per
  // processor: the loop, the transfer thread and each spawning thread would
  // keep a heap of its own, half empty after a burst (the benchmarks'
  // memory after a burst shows it), for no gain in CPU per event.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs yet
  (void)mallopt(M_ARENA_MAX, 2);
  lib::ensureStdFds();
  lib::ignoreSigpipe();
  lib::httpGlobalInit();
  std::vector<std::string> args(argv, argv + argc);
  // Under a service manager that asks for it, the bot tells it what it
  // waits for at start, when it is ready, how its link to Keybase is doing,
  // and, with a watchdog, that its loop still turns.
  std::shared_ptr<botcore::serviceNotifier> service =
      botcore::serviceNotifier::fromEnvironment();
  int status = 0;
  try {
    // One thread runs the loop that every wait of the bot goes through.
    asio::io_context loop(1);
    lib::spawnDetached(
        loop.get_executor(),
        botcore::start(std::move(args), std::move(service), status));
    loop.run();
  } catch (const std::exception& e) {
    // Only the loop's own set-up throws (its epoll descriptor refused).
    lib::log(std::string("cannot run the event loop: ") + e.what());
    return 1;
  }
  return status;
}
