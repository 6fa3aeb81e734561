/*
 * Checks meeting names, the PIN and URL text, the two web lookups and the creation of a whole
 * meeting. Names are turned back into 128-bit numbers by a decoder kept here, so the encoder is
 * checked by arithmetic as well as by fixed strings. The lookup tests give FakeHttp a canned
 * answer per URL prefix, run one coroutine to its end, then compare the meeting, the error text
 * and the recorded requests. The last test instead runs several coroutines on one loop, with a
 * real client, a proxy and a local service.
 */
#include "jitsi.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/process.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_http.h"
#include "tests/support/meet_service.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace botcore {
namespace {

using testsupport::FakeHttp;
using testsupport::idPrefix;
using testsupport::numbersPrefix;

// Wide enough to hold all sixteen bytes of a name as one integer. The __extension__ mark keeps
// pedantic builds from warning about the non-standard type.
__extension__ typedef unsigned __int128 u128;

// Fills from the last byte backwards, so the first byte is the most significant: 0x0102 gives 1 in
// byte 14, 2 in byte 15 and zeros before them. numberOf undoes this exactly.
nameBytes bytesOf(u128 n) {
  nameBytes b{};
  for (int i = 15; i >= 0; --i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n & 0xFF);
    n >>= 8;
  }
  return b;
}

u128 numberOf(const nameBytes& b) {
  u128 n = 0;
  for (const std::uint8_t x : b) {
    n = (n << 8) | x;
  }
  return n;
}

// Reads a name back into its number, least significant digit first; -1 as
// all ones when a character is not in the alphabet.
u128 valueOfName(const std::string& name) {
  // A separate copy of the alphabet, so a changed nameAlphabet does not silently change the
  // decoder along with it.
  static const std::string alphabet =
      "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  u128 n = 0;
  // The last character carries the most weight, so the walk starts there and multiplies by 57 at
  // each step. "23" reads '3' (1) first, then 1 * 57 + 0 = 57, while "32" gives 1. An empty name
  // gives 0.
  for (auto it = name.rbegin(); it != name.rend(); ++it) {
    const std::size_t d = alphabet.find(*it);
    if (d == std::string::npos) {
      // Cannot be mistaken for a proper name's number: a version-4 UUID has 4 in the upper half of
      // byte 6, never F.
      return ~u128{0};
    }
    n = n * 57 + d;
  }
  return n;
}

// Gives the bytes a name is expected to encode. The upper half of byte 6 becomes 4 (the version)
// and the top two bits of byte 8 become binary 10 (the variant); the other 122 bits stay. So 0xFF
// turns into 0x4F in byte 6 and 0xBF in byte 8.
nameBytes withUuidBits(nameBytes b) {
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

TEST(MeetingName, AlphabetLeavesOutLookAlikes) {
  EXPECT_EQ(nameAlphabet,
            "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz");
  // Ten digits and 52 letters less the five look-alikes leave 57, the base that valueOfName
  // multiplies by.
  EXPECT_EQ(nameAlphabet.size(), 57u);
  EXPECT_TRUE(std::is_sorted(nameAlphabet.begin(), nameAlphabet.end()));
  for (const char c : std::string_view("01IOl")) {
    EXPECT_EQ(nameAlphabet.find(c), std::string_view::npos) << c;
  }
}

// The smallest number is 2^78 + 2^63, from 0x40 in byte 6 and 0x80 in byte 8. Divided by 57 it
// leaves 6, and index 6 of the alphabet is '8', the first character of the expected name: digits
// come out least significant first.
TEST(MeetingName, WorkedExamplesAndUuidBits) {
  const struct {
    const char* what;
    nameBytes bytes;
    const char* want;
  } cases[] = {
      {"smallest version-4 UUID",
       {0, 0, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 0},
       "8JJJNmukX9NxW6"},
      {"largest version-4 UUID",
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x4f, 0xff, 0xbf, 0xff, 0xff, 0xff,
        0xff, 0xff, 0xff, 0xff},
       "VsUKLMXsxvcEwNRvo7qEZo"},
      // The version and variant bits are forced whatever the source gave.
      {"all zero bytes", {}, "8JJJNmukX9NxW6"},
      {"all one bits",
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff, 0xff, 0xff, 0xff},
       "VsUKLMXsxvcEwNRvo7qEZo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(meetingName(c.bytes), c.want);
  }
}

TEST(MeetingName, LengthFollowsTheNumberAndIsNeverPadded) {
  // The highest set bit p puts N in [2^p, 2^(p+1)), inside one band of
  // lengths: 57^(L-1) <= N < 57^L.
  const struct {
    // Starts at 78 because the forced version bit is bit 78 of the number, so no name has a lower
    // top bit. As 57^13 is about 2^75.8 and 57^14 about 2^81.7, that case needs 14 digits. In the
    // later cases the forced bits lie below highBit and leave the top bit alone.
    int highBit;
    std::size_t length;
  } cases[] = {{78, 14},  {84, 15},  {90, 16},  {96, 17},  {102, 18}, {108, 19},
               {114, 20}, {120, 21}, {122, 21}, {126, 22}, {127, 22}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.highBit);
    const nameBytes bytes = bytesOf(u128{1} << c.highBit);
    const std::string name = meetingName(bytes);
    EXPECT_EQ(name.size(), c.length) << name;
    // Reads back to the same number, so nothing was added or dropped, and
    // the most significant digit is not a filling zero ("2").
    EXPECT_TRUE(valueOfName(name) == numberOf(withUuidBits(bytes))) << name;
    EXPECT_NE(name.back(), '2') << name;
  }
}

TEST(MeetingName, EveryNameReadsBackToItsUuid) {
  // A fixed pseudo-random walk over many inputs, so a fault in carrying
  // digits or in the byte order shows up.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 2000; ++i) {
    const u128 n = (u128{next()} << 64) | next();
    const nameBytes bytes = bytesOf(n);
    const std::string name = meetingName(bytes);
    SCOPED_TRACE(name);
    ASSERT_GE(name.size(), 14u);
    // 57^22 is about 2^128.3, just above the largest 16-byte number, so 22 digits are enough for
    // any input.
    ASSERT_LE(name.size(), 22u);
    ASSERT_TRUE(valueOfName(name) == numberOf(withUuidBits(bytes)));
  }
}

TEST(MeetingName, DrawsFreshVersion4Names) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string name = newMeetingName();
    SCOPED_TRACE(name);
    ASSERT_GE(name.size(), 14u);
    ASSERT_LE(name.size(), 22u);
    // The drawn bytes are unknown here, so the name is decoded and judged by the bits each
    // version-4 UUID must carry.
    const u128 n = valueOfName(name);
    ASSERT_FALSE(n == ~u128{0}) << "character outside the alphabet";
    const nameBytes b = bytesOf(n);
    EXPECT_EQ(b[6] & 0xF0, 0x40);
    EXPECT_EQ(b[8] & 0xC0, 0x80);
    seen.insert(name);
  }
  // With 122 free bits, a chance repeat among 200 draws is out of the question in practice; a
  // smaller set means the draws are not fresh.
  EXPECT_EQ(seen.size(), 200u);
}

// Grouping as 4, 4 and 2 applies at exactly ten characters, and a minus sign counts as one:
// "-123456789" is grouped although it has nine digits. Any other length tried here just gets the
// closing '#', even an empty ID.
TEST(JitsiMeeting, PinGroupsTenCharacterIds) {
  const struct {
    const char* id;
    const char* want;
  } cases[] = {
      {"1234567890", "1234 5678 90#"},
      {"123456789", "123456789#"},
      {"12345678901", "12345678901#"},
      {"-123456789", "-123 4567 89#"},
      {"0", "0#"},
      {"", "#"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    jitsiMeeting m;
    m.ID = c.id;
    EXPECT_EQ(m.getPIN(), c.want);
  }
}

TEST(JitsiMeeting, UrlIsTheNameOnTheMeetingSite) {
  jitsiMeeting m;
  m.Name = "8JJJNmukX9NxW6";
  EXPECT_EQ(m.getURL(),
            "https://" + std::string(meetingHost) + "/8JJJNmukX9NxW6");
  m.Name = "a b";  // nothing is escaped
  EXPECT_EQ(m.getURL(), "https://" + std::string(meetingHost) + "/a b");
}

TEST(JitsiMeeting, HostsDefaultToThePublicService) {
  // The build may name another service; these are the shipped defaults.
  if (meetingHost != "meet.jit.si") {
    GTEST_SKIP() << "built for " << meetingHost;
  }
  EXPECT_EQ(apiHost, "api.jitsi.net");
  EXPECT_EQ(conferenceDomain, "conference.meet.jit.si");
}

TEST(JitsiMeeting, LookupsAskForTheEscapedName) {
  FakeHttp http;
  http.route(idPrefix(), 200, R"({"id":1})");
  http.route(numbersPrefix(), 200, R"({"numbers":{}})");
  jitsiMeeting m;
  // Covers each kind of character: a space becomes '+', reserved characters and each byte of the
  // two-byte letter become %XX, and '~', '.', '_' and '-' pass unchanged. The name's own '@' turns
  // into %40, while the '@' joining name and domain stays plain. A hex escape swallows any hex
  // digits after it, so the character following \xA9 must not be one.
  m.Name = "a b/c&d@\xC3\xA9~x.y_z-";
  ASSERT_TRUE(lib::runSync(m.getJitsiID(http.getter())));
  ASSERT_TRUE(lib::runSync(m.getJitsiNumbers(http.getter())));
  const std::string query =
      "a+b%2Fc%26d%40%C3%A9~x.y_z-@" + std::string(conferenceDomain);
  // Comparing the full list also proves that each call sent a single request, in call order.
  EXPECT_EQ(http.requests(), (std::vector<std::string>{
                                 idPrefix() + query, numbersPrefix() + query}));
}

struct Answer {
  long status;
  const char* body;
};

// The body decides, not the status: good JSON under 500 is accepted. A missing or null id reads as
// 0, and keys match in any letter case. The id must be written as a plain integer within int64, so
// 1e3 is refused although it equals 1000.
TEST(JitsiMeeting, DecodesTheConferenceId) {
  const struct {
    const char* what;
    Answer answer;
    bool ok;
    // The ID expected afterwards. For failing cases it is empty: a bad answer leaves the meeting's
    // ID untouched, even when just the message has the wrong type and the id itself is good.
    const char* id;
  } cases[] = {
      {"ten digits",
       {200, R"({"message":"ok","id":1234567890,"conference":"x"})"},
       true,
       "1234567890"},
      {"negative", {200, R"({"id":-123456789})"}, true, "-123456789"},
      {"smallest int64",
       {200, R"({"id":-9223372036854775808})"},
       true,
       "-9223372036854775808"},
      {"largest int64",
       {200, R"({"id":9223372036854775807})"},
       true,
       "9223372036854775807"},
      {"missing id", {200, R"({"message":"no such conference"})"}, true, "0"},
      {"null id", {200, R"({"id":null})"}, true, "0"},
      {"null body", {200, "null"}, true, "0"},
      {"upper-case key", {200, R"({"ID":42})"}, true, "42"},
      {"mixed-case key", {200, R"({"Id":43,"MESSAGE":"m"})"}, true, "43"},
      {"unknown keys ignored",
       {200, R"({"other":[1,{"a":2}],"id":7})"},
       true,
       "7"},
      {"JSON under 404", {404, R"({"message":"not found"})"}, true, "0"},
      {"JSON under 500", {500, R"({"id":5})"}, true, "5"},
      {"id as string", {200, R"({"id":"1234567890"})"}, false, ""},
      {"id as fraction", {200, R"({"id":1.5})"}, false, ""},
      {"id with exponent", {200, R"({"id":1e3})"}, false, ""},
      {"id past int64", {200, R"({"id":9223372036854775808})"}, false, ""},
      {"message as number", {200, R"({"message":5,"id":1})"}, false, ""},
      {"list body", {200, "[]"}, false, ""},
      {"empty body", {200, ""}, false, ""},
      {"HTML under 200",
       {200, "<html><body>Bad Gateway</body></html>"},
       false,
       ""},
      {"HTML under 502", {502, "<html>Bad Gateway</html>"}, false, ""},
      {"truncated JSON", {200, R"({"id":12)"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttp http;
    http.route(idPrefix(), c.answer.status, c.answer.body);
    jitsiMeeting m;
    m.Name = "N";
    const lib::Status s = lib::runSync(m.getJitsiID(http.getter()));
    EXPECT_EQ(s.has_value(), c.ok) << (s ? "" : s.error().text);
    EXPECT_EQ(m.ID, c.id);
    if (!s) {
      const std::string url = idPrefix() + "N@" + std::string(conferenceDomain);
      const std::string prefix =
          "conference ID lookup failed: decoding " + url + " answer: ";
      EXPECT_TRUE(s.error().text.starts_with(prefix)) << s.error().text;
      // The prefix alone would pass with nothing behind it; the longer size shows that the
      // decoder's own reason follows.
      EXPECT_GT(s.error().text.size(), prefix.size()) << "no reason given";
    }
  }
}

// Each country contributes its first number, and a country with an empty or null list is dropped.
// Order is by bytes, so "US" comes before "USA" and both before "us". Bytes must compare as
// unsigned: 0xC3 read as a signed char would be negative and sort before 'Z'.
TEST(JitsiMeeting, DecodesTheDialInNumbers) {
  using P = std::vector<phoneNumber>;
  const struct {
    const char* what;
    Answer answer;
    bool ok;
    P phone;
  } cases[] = {
      {"sorted by country",
       {200,
        R"({"message":"","numbers":{"US":["+1.512"],"UK":["+44.20"],"DE":["+49.89"]},"numbersEnabled":true})"},
       true,
       {{"DE", "+49.89"}, {"UK", "+44.20"}, {"US", "+1.512"}}},
      {"first of two numbers",
       {200, R"({"numbers":{"US":["+1.1","+1.2"]}})"},
       true,
       {{"US", "+1.1"}}},
      {"empty list skipped",
       {200, R"({"numbers":{"US":[],"UK":["+44"]}})"},
       true,
       {{"UK", "+44"}}},
      {"null list skipped",
       {200, R"({"numbers":{"US":null,"UK":["+44"]}})"},
       true,
       {{"UK", "+44"}}},
      {"no numbers",
       {200, R"({"message":"","numbersEnabled":false})"},
       true,
       {}},
      {"null numbers", {200, R"({"numbers":null})"}, true, {}},
      {"empty numbers", {200, R"({"numbers":{}})"}, true, {}},
      {"byte order",
       {200, R"({"numbers":{"us":["4"],"USA":["3"],"UK":["1"],"US":["2"]}})"},
       true,
       {{"UK", "1"}, {"US", "2"}, {"USA", "3"}, {"us", "4"}}},
      // A key beyond ASCII sorts after every ASCII key, byte by byte.
      {"non-ASCII key",
       {200, "{\"numbers\":{\"\xC3\x96sterreich\":[\"+43\"],\"Z\":[\"+1\"]}}"},
       true,
       {{"Z", "+1"}, {"\xC3\x96sterreich", "+43"}}},
      {"other letter cases",
       {200, R"({"Numbers":{"US":["+1"]},"NUMBERSENABLED":true})"},
       true,
       {{"US", "+1"}}},
      {"JSON under 404", {404, R"({"message":"unknown"})"}, true, {}},
      {"JSON under 500",
       {500, R"({"numbers":{"US":["+1"]}})"},
       true,
       {{"US", "+1"}}},
      {"numbers as list", {200, R"({"numbers":["+1"]})"}, false, {}},
      {"number not in a list", {200, R"({"numbers":{"US":"+1"}})"}, false, {}},
      {"number as integer", {200, R"({"numbers":{"US":[1]}})"}, false, {}},
      {"enabled as string", {200, R"({"numbersEnabled":"yes"})"}, false, {}},
      {"HTML under 200", {200, "<!DOCTYPE html>"}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttp http;
    http.route(numbersPrefix(), c.answer.status, c.answer.body);
    jitsiMeeting m;
    m.Name = "N";
    const lib::Status s = lib::runSync(m.getJitsiNumbers(http.getter()));
    EXPECT_EQ(s.has_value(), c.ok) << (s ? "" : s.error().text);
    // Failing cases expect an empty list, so a half-decoded answer must not leave numbers behind.
    EXPECT_EQ(m.Phone, c.phone);
    if (!s) {
      const std::string url =
          numbersPrefix() + "N@" + std::string(conferenceDomain);
      EXPECT_TRUE(s.error().text.starts_with(
          "dial-in number lookup failed: decoding " + url + " answer: "))
          << s.error().text;
    }
  }
}

TEST(NewJitsiMeeting, FillsNameIdAndNumbersOverTwoRequests) {
  FakeHttp http;
  http.route(idPrefix(), 200, R"({"id":1234567890})");
  http.route(numbersPrefix(), 200, R"({"numbers":{"US":["+1"],"UK":["+44"]}})");
  lib::Result<jitsiMeeting> m = lib::runSync(newJitsiMeeting(http.sessions()));
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_GE(m->Name.size(), 14u);
  EXPECT_EQ(m->ID, "1234567890");
  EXPECT_EQ(m->Phone, (std::vector<phoneNumber>{{"UK", "+44"}, {"US", "+1"}}));
  // The name is drawn inside the call, so the expected query is built from the result. Its
  // alphabet is letters and digits, which need no escaping.
  const std::string query = m->Name + "@" + std::string(conferenceDomain);
  EXPECT_EQ(http.requests(), (std::vector<std::string>{
                                 idPrefix() + query, numbersPrefix() + query}));
}

// The request count proves the early stop: 1 means the numbers were not asked for after a failed
// ID lookup. An Error in a route stands for a request that got no response, an HttpResponse for an
// answer that may still fail to decode.
TEST(NewJitsiMeeting, StopsAtTheFirstFailure) {
  const struct {
    const char* what;
    lib::Result<lib::HttpResponse> id;
    lib::Result<lib::HttpResponse> numbers;
    std::size_t requests;
    const char* errorStart;
  } cases[] = {
      {"no ID response", lib::Error{"GET x: Could not resolve host: api"},
       lib::HttpResponse{200, "{}"}, 1,
       "conference ID lookup failed: GET x: Could not resolve host: api"},
      {"ID not JSON", lib::HttpResponse{200, "<html>"},
       lib::HttpResponse{200, "{}"}, 1,
       "conference ID lookup failed: decoding "},
      {"ID of the wrong kind", lib::HttpResponse{200, R"({"id":"1"})"},
       lib::HttpResponse{200, "{}"}, 1,
       "conference ID lookup failed: decoding "},
      {"no numbers response", lib::HttpResponse{200, R"({"id":1})"},
       lib::Error{"GET y: Operation timed out"}, 2,
       "dial-in number lookup failed: GET y: Operation timed out"},
      {"numbers not JSON", lib::HttpResponse{200, R"({"id":1})"},
       lib::HttpResponse{503, "Service Unavailable"}, 2,
       "dial-in number lookup failed: decoding "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttp http;
    http.route(idPrefix(), c.id);
    http.route(numbersPrefix(), c.numbers);
    lib::Result<jitsiMeeting> m =
        lib::runSync(newJitsiMeeting(http.sessions()));
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().text.starts_with(c.errorStart)) << m.error().text;
    const std::vector<std::string> got = http.requests();
    // Must come before the index below, which would be out of range on an empty list.
    ASSERT_EQ(got.size(), c.requests);
    EXPECT_TRUE(got[0].starts_with(idPrefix())) << got[0];
  }
}

// Creates one meeting into out.
lib::Async<void> meetInto(httpSessions sessions,
                          std::optional<lib::Result<jitsiMeeting>>& out) {
  // The optional is filled after the await completes, so an empty one means the coroutine did not
  // finish. Since out is a reference used after suspension, its target must outlive the coroutine;
  // sessions is taken by value and lives in the coroutine's frame.
  out.emplace(co_await newJitsiMeeting(std::move(sessions)));
}

// Meetings made at once on one loop through a real client, reaching the
// local service through its proxy as the bot reaches the real one: each
// gets its own answers, the ID lookup first, and the second lookups find a
// connection open, so there are no more connections than meetings.
TEST(NewJitsiMeeting, MeetingsAtOnceOnOneLoopReuseTheirConnections) {
  constexpr int kMeetings = 5;
  // Writing to a socket whose peer has closed it raises SIGPIPE, which by default ends the whole
  // test process.
  lib::ignoreSigpipe();
  // Declared before the client and the loop, so it is destroyed after both.
  auto service = testsupport::MeetService::start();
  ASSERT_TRUE(service) << service.error().text;
  testsupport::EnvGuard env;
  // Proxy settings inherited from the shell could send requests elsewhere, and a no_proxy entry
  // could bypass the local proxy. Clearing must precede the set below, as https_proxy is in this
  // list too, and both happen before the client exists.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy",
                           "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    env.set(name, std::nullopt);
  }
  env.set("https_proxy", (*service)->proxyUrl());
  lib::HttpClient client(kMeetingLimits,
                         lib::HttpTrust{(*service)->caFile(), ""});

  asio::io_context loop;
  std::optional<lib::Result<jitsiMeeting>> made[kMeetings];
  for (auto& m : made) {
    // Nothing runs yet; the coroutines start inside loop.run(). A detached coroutine reports to
    // nobody, so an exception in one would show up merely as an optional left empty.
    asio::co_spawn(loop, meetInto(httpSessionsOf(client), m), asio::detached);
  }
  // Returns once no work is left. One thread runs the loop, so the coroutines interleave but never
  // run in parallel, and made needs no lock.
  loop.run();

  std::set<std::string> names;
  for (const auto& m : made) {
    // Three layers, checked from the outside in: the optional says the coroutine finished, the
    // Result says it succeeded, and the double dereference below reaches the meeting.
    ASSERT_TRUE(m);
    ASSERT_TRUE(*m) << (*m).error().text;
    const jitsiMeeting& got = **m;
    names.insert(got.Name);
    EXPECT_EQ(got.ID, testsupport::kDefaultMeetId);
    EXPECT_EQ(got.Phone, (std::vector<phoneNumber>{{"DE", "+49.89.380.38719"},
                                                   {"UK", "+44.203.885.2179"},
                                                   {"US", "+1.512.402.2718"}}));
  }
  // Distinct names also matter below, where requests are grouped by conference.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kMeetings));
  // Both lookups of each meeting, in order.
  std::map<std::string, std::vector<testsupport::MeetRequest>> byMeeting;
  for (const auto& r : (*service)->requests()) {
    // Requests of different meetings may interleave, so the overall order is not fixed. Both
    // lookups of one meeting share the text from "conference=" onwards and differ in the path
    // before it, which makes that tail a grouping key that keeps their order.
    const std::size_t at = r.target.find("conference=");
    ASSERT_NE(at, std::string::npos) << r.target;
    byMeeting[r.target.substr(at)].push_back(r);
  }
  ASSERT_EQ(byMeeting.size(), static_cast<std::size_t>(kMeetings));
  for (const auto& [conference, asked] : byMeeting) {
    SCOPED_TRACE(conference);
    // Guards the two indexes below as well as the count.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_TRUE(asked[0].target.starts_with("/conferenceMapper?"));
    EXPECT_TRUE(asked[1].target.starts_with("/phoneNumberList?"));
  }
  const testsupport::MeetStats stats = (*service)->stats();
  EXPECT_EQ(stats.requests, 2 * kMeetings);
  // An upper bound, not an exact count: a meeting may take over a connection another has finished
  // with. Without reuse, the ten requests could need up to ten connections.
  EXPECT_LE(stats.connections, kMeetings);
  EXPECT_LE((*service)->tunnels().size(), static_cast<std::size_t>(kMeetings));
}

}  // namespace
}  // namespace botcore
