#include "main.h"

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
#include "lib/process.h"
#include "resources.h"
#include "service.h"

#include <malloc.h>

namespace {

constexpr int kOwnPagesFrom = 128 * 1024;

}  // namespace

namespace botcore {

std::unique_ptr<bot> newBot(keybaseclient::CommandRunner runner) {
  return std::make_unique<bot>(std::make_unique<keybaseclient::KeybaseClient>(
      keybaseclient::openKeybaseClient(
          std::nullopt, keybaseclient::kStartCallLimit, std::move(runner))));
}

void registerCommands(bot& b) {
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
  (void)keybaseclient::publishCommands(b.k, "", ads);
}

lib::Status run(bot& b, const std::vector<std::string>& args) {
  if (lib::Status s = parseArgs(b, args); !s) {
    return s;
  }
  registerHandlers(b);
  registerCommands(b);
  lib::log("Starting...");
  // How much the bot takes on at once, from what the machine leaves it.
  applyResourcePolicy(b.opts);
  // Does not return: this thread becomes the event dispatcher.
  keybaseclient::listen(b.k, b.handlers, b.opts);
  return {};
}

}  // namespace botcore

int main(int argc, char** argv) {
  // Blocks of 128 KiB and more (such as a long client answer) get pages of
  // their own, which go back to the system when they are freed. By default
  // glibc raises this threshold each time such a block is freed, up to
  // 32 MiB, and later blocks below it stay in heaps that are seldom trimmed:
  // a few long answers would keep their memory taken for good.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs yet
  (void)mallopt(M_MMAP_THRESHOLD, kOwnPagesFrom);
  // Two heaps shared by all threads, where glibc would make up to eight per
  // processor: after a burst of handler threads, fewer half-empty heaps are
  // left (the benchmarks' memory after a burst shows it), at no measurable
  // cost in CPU per event.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread runs yet
  (void)mallopt(M_ARENA_MAX, 2);
  lib::ensureStdFds();
  lib::ignoreSigpipe();
  lib::httpGlobalInit();
  const std::vector<std::string> args(argv, argv + argc);
  // Under a service manager that asks for it, the bot tells it what it
  // waits for at start, when it is ready, how its link to Keybase is doing,
  // and, with a watchdog, that it still dispatches events.
  const std::shared_ptr<botcore::serviceNotifier> service =
      botcore::serviceNotifier::fromEnvironment();
  keybaseclient::CommandRunner runner = keybaseclient::spawnCommand;
  if (service) {
    runner = service->startupRunner(std::move(runner));
  }
  std::unique_ptr<botcore::bot> b = botcore::newBot(std::move(runner));
  if (service) {
    service->attach(b->k, b->opts);
  }
  if (lib::Status s = botcore::run(*b, args); !s) {
    lib::log(s.error().text);
    return 1;
  }
  return 0;
}
