#pragma once

// Meetings on the Jitsi service: the service's hosts, meeting names, and the
// records and lookups that create a meeting through the service's web API.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/footprint.h"
#include "lib/http.h"
#include "lib/loop.h"
#include "lib/result.h"

namespace botcore {

// Host of the public meeting site; meeting addresses lie on it.
extern const std::string_view meetingHost;
// Host of the meeting service's web API.
extern const std::string_view apiHost;
// Conference domain that follows "@" in both API queries.
extern const std::string_view conferenceDomain;

// ---------------------------------------------------------------------------
// Meeting names

// The 57 characters of meeting names, in ascending byte order; a character's
// position is its digit value. No 0, 1, I, O or l.
inline constexpr std::string_view nameAlphabet =
    "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

using nameBytes = std::array<std::uint8_t, 16>;

// The meeting name made from 16 random bytes: the version-4 UUID bits are
// set, the bytes are read as one big-endian 128-bit number, and its base-57
// digits are written least significant first, with no filling. The result
// has 14 to 22 characters of nameAlphabet.
std::string meetingName(const nameBytes& random);

// A meeting name from 16 bytes of the operating system's random source. A
// failing source ends the process (lib::randomBytes). Thread-safe.
std::string newMeetingName();

// ---------------------------------------------------------------------------
// Meeting records

// How a lookup sends a GET, awaited on the caller's loop: the whole
// response (any status) or the reason none arrived.
using httpGet = std::function<lib::Async<lib::Result<lib::HttpResponse>>(
    const std::string& url)>;

// Opens what one meeting's lookups are sent through, called once per
// meeting, so that the lookups of a meeting can share one connection.
using httpSessions = std::function<httpGet()>;

// Sessions of client: each call takes one from client.session(), and the
// getter it returns sends every GET through that session, which ends with
// the last copy of the getter or of a GET it started, whichever ends later.
// client must outlive the getters and their GETs. Thread-safe.
httpSessions httpSessionsOf(lib::HttpClient& client);

// Sessions of meetingHttpClient(), which is made on the first meeting: what
// a bot's meetings are sent through unless its http is replaced (bot.h).
httpSessions defaultHttpSessions();

// One dial-in number.
struct phoneNumber {
  std::string Country;  // the API's key, shown unchanged
  std::string Number;   // as the API spells it
  bool operator==(const phoneNumber&) const = default;
};

// One meeting, filled in the order name, ID, numbers.
struct jitsiMeeting {
  std::string Name;
  std::string ID;                  // decimal text; empty until looked up
  std::vector<phoneNumber> Phone;  // ascending by Country, byte by byte

  // Sets Name to a new meeting name.
  void getJitsiName();
  // Asks the API for the conference ID of Name and sets ID. On failure ID is
  // left as it was and the error says which request failed and why. The
  // meeting and get must outlive the returned Async.
  lib::Async<lib::Status> getJitsiID(const httpGet& get);
  // Asks the API for the dial-in numbers of Name, appends the first number
  // of each country to Phone and sorts Phone. On failure Phone is unchanged.
  // The meeting and get must outlive the returned Async.
  lib::Async<lib::Status> getJitsiNumbers(const httpGet& get);

  // "https://" meetingHost "/" Name.
  std::string getURL() const;
  // A ten-character ID grouped as "dddd dddd dd#"; any other ID followed by
  // "#".
  std::string getPIN() const;
};

// The most of a lookup's response body that is read: real answers are a few
// hundred bytes, and a longer body fails the lookup.
inline constexpr std::size_t kMaxAnswerBody = std::size_t{1} << 20;

// The limits of every meeting request to the meeting service: 10 s to
// connect, 30 s for both lookups together (redirects included), and
// kMaxAnswerBody for each answer. The time runs from the start of the
// request's handler and stands still while a lookup waits for this machine
// to have room: a shortage here is not the service's fault, and never
// becomes the user's apology.
inline constexpr lib::HttpLimits kMeetingLimits{
    .connect = std::chrono::seconds(10),
    .total = std::chrono::seconds(30),
    .maxBody = kMaxAnswerBody,
};

// What one meeting request costs while it runs, besides its coroutine's
// frame: its lookups go one after the other through one session, so one
// HTTPS request at a time (lib/http.h), with an answer of up to
// kMaxAnswerBody and what is decoded from it.
inline constexpr lib::Footprint kMeetingCost =
    lib::kRequestCost + lib::Footprint{.bytes = 2 * kMaxAnswerBody};

// The process-wide client for the meeting service, with kMeetingLimits.
// Made on first use and never destroyed, so its transfer thread runs until
// the process exits. Thread-safe.
lib::HttpClient& meetingHttpClient();

// Creates a meeting: a new name, its conference ID and, only when that
// lookup succeeded, its dial-in numbers, both lookups sent through one
// getter of sessions, awaited on the caller's loop. Returns the first
// failure. Safe to run on any number of loops at once when sessions is.
lib::Async<lib::Result<jitsiMeeting>> newJitsiMeeting(httpSessions sessions);

}  // namespace botcore
