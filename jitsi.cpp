#include "jitsi.h"

namespace botcore {

// The build sets these (see the MEETING_HOST, API_HOST and CONFERENCE_DOMAIN
// cache variables); nothing at run time changes them.
const std::string_view meetingHost = MEETING_HOST;
const std::string_view apiHost = API_HOST;
const std::string_view conferenceDomain = CONFERENCE_DOMAIN;

}  // namespace botcore
