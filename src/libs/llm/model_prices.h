#pragma once
// What a model call cost, from its token counts and a table of prices in US
// dollars per million tokens. The built-in table holds the published prices
// of current models; config.py's `model_prices` adds models or changes them.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "libs/llm/llm.h"

namespace tavrel {

// {"input": ..., "output": ..., "cache_read": ..., "cache_write": ...}; a
// missing cache price is the input price.
using ModelPrice = std::map<std::string, double>;
using ModelPrices = std::map<std::string, ModelPrice>;

const ModelPrices& BUILT_IN_MODEL_PRICES();

// The entry of `model`: the longest name in `own` and then in the built-in
// table that `model` begins with.
std::optional<ModelPrice> price_of(std::string_view model, const ModelPrices& own);

// The cost in dollars, or no value for a model without a price.
std::optional<double> usage_cost(std::string_view model, const TokenUsage& usage, const ModelPrices& own);

}  // namespace tavrel
