#pragma once

// The realistic lines of every kind that the soak and the bursts feed the
// bot (bench/bot_bench.cpp), numbered through their conversation IDs, and
// the tally of what each line got back against what it should.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace botbench {

// What a line of the soak's stream is, and so what it should get back.
enum class Event : std::uint8_t {
  plain,          // a chat message the bot does not act on: nothing
  greeting,       // a new conversation: the welcome text
  meeting,        // "!jitsi": a meeting
  failedPayment,  // a failed payment to the bot: a ":cry:" reaction
  // A message with a sent and a failed payment to the bot: a ":cry:"
  // reaction at once and, once the wallet reports the sent one completed
  // (a line of its own, which follows the reaction), the thanks reply.
  donation,
  pending,      // the wallet's "pending" for the last donation: nothing
  undecodable,  // a chat line whose message ID is a text: logged only
};

// Conversation IDs of the soak: 64 hexadecimal digits as the client's are,
// which tell the line's kind and number.
std::string soakConversation(Event kind, std::uint64_t n);
bool parseSoakConversation(std::string_view id, Event& kind, std::uint64_t& n);

// The realistic sample lines that the soak's lines are made from, with the
// IDs of each line of the stream put in.
class SoakLines {
 public:
  SoakLines();

  // Why the samples do not give every kind; empty when they do.
  std::string missing() const;

  // Line n of the stream, of the given kind, with its line feed. A pending
  // line is the wallet's for donation line n.
  std::string line(Event kind, std::uint64_t n) const;
  // The wallet's "completed" for the payment of donation line n.
  std::string completion(std::uint64_t n) const;

 private:
  std::string greeting_, meeting_, donation_, failed_, pending_, completion_,
      undecodable_, payment_;
  std::vector<std::string> plain_;
};

// The kinds of the stream's lines, in order, numbered from 1, such that
// they and one completion line for each donation make lines in all. Of
// every 20 lines: 6 plain messages, 5 new conversations, 3 meetings, 2
// failed payments, 1 donation, its pending and its completion, and 1 line
// that does not decode: 12 replies.
std::vector<Event> soakKinds(std::size_t lines);

// A chat request as the client received it, its message numbers read.
struct Request {
  std::string method;
  std::string conv;
  std::string body;
  std::uint64_t messageId = 0;  // "message_id" (a reaction's target)
  std::uint64_t replyTo = 0;    // "reply_to"
};

// The request in json, a line of the double's requests.log; nullopt when
// it is not a chat request.
std::optional<Request> parseRequest(std::string_view json);

inline constexpr std::string_view kWelcome = "Hello there!! I'm the Jitsi";
inline constexpr std::string_view kMeeting = "Here's your meeting:\nURL:";
inline constexpr std::string_view kThanks = "Thank you so much!  I'll use this";

// What each line of the soak got back, against what it should.
class SoakTally {
 public:
  explicit SoakTally(std::vector<Event> kinds);

  // Counts one request; returns the number of the donation line whose
  // reaction it is, when it is the first (its completion may follow now),
  // and 0 otherwise.
  std::uint64_t add(const Request& r);

  std::size_t wanted() const { return wanted_; }
  std::size_t requests() const { return requests_; }
  std::size_t apologies() const { return apologies_; }
  std::size_t stray() const { return stray_; }

  struct Result {
    std::size_t right = 0;    // wanted replies made once
    std::size_t missing = 0;  // wanted replies not made
    std::size_t extra = 0;    // requests beyond those, stray ones included
  };
  Result result() const;

 private:
  struct Got {
    std::uint8_t welcome = 0, meeting = 0, apology = 0, cry = 0, thanks = 0,
                 other = 0;
  };
  std::vector<Event> kinds_;
  std::vector<Got> got_;
  std::size_t wanted_ = 0;
  std::size_t requests_ = 0;
  std::size_t apologies_ = 0;
  std::size_t stray_ = 0;
};

}  // namespace botbench
