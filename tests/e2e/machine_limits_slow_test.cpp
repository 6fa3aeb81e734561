// The running bot at the limits of the machine, the cases that take long
// (labelled "slow"; see machine_limits_test.cpp for the others): a burst
// under a descriptor limit so tight that only a few requests fit at once.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/machine_limits.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Limit;
using testsupport::LimitCase;

class SlowBurstUnderALimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(SlowBurstUnderALimit, EveryEventGetsItsReply) {
  testsupport::checkBurstUnderLimit(GetParam());
}

// 2,000 greetings and 50 meetings, each meeting a second at the service,
// with 16 descriptors: the meetings must wait for a connection, not get the
// apology. Client runs that each hold six tasks (a client with threads of
// its own), under a process limit of 40: what a run costs is what it
// really holds, not one task.
const LimitCase kLimitCases[] = {
    {"Descriptors16", Limit::Descriptors, 16, 2000, 50, 0ms, 1000ms},
    {"TasksOfTheUser40SixTasksARun", Limit::Tasks, 40, 500, 200, 20ms, 1000ms,
     6},
};

INSTANTIATE_TEST_SUITE_P(MachineLimits, SlowBurstUnderALimit,
                         ::testing::ValuesIn(kLimitCases),
                         [](const ::testing::TestParamInfo<LimitCase>& param) {
                           return std::string(param.param.name);
                         });

// A limit lowered while a burst runs. The bot starts with room for a few
// hundred requests at once, so that hundreds of handlers are busy when the
// limit comes down; each request takes a while.
class SlowLimitLoweredWhileRunning
    : public ::testing::TestWithParam<testsupport::LoweredCase> {};

TEST_P(SlowLimitLoweredWhileRunning, TheBotKeepsMakingProgress) {
  testsupport::checkLimitLoweredWhileRunning(GetParam());
}

const testsupport::LoweredCase kLoweredCases[] = {
    {"PidsMax600To40", Limit::CgroupTasks, 600, 40, 2200, 300ms},
    {"TasksOfTheUser600To40", Limit::Tasks, 600, 40, 2200, 300ms},
    {"Descriptors1024To64", Limit::Descriptors, 1024, 64, 2000, 300ms, 200,
     1000ms},
    {"Memory1GiBTo128MiB", Limit::CgroupMemory, 1L << 30, 128L << 20, 2200,
     300ms},
};

INSTANTIATE_TEST_SUITE_P(
    MachineLimits, SlowLimitLoweredWhileRunning,
    ::testing::ValuesIn(kLoweredCases),
    [](const ::testing::TestParamInfo<testsupport::LoweredCase>& param) {
      return std::string(param.param.name);
    });

}  // namespace
