// The Anthropic model's record and window, and the pieces every back-end's
// replies share: tool calls joined from their deltas, token counts read from
// a server's hostile numbers, the cost of a call. The wire itself is tried in e2e/test_anthropic.py.

#include <gtest/gtest.h>

#include <string>

#include <boost/json/parse.hpp>

#include "core/error_titles.h"
#include "libs/llm/anthropic.h"
#include "libs/llm/errors.h"
#include "libs/llm/model_prices.h"

using namespace tavrel;
namespace json = boost::json;

TEST(Anthropic, TheKeyFromConfigIsNeverWrittenOut) {
  auto model = Anthropic::build(Value::Object{{"model", "claude-sonnet-4-5"}, {"api_key", "sk-ant-secret"}});
  EXPECT_EQ(model->api_key, "sk-ant-secret");
  EXPECT_EQ(model->to_json_text().find("sk-ant-secret"), std::string::npos);
  EXPECT_EQ(model->requires_api_key, "ANTHROPIC_API_KEY");
  EXPECT_TRUE(model->requires_write_log);
}

TEST(Anthropic, WindowsComeFromTheFamilyTableOrTheFieldShrunkByTheCountsMargin) {
  struct Case {
    const char* model;
    std::optional<std::int64_t> own;
    std::int64_t window;
  } cases[] = {
      {"claude-sonnet-4-5-20250929", std::nullopt, 200000},
      {"claude-3-5-haiku-latest", std::nullopt, 200000},
      {"claude-2.0", std::nullopt, 100000},
      {"claude-sonnet-4-5", 1000000, 1000000},  // the long-context beta, set by the user
      {"my-proxy-model", 32000, 32000},
      {"my-proxy-model", std::nullopt, 100000},
  };
  for (const auto& c : cases) {
    Anthropic model;
    model.model = c.model;
    model.own_context_length = c.own;
    EXPECT_EQ(model.context_length(), static_cast<std::int64_t>(c.window / model.token_ratio())) << c.model;
    EXPECT_GT(model.token_ratio(), 1.0);
  }
}

TEST(Anthropic, ItsFailuresKeepTheirKindsAndTellTheirOwnTitles) {
  InvalidRequestError refused("invalid x-api-key", 401, "authentication_error");
  refused.with_title("Anthropic refused the API key");
  EXPECT_EQ(get_error_title(std::make_exception_ptr(refused)), "Anthropic refused the API key");
  // OpenAI's errors keep the titles they had.
  EXPECT_EQ(get_error_title(std::make_exception_ptr(RateLimitError("Rate limit reached", 429))),
            "This OpenAI API key has been rate limited. Please try again.");
  EXPECT_EQ(get_error_title(std::make_exception_ptr(PayloadError("cut", "Broke off"))), "Broke off");
}

TEST(TokenUsage, AServersCountsAreReadAsWholeNumbersOfZeroOrMore) {
  auto usage = TokenUsage::from_json(
      json::parse(R"({"input_tokens": -5, "output_tokens": 1e300, "cache_read_tokens": "12",
                      "cache_write_tokens": 7.9, "estimated": true})")
          .as_object());
  EXPECT_EQ(usage.input_tokens, 0);
  EXPECT_EQ(usage.output_tokens, 1000000000000000);
  EXPECT_EQ(usage.cache_read_tokens, 0);
  EXPECT_EQ(usage.cache_write_tokens, 7);
  EXPECT_TRUE(usage.estimated);
  EXPECT_EQ(TokenUsage::from_json(usage.to_json()).output_tokens, usage.output_tokens);
}

TEST(ModelPrices, ConfigWinsThenTheLongestBuiltInNameAndCachePricesFallBackToInput) {
  TokenUsage usage;
  usage.input_tokens = 2'000'000;
  usage.cache_read_tokens = 1'000'000;
  usage.output_tokens = 1'000'000;
  // Built-in: claude-sonnet-4 at 3 / 15 / 0.3 per million.
  EXPECT_NEAR(*usage_cost("claude-sonnet-4-5-20250929", usage, {}), 3 + 0.3 + 15, 1e-9);
  // gpt-4o-mini is not priced as gpt-4o, nor gpt-4o as gpt-4.
  EXPECT_NEAR(*usage_cost("gpt-4o-mini", usage, {}), 0.15 + 0.075 + 0.6, 1e-9);
  EXPECT_NEAR(*usage_cost("gpt-4o", usage, {}), 2.5 + 1.25 + 10, 1e-9);
  // config.py's entry, without a cache price: cached tokens at the input price.
  const ModelPrices own = {{"claude-sonnet-4", {{"input", 1}, {"output", 2}}}};
  EXPECT_NEAR(*usage_cost("claude-sonnet-4-5", usage, own), 1 + 1 + 2, 1e-9);
  EXPECT_FALSE(usage_cost("qwen2.5-coder:7b", usage, {}));
}
