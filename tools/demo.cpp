// demo: shows meetingbot at work on a machine with no Keybase account and no
// internet. It starts the real bot against the Keybase client test double
// (fake-keybase, found on PATH as "keybase") and the local meeting service
// (fake-meet, reached through its proxy with its test CA), plays a short chat
// session into the client's event stream and prints what the chat users see,
// then the bot's log. The bot is pointed at the doubles by its environment
// alone: PATH, https_proxy and SSL_CERT_FILE.
//
// Usage: demo [--bot PATH] [--keybase PATH] [--meet PATH] [--api-host HOST]
//   The defaults are the programs of the same build: ../meetingbot,
//   fake-keybase and fake-meet beside this program. --api-host names the
//   meeting service's API host the bot was built for, when it is not the
//   public one, so that the local service's certificate names it too.
//
// Each event waits for the bot's answer (or, for a line the bot cannot read,
// for its log entry) before the next one goes out, with a deadline, so the
// transcript is in the order a user would see it. The bot's answers come
// from what the client double recorded. The last line sums up: how many of
// the events' answers were checked, and whether all were as expected.
// Exit status 0 when every event got
// the answer it should and every process of the demo has ended; 1 otherwise,
// with the reason in the transcript and on standard error; 2 for a wrong
// command line; 128 + N when signal N stopped it (after stopping the bot).

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/fd.h"
#include "lib/json_value.h"
#include "lib/json_writer.h"
#include "lib/lines.h"
#include "lib/process.h"
#include "lib/result.h"
#include "tests/support/files.h"
#include "tests/support/spawn.h"

extern "C" char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for a loaded machine or a sanitizer build; a healthy bot
// answers in milliseconds.
constexpr auto kStepDeadline = std::chrono::seconds(15);

constexpr std::string_view kBotName = "quorvelbot";  // the double's account

// ---------------------------------------------------------------------------
// Small helpers

using testsupport::readFile;
using testsupport::storeFile;

std::string jsonString(std::string_view s) {
  std::string out;
  lib::json::appendQuoted(out, s);
  return out;
}

// The text of a log line after its "YYYY/MM/DD HH:MM:SS " stamp, or the
// whole line when it has none.
std::string_view entryText(std::string_view line) {
  if (line.size() >= 20 && line[4] == '/' && line[7] == '/' &&
      line[13] == ':' && line[16] == ':' && line[19] == ' ') {
    return line.substr(20);
  }
  return line;
}

void say(std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), stdout);
  (void)std::fflush(stdout);
}

void complain(const std::string& text) {
  const std::string line = "demo: " + text + "\n";
  (void)!::write(2, line.data(), line.size());
}

// The signals this program takes through a signalfd instead of the usual
// way: SIGCHLD, and the ones that stop it, so that it can stop the bot and
// the meeting service before it ends.
sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) {
    sigaddset(&set, sig);
  }
  return set;
}

// Waits for changes to the files of a few directories, for a child of ours
// to end, or for a signal to stop.
class Watcher {
 public:
  explicit Watcher(const std::vector<std::string>& dirs)
      : files_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    for (const auto& d : dirs) {
      if (!files_.valid() ||
          ::inotify_add_watch(
              files_.get(), d.c_str(),
              IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
        ok_ = false;
      }
    }
    const sigset_t set = handledSignals();
    signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    ok_ = ok_ && signals_.valid();
  }

  // Waits until done() holds, checking again after every change; false when
  // the deadline passes or a signal to stop arrives first.
  bool waitUntil(const std::function<bool()>& done,
                 Clock::time_point deadline) {
    for (;;) {
      // Checked after the watches are armed, so no change slips in between.
      if (stopSignal_ != 0) {
        return false;
      }
      if (done()) {
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - Clock::now());
      if (left.count() <= 0) {
        return false;
      }
      // Without inotify or signalfd, look again every 10 ms.
      const int wait = static_cast<int>(ok_ ? left.count() + 1
                                            : std::min<long>(10, left.count()));
      pollfd p[2] = {{files_.get(), POLLIN, 0}, {signals_.get(), POLLIN, 0}};
      (void)::poll(p, 2, wait);
      char buf[4096];
      while (files_.valid() && ::read(files_.get(), buf, sizeof buf) > 0) {
      }
      signalfd_siginfo info{};
      while (signals_.valid() && ::read(signals_.get(), &info, sizeof info) ==
                                     static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo != SIGCHLD) {
          stopSignal_ = static_cast<int>(info.ssi_signo);
        }
      }
    }
  }

  // The signal that asked this program to stop, or 0.
  int stopSignal() const { return stopSignal_; }

 private:
  lib::Fd files_;
  lib::Fd signals_;
  bool ok_ = true;
  int stopSignal_ = 0;
};

// ---------------------------------------------------------------------------
// The chat session

struct Conversation {
  std::string id;
  std::string name;         // the channel's "name"
  std::string membersType;  // "team" or "impteamnative"
  std::string topic;        // a team channel's "topic_name"
  std::string label() const {
    return topic.empty() ? name : name + "#" + topic;
  }
};

const Conversation kTeam{
    "000064079cb1adfd233621e465fae31e1586046223fa985387aada955dbfdf0a",
    "jitsi-lovers", "team", "general"};
const Conversation kAlice{
    "0000c1f1d6ac5eeb008888484bc0cf503bd3b8de1992e3ec0f863e1e4c9e08aa",
    "alice,quorvelbot", "impteamnative", ""};

struct User {
  std::string name;
  std::string uid;
  std::string device;
};

const User kCarol{"carol", "d832f3b3d14fca2303caf7ca8deba919", "carol-desktop"};
const User kAliceUser{"alice", "aab7c9fed82fd59a99936002126a8619",
                      "alice-macbook"};
const User kBob{"bob", "9bc282359b4d304c986f10b2cf130219", "bob-pixel7"};

// The parts joined. (Long chains of operator+ set off a false -Wrestrict
// in g++ 12 at -O3.)
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    out.append(p);
  }
  return out;
}

std::string channelJson(const Conversation& c) {
  std::string out =
      cat({R"({"name":)", jsonString(c.name), R"(,"members_type":)",
           jsonString(c.membersType), R"(,"topic_type":"chat")"});
  if (!c.topic.empty()) {
    out += cat({R"(,"topic_name":)", jsonString(c.topic)});
  }
  return out + "}";
}

// A payment carried by a chat message, as the client shows it.
struct Payment {
  std::string text;   // "paymentText", e.g. "+5XLM@quorvelbot"
  std::string sent;   // the payment ID when it was sent
  std::string error;  // the failure when it was not
};

std::string paymentJson(const Payment& p) {
  const std::string result =
      p.error.empty()
          ? cat({R"({"resultTyp":0,"sent":)", jsonString(p.sent), "}"})
          : cat({R"({"resultTyp":1,"error":)", jsonString(p.error), "}"});
  return cat({R"({"username":)", jsonString(kBotName), R"(,"paymentText":)",
              jsonString(p.text), R"(,"result":)", result, "}"});
}

// A "chat" line as the client writes it for a text message. idJson is the
// message ID as it appears in the line (a number, unless the line is meant
// to be wrong).
std::string chatLine(const Conversation& c, const User& u,
                     std::string_view idJson, std::string_view body,
                     const std::vector<Payment>& payments) {
  std::string pays = "null";
  if (!payments.empty()) {
    pays = "[";
    for (std::size_t i = 0; i < payments.size(); ++i) {
      if (i > 0) {
        pays += ",";
      }
      pays += paymentJson(payments[i]);
    }
    pays += "]";
  }
  return cat({R"({"type":"chat","source":"remote","msg":{"id":)",
              idJson,
              R"(,"conversation_id":)",
              jsonString(c.id),
              R"(,"channel":)",
              channelJson(c),
              R"(,"sender":{"uid":)",
              jsonString(u.uid),
              R"(,"username":)",
              jsonString(u.name),
              R"(,"device_name":)",
              jsonString(u.device),
              R"(},"sent_at":1697558475,"sent_at_ms":1697558475272,)",
              R"("content":{"type":"text","text":{"body":)",
              jsonString(body),
              R"(,"payments":)",
              pays,
              R"(,"userMentions":null,"teamMentions":null}},"prev":null,)",
              R"("unread":false,"channel_mention":"none"},"pagination":)",
              R"({"next":"6051c7","previous":"6051c7","num":1,"last":false}})",
              "\n"});
}

std::string convLine(const Conversation& c, const User& creator) {
  return cat(
      {R"({"type":"chat_conv","conv":{"id":)", jsonString(c.id),
       R"(,"channel":)", channelJson(c),
       R"(,"is_default_conv":true,"unread":true,"active_at":1697558842,)",
       R"("active_at_ms":1697558842318,"member_status":"active",)",
       R"("creator_info":{"ctime":1694966412077,"username":)",
       jsonString(creator.name), "}}}\n"});
}

std::string walletLine(const std::string& id, const User& from, int status,
                       std::string_view statusText, std::string_view amount) {
  return cat({R"({"type":"wallet","source":"payment_status","notification":)",
              R"({"summary":{"id":)", jsonString(id), R"(,"txID":)",
              jsonString(id), R"(,"time":1697558619561,"statusSimplified":)",
              std::to_string(status), R"(,"statusDescription":)",
              jsonString(statusText), R"(,"amountDescription":)",
              jsonString(amount), R"(,"assetCode":"XLM","fromUsername":)",
              jsonString(from.name), R"(,"toUsername":)", jsonString(kBotName),
              R"(},"details":{"publicNote":"","feeChargedDescription":)",
              R"("0.0000100 XLM"}}})", "\n"});
}

// What a user wrote, as the transcript shows it.
struct Posted {
  const Conversation* conv = nullptr;
  const User* user = nullptr;
  std::uint64_t id = 0;
  std::string body;
  std::vector<Payment> payments;
};

// A request the bot should make: its kind ("send", "reply", "reaction",
// "advertisecommands") and how its text begins.
struct Answer {
  std::string kind;
  std::string starts{};
};

// One event of the session and the answers it should get.
struct Step {
  std::string narration{};  // what happens outside the chat, if anything
  Posted posted{};          // the message a user wrote, if any
  std::string line{};       // the event line the client writes
  std::vector<Answer> answers{};
  // Or, when it makes none, the log entry to wait for.
  std::string logEntry{};
};

const std::string kDonationId =
    "5fe8d3d7e4f510c78bd5a5517722fe16ad84e1b3994b9a892475c58f30e2f2c7";

std::vector<Step> session() {
  std::vector<Step> steps;
  steps.push_back({.narration = "carol adds " + std::string(kBotName) +
                                " to the team " + kTeam.name +
                                "; the client reports the new conversation.",
                   .line = convLine(kTeam, kCarol),
                   .answers = {{"send", "Hello there!!"}}});

  Posted jitsi{&kTeam, &kCarol, 3, "!jitsi", {}};
  steps.push_back({.posted = jitsi,
                   .line = chatLine(kTeam, kCarol, "3", jitsi.body, {}),
                   .answers = {{"send", "Here's your meeting:\n"}}});

  Posted mention{&kAlice,
                 &kAliceUser,
                 15,
                 "@" + std::string(kBotName) + " can we get a call going?",
                 {}};
  steps.push_back({.posted = mention,
                   .line = chatLine(kAlice, kAliceUser, "15", mention.body, {}),
                   .answers = {{"send", "Here's your meeting:\n"}}});

  Posted chatter{&kTeam, &kBob, 4, "morning all, standup moved to 10:30", {}};
  steps.push_back({.posted = chatter,
                   .line = chatLine(kTeam, kBob, "4", chatter.body, {}),
                   .answers = {}});

  // The message ID is a text here, where the client writes a number. The
  // bot logs the failure and reads on.
  Posted unreadable{&kAlice, &kAliceUser, 16, "see you then", {}};
  steps.push_back(
      {.narration = "The client passes on alice's next message in a line the "
                    "bot cannot read: its message ID is the text \"16\".",
       .posted = unreadable,
       .line = chatLine(kAlice, kAliceUser, R"("16")", unreadable.body, {}),
       .logEntry = "---[ error ]---"});

  // One message with two payments: the first goes through, the second
  // fails. The bot remembers the first before it reacts to the second, so
  // once the reaction is there the wallet's report can follow.
  Posted donation{&kAlice,
                  &kAliceUser,
                  17,
                  "+5XLM@quorvelbot +2500XLM@quorvelbot thanks for hosting!",
                  {{"+5XLM@quorvelbot", kDonationId, ""},
                   {"+2500XLM@quorvelbot", "",
                    "Your available to send is *12.4999900 XLM*."}}};
  steps.push_back({.posted = donation,
                   .line = chatLine(kAlice, kAliceUser, "17", donation.body,
                                    donation.payments),
                   .answers = {{"reaction", ":cry:"}}});

  steps.push_back(
      {.narration = "The wallet reports alice's 5 XLM to " +
                    std::string(kBotName) + " as completed.",
       .line = walletLine(kDonationId, kAliceUser, 3, "completed", "5 XLM"),
       .answers = {{"reply", "Thank you so much!"}}});

  return steps;
}

// ---------------------------------------------------------------------------
// The transcript

// A request the bot made, as the client double recorded it.
struct Request {
  std::string kind;  // "send", "reply", "reaction", "advertisecommands", ...
  std::string conv;
  std::string body;
  std::uint64_t target = 0;  // the message replied or reacted to
  std::vector<std::string> commands;
  std::string description;
  std::string raw;
};

std::uint64_t number(const lib::json::Value* v) {
  std::uint64_t n = 0;
  if (v != nullptr) {
    for (char c : v->str()) {
      if (c < '0' || c > '9') {
        return 0;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
  }
  return n;
}

Request parseRequest(const std::string& json) {
  Request r;
  r.raw = json;
  lib::Result<lib::json::Value> doc = lib::json::parse(json);
  if (!doc) {
    r.kind = "unreadable";
    return r;
  }
  if (const auto* m = doc->find("method")) {
    r.kind = m->str();
  }
  const lib::json::Value* params = doc->find("params");
  const lib::json::Value* o =
      params != nullptr ? params->find("options") : nullptr;
  if (o == nullptr) {
    return r;
  }
  if (const auto* c = o->find("conversation_id")) {
    r.conv = c->str();
  }
  if (const auto* m = o->find("message")) {
    if (const auto* b = m->find("body")) {
      r.body = b->str();
    }
  }
  if (const auto* t = o->find("reply_to")) {
    r.target = number(t);
    if (r.kind == "send") {
      r.kind = "reply";
    }
  }
  if (const auto* t = o->find("message_id")) {
    r.target = number(t);
  }
  if (const auto* ads = o->find("advertisements")) {
    for (const auto& ad : ads->items()) {
      if (const auto* cmds = ad.find("commands")) {
        for (const auto& c : cmds->items()) {
          if (const auto* n = c.find("name")) {
            r.commands.push_back(n->str());
          }
          if (const auto* d = c.find("description")) {
            r.description = d->str();
          }
        }
      }
    }
  }
  return r;
}

// A text of one line follows its heading; a text of several lines, or one
// the bot posted, goes on the lines after it, indented.
std::string block(std::string_view text, bool alwaysBelow = false) {
  if (!alwaysBelow && text.find('\n') == std::string_view::npos) {
    return " " + std::string(text) + "\n";
  }
  std::string out = "\n";
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lf = text.size();
    }
    out += "    " + std::string(text.substr(start, lf - start)) + "\n";
    start = lf + 1;
  }
  return out;
}

class Transcript {
 public:
  void add(const Posted& p) {
    messages_[{p.conv->id, p.id}] = p;
    std::string out =
        "[" + p.conv->label() + "] " + p.user->name + ":" + block(p.body);
    for (const auto& pay : p.payments) {
      out += pay.error.empty() ? "    (payment " + pay.text + ": sent)\n"
                               : "    (payment " + pay.text + ": failed, \"" +
                                     pay.error + "\")\n";
    }
    say(out);
  }

  void show(const Request& r) const {
    const std::string where = "[" + label(r.conv) + "] ";
    const std::string bot(kBotName);
    if (r.kind == "advertisecommands") {
      std::string list;
      for (const auto& c : r.commands) {
        list += (list.empty() ? "!" : ", !") + c;
      }
      say("* " + bot + " offers its commands in the chat's command menu: " +
          list + " (\"" + r.description + "\")\n");
    } else if (r.kind == "send") {
      say(where + bot + ":" + block(r.body, true));
    } else if (r.kind == "reply") {
      say(where + bot + ", replying to " + about(r) + ":" +
          block(r.body, true));
    } else if (r.kind == "reaction") {
      say(where + bot + " reacts " + r.body + " to " + about(r) + "\n");
    } else {
      say("* " + bot + " asks the client: " + r.raw + "\n");
    }
  }

 private:
  std::string label(const std::string& conv) const {
    for (const Conversation* c : {&kTeam, &kAlice}) {
      if (c->id == conv) {
        return c->label();
      }
    }
    return conv;
  }
  std::string about(const Request& r) const {
    auto it = messages_.find({r.conv, r.target});
    if (it == messages_.end()) {
      return "message " + std::to_string(r.target);
    }
    return it->second.user->name + "'s \"" + it->second.body + "\"";
  }

  std::map<std::pair<std::string, std::uint64_t>, Posted> messages_;
};

// ---------------------------------------------------------------------------
// Processes

// The directory this program lives in.
std::string ownDir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

struct Options {
  std::string bot;
  std::string keybase;
  std::string meet;
  std::string apiHost{};  // empty: the public service's, which fake-meet names
};

std::optional<Options> parseOptions(int argc, char** argv) {
  const std::string dir = ownDir();
  Options o{dir + "/../meetingbot", dir + "/fake-keybase", dir + "/fake-meet"};
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    std::string* into = a == "--bot"        ? &o.bot
                        : a == "--keybase"  ? &o.keybase
                        : a == "--meet"     ? &o.meet
                        : a == "--api-host" ? &o.apiHost
                                            : nullptr;
    if (into == nullptr || i + 1 == argc) {
      complain(
          "usage: demo [--bot PATH] [--keybase PATH] [--meet PATH] "
          "[--api-host HOST]");
      return std::nullopt;
    }
    *into = argv[++i];
  }
  for (const std::string* p : {&o.bot, &o.keybase, &o.meet}) {
    if (::access(p->c_str(), X_OK) != 0) {
      complain("cannot run " + *p + ": " + lib::errnoText(errno));
      return std::nullopt;
    }
  }
  return o;
}

// Starts fake-meet and waits until it accepts connections; returns the
// proxy's port.
lib::Result<std::string> startMeet(std::optional<lib::Child>& child,
                                   const std::string& program,
                                   const std::string& dir,
                                   const std::string& apiHost) {
  std::vector<std::string> argv = {program, "--dir", dir};
  if (!apiHost.empty()) {
    argv.insert(argv.end(), {"--host", apiHost});
  }
  lib::Result<lib::Child> c = lib::spawnReader(argv);
  if (!c) {
    return c.error();
  }
  child.emplace(std::move(*c));
  const auto deadline = Clock::now() + kStepDeadline;
  std::string seen;
  while (seen.find("ready\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) {
      return lib::Error{"the meeting service did not start"};
    }
    pollfd p{child->output().get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) {
      continue;
    }
    char buf[256];
    const ssize_t n = ::read(child->output().get(), buf, sizeof buf);
    if (n == 0) {
      return lib::Error{"the meeting service ended at its start: " +
                        readFile(dir + "/errors")};
    }
    if (n > 0) {
      seen.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::istringstream ports(readFile(dir + "/ports"));
  for (std::string key, value; ports >> key >> value;) {
    if (key == "proxy") {
      return value;
    }
  }
  return lib::Error{"the meeting service gave no proxy port"};
}

// The environment the bot runs with: ours, with the doubles in front.
std::vector<std::string> botEnvironment(const std::string& binDir,
                                        const std::string& fakeDir,
                                        const std::string& proxyPort,
                                        const std::string& caFile) {
  const std::vector<std::string_view> dropped = {
      "BOT_DEBUG",   "FAKE_KEYBASE_DIR", "PATH",         "https_proxy",
      "HTTPS_PROXY", "no_proxy",         "NO_PROXY",     "all_proxy",
      "ALL_PROXY",   "SSL_CERT_FILE",    "SSL_CERT_DIR", "CURL_CA_BUNDLE"};
  std::vector<std::string> env;
  std::string path = binDir;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name == "PATH") {
      path += ":" + std::string(entry.substr(5));
    }
    bool drop = false;
    for (auto d : dropped) {
      drop = drop || name == d;
    }
    if (!drop) {
      env.emplace_back(entry);
    }
  }
  const std::string proxy = "http://127.0.0.1:" + proxyPort;
  env.push_back("PATH=" + path);
  env.push_back("FAKE_KEYBASE_DIR=" + fakeDir);
  env.push_back("https_proxy=" + proxy);
  env.push_back("HTTPS_PROXY=" + proxy);
  env.push_back("SSL_CERT_FILE=" + caFile);
  return env;
}

// Starts the bot with "-debug", standard input from /dev/null and standard
// output and error into files.
lib::Result<pid_t> startBot(const std::string& program,
                            std::vector<std::string> env,
                            const std::string& outFile,
                            const std::string& logFile) {
  return testsupport::spawnProcess(
      {"meetingbot", "-debug"},
      {.program = program,
       .env = std::move(env),
       .out = testsupport::Redirect::truncate(outFile),
       .err = testsupport::Redirect::append(logFile)});
}

// Reaps every process left of the demo. This program is the subreaper of
// everything it started, so the client processes that the bot leaves behind
// come to it; SIGCHLD is blocked, so none of their ends is missed.
bool reapAll(Clock::time_point deadline) {
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      continue;
    }
    if (pid < 0 && errno == EINTR) {
      continue;
    }
    if (pid < 0) {
      return errno == ECHILD;
    }
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) {
      return false;
    }
    const timespec ts{static_cast<time_t>(left.count() / 1000000000),
                      static_cast<long>(left.count() % 1000000000)};
    (void)::sigtimedwait(&chld, nullptr, &ts);
  }
}

// ---------------------------------------------------------------------------

class Demo {
 public:
  Demo(Options options, std::string dir)
      : options_(std::move(options)),
        dir_(std::move(dir)),
        fakeDir_(dir_ + "/fake"),
        watcher_({dir_, fakeDir_}) {}

  // Plays the session; false when the bot did not answer as it should.
  bool run() {
    say("Transcript\n==========\n");
    const std::string meetDir = dir_ + "/meet";
    const std::string binDir = dir_ + "/bin";
    std::error_code ec;
    std::filesystem::create_directories(meetDir, ec);
    std::filesystem::create_directories(binDir, ec);
    const auto keybase = std::filesystem::absolute(options_.keybase, ec);
    std::filesystem::create_symlink(keybase, binDir + "/keybase", ec);
    if (ec) {
      return fail("cannot link " + binDir + "/keybase: " + ec.message());
    }
    // The first event stream stays open and passes on every line appended
    // to listen.out.
    if (!storeFile(fakeDir_ + "/listen.out", "", false) ||
        !storeFile(fakeDir_ + "/listen.end", "follow\n", false)) {
      return fail("cannot write the client's script in " + fakeDir_);
    }
    lib::Result<std::string> proxyPort =
        startMeet(meet_, options_.meet, meetDir, options_.apiHost);
    if (!proxyPort) {
      return fail(proxyPort.error().text);
    }
    lib::Result<pid_t> pid = startBot(
        options_.bot,
        botEnvironment(binDir, fakeDir_, *proxyPort, meetDir + "/ca.pem"),
        dir_ + "/bot.stdout", logFile());
    if (!pid) {
      return fail(pid.error().text);
    }
    bot_ = *pid;

    bool ok = true;
    // At start the bot advertises its commands, then listens.
    std::size_t shown = 0;
    if (!waitFor("start listening", [&] {
          return hasEntry("Starting...") &&
                 readFile(fakeDir_ + "/listen.log").find("start 1 ") !=
                     std::string::npos;
        })) {
      return false;
    }
    answered_ = 1;
    std::vector<std::size_t> starts;  // the first request of each step
    std::vector<std::vector<Answer>> wanted;
    starts.push_back(0);
    wanted.push_back({{"advertisecommands"}});
    shown = showNew(shown);

    for (const Step& step : session()) {
      say("\n");
      if (!step.narration.empty()) {
        say("* " + step.narration + "\n");
      }
      if (step.posted.conv != nullptr) {
        transcript_.add(step.posted);
      }
      starts.push_back(requests().size());
      wanted.push_back(step.answers);
      const std::size_t want = starts.back() + step.answers.size();
      const std::size_t errorsBefore = countEntries(step.logEntry);
      if (!storeFile(fakeDir_ + "/listen.out", step.line, true)) {
        return fail("cannot append to " + fakeDir_ + "/listen.out");
      }
      bool answered = true;
      if (!step.answers.empty()) {
        answered = waitFor("answer", [&] { return requests().size() >= want; });
      } else if (!step.logEntry.empty()) {
        // The entry after the heading is the failure itself, written whole.
        answered = waitFor("log the failure", [&] {
          return countEntries(step.logEntry) > errorsBefore &&
                 entryAfter(step.logEntry, errorsBefore);
        });
        if (answered) {
          say("    (the bot does not answer; it writes the failure to its "
              "log)\n");
        }
      }
      shown = showNew(shown);
      if (botStatus_ || watcher_.stopSignal() != 0) {
        return false;
      }
      ok = ok && answered;
      answered_ += answered ? 1 : 0;
    }
    ok = checkAnswers(starts, wanted) && ok;
    return ok;
  }

  // Stops the bot and the meeting service and waits for every process of
  // the demo to end.
  bool stop() {
    if (bot_ > 0) {
      (void)::kill(bot_, SIGTERM);
      int status = 0;
      while (::waitpid(bot_, &status, 0) < 0 && errno == EINTR) {
      }
      bot_ = -1;
    }
    if (meet_) {
      meet_->signal(SIGTERM);
      (void)meet_->wait();
      meet_.reset();
    }
    if (!reapAll(Clock::now() + kStepDeadline)) {
      return fail("processes of the demo are still running");
    }
    return true;
  }

  int stopSignal() const { return watcher_.stopSignal(); }

  // The line that sums up the demo, given whether all of it went well.
  std::string summary(bool ok) const {
    const std::string all = std::to_string(session().size() + 1);
    if (!checked_) {
      return "demo: stopped after " + std::to_string(answered_) + " of " + all +
             " answers, before they could be checked (see \"!!\" above)";
    }
    std::string line = "demo: " + all + " answers checked, ";
    if (unexpected_ > 0) {
      return line + std::to_string(unexpected_) +
             " not as expected (see \"!!\" above)";
    }
    line += "all as expected";
    return ok ? line : line + ", but the demo failed (see \"!!\" above)";
  }

  // Prints the bot's log. False if the bot wrote to its standard output,
  // which it never should.
  bool showLog() const {
    say("\nThe bot's log\n=============\n");
    say(readFile(logFile()));
    const std::string out = readFile(dir_ + "/bot.stdout");
    if (!out.empty()) {
      return fail("the bot wrote to its standard output: " + out);
    }
    return true;
  }

 private:
  std::string logFile() const { return dir_ + "/bot.log"; }

  // Waits for done() with the step's deadline. Fails, saying so, when the
  // deadline passes or the bot ends first.
  bool waitFor(std::string_view what, const std::function<bool()>& done) {
    if (watcher_.waitUntil([&] { return done() || botEnded(); },
                           Clock::now() + kStepDeadline) &&
        !botStatus_) {
      return true;
    }
    if (watcher_.stopSignal() != 0) {
      return fail("stopped by signal " + std::to_string(watcher_.stopSignal()));
    }
    if (botStatus_) {
      return fail("the bot ended (" + *botStatus_ + ") before it could " +
                  std::string(what));
    }
    return fail("the bot did not " + std::string(what) + " within " +
                std::to_string(kStepDeadline.count()) + " s");
  }

  // Whether the bot has ended; reaps it and keeps how it ended.
  bool botEnded() {
    if (botStatus_) {
      return true;
    }
    int status = 0;
    if (bot_ <= 0 || ::waitpid(bot_, &status, WNOHANG) != bot_) {
      return false;
    }
    bot_ = -1;
    botStatus_ = WIFSIGNALED(status)
                     ? "killed by signal " + std::to_string(WTERMSIG(status))
                     : "exit status " + std::to_string(WEXITSTATUS(status));
    return true;
  }

  std::vector<std::string> requests() const {
    return testsupport::splitCompleteLines(
        readFile(fakeDir_ + "/requests.log"));
  }

  std::vector<std::string> logLines() const {
    return testsupport::splitCompleteLines(readFile(logFile()));
  }

  bool hasEntry(std::string_view text) const { return countEntries(text) > 0; }

  std::size_t countEntries(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : logLines()) {
      n += !text.empty() && entryText(l) == text ? 1 : 0;
    }
    return n;
  }

  // Whether a complete entry follows the (skip+1)th entry of text: the bot
  // writes the error's JSON whole, ending in a line of "}" or a number.
  bool entryAfter(std::string_view text, std::size_t skip) const {
    const auto lines = logLines();
    std::size_t seen = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (entryText(lines[i]) == text && seen++ == skip) {
        for (std::size_t j = i + 1; j < lines.size(); ++j) {
          if (lines[j] == "}" || entryText(lines[j]) == "{}" ||
              (entryText(lines[j]).find_first_not_of("0123456789") ==
                   std::string_view::npos &&
               !entryText(lines[j]).empty())) {
            return true;
          }
        }
      }
    }
    return false;
  }

  std::size_t showNew(std::size_t shown) const {
    const auto all = requests();
    for (std::size_t i = shown; i < all.size(); ++i) {
      transcript_.show(parseRequest(all[i]));
    }
    return all.size();
  }

  // Every step got exactly the answers it should, no more and no other.
  bool checkAnswers(const std::vector<std::size_t>& starts,
                    const std::vector<std::vector<Answer>>& wanted) {
    const auto all = requests();
    bool ok = true;
    checked_ = true;
    for (std::size_t s = 0; s < starts.size(); ++s) {
      const std::size_t end =
          s + 1 < starts.size() ? starts[s + 1] : all.size();
      std::vector<Request> got;
      for (std::size_t i = starts[s]; i < end && i < all.size(); ++i) {
        got.push_back(parseRequest(all[i]));
      }
      bool same = got.size() == wanted[s].size();
      for (std::size_t i = 0; same && i < got.size(); ++i) {
        same = got[i].kind == wanted[s][i].kind &&
               got[i].body.starts_with(wanted[s][i].starts);
      }
      if (same) {
        continue;
      }
      std::string gotText;
      for (const auto& r : got) {
        gotText += (gotText.empty() ? "" : ", ") + r.kind + " " +
                   jsonString(r.body.substr(0, 40));
      }
      std::string wantText;
      for (const auto& w : wanted[s]) {
        wantText += (wantText.empty() ? "" : ", ") + w.kind + " " +
                    jsonString(w.starts + "...");
      }
      ++unexpected_;
      ok = fail("event " + std::to_string(s) + " got " +
                (gotText.empty() ? "nothing" : gotText) +
                " from the bot where it should get " +
                (wantText.empty() ? "nothing" : wantText));
    }
    return ok;
  }

  static bool fail(const std::string& why) {
    say("!! " + why + "\n");
    complain(why);
    return false;
  }

  Options options_;
  std::string dir_;
  std::string fakeDir_;
  Watcher watcher_;
  Transcript transcript_;
  std::optional<lib::Child> meet_;
  pid_t bot_ = -1;
  std::optional<std::string> botStatus_;  // how the bot ended, once it did
  std::size_t answered_ = 0;    // events answered in time, the start included
  bool checked_ = false;        // whether the answers were compared
  std::size_t unexpected_ = 0;  // events whose answers were wrong
};

lib::Result<std::string> makeTempDir() {
  std::error_code ec;
  const auto base = std::filesystem::temp_directory_path(ec);
  if (ec) {
    return lib::Error{"no temporary directory: " + ec.message()};
  }
  std::string tmpl = (base / "meetingbot-demo-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return lib::Error{"mkdtemp " + tmpl + ": " + lib::errnoText(errno)};
  }
  if (::mkdir((tmpl + "/fake").c_str(), 0755) != 0) {
    return lib::Error{"mkdir " + tmpl + "/fake: " + lib::errnoText(errno)};
  }
  return tmpl;
}

int demoMain(int argc, char** argv) {
  std::optional<Options> options = parseOptions(argc, argv);
  if (!options) {
    return 2;
  }
  // Orphans of the bot (its client processes) come to us to be reaped, and
  // their ends wait as pending SIGCHLDs until then. A signal to stop waits
  // likewise, until the bot and the meeting service are stopped. Children
  // start with an empty signal mask.
  const sigset_t handled = handledSignals();
  (void)::pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  lib::ignoreSigpipe();

  lib::Result<std::string> dir = makeTempDir();
  if (!dir) {
    complain(dir.error().text);
    return 1;
  }
  say("meetingbot demo: the bot runs against a stand-in for the Keybase "
      "client,\nlogged in as " +
      std::string(kBotName) +
      ", and a local meeting service; nothing leaves this machine.\n\n");
  bool ok = false;
  int stopSignal = 0;
  std::string summary;
  {
    Demo demo(*options, *dir);
    ok = demo.run();
    ok = demo.stop() && ok;
    ok = demo.showLog() && ok;
    stopSignal = demo.stopSignal();
    summary = demo.summary(ok && stopSignal == 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
  say("\n" + summary + "\n");
  if (stopSignal != 0) {
    return 128 + stopSignal;
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return demoMain(argc, argv);
  } catch (const std::exception& e) {
    complain(std::string("unexpected failure: ") + e.what());
  } catch (...) {
    complain("unexpected failure");
  }
  return 1;
}
