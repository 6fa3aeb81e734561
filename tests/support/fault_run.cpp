#include "tests/support/fault_run.h"

#include <signal.h>

#include <utility>

#include "lib/json.h"
#include "tests/support/process_watch.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"

namespace testsupport {
namespace {

std::string quoted(std::string_view s) {
  std::string out;
  lib::json::appendQuoted(out, s);
  return out;
}

constexpr std::string_view kAdvertisement = R"("Method":"advertisecommands")";

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

}  // namespace

std::string convLine(std::string_view conv) {
  return R"({"type":"chat_conv","conv":{"id":)" + quoted(conv) +
         R"(,"channel":{"name":"acme","members_type":"team"}}})"
         "\n";
}

std::string chatLine(std::string_view conv, std::uint64_t id,
                     std::string_view body, std::string_view payments) {
  return R"({"type":"chat","source":"remote","msg":{"id":)" +
         std::to_string(id) + R"(,"conversation_id":)" + quoted(conv) +
         R"(,"channel":{"name":"alice,quorvelbot","members_type":"impteamnative","topic_type":"chat"},)"
         R"("sender":{"uid":"aab7c9fed82fd59a99936002126a8619","username":"alice"},)"
         R"("content":{"type":"text","text":{"body":)" +
         quoted(body) + R"(,"payments":)" + std::string(payments) +
         R"(}}}})"
         "\n";
}

std::string failedPayment() {
  return R"({"username":"quorvelbot","paymentText":"+2500XLM@quorvelbot","result":{"resultTyp":1,"error":"Your available to send is *12.4999900 XLM*."}})";
}

void FaultRun::startBot(const Start& how) {
  EnvChanges env = fake.env();
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY", "no_proxy",
                           "NO_PROXY", "SSL_CERT_DIR", "SSL_CERT_FILE"}) {
    env.emplace_back(name, std::nullopt);
  }
  if (meet) {
    for (const std::string& kv : meet->environment()) {
      const std::size_t eq = kv.find('=');
      env.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    }
  } else {
    env.emplace_back("https_proxy", "http://127.0.0.1:1");
    env.emplace_back("HTTPS_PROXY", "http://127.0.0.1:1");
  }
  env.insert(env.end(), how.env.begin(), how.env.end());
  BotProcess::Options options{.args = how.args, .env = std::move(env)};
  if (!how.wrapper.empty()) {
    options.program = how.wrapper.front();
    options.args.assign(how.wrapper.begin() + 1, how.wrapper.end());
    options.args.emplace_back(MEETINGBOT_PATH);
    options.args.insert(options.args.end(), how.args.begin(), how.args.end());
  }
  bot = std::make_unique<BotProcess>(std::move(options));
  ASSERT_TRUE(bot->waitForEntry("Starting...")) << bot->stderrText();
}

std::vector<ChatRequest> FaultRun::chatRequests() const {
  std::vector<ChatRequest> out;
  for (const std::string& json : fake.requests()) {
    const lib::Result<lib::json::Value> doc = lib::json::parse(json);
    if (!doc) {
      ADD_FAILURE() << "not JSON: " << json;
      continue;
    }
    ChatRequest r;
    if (const auto* m = doc->find("Method")) {
      r.method = m->str();
    }
    if (r.method == "advertisecommands") {
      continue;
    }
    const lib::json::Value* options = doc->find("Params");
    options = options != nullptr ? options->find("Options") : nullptr;
    if (options != nullptr) {
      if (const auto* c = options->find("conversation_id")) {
        r.conv = c->str();
      }
      if (const auto* m = options->find("Message")) {
        if (const auto* b = m->find("Body")) {
          r.body = b->str();
        }
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::map<std::string, int> FaultRun::welcomesPerConv() const {
  std::map<std::string, int> out;
  for (const ChatRequest& r : chatRequests()) {
    if (r.method == "send" && r.body.starts_with(kWelcomeStart)) {
      ++out[r.conv];
    } else {
      ADD_FAILURE() << "not a welcome: " << r.method << " into " << r.conv
                    << ": " << r.body;
    }
  }
  return out;
}

bool FaultRun::waitForChatRequests(std::size_t n,
                                   std::chrono::milliseconds timeout) const {
  const std::string log = fake.scriptDir() + "/requests.log";
  // The record can be megabytes long; reading it now and then, rather than
  // on every change, leaves the machine to the bot.
  return pollUntil(
      [&] {
        const std::string text = readFile(log);
        return count(text, "\n") - count(text, kAdvertisement) >= n;
      },
      timeout);
}

std::vector<std::string> FaultRun::finish() {
  if (!bot) {
    return {};
  }
  const std::vector<ChildProcess> zombies = zombiesLeft(bot->pid());
  if (!zombies.empty()) {
    std::string pids;
    for (std::size_t i = 0; i < zombies.size() && i < 10; ++i) {
      pids += " " + std::to_string(zombies[i].pid);
    }
    ADD_FAILURE() << "the bot left " << zombies.size()
                  << " ended children unreaped:" << pids;
  }
  EXPECT_EQ(bot->stop(), ExitStatus::signaled(SIGTERM)) << bot->stderrText();
  return logEntries(bot->stderrText());
}

}  // namespace testsupport
