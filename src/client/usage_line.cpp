/*
 * Formats token counts and costs as one line of text, and adds two usages so that a running total
 * can be printed the same way.
 */
#include "client/usage_line.h"

#include <fmt/format.h>

namespace tavrel::client {

std::string short_count(std::int64_t n) {
  if (n < 1000) return std::to_string(n);
  // Tenths rounded half up in whole numbers, as the page rounds them.
  if (n < 999950) {
    // 1250 gives (1250 + 50) / 100 = 13, so "1.3k"; 999950 would give 10000 and print "1000.0k",
    // so it goes to millions.
    const std::int64_t tenths = (n + 50) / 100;
    return fmt::format("{}.{}k", tenths / 10, tenths % 10);
  }
  const std::int64_t tenths = (n + 50000) / 100000;
  return fmt::format("{}.{}M", tenths / 10, tenths % 10);
}

std::string usage_line(const UsageView& usage) {
  const char* about = usage.estimated ? "~" : "";
  std::string line = fmt::format("Tokens: {}{} sent, {}{} received", about, short_count(usage.sent), about,
                                 short_count(usage.received));
  if (usage.cached > 0) line += fmt::format(" ({} cached)", short_count(usage.cached));
  // Four decimals below a cent, so that 0.0042 does not show as $0.00.
  if (usage.cost) line += *usage.cost < 0.01 ? fmt::format(", ${:.4f}", *usage.cost) : fmt::format(", ${:.2f}", *usage.cost);
  if (usage.estimated) line += " (estimated)";
  return line;
}

UsageView add_usage(const UsageView& a, const UsageView& b) {
  UsageView sum;
  sum.sent = a.sent + b.sent;
  sum.received = a.received + b.received;
  sum.cached = a.cached + b.cached;
  sum.estimated = a.estimated || b.estimated;
  if (a.cost && b.cost) sum.cost = *a.cost + *b.cost;
  return sum;
}

}  // namespace tavrel::client
