#pragma once
// The line under an answer that says what its model calls sent and received
// and what they cost, with the session's running total; the page writes the
// same line (web/app.js, usageLine).

#include <string>

#include "client/state_view.h"

namespace tavrel::client {

// 2100 -> "2.1k", 312 -> "312", 1250000 -> "1.3M".
std::string short_count(std::int64_t n);

// "Tokens: 2.1k sent, 312 received (1.8k cached), $0.0123"; counts of our own
// are marked "~" and the line ends "(estimated)".
std::string usage_line(const UsageView& usage);

// The sum of two entries' usage; a cost only when both have one.
UsageView add_usage(const UsageView& a, const UsageView& b);

}  // namespace tavrel::client
