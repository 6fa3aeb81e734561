#pragma once

// Meetings on the Jitsi service: the service's hosts, meeting names, and the
// records and lookups that create a meeting through the service's web API.

#include <string_view>

namespace botcore {

// Host of the public meeting site; meeting addresses lie on it.
extern const std::string_view meetingHost;
// Host of the meeting service's web API.
extern const std::string_view apiHost;
// Conference domain that follows "@" in both API queries.
extern const std::string_view conferenceDomain;

}  // namespace botcore
