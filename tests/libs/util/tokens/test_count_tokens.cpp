#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "libs/util/tokens/count_tokens.h"
#include "libs/util/tokens/bpe_registry.h"

namespace tavrel {
namespace {

// "hello" and " hello" are one token each under cl100k (gpt-4): a text of n tokens.
std::string tokens(int n) {
  std::string s = "hello";
  for (int i = 1; i < n; ++i) s += " hello";
  return s;
}

ChatMessage msg(const std::string& role, std::optional<std::string> content, const std::string& summary = "s") {
  return ChatMessage(role, std::move(content), summary);
}

std::vector<std::optional<std::string>> contents(const ChatMessages& m) {
  std::vector<std::optional<std::string>> out;
  for (const auto& x : m) out.push_back(x.content);
  return out;
}

TEST(CountTokens, CountsByModelEncoding) {
  EXPECT_EQ(count_tokens("gpt-4", std::nullopt), 0);
  EXPECT_EQ(count_tokens("gpt-4", ""), 0);
  EXPECT_EQ(count_tokens("gpt-4", tokens(7)), 7);
  EXPECT_EQ(count_tokens("gpt-4", "<|endoftext|>"), 7);  // plain text, never an error

  // Runs of spaces tell the encodings apart.
  std::string text = "def f():\n" + std::string(12, ' ') + "return 1  \n";
  std::int64_t turbo = count_tokens("gpt-3.5-turbo", text);
  for (const char* same : {"ggml", "claude-2", "no-such-model", "gpt-4", "gpt-4-0314"})
    EXPECT_EQ(count_tokens(same, text), turbo) << same;
  EXPECT_NE(count_tokens("davinci", text), turbo);
  EXPECT_EQ(&encoding_for_model("ggml"), &get_encoding("cl100k_base"));
  EXPECT_EQ(&encoding_for_model("gpt-4o"), &get_encoding("o200k_base"));
  EXPECT_EQ(&encoding_for_model("text-davinci-003"), &get_encoding("p50k_base"));

  EXPECT_EQ(count_chat_message_tokens("gpt-4", msg("user", tokens(3))), 3 + TOKENS_PER_MESSAGE);
  EXPECT_EQ(count_chat_message_tokens("gpt-4", msg("assistant", std::nullopt)), TOKENS_PER_MESSAGE);
}

TEST(CountTokens, DefaultArgsInOrder) {
  boost::json::object a = DEFAULT_ARGS();
  std::vector<std::string> keys;
  for (const auto& [k, v] : a) keys.emplace_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"max_tokens", "temperature", "top_p", "frequency_penalty",
                                             "presence_penalty"}));
  EXPECT_EQ(a.at("max_tokens").as_int64(), 2048);
  EXPECT_EQ(a.at("temperature").as_double(), 0.5);
}

TEST(PruneRawPrompt, KeepsTheLastTokens) {
  // cl100k: "hello", " \xF0\x9F", "\xA6", "\x9C", " world" (the parrot emoji spans three tokens).
  const std::string prompt = "hello \xF0\x9F\xA6\x9C world";
  const std::tuple<std::int64_t, std::int64_t, std::string> cases[] = {
      {100, 10, prompt},                                   // fits
      {10, 5, prompt},                                     // exactly fits
      {10, 7, "\xEF\xBF\xBD\xEF\xBF\xBD world"},           // cut inside the emoji
      {10, 9, " world"},
      {10, 10, ""},
      {10, 50, ""},
  };
  for (const auto& [context, completion, expected] : cases) {
    EXPECT_EQ(prune_raw_prompt_from_top("gpt-4", context, prompt, completion), expected) << context << "/" << completion;
  }
}

TEST(PruneChatHistory, HistoryThatFitsIsUnchanged) {
  ChatMessages m{msg("user", tokens(10)), msg("assistant", tokens(10))};
  ChatMessages before = m;
  ChatMessages& result = prune_chat_history("gpt-4", m, 100, 100 - 28);
  EXPECT_EQ(&result, &m);
  EXPECT_EQ(contents(m), contents(before));
}

TEST(PruneChatHistory, SummarisesOldestFirstAndStopsWhenItFits) {
  ChatMessages m;
  for (int i = 0; i < 10; ++i) m.push_back(msg(i % 2 ? "assistant" : "user", tokens(10)));
  // 10 * (10 + 4) + 27 = 167 over 140: each summary saves 9 tokens, three are needed.
  prune_chat_history("gpt-4", m, 140, 27);
  ASSERT_EQ(m.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(m[i].content, i < 3 ? "s" : tokens(10)) << i;

  // Summarising the five oldest is not enough:
  // the oldest are then dropped, each taking only its content's tokens (1);
  // the five newest stay whole.
  ChatMessages ten;
  for (int i = 0; i < 10; ++i) ten.push_back(msg("user", tokens(10) + " m" + std::to_string(i)));
  // Contents are 12 tokens: 10 * 16 + 47 = 207; summaries save 55, two drops 2.
  prune_chat_history("gpt-4", ten, 150, 47);
  ASSERT_EQ(ten.size(), 8u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ten[i].content, "s") << i;
  for (int i = 3; i < 8; ++i) EXPECT_EQ(ten[i].content, tokens(10) + " m" + std::to_string(i + 2)) << i;

  // Needing more than summarising can give, the five newest are never
  // summarised in that first pass: the oldest are dropped instead (their 4
  // tokens of overhead stay counted), then all but the newest summarised and dropped.
  ChatMessages many;
  for (int i = 0; i < 10; ++i) many.push_back(msg("user", tokens(10) + " m" + std::to_string(i)));
  prune_chat_history("gpt-4", many, 140, 100);
  ASSERT_EQ(many.size(), 1u);
  EXPECT_EQ(many[0].content, tokens(10) + " m9");
}

TEST(PruneChatHistory, OneHugeMessageIsCutFromTheTop) {
  ChatMessages m{msg("user", tokens(1000) + " end")};
  prune_chat_history("gpt-4", m, 100, 30);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(count_tokens("gpt-4", m[0].content), 70);
  EXPECT_TRUE(m[0].content->ends_with("hello hello end"));
  EXPECT_TRUE(m[0].content->starts_with(" hello"));
}

TEST(PruneChatHistory, NullContentSummarisesToItsSummary) {
  ChatMessages m{msg("assistant", std::nullopt, tokens(2))};
  for (int i = 0; i < 6; ++i) m.push_back(msg("user", tokens(10)));
  // 4 + 6 * 14 = 88: one over; the null message counts 0, then its 2-token summary.
  prune_chat_history("gpt-4", m, 87, 0);
  ASSERT_EQ(m.size(), 7u);
  EXPECT_EQ(m[0].content, tokens(2));
  EXPECT_EQ(m[1].content, "s");
  EXPECT_EQ(m[2].content, tokens(10));
}

TEST(CompileChatMessages, BudgetExample) {
  // 8192 - 2048 - 100 = 6044 tokens for the messages, 4 of them overhead each.
  ChatMessages m{msg("user", tokens(1000)), msg("assistant", tokens(1000)), msg("user", tokens(1000)),
                 msg("assistant", tokens(1000)), msg("user", tokens(2024))};
  auto fits = compile_chat_messages("gpt-4", &m, 8192, 2048);
  ASSERT_EQ(fits.size(), 5u);
  EXPECT_EQ(fits[0].at("content").as_string(), tokens(1000));

  m[0].content = tokens(1001);
  auto over = compile_chat_messages("gpt-4", &m, 8192, 2048);
  ASSERT_EQ(over.size(), 5u);
  EXPECT_EQ(over[0].at("content").as_string(), "s");
  EXPECT_EQ(over[1].at("content").as_string(), tokens(1000));
  // The caller's messages keep their contents.
  EXPECT_EQ(m[0].content, tokens(1001));
}

TEST(CompileChatMessages, SystemMessagePlacement) {
  ChatMessages history{msg("user", "earlier question"), msg("assistant", "earlier answer")};
  const auto roles = [](const std::vector<boost::json::object>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.emplace_back(m.at("role").as_string());
    return out;
  };

  auto full = compile_chat_messages("gpt-4", &history, 4096, 100, std::string("now"), std::nullopt,
                                    std::string("Be brief.{{no_value}}"));
  EXPECT_EQ(roles(full), (std::vector<std::string>{"system", "user", "assistant", "user"}));
  EXPECT_EQ(full.front().at("content").as_string(), "Be brief.");
  EXPECT_EQ(full.back().at("content").as_string(), "now");

  auto alone = compile_chat_messages("gpt-4", nullptr, 4096, 100, std::nullopt, std::nullopt, std::string("sys"));
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].at("role").as_string(), "system");

  // Without a prompt it goes before the last history message, then to the front.
  auto no_prompt = compile_chat_messages("gpt-4", &history, 4096, 100, std::nullopt, std::nullopt, std::string("sys"));
  EXPECT_EQ(roles(no_prompt), (std::vector<std::string>{"system", "user", "assistant"}));

  // Shrunk to the last message alone, the system message is gone too.
  ChatMessages big{msg("user", tokens(300)), msg("assistant", tokens(300))};
  auto shrunk = compile_chat_messages("gpt-4", &big, 400, 0, std::string(tokens(250)), std::nullopt,
                                      std::string(tokens(50)));
  ASSERT_EQ(shrunk.size(), 1u);
  EXPECT_EQ(shrunk[0].at("content").as_string(), tokens(250));
}

TEST(CompileChatMessages, FunctionsReserveTokensAndKeepFunctionMessages) {
  ChatMessage call("function", std::string("result"), "result", "get_weather");
  ChatMessages m{msg("user", tokens(50)), call};
  boost::json::array functions{boost::json::object{
      {"name", "get_weather"},
      {"description", tokens(60)},
      {"parameters", boost::json::object{{"type", "object"}, {"properties", boost::json::object{}}}}}};

  auto plain = compile_chat_messages("gpt-4", &m, 220, 0);
  EXPECT_EQ(plain[1].at("role").as_string(), "assistant");
  EXPECT_FALSE(plain[1].contains("name"));
  EXPECT_EQ(plain[0].at("content").as_string(), tokens(50));

  // The schema's JSON text (about 80 tokens) leaves too little room for the first message.
  auto with = compile_chat_messages("gpt-4", &m, 220, 0, std::nullopt, functions);
  EXPECT_EQ(with.back().at("role").as_string(), "function");
  EXPECT_EQ(with.back().at("name").as_string(), "get_weather");
  EXPECT_EQ(with[0].at("content").as_string(), "s");

  auto empty_list = compile_chat_messages("gpt-4", &m, 220, 0, std::nullopt, boost::json::array{});
  EXPECT_EQ(empty_list.back().at("role").as_string(), "function");
}

TEST(FormatChatMessages, RoleCapitalisedThenContent) {
  EXPECT_EQ(format_chat_messages({}), "");
  EXPECT_EQ(format_chat_messages({boost::json::object{{"role", "user"}, {"content", "hi"}},
                                  boost::json::object{{"role", "ASSISTANT"}, {"content", "a\nb"}}}),
            "<User>\nhi\n\n<Assistant>\na\nb\n\n");
}

}  // namespace
}  // namespace tavrel
