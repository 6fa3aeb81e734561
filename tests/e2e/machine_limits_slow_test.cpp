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
// apology.
const LimitCase kLimitCases[] = {
    {"Descriptors16", Limit::Descriptors, 16, 2000, 50, 0ms, 1000ms},
};

INSTANTIATE_TEST_SUITE_P(MachineLimits, SlowBurstUnderALimit,
                         ::testing::ValuesIn(kLimitCases),
                         [](const ::testing::TestParamInfo<LimitCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
