// Two instances of the bot's unit template side by side on one host, each
// run in the environment its instance gives it: the unit's own Environment=
// lines for its account, with the state and runtime directories made under
// a scratch root as systemd would make them. One client program serves
// both, as /usr/bin/keybase does on a real host; like the real client, the
// double reaches the service of the account whose runtime directory it is
// given (its script directory there). So each bot's requests reaching its
// own account's service, and only those, shows that the template keeps
// the accounts apart and that nothing in the bot assumes one instance per
// host. What systemd itself does with the units (the specifiers, the
// sandbox) the package's checks cover with systemd-analyze.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/result.h"
#include "tests/support/bot_process.h"
#include "tests/support/datagram_socket.h"
#include "tests/support/fake_keybase.h"
#include "tests/support/fault_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unit_file.h"

namespace {

using testsupport::BotProcess;
using testsupport::DatagramSocket;
using testsupport::EnvChanges;
using testsupport::FakeKeybase;
using testsupport::UnitFile;

// A path of the host, under root.
std::string under(const std::string& root, const std::string& path) {
  return root + path;
}

void makeDir(const std::string& path) {
  ASSERT_TRUE(::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST)
      << path << ": " << lib::errnoText(errno);
}

struct Instance {
  explicit Instance(std::string n) : name(std::move(n)) {}
  std::string name;
  // The account's Keybase service, as the double stands for it.
  FakeKeybase service;
  DatagramSocket notify;
  std::unique_ptr<BotProcess> bot;
};

// The bot's environment for instance name: the unit's assignments, with
// the host's /var/lib and /run under root and the Keybase client's
// directory (the package's /usr/bin) at clientDir.
EnvChanges instanceEnvironment(const std::string& name, const std::string& root,
                               const std::string& clientDir) {
  const UnitFile unit = UnitFile::instance("meetingbot@.service.in", name);
  EnvChanges env;
  // Nothing of this test process's own steering reaches the bot.
  env.emplace_back("FAKE_KEYBASE_DIR", std::nullopt);
  env.emplace_back("NOTIFY_SOCKET", std::nullopt);
  for (auto [key, value] : unit.environment()) {
    if (key == "PATH") {
      EXPECT_EQ(value, "@KEYBASE_PATH@");
      value = clientDir + ":/usr/bin:/bin";
    } else if (value.starts_with("/var/lib/") || value.starts_with("/run/")) {
      value = under(root, value);
    }
    env.emplace_back(key, value);
  }
  // The directories systemd makes for the instance before it starts it.
  makeDir(under(
      root, "/var/lib/" + unit.get("Service", "StateDirectory").value_or("")));
  makeDir(under(
      root, "/run/" + unit.get("Service", "RuntimeDirectory").value_or("")));
  return env;
}

std::string statusAs(const std::string& username) {
  std::string status = testsupport::fixture("status.json");
  const std::string fixtureName = "\"quorvelbot\"";
  const std::size_t at = status.find(fixtureName);
  EXPECT_NE(at, std::string::npos);
  status.replace(at, fixtureName.size(), "\"" + username + "\"");
  return status;
}

TEST(Instances, TwoAccountsRunSideBySideEachWithItsOwnService) {
  const testsupport::TempDir root;
  makeDir(root.file("var"));
  makeDir(root.file("var/lib"));
  makeDir(root.file("run"));
  std::vector<std::unique_ptr<Instance>> instances;
  for (const char* name : {"alpha", "beta"}) {
    instances.push_back(std::make_unique<Instance>(name));
  }
  // One client program for both accounts, as on a real host.
  const std::string clientDir = instances[0]->service.binDir();
  for (auto& in : instances) {
    SCOPED_TRACE(in->name);
    in->service.answer("status", statusAs(in->name + "bot"));
    in->service.listen(1,
                       testsupport::convLine(in->name + "-c1") +
                           testsupport::convLine(in->name + "-c2"),
                       "stay");
    EnvChanges env = instanceEnvironment(in->name, root.path(), clientDir);
    // The account's service, where its runtime directory leads the client.
    const std::string runtime = root.path() + "/run/meetingbot-" + in->name;
    ASSERT_EQ(::symlink(in->service.scriptDir().c_str(),
                        (runtime + "/fake-keybase").c_str()),
              0);
    env.emplace_back("NOTIFY_SOCKET", in->notify.address());
    in->bot = std::make_unique<BotProcess>(BotProcess::Options{.env = env});
  }
  for (auto& in : instances) {
    SCOPED_TRACE(in->name);
    // The advertisement and two welcomes, all to this account's service.
    ASSERT_TRUE(in->service.waitForRequests(3));
    std::optional<std::string> ready;
    while ((ready = in->notify.receive()) && !ready->starts_with("READY=1")) {
    }
    EXPECT_EQ(ready, "READY=1\nSTATUS=Listening as " + in->name + "bot\n");
  }
  for (auto& in : instances) {
    SCOPED_TRACE(in->name);
    const std::vector<std::string> requests = in->service.requests();
    EXPECT_EQ(requests.size(), 3U);
    const std::string other = in->name == "alpha" ? "beta-c" : "alpha-c";
    for (const std::string& r : requests) {
      EXPECT_EQ(r.find(other), std::string::npos) << r;
    }
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [&](const std::string& r) {
                              return r.find("\"" + in->name + "-c") !=
                                     std::string::npos;
                            }),
              2);
    // The client was run by name, so from the unit's search path, whose
    // first directory holds it; the identity and version queries reached
    // this account's service too.
    const auto runs = in->service.invocations();
    ASSERT_GE(runs.size(), 5U);
    for (const auto& argv : runs) {
      ASSERT_FALSE(argv.empty());
      EXPECT_EQ(argv[0], "keybase");
    }
    (void)in->bot->stop();
    EXPECT_EQ(in->bot->logEntries(), std::vector<std::string>{"Starting..."});
  }
}

}  // namespace
