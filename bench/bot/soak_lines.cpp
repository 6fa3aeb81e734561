/*
 * Builds numbered event lines from recorded samples and checks the bot's requests against them.
 * The line number n ties it together: soakKinds fixes the kind of line n, SoakLines writes n into
 * conversation, message or payment IDs, and SoakTally reads it back from a request's conversation
 * to find the line it answers. A donation takes a further step, as its completion is to be sent
 * only after SoakTally::add has returned its number. SoakLines::missing has to be empty before
 * lines are built.
 */
#include "bench/bot/soak_lines.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "bench/bot/running_bot.h"
#include "tests/support/process_watch.h"
#include "tests/support/requests.h"

namespace botbench {
namespace {

// Replaces the text value that follows key (such as
// "\"conversation_id\":\"") in line with value; false when line has no key.
bool setText(std::string& line, std::string_view key, std::string_view value) {
  const std::size_t at = line.find(key);
  if (at == std::string::npos) {
    return false;
  }
  const std::size_t from = at + key.size();
  // The old value is taken to end at the next quote, and the new one goes in unescaped, so value
  // must not need escaping. Only the first copy of key is changed.
  const std::size_t end = line.find('"', from);
  if (end == std::string::npos) {
    return false;
  }
  line.replace(from, end - from, value);
  return true;
}

// Replaces every copy of from in text with to; false when there is none.
bool replaceAll(std::string& text, std::string_view from, std::string_view to) {
  bool any = false;
  // The search goes on behind the inserted text, so a copy of from inside to is not replaced
  // again. from must not be empty, as an empty text is found at every position.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    any = true;
  }
  return any;
}

// Ends right before the number, which is not quoted in the samples and runs up to the next comma.
constexpr std::string_view kMsgId = R"("msg":{"id":)";

// The line with its message ID set to id.
std::string withMessageId(std::string line, std::uint64_t id) {
  // A line without a message ID comes back unchanged.
  const std::size_t at = line.find(kMsgId);
  if (at != std::string::npos) {
    const std::size_t from = at + kMsgId.size();
    line.replace(from, line.find(',', from) - from, std::to_string(id));
  }
  return line;
}

// "feed" and 60 hexadecimal digits make 64 characters, the length of the payment ID taken from the
// sample. For n = 255 that is "feed", 58 zeros and "ff".
std::string soakPayment(std::uint64_t n) {
  char buf[72];
  (void)std::snprintf(buf, sizeof buf, "feed%060llx",
                      static_cast<unsigned long long>(n));
  return buf;
}

}  // namespace

// Four hexadecimal digits for the kind and 60 decimal digits for n, 64 characters in all. A kind
// of value 2 with n = 17 gives "0002", 58 zeros and "17". parseSoakConversation has to change
// together with this format.
std::string soakConversation(Event kind, std::uint64_t n) {
  char buf[72];
  (void)std::snprintf(buf, sizeof buf, "%04x%060llu",
                      static_cast<unsigned>(kind),
                      static_cast<unsigned long long>(n));
  return buf;
}

bool parseSoakConversation(std::string_view id, Event& kind, std::uint64_t& n) {
  unsigned k = 0;
  // The length is checked first, so that the fixed offsets stay inside id. Each number must fill
  // its field to the end, which refuses IDs with other characters in them. A kind with a value
  // above undecodable is refused too, so one added behind it needs a change here. On false, kind
  // is untouched but n may have been overwritten.
  if (id.size() != 64 ||
      std::from_chars(id.data(), id.data() + 4, k, 16).ptr != id.data() + 4 ||
      std::from_chars(id.data() + 4, id.data() + 64, n).ptr != id.data() + 64 ||
      k > static_cast<unsigned>(Event::undecodable)) {
    return false;
  }
  kind = static_cast<Event>(k);
  return true;
}

SoakLines::SoakLines() {
  const std::vector<std::string> all =
      testsupport::readLines(TEST_FIXTURES_DIR "/events-real.jsonl");
  // Gives the first sample that contains all the parts, in whatever order, or an empty string,
  // which missing() then reports.
  const auto find = [&](std::initializer_list<std::string_view> parts) {
    for (const std::string& l : all) {
      if (std::all_of(parts.begin(), parts.end(), [&](std::string_view p) {
            return l.find(p) != std::string::npos;
          })) {
        return l;
      }
    }
    return std::string();
  };
  greeting_ = find({R"({"type":"chat_conv","conv":{"id":")"});
  meeting_ = find({R"("body":"!jitsi")", R"("members_type":"impteamnative")"});
  donation_ = find({R"("paymentText":"+5XLM@quorvelbot")", R"("resultTyp":1)"});
  pending_ = find({R"({"type":"wallet","source":"payment","notification")",
                   R"("statusSimplified":1)"});
  completion_ = find({R"({"type":"wallet","source":"payment_status")",
                      R"("statusSimplified":3)"});
  for (std::string& l : plainChatLines()) {
    l.pop_back();  // its line feed
    plain_.push_back(std::move(l));
  }
  // The sent payment of the donation, which the wallet lines report.
  const std::size_t sent = donation_.find(R"("sent":")");
  if (sent != std::string::npos) {
    // 8 is the length of the key searched for, quotes and colon included; the 64 characters behind
    // it are the payment ID.
    payment_ = donation_.substr(sent + 8, 64);
  }
  // A failed payment alone: the donation without its sent payment.
  failed_ = donation_;
  // The sample lists a +5XLM payment and then a +2500XLM one. Erasing from the start of the first
  // to the start of the second leaves the second alone, and the body is changed to match it.
  const std::size_t first = failed_.find(
      R"({"username":"quorvelbot","paymentText":"+5XLM@quorvelbot")");
  const std::size_t second =
      failed_.find(R"({"username":"quorvelbot","paymentText":"+2500XLM@)");
  // The order matters, since second - first is unsigned and would wrap around. Without both
  // payments in this order the line is cleared, and missing() names it.
  if (first != std::string::npos && second != std::string::npos &&
      first < second) {
    failed_.erase(first, second - first);
    (void)setText(failed_, R"("body":")", "+2500XLM@quorvelbot");
  } else {
    failed_.clear();
  }
  if (!plain_.empty()) {
    undecodable_ = plain_.front();
    const std::size_t at = undecodable_.find(kMsgId);
    if (at != std::string::npos) {
      const std::size_t from = at + kMsgId.size();
      const std::size_t end = undecodable_.find(',', from);
      // Quotes around the number turn "id":7 into "id":"7", a string where a number belongs. The
      // closing quote goes in first, because inserting at from would shift end.
      undecodable_.insert(end, "\"");
      undecodable_.insert(from, "\"");
    } else {
      undecodable_.clear();
    }
  }
}

std::string SoakLines::missing() const {
  std::string out;
  for (const auto& [name, line] :
       {std::pair{"greeting", &greeting_}, std::pair{"meeting", &meeting_},
        std::pair{"donation", &donation_}, std::pair{"failed", &failed_},
        std::pair{"pending", &pending_}, std::pair{"completion", &completion_},
        std::pair{"undecodable", &undecodable_}}) {
    if (line->empty()) {
      out += std::string(out.empty() ? "" : ", ") + name;
    }
  }
  // A payment ID of the wrong length is reported under this name as well. An empty plain_ would
  // make line() divide by zero when it picks a sample.
  if (plain_.empty() || payment_.size() != 64) {
    out += std::string(out.empty() ? "" : ", ") + "plain";
  }
  return out.empty() ? "" : "no sample line for: " + out;
}

std::string SoakLines::line(Event kind, std::uint64_t n) const {
  std::string l;
  const std::string conv = soakConversation(kind, n);
  switch (kind) {
    case Event::plain:
      // The plain samples are used in turn and go out with their own IDs, so n only selects one.
      l = plain_[n % plain_.size()];
      break;
    case Event::greeting:
      l = greeting_;
      (void)setText(l, R"("conv":{"id":")", conv);
      break;
    case Event::meeting:
      l = withMessageId(meeting_, n);
      (void)setText(l, R"("conversation_id":")", conv);
      break;
    case Event::failedPayment:
      l = withMessageId(failed_, n);
      (void)setText(l, R"("conversation_id":")", conv);
      break;
    // Each copy of the sample's payment ID is replaced, so that the pending line and the
    // completion made with the same n refer to this donation.
    case Event::donation:
      l = withMessageId(donation_, n);
      (void)setText(l, R"("conversation_id":")", conv);
      (void)replaceAll(l, payment_, soakPayment(n));
      break;
    // n is the number of the donation here, not of the pending line itself, which is why the
    // caller passes one less than the line's own number.
    case Event::pending:
      l = pending_;
      (void)replaceAll(l, payment_, soakPayment(n));
      break;
    case Event::undecodable:
      l = undecodable_;
      break;
  }
  // The samples are stored without their line feeds.
  l.push_back('\n');
  return l;
}

// Carries the same payment ID as donation line n. It has no number of its own and no entry in
// soakKinds, which only leaves room for it in the total.
std::string SoakLines::completion(std::uint64_t n) const {
  std::string l = completion_;
  (void)replaceAll(l, payment_, soakPayment(n));
  l.push_back('\n');
  return l;
}

std::vector<Event> soakKinds(std::size_t lines) {
  using E = Event;
  // A pending line directly follows its donation, and the feeder relies on that to find the
  // donation's number. The 19 entries hold one donation, so a full cycle makes 20 lines with its
  // completion.
  constexpr E kCycle[] = {
      E::greeting,      E::plain,    E::meeting, E::greeting,    E::plain,
      E::failedPayment, E::greeting, E::plain,   E::donation,    E::pending,
      E::greeting,      E::meeting,  E::plain,   E::undecodable, E::greeting,
      E::failedPayment, E::plain,    E::meeting, E::plain};
  std::vector<Event> kinds(1);  // numbered from 1
  std::size_t donations = 0;
  // Entry 0 is a filler and does not count, while each donation counts twice, for itself and its
  // completion.
  while (kinds.size() - 1 + donations < lines) {
    E k = kCycle[(kinds.size() - 1) % std::size(kCycle)];
    // With lines = 9, eight entries are out when the donation's turn comes; it and its completion
    // would make 10, so a plain line takes its place. That reaches the total, so no pending line
    // follows without its donation.
    if (k == E::donation && kinds.size() + donations + 1 > lines) {
      k = E::plain;  // its completion would make one line too many
    }
    donations += k == E::donation ? 1 : 0;
    kinds.push_back(k);
  }
  return kinds;
}

std::optional<Request> parseRequest(std::string_view json) {
  std::optional<testsupport::ChatRequest> got =
      testsupport::parseChatRequest(json);
  if (!got) {
    return std::nullopt;
  }
  // Absent or unreadable text gives 0, which matches no line because the numbering starts at 1.
  const auto number = [](const std::optional<std::string>& text) {
    std::uint64_t n = 0;
    if (text) {
      (void)std::from_chars(text->data(), text->data() + text->size(), n);
    }
    return n;
  };
  return Request{.method = std::move(got->method),
                 .conv = std::move(got->conv),
                 .body = std::move(got->body),
                 .messageId = number(got->messageId),
                 .replyTo = number(got->replyTo)};
}

// got_ takes its size from kinds_, as the parameter has been moved from by then. kinds_ therefore
// has to be declared before got_ in the class.
SoakTally::SoakTally(std::vector<Event> kinds)
    : kinds_(std::move(kinds)), got_(kinds_.size()) {
  for (const Event k : kinds_) {
    // A donation gets two replies: a :cry: reaction for its failed payment and the thanks once the
    // other one is completed.
    wanted_ +=
        k == Event::greeting || k == Event::meeting || k == Event::failedPayment
            ? 1
        : k == Event::donation ? 2
                               : 0;
  }
}

std::uint64_t SoakTally::add(const Request& r) {
  if (r.method == "advertisecommands") {
    return 0;
  }
  // Stray and doubled replies count here too, so reaching wanted() does not yet show that the
  // replies were the right ones.
  ++requests_;
  Event kind{};
  std::uint64_t n = 0;
  // n is checked against the range before it is used as an index. The kind in the ID must also be
  // the one planned for that line.
  if (!parseSoakConversation(r.conv, kind, n) || n == 0 || n >= kinds_.size() ||
      kinds_[n] != kind) {
    ++stray_;
    return 0;
  }
  Got& g = got_[n];
  if (r.method == "send" && r.body.starts_with(kWelcome)) {
    ++g.welcome;
  } else if (r.method == "send" && r.body.starts_with(kMeeting)) {
    ++g.meeting;
  } else if (r.method == "send" && r.body.starts_with(kApology)) {
    ++g.apology;
    ++apologies_;
  } else if (r.method == "send" && r.body.starts_with(kThanks) &&
             r.replyTo == n) {
    ++g.thanks;
  } else if (r.method == "reaction" && r.body == ":cry:" && r.messageId == n) {
    // Only the first reaction returns the number, so a doubled one cannot send the completion
    // twice.
    if (++g.cry == 1 && kind == Event::donation) {
      return n;
    }
  } else {
    // This includes thanks or a reaction that points at another message than line n; result()
    // counts them as extra.
    ++g.other;
  }
  return 0;
}

SoakTally::Result SoakTally::result() const {
  Result out;
  for (std::size_t n = 1; n < kinds_.size(); ++n) {
    const Event k = kinds_[n];
    const Got& g = got_[n];
    // Each pair is what came and what was due. An apology is never due, so one sent in place of a
    // meeting counts as extra while the meeting counts as missing.
    const std::pair<int, int> slots[] = {
        {g.welcome, k == Event::greeting ? 1 : 0},
        {g.meeting, k == Event::meeting ? 1 : 0},
        {g.cry, k == Event::failedPayment || k == Event::donation ? 1 : 0},
        {g.thanks, k == Event::donation ? 1 : 0},
        {g.apology, 0},
        {g.other, 0}};
    for (const auto& [got, want] : slots) {
      // Three replies where one was due give 1 right and 2 extra; none gives 1 missing.
      const int made = std::min(got, want);
      out.right += static_cast<std::size_t>(made);
      out.missing += static_cast<std::size_t>(want - made);
      out.extra += static_cast<std::size_t>(got - made);
    }
  }
  out.extra += stray_;
  return out;
}

}  // namespace botbench
