#pragma once

// The meeting command: create a meeting and post its details, or an apology.

#include <string>
#include <string_view>
#include <vector>

#include "jitsi.h"
#include "keybaseclient/types.h"
#include "lib/loop.h"

namespace botcore {

struct bot;

// Posted when a meeting cannot be created.
inline constexpr std::string_view meetingFailureText =
    "I'm sorry, i'm not sure what happened... I was unable to set up a new "
    "meeting.\nI've written the appropriate logs and notified my humans.";

// The reply that presents m: its address, PIN and dial-in numbers, aligned in
// columns, every line ending in a line feed.
std::string meetingReply(const jitsiMeeting& m);

// Creates a meeting and posts meetingReply into convid; when creation fails,
// logs the error and posts meetingFailureText instead. msgid, words and
// membersType do not matter. The meeting's lookups go through b.http.
// Results of posting are ignored. Many may run at once on the bot's loop.
lib::Async<void> setupMeeting(bot& b,
                              const keybaseclient::ConversationId& convid,
                              keybaseclient::MessageId msgid,
                              const std::vector<std::string>& words,
                              const std::string& membersType);

}  // namespace botcore
