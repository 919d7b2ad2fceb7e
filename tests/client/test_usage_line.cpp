// The line under an answer: counts in short form, the cost's precision, the
// marks of an estimate; and the session's total, which keeps a cost only
// while every entry has one.

#include <gtest/gtest.h>

#include "client/usage_line.h"

using namespace tavrel::client;

TEST(UsageLine, CountsCostsAndEstimates) {
  struct Case {
    UsageView usage;
    const char* line;
  } cases[] = {
      {{2100, 312, 1800, false, 0.0061}, "Tokens: 2.1k sent, 312 received (1.8k cached), $0.0061"},
      {{999, 0, 0, false, std::nullopt}, "Tokens: 999 sent, 0 received"},
      {{1050, 999949, 0, false, std::nullopt}, "Tokens: 1.1k sent, 999.9k received"},  // halves round up
      {{999950, 1000, 0, false, std::nullopt}, "Tokens: 1.0M sent, 1.0k received"},
      {{1250000, 64000, 0, false, 12.345}, "Tokens: 1.3M sent, 64.0k received, $12.35"},
      {{40, 6, 0, true, 0.0002}, "Tokens: ~40 sent, ~6 received, $0.0002 (estimated)"},
  };
  for (const auto& c : cases) EXPECT_EQ(usage_line(c.usage), c.line);
}

TEST(UsageLine, ATotalKeepsItsCostOnlyWhileEveryEntryHasOne) {
  UsageView priced{1000, 100, 0, false, 0.5};
  UsageView unpriced{10, 1, 0, true, std::nullopt};
  UsageView total = add_usage(priced, priced);
  EXPECT_EQ(total.sent, 2000);
  EXPECT_DOUBLE_EQ(*total.cost, 1.0);
  total = add_usage(total, unpriced);
  EXPECT_FALSE(total.cost);
  EXPECT_TRUE(total.estimated);
  EXPECT_EQ(total.received, 201);
}
