/*
 * Prices a model call by finding the entry whose name is the longest prefix of the model's name,
 * then charging fresh input, cache reads, cache writes and output at their own rates. The caller's
 * table is searched before the built-in one. A model found in neither yields no value, which keeps
 * an unknown cost distinct from a cost of zero.
 */
#include "libs/llm/model_prices.h"

#include <algorithm>

namespace tavrel {

const ModelPrices& BUILT_IN_MODEL_PRICES() {
  static const ModelPrices table = {
      {"claude-opus-4-5", {{"input", 5}, {"output", 25}, {"cache_read", 0.5}, {"cache_write", 6.25}}},
      {"claude-opus-4", {{"input", 15}, {"output", 75}, {"cache_read", 1.5}, {"cache_write", 18.75}}},
      {"claude-sonnet-4", {{"input", 3}, {"output", 15}, {"cache_read", 0.3}, {"cache_write", 3.75}}},
      {"claude-3-7-sonnet", {{"input", 3}, {"output", 15}, {"cache_read", 0.3}, {"cache_write", 3.75}}},
      {"claude-3-5-sonnet", {{"input", 3}, {"output", 15}, {"cache_read", 0.3}, {"cache_write", 3.75}}},
      {"claude-haiku-4-5", {{"input", 1}, {"output", 5}, {"cache_read", 0.1}, {"cache_write", 1.25}}},
      {"claude-3-5-haiku", {{"input", 0.8}, {"output", 4}, {"cache_read", 0.08}, {"cache_write", 1}}},
      {"claude-3-haiku", {{"input", 0.25}, {"output", 1.25}, {"cache_read", 0.03}, {"cache_write", 0.3}}},
      {"gpt-4.1", {{"input", 2}, {"output", 8}, {"cache_read", 0.5}}},
      {"gpt-4.1-mini", {{"input", 0.4}, {"output", 1.6}, {"cache_read", 0.1}}},
      {"gpt-4.1-nano", {{"input", 0.1}, {"output", 0.4}, {"cache_read", 0.025}}},
      {"gpt-4o", {{"input", 2.5}, {"output", 10}, {"cache_read", 1.25}}},
      {"gpt-4o-mini", {{"input", 0.15}, {"output", 0.6}, {"cache_read", 0.075}}},
      {"gpt-4-turbo", {{"input", 10}, {"output", 30}}},
      {"gpt-4", {{"input", 30}, {"output", 60}}},
      {"gpt-3.5-turbo", {{"input", 0.5}, {"output", 1.5}}},
  };
  return table;
}

namespace {

// For gpt-4o-mini-x the names gpt-4, gpt-4o and gpt-4o-mini all match, and the last wins with 11
// characters. The pointer refers into table and is valid only while that entry exists.
const ModelPrice* longest_prefix(std::string_view model, const ModelPrices& table) {
  const ModelPrice* found = nullptr;
  std::size_t length = 0;
  for (const auto& [name, price] : table) {
    if (model.starts_with(name) && (!found || name.size() > length)) {
      found = &price;
      length = name.size();
    }
  }
  return found;
}

// A price of 3 becomes 0.000003 per token. A negative price counts as 0, as does one missing under
// both keys.
double per_token(const ModelPrice& price, const char* key, const char* fallback) {
  auto it = price.find(key);
  if (it == price.end() && fallback) it = price.find(fallback);
  return it == price.end() ? 0.0 : std::max(0.0, it->second) / 1e6;
}

}  // namespace

std::optional<ModelPrice> price_of(std::string_view model, const ModelPrices& own) {
  // Any match here wins, even a shorter one: an own gpt-4 entry also prices gpt-4o. Entries are
  // not merged, so an own entry without "output" charges nothing for output.
  if (const ModelPrice* p = longest_prefix(model, own)) return *p;
  if (const ModelPrice* p = longest_prefix(model, BUILT_IN_MODEL_PRICES())) return *p;
  return std::nullopt;
}

std::optional<double> usage_cost(std::string_view model, const TokenUsage& usage, const ModelPrices& own) {
  std::optional<ModelPrice> price = price_of(model, own);
  if (!price) return std::nullopt;
  const std::int64_t cached = usage.cache_read_tokens + usage.cache_write_tokens;
  // input_tokens includes the cached ones, so 1000 sent with 600 read and 100 written leaves 300
  // fresh. The floor of 0 keeps inconsistent counts from giving a negative charge.
  const double fresh = static_cast<double>(std::max<std::int64_t>(0, usage.input_tokens - cached));
  return fresh * per_token(*price, "input", nullptr) +
         static_cast<double>(usage.cache_read_tokens) * per_token(*price, "cache_read", "input") +
         static_cast<double>(usage.cache_write_tokens) * per_token(*price, "cache_write", "input") +
         static_cast<double>(usage.output_tokens) * per_token(*price, "output", nullptr);
}

}  // namespace tavrel
