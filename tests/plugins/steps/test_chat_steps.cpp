// The chat steps' records: the functions a model is offered and the texts the
// function steps describe themselves with.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "core/function_schema.h"
#include "plugins/steps/chat_steps.h"
#include "plugins/steps/startup_steps.h"
#include "support/run_async.h"

using namespace tavrel;
namespace json = boost::json;

// The table is compared by position: entry i must describe function i of the chat, so a reordering
// fails just as a missing function does. Property names are compared as an ordered list too, since
// Boost.JSON objects iterate in insertion order.
TEST(ChatFunctions, OfferedFunctionsAndTheirParameters) {
  struct Expected {
    std::string name;
    std::vector<std::string> properties;
  };
  const std::vector<Expected> expected = {
      {"AddFile", {"filename", "file_contents"}},
      {"EditFile", {"filename", "instructions"}},
      {"EditHighlightedCodeStep", {"user_input"}},
      {"ViewDirectoryTree", {}},
      {"AddDirectory", {"directory_name"}},
      {"DeleteFile", {"filename"}},
      {"RunTerminalCommand", {"command"}},
  };
  auto chat = make_record<ChatWithFunctions>();
  // ASSERT rather than EXPECT, because the loop below indexes both lists with the same i and would
  // read past the end of a shorter functions list.
  ASSERT_EQ(chat->functions.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    json::object schema = step_to_json_schema(*chat->functions[i]);
    EXPECT_EQ(schema.at("name").as_string(), expected[i].name);
    const json::object& params = schema.at("parameters").as_object();
    std::vector<std::string> names;
    for (const auto& p : params.at("properties").as_object()) names.emplace_back(p.key());
    EXPECT_EQ(names, expected[i].properties) << expected[i].name;
    // A function without parameters, here ViewDirectoryTree, must leave the required key out
    // altogether; an empty array would fail.
    if (expected[i].properties.empty()) {
      EXPECT_FALSE(params.contains("required")) << expected[i].name;
    } else {
      // Only the count is compared: AddFile has two properties and so needs two required entries.
      EXPECT_EQ(params.at("required").as_array().size(), expected[i].properties.size()) << expected[i].name;
    }
  }
  json::object add_file = step_to_json_schema(*chat->functions[0]);
  EXPECT_EQ(add_file.at("description").as_string(),
            "Add a file to the workspace. Should always view the directory tree before this.");
  // The expected title is the property key with its underscore turned into a space and each word
  // capitalised.
  EXPECT_EQ(add_file.at("parameters").at("properties").at("file_contents").at("title").as_string(), "File Contents");
  json::object edit_file = step_to_json_schema(*chat->functions[1]);
  EXPECT_EQ(edit_file.at("parameters").at("properties").at("instructions").at("description").as_string(),
            "The instructions to edit the file.");
  json::object edit_code = step_to_json_schema(*chat->functions[2]);
  const json::object& user_input = edit_code.at("parameters").at("properties").at("user_input").as_object();
  EXPECT_EQ(user_input.at("title").as_string(), "User Input");
  EXPECT_EQ(user_input.at("description").as_string(), "The natural language request describing how to edit the code");
}

TEST(ChatFunctions, EachChatGetsItsOwnFunctionSteps) {
  auto a = make_record<ChatWithFunctions>();
  auto b = make_record<ChatWithFunctions>();
  // The elements are pointers, so this compares addresses: with one shared step object, state set
  // through one chat would show up in the other.
  EXPECT_NE(a->functions[0], b->functions[0]);
  EXPECT_TRUE(a->hide);
  EXPECT_EQ(a->name, "Input");
}

// No step is run here; describe is awaited directly with a null models argument, so these texts
// have to come without the help of a model.
TEST(ChatSteps, DescriptionsAfterRunning) {
  auto add_file = AddFileStep::build({{"filename", "a.py"}, {"file_contents", "x"}});
  auto delete_file = DeleteFileStep::build({{"filename", "b.py"}});
  auto add_dir = AddDirectoryStep::build({{"directory_name", "pkg"}});
  auto tree = make_record<ViewDirectoryTreeStep>();
  // The prompt's {{x}} is expected back as written, so describe must not render it.
  auto custom = CustomCommandStep::build(
      {{"name", "test"}, {"prompt", "Write {{x}} tests"}, {"user_input", ""}, {"slash_command", "/test"}});
  tavrel::testing::run_async([&]() -> boost::asio::awaitable<void> {
    EXPECT_EQ(co_await add_file->describe(nullptr), "Added a file named `a.py` to the workspace.");
    EXPECT_EQ(co_await delete_file->describe(nullptr), "Deleted a file named `b.py` from the workspace.");
    EXPECT_EQ(co_await add_dir->describe(nullptr), "Added a directory named `pkg` to the workspace.");
    EXPECT_EQ(co_await tree->describe(nullptr), "Viewed the directory tree.");
    EXPECT_EQ(co_await custom->describe(nullptr), "Write {{x}} tests");
    // The temporary record lives until the end of the full expression, which includes the
    // co_await, so it outlasts the coroutine that describes it.
    EXPECT_EQ(co_await make_record<WelcomeStep>()->describe(nullptr), "Welcome to Tavrel!");
    EXPECT_EQ(co_await make_record<StepsOnStartupStep>()->describe(nullptr), "Running steps on startup");
  });
}

TEST(ChatSteps, DefaultsOfTheChatStep) {
  auto chat = make_record<SimpleChatStep>();
  EXPECT_EQ(chat->name, "Generating Response...");
  EXPECT_FALSE(chat->hide);
  EXPECT_EQ(chat->description, "");
  EXPECT_TRUE(chat->manage_own_chat_context);
  EXPECT_FALSE(chat->messages);
}

TEST(CustomCommandStep, NameIsRequired) {
  // Apart from name, these are the keys that the successful build above passes, so the missing
  // name is what causes the throw.
  EXPECT_THROW(CustomCommandStep::build({{"prompt", "p"}, {"user_input", ""}, {"slash_command", "/t"}}),
               ValidationError);
}
