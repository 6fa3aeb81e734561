#include "jitsi.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "lib/json_decode.h"
#include "lib/json_error.h"
#include "lib/json_schema.h"
#include "lib/random.h"

namespace botcore {

// The build sets these (see the MEETING_HOST, API_HOST and CONFERENCE_DOMAIN
// cache variables); nothing at run time changes them.
const std::string_view meetingHost = MEETING_HOST;
const std::string_view apiHost = API_HOST;
const std::string_view conferenceDomain = CONFERENCE_DOMAIN;

namespace {

// What the conference ID lookup answers. Only ID is used; an absent or null
// "id" leaves 0.
struct jitsiMeetingHTTPResponse {
  std::string Message;
  std::int64_t ID = 0;
  std::string Conference;
};

// What the dial-in number lookup answers. Only Numbers is used.
struct jitsiPhoneHTTPResponse {
  std::string Message;
  std::map<std::string, std::vector<std::string>> Numbers;
  bool Enabled = false;
};

}  // namespace
}  // namespace botcore

template <>
struct lib::json::Schema<botcore::jitsiMeetingHTTPResponse> {
  using T = botcore::jitsiMeetingHTTPResponse;
  static constexpr std::string_view name = "jitsiMeetingHTTPResponse";
  static constexpr auto fields = lib::json::fields(
      lib::json::field<&T::Message>("message"), lib::json::field<&T::ID>("id"),
      lib::json::field<&T::Conference>("conference"));
};

template <>
struct lib::json::Schema<botcore::jitsiPhoneHTTPResponse> {
  using T = botcore::jitsiPhoneHTTPResponse;
  static constexpr std::string_view name = "jitsiPhoneHTTPResponse";
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&T::Message>("message"),
                        lib::json::field<&T::Numbers>("numbers"),
                        lib::json::field<&T::Enabled>("numbersEnabled"));
};

namespace botcore {

namespace {

__extension__ typedef unsigned __int128 u128;

// Percent-encodes s as one query component: letters, digits and "-_.~"
// stay, a space becomes "+", every other byte becomes %XX.
std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

// The address of one API query about the conference named name.
std::string apiURL(std::string_view path, std::string_view name) {
  std::string url = "https://";
  url += apiHost;
  url += path;
  url += queryEscape(name);
  url += '@';
  url += conferenceDomain;
  return url;
}

// Sends one lookup's GET and decodes its body into out, whatever the status.
// what names the lookup in the error text, which operators read in the log.
template <class Answer>
lib::Async<lib::Status> lookup(const httpGet& get, std::string_view what,
                               std::string url, Answer& out) {
  lib::Result<lib::HttpResponse> response = co_await get(url);
  if (!response) {
    co_return lib::Error{std::string(what) +
                         " lookup failed: " + response.error().text};
  }
  const lib::json::DecodeResult decoded =
      lib::json::decode(response->body, out);
  if (!decoded) {
    co_return lib::Error{std::string(what) + " lookup failed: decoding " + url +
                         " answer: " + decoded.error().text()};
  }
  co_return lib::Status{};
}

// One GET through session, which the GET keeps alive until it is done.
lib::Async<lib::Result<lib::HttpResponse>> getThrough(
    std::shared_ptr<lib::HttpClient::Session> session, std::string url) {
  co_return co_await session->get(std::move(url));
}

}  // namespace

std::string meetingName(const nameBytes& random) {
  nameBytes b = random;
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  u128 n = 0;
  for (const std::uint8_t byte : b) {
    n = (n << 8) | byte;
  }
  std::string name;
  name.reserve(22);
  while (n != 0) {
    name.push_back(nameAlphabet[static_cast<std::size_t>(n % 57)]);
    n /= 57;
  }
  return name;
}

std::string newMeetingName() {
  nameBytes b;
  lib::randomBytes(b);
  return meetingName(b);
}

void jitsiMeeting::getJitsiName() { Name = newMeetingName(); }

lib::Async<lib::Status> jitsiMeeting::getJitsiID(const httpGet& get) {
  jitsiMeetingHTTPResponse answer;
  lib::Status s =
      co_await lookup(get, "conference ID",
                      apiURL("/conferenceMapper?conference=", Name), answer);
  if (!s) {
    co_return s;
  }
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, answer.ID);
  (void)ec;  // 24 bytes hold every int64_t
  ID.assign(buf, end);
  co_return lib::Status{};
}

lib::Async<lib::Status> jitsiMeeting::getJitsiNumbers(const httpGet& get) {
  jitsiPhoneHTTPResponse answer;
  lib::Status s =
      co_await lookup(get, "dial-in number",
                      apiURL("/phoneNumberList?conference=", Name), answer);
  if (!s) {
    co_return s;
  }
  for (auto& [country, numbers] : answer.Numbers) {
    if (!numbers.empty()) {
      Phone.push_back({country, std::move(numbers.front())});
    }
  }
  // std::string compares its characters as unsigned bytes.
  std::sort(Phone.begin(), Phone.end(),
            [](const phoneNumber& a, const phoneNumber& b) {
              return a.Country < b.Country;
            });
  co_return lib::Status{};
}

std::string jitsiMeeting::getURL() const {
  std::string url = "https://";
  url += meetingHost;
  url += '/';
  url += Name;
  return url;
}

std::string jitsiMeeting::getPIN() const {
  if (ID.size() == 10) {
    return ID.substr(0, 4) + ' ' + ID.substr(4, 4) + ' ' + ID.substr(8, 2) +
           '#';
  }
  return ID + '#';
}

lib::HttpClient& meetingHttpClient() {
  // Never destroyed: meetings on any loop may still use it while the process
  // exits.
  static lib::HttpClient* client = new lib::HttpClient(kMeetingLimits);
  return *client;
}

httpSessions httpSessionsOf(lib::HttpClient& client) {
  return [&client]() -> httpGet {
    // Shared, since a std::function must be copyable; the session goes back
    // to the client's pool when the last copy of the getter ends.
    auto session = std::make_shared<lib::HttpClient::Session>(client.session());
    return
        [session](const std::string& url) { return getThrough(session, url); };
  };
}

httpSessions defaultHttpSessions() {
  return [] { return httpSessionsOf(meetingHttpClient())(); };
}

lib::Async<lib::Result<jitsiMeeting>> newJitsiMeeting(httpSessions sessions) {
  // One session for both lookups, so the second request reuses the
  // connection the first one opened.
  const httpGet send = std::move(sessions)();

  jitsiMeeting m;
  m.getJitsiName();
  if (lib::Status s = co_await m.getJitsiID(send); !s) {
    co_return s.error();
  }
  if (lib::Status s = co_await m.getJitsiNumbers(send); !s) {
    co_return s.error();
  }
  co_return m;
}

}  // namespace botcore
