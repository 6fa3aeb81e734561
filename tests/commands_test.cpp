#include "commands.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jitsi.h"

namespace botcore {
namespace {

std::string url(const std::string& name) {
  return "https://" + std::string(meetingHost) + "/" + name;
}

// The lines above the dial-in numbers, for a meeting named n with PIN pin.
std::string head(const std::string& n, const std::string& pin) {
  return "Here's your meeting:\n"
         "URL:       " +
         url(n) +
         "\n"
         "PIN:       " +
         pin +
         "\n"
         "Dial In:   \n"
         "```\n";
}

TEST(MeetingReply, LaysOutColumns) {
  const struct {
    const char* what;
    std::string id;
    std::vector<phoneNumber> phone;
    std::string want;
  } cases[] = {
      {"worked example",
       "1234567890",
       {{"XA", "+1.555.555.0199"}, {"XB", "+1.555.0100"}},
       head("N", "1234 5678 90#") + "    XA   +1.555.555.0199   \n"
                                    "    XB   +1.555.0100       \n"
                                    "```\n"},
      {"no numbers", "0", {}, head("N", "0#") + "```\n"},
      {"one number",
       "123456789",
       {{"US", "+1"}},
       head("N", "123456789#") + "    US   +1   \n```\n"},
      {"country widths 2 and 7",
       "1234567890",
       {{"Germany", "+49.89.380.38719"}, {"UK", "+44.203.885.2179"}},
       head("N", "1234 5678 90#") + "    Germany   +49.89.380.38719   \n"
                                    "    UK        +44.203.885.2179   \n"
                                    "```\n"},
      // Ö is two bytes but one character: "Österreich" is 10 wide.
      {"non-ASCII country key",
       "1234567890",
       {{"UK", "+44"}, {"\xC3\x96sterreich", "+43.720.815337"}},
       head("N", "1234 5678 90#") +
           "    UK           +44              \n"
           "    \xC3\x96sterreich   +43.720.815337   \n"
           "```\n"},
      {"empty country and number",
       "1",
       {{"", ""}, {"US", "+1"}},
       head("N", "1#") + "              \n"
                         "    US   +1   \n"
                         "```\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    jitsiMeeting m;
    m.Name = "N";
    m.ID = c.id;
    m.Phone = c.phone;
    EXPECT_EQ(meetingReply(m), c.want);
  }
}

TEST(MeetingReply, LongAddressDoesNotMoveTheColumns) {
  // The address and the PIN are trailing cells: they set no column width.
  jitsiMeeting m;
  m.Name = "VsUKLMXsxvcEwNRvo7qEZo";
  m.ID = "-123456789";
  m.Phone = {{"US", "+1.512.402.2718"}};
  EXPECT_EQ(meetingReply(m), head(m.Name, "-123 4567 89#") +
                                 "    US   +1.512.402.2718   \n"
                                 "```\n");
}

}  // namespace
}  // namespace botcore
