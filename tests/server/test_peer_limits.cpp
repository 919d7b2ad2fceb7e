/*
 * Checks when repeated failures count as a flood, and how limits are read from environment
 * variables. The guard is handed time points computed from one start, so no test has to sleep. The
 * variables belong to the whole process, so the second test unsets them when done.
 */
#include "server/peer_limits.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace tavrel::testing {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Failures older than the window no longer count towards a flood.
TEST(FloodGuard, AFloodIsMoreFailuresThanTheLimitWithinTheWindow) {
  struct Case {
    const char* label;
    std::vector<int> at;  // seconds of each failure
    bool flood;           // after the last one
  };
  // In the last case the failures at 5, 9, 11, 12 and 13 fall within the 10 s before 13, and five
  // is more than three. In the case before it, 0 and 1 are too old by 12, so at most three count.
  for (const Case& c : {Case{"at the limit", {0, 1, 2}, false}, Case{"one past it", {0, 1, 2, 3}, true},
                        Case{"spread beyond the window", {0, 1, 2, 11, 12}, false},
                        Case{"the window slides", {0, 5, 9, 11, 12, 13}, true}}) {
    SCOPED_TRACE(c.label);
    server::PeerLimits limits;
    limits.bad_message_limit = 3;
    limits.bad_message_window = seconds(10);
    server::FloodGuard guard(limits, "panel");
    const Clock::time_point start = Clock::now();
    bool flood = false;
    for (int at : c.at) flood = guard.count(start + seconds(at));
    EXPECT_EQ(flood, c.flood);
  }
}

TEST(PeerLimits, SettingsComeFromTheEnvironmentAndBadValuesAreIgnored) {
  struct Case {
    const char* value;
    std::size_t limit;
    bool warned;
  };
  // An empty value counts as unset and gives the default without a warning.
  for (const Case& c : {Case{"7", 7, false}, Case{"0", 500, true}, Case{"many", 500, true}, Case{"12x", 500, true},
                        Case{"", 500, false}}) {
    SCOPED_TRACE(c.value);
    LogCapture log;
    ::setenv("TAVREL_BAD_MESSAGE_LIMIT", c.value, 1);
    ::setenv("TAVREL_MAX_QUEUED_INPUTS", "3", 1);
    const server::PeerLimits limits = server::peer_limits_from_environment();
    EXPECT_EQ(limits.bad_message_limit, c.limit);
    // A bad value for one setting leaves the other as it was set.
    EXPECT_EQ(limits.max_queued_inputs, 3u);
    EXPECT_EQ(log.messages(LogLevel::Warning).size(), c.warned ? 1u : 0u);
  }
  ::unsetenv("TAVREL_BAD_MESSAGE_LIMIT");
  ::unsetenv("TAVREL_MAX_QUEUED_INPUTS");
  EXPECT_EQ(server::peer_limits_from_environment().max_queued_inputs, 20u);
}

}  // namespace
}  // namespace tavrel::testing
