// The chat steps and the start-up steps run through a started autopilot with
// the test IDE and the scripted model.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "libs/util/paths.h"
#include "plugins/steps/chat_steps.h"
#include "plugins/steps/core_steps.h"
#include "plugins/steps/startup_steps.h"
#include "support/read_file.h"
#include "support/engine_fixture.h"
#include "support/temp_home.h"

using namespace tavrel;
using namespace tavrel::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// A delta with text only, the usual piece of a streamed answer.
ChatDelta content(const char* text) { return {{"content", text}}; }
// A null argument leaves its key out of the delta, which is different from passing "". That lets a
// test split one function call over several deltas, as a streaming model does.
ChatDelta call(const char* name, const char* arguments) {
  boost::json::object fc;
  if (name) fc["name"] = name;
  if (arguments) fc["arguments"] = arguments;
  return {{"function_call", fc}};
}

// Tests use run() when the step is expected to finish, and start() with run_until() when it may
// fail or stay open, since waiting for a failed step would not return until it is retried or
// deleted.
class ChatRunTest : public EngineTest {
 protected:
  // Starts `step` in the background: a failed step waits for a retry.
  void start(StepPtr step) {
    asio::co_spawn(ioc, autopilot->run_from_step(step), asio::detached);
  }
  // The factory hands the step the scripted model of this fixture. It captures `this`, so the step
  // must not ask for a model after the fixture is gone.
  std::shared_ptr<ChatWithFunctions> functions_chat(const std::string& input) {
    auto chat = ChatWithFunctions::build({{"user_input", input}});
    chat->model_factory = [this] { return llm; };
    return chat;
  }
  // The first node whose step has the kind `kind`, or null.
  HistoryNodePtr node_of(const std::string& kind) const {
    // The search goes in timeline order, so when a kind occurs more than once this gives the
    // earliest node.
    for (const auto& n : autopilot->history->timeline)
      if (n->step->kind().name == kind) return n;
    return nullptr;
  }
  // Gives null for a null node, for a node without an observation and for any other kind of
  // observation. Wait conditions can therefore call it before the node exists.
  std::shared_ptr<InternalErrorObservation> error_of(const HistoryNodePtr& n) const {
    return n ? std::dynamic_pointer_cast<InternalErrorObservation>(n->observation) : nullptr;
  }
};

TEST_F(ChatRunTest, SimpleChatStreamsIntoItsDescriptionThenTakesATitle) {
  // The role delta carries no text and the last delta has null content. Neither may add anything,
  // so the description is exactly "Hel" + "lo".
  llm->script_chat({{{"role", "assistant"}}, content("Hel"), content("lo"), {{"content", nullptr}}});
  // The model answers with a quoted title that has escaped quotes inside. The step removes the
  // outer pair and undoes the escapes, leaving A "greeting" as its name.
  llm->script_completion("\"A \\\"greeting\\\"\"");
  auto chat = make_record<SimpleChatStep>();
  chat->messages = ChatMessages{};  // empty: the session's chat context
  run([&]() -> asio::awaitable<void> { co_await autopilot->run_from_step(chat); });

  EXPECT_EQ(chat->description, "Hello");
  EXPECT_EQ(chat->name, "A \"greeting\"");
  ASSERT_EQ(chat->chat_context.size(), 1u);
  EXPECT_EQ(chat->chat_context[0].role, "assistant");
  EXPECT_EQ(chat->chat_context[0].content, "Hello");
  EXPECT_EQ(chat->chat_context[0].summary, "A \"greeting\"");
  ASSERT_EQ(llm->requests().size(), 2u);
  EXPECT_EQ(llm->requests()[0].operation, "stream_chat");
  EXPECT_EQ(llm->requests()[0].args.at("temperature").as_double(), 0.5);
  // The title is asked for after the stream has ended, so the prompt holds the full answer and not
  // a part of it.
  EXPECT_EQ(llm->requests()[1].prompt, "Write a short title for the following chat message: Hello");
  // A stream left open after the step would show as a count above zero.
  EXPECT_EQ(llm->open_streams(), 0);
  // The panel saw the answer grow.
  int partial = 0;
  // The closing quote in the search text matters: it matches a push whose description is exactly
  // "Hel", and the final "Hello" does not count.
  for (const auto& p : pushes)
    if (p.find("\"description\": \"Hel\"") != std::string::npos) ++partial;
  EXPECT_GE(partial, 1);
}

TEST_F(ChatRunTest, SimpleChatAnswersTheMessagesItIsGiven) {
  llm->script_chat({content("ok")});
  llm->script_completion("T");
  auto chat = make_record<SimpleChatStep>();
  // A non-empty list replaces the session's context altogether, so exactly this one message is
  // sent.
  chat->messages = ChatMessages{ChatMessage("user", std::string("given"), "given")};
  run([&]() -> asio::awaitable<void> { co_await autopilot->run_from_step(chat); });
  ASSERT_TRUE(llm->requests()[0].messages);
  ASSERT_EQ(llm->requests()[0].messages->size(), 1u);
  EXPECT_EQ(llm->requests()[0].messages->at(0).content, "given");
}

TEST_F(ChatRunTest, RetriedChatAnswersAfreshAndLaterChatsSeeOnlyTheNewAnswer) {
  // The second argument makes the stream fail after its two deltas have been delivered.
  llm->script_chat({content("Broken "), content("half")}, "connection lost");
  llm->script_chat({content("Whole "), content("answer")});
  llm->script_completion("Title");
  auto chat = make_record<SimpleChatStep>();
  chat->messages = ChatMessages{ChatMessage("user", std::string("question"), "question")};
  start(chat);
  // Both conditions are needed: the error must be recorded and the autopilot idle before the retry
  // below. The text received so far stays in the description.
  run_until([&] { return error_of(node_of("SimpleChatStep")) && !autopilot->active(); });
  EXPECT_EQ(chat->description, "Broken half");

  run([&]() -> asio::awaitable<void> { co_await autopilot->retry_at_index(0); });
  // The retry adds a node and keeps the failed one, so the timeline grows to two and the new
  // answer belongs to the copy at index 1.
  run_until([&] { return autopilot->history->timeline.size() == 2 && !autopilot->active(); });
  const StepPtr copy = node(1)->step;
  EXPECT_EQ(copy->description, "Whole answer");
  // One entry only: the copy must not carry over "Broken half" from the failed run.
  ASSERT_EQ(copy->chat_context.size(), 1u);
  EXPECT_EQ(copy->chat_context[0].content, "Whole answer");

  // A later chat on the session's context sees the retried answer only.
  llm->script_chat({content("ok")});
  llm->script_completion("T");
  // No messages are given, so this step sends the session's context, which is where a leftover of
  // the failed answer would appear.
  auto later = make_record<SimpleChatStep>();
  run([&]() -> asio::awaitable<void> { co_await autopilot->run_from_step(later); });
  ASSERT_TRUE(llm->requests().back().operation == "complete");
  // The last request is the title completion, so the chat request is the one before it.
  const auto& context = llm->requests()[llm->requests().size() - 2];
  ASSERT_TRUE(context.messages);
  for (const ChatMessage& m : *context.messages)
    EXPECT_EQ(m.content.value_or("").find("Broken"), std::string::npos) << *m.content;
}

TEST_F(ChatRunTest, DeletingOneOfTwoStreamingAnswersStopsThatOne) {
  // The two answers stream at once (a second question typed while the first
  // is answered); the history's current node is the second one's.
  const auto deltas = [](const std::string& word) {
    std::vector<ChatDelta> out;
    for (int i = 0; i < 3; ++i) out.push_back({{"content", word + " "}});
    return out;
  };
  bool hold = true;  // each answer has its first word until the deletion
  // The model asks this predicate while streaming and sees the current value of `hold`, because
  // the capture is by reference. Setting the variable to false later releases both streams.
  llm->state->hold = [&] { return hold; };
  struct Case {
    const char* label;
    std::size_t deleted;  // index of the answer the user deletes
  };
  for (const Case& c : {Case{"the first", 0}, Case{"the second", 1}}) {
    SCOPED_TRACE(c.label);
    // The previous case left this false. It has to be true again before the new streams start, or
    // they would run to the end before the deletion.
    hold = true;
    run([&]() -> asio::awaitable<void> { co_await autopilot->clear_history(); });
    llm->script_chat(deltas("first"));
    llm->script_chat(deltas("second"));
    llm->script_completion("Kept");  // only the answer kept takes a title
    std::vector<std::shared_ptr<SimpleChatStep>> chats;
    int finished = 0;
    for (const char* question : {"q1", "q2"}) {
      auto chat = make_record<SimpleChatStep>();
      chat->messages = ChatMessages{ChatMessage("user", std::string(question), question)};
      chats.push_back(chat);
      asio::co_spawn(
          ioc,
          [this, chat, &finished]() -> asio::awaitable<void> {
            co_await autopilot->run_from_step(chat);
            ++finished;
          },
          asio::detached);
      // Waiting for the first word before starting the next chat fixes the order: the first
      // question gets the first script and node 0, the second question gets the second script and
      // node 1. The case's index depends on that.
      run_until([&] { return !chat->description.value_or("").empty(); });
    }
    run([&]() -> asio::awaitable<void> { co_await autopilot->delete_at_index(static_cast<std::int64_t>(c.deleted)); });
    hold = false;
    // The deleted step must also return, not just the kept one; otherwise the counter would stay
    // at 1.
    run_until([&] { return finished == 2; });

    const std::vector<std::string> words = {"first ", "second "};
    const auto& stopped = chats[c.deleted];
    // With two chats, 1 - deleted is the index of the other: deleting 0 keeps 1, and deleting 1
    // keeps 0.
    const auto& kept = chats[1 - c.deleted];
    // Three words were scripted, but only the one that arrived before the deletion may be there.
    // For index 0 that is "first ", while the kept answer reaches "second second second ".
    EXPECT_EQ(stopped->description, words[c.deleted]) << "the deleted answer stops";
    EXPECT_TRUE(stopped->chat_context.empty()) << "a deleted answer reaches no later chat";
    EXPECT_TRUE(node(c.deleted)->step->hide);
    EXPECT_EQ(kept->description, words[1 - c.deleted] + words[1 - c.deleted] + words[1 - c.deleted]);
    EXPECT_EQ(kept->name, "Kept");
    EXPECT_FALSE(node(1 - c.deleted)->deleted);
    // Stopping a deleted answer is not a failure, so neither node may carry an error.
    EXPECT_FALSE(error_of(node(0)));
    EXPECT_FALSE(error_of(node(1)));
    EXPECT_EQ(llm->open_streams(), 0);
  }
}

TEST_F(ChatRunTest, FunctionChatWithATextReplyEndsAfterOnePass) {
  llm->script_chat({{{"role", "assistant"}}, content("Just "), content("text")});
  auto chat = functions_chat("hello");
  run([&]() -> asio::awaitable<void> { co_await autopilot->run_from_step(chat); });
  auto message = node_of("MessageStep");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->step->name, "Chat");
  EXPECT_EQ(message->step->description, "Just text");
  // Only one chat reply was scripted and one request is expected: a plain text reply calls no
  // function, so there is no second pass, and no title is asked for either.
  EXPECT_EQ(llm->requests().size(), 1u);
  const auto& schemas = llm->requests()[0].args.at("functions").as_array();
  // The number of functions offered to the model. It changes whenever a function step is added to
  // or taken from the default set.
  EXPECT_EQ(schemas.size(), 7u);
  // The reply is the second entry, after the one already there for the user's input.
  ASSERT_EQ(chat->chat_context.size(), 2u);
  EXPECT_EQ(chat->chat_context[1].content, "Just text");
}

TEST_F(ChatRunTest, ViewDirectoryTreeWithEmptyArgumentsThenASecondPass) {
  fs::create_directories(workspace.path() / "src");
  std::ofstream(workspace.path() / "src" / "main.c") << "int main;";
  // The name arrives in two pieces that must be joined to "ViewDirectoryTree". The arguments are
  // missing in the first delta and empty in the second, and both together have to count as no
  // arguments.
  llm->script_chat({call("ViewDirectory", nullptr), call("Tree", "")});
  llm->script_chat({content("Done")});
  auto chat = functions_chat("what is here?");
  run([&]() -> asio::awaitable<void> { co_await autopilot->run_from_step(chat); });

  auto tree = node_of("ViewDirectoryTreeStep");
  ASSERT_TRUE(tree);
  // The tree shows while the step runs; afterwards its description says it was viewed.
  const std::string root = workspace.path().filename().string();
  // The pushes are JSON text, so a newline shows up there as a backslash and an n. The doubled
  // backslash searches for those two characters.
  const std::string shown = "```\\n" + root + "/\\n";
  const std::string shown_end = "main.c\\n\\n```";
  bool tree_shown = false;
  for (const auto& p : pushes)
    if (p.find(shown) != std::string::npos && p.find(shown_end) != std::string::npos) tree_shown = true;
  EXPECT_TRUE(tree_shown);
  EXPECT_EQ(llm->requests().size(), 2u);
  ASSERT_GE(chat->chat_context.size(), 2u);
  // A message that calls a function has no content, null and not an empty string.
  EXPECT_FALSE(chat->chat_context[1].content);
  EXPECT_EQ(chat->chat_context[1].function_call->name, "ViewDirectoryTree");
  // The empty argument text is recorded as an empty object, so later requests carry valid JSON.
  EXPECT_EQ(chat->chat_context[1].function_call->arguments, "{}");
  EXPECT_EQ(chat->chat_context[1].summary, "Called function ViewDirectoryTree");
}

TEST_F(ChatRunTest, RepeatedAddFileEndsBeforeTheSecondFileStep) {
  llm->script_chat({call("AddFile", "{\"filename\": \"a.py\", \"file_contents\": \"x = 1\"}")});
  // The model asks for the same file again on the second pass. The chat has to stop there, since a
  // model repeating its call could otherwise keep it going without end.
  llm->script_chat({call("AddFile", "{\"filename\": \"a.py\", \"file_contents\": \"x = 1\"}")});
  auto chat = functions_chat("add a file");
  run([&]() -> asio::awaitable<void> { co_await autopilot->run_from_step(chat); });
  int add_file_nodes = 0;
  for (const auto& n : autopilot->history->timeline)
    if (n->step->kind().name == "AddFileStep") ++add_file_nodes;
  EXPECT_EQ(add_file_nodes, 1);
  // The repeat can only be seen once the model has answered, so there are two requests but one
  // AddFileStep.
  EXPECT_EQ(llm->requests().size(), 2u);
  EXPECT_EQ(read_file(workspace.path() / "a.py"), "x = 1");
  auto opened = ide->sent_of("setFileOpen");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].data.at("filepath").as_string(), (workspace.path() / "a.py").string());
}

// The editors must work from what the user wrote, not from the model's rewording of it. The quotes
// in the text check that it survives the substitution unchanged.
TEST_F(ChatRunTest, ModelsValuesForTheEditorsAreReplacedByTheUsersText) {
  struct Case {
    ChatDelta call;
    std::string kind;
    std::string field;
  };
  // The first case calls a function named "python" with raw code that is not JSON. It still ends
  // in an edit of the highlighted code, with the user's words as its instructions.
  const std::vector<Case> cases = {
      {call("python", "print(1)"), "EditHighlightedCodeStep", "user_input"},
      {call("EditHighlightedCodeStep", "{\"user_input\": \"model words\"}"), "EditHighlightedCodeStep", "user_input"},
      {call("EditFile", "{\"filename\": \"b.py\", \"instructions\": \"model words\"}"), "ChatEditFileStep",
       "instructions"},
  };
  for (const auto& c : cases) {
    // Sets the engine up again for each case, so that the node searched for below comes from this
    // case's call.
    SetUp();
    llm->script_chat({c.call});
    start(functions_chat("make it \"faster\""));
    HistoryNodePtr called;
    run_until([&] {
      for (const auto& n : autopilot->history->timeline) {
        const std::string kind = n->step->kind().name;
        // The step counts only once it is no longer active, so its field is read after it has run
        // or failed.
        if (kind == c.kind && !n->active) called = n;
      }
      return called != nullptr;
    });
    ASSERT_TRUE(called) << c.kind;
    EXPECT_EQ(called->step->get(c.field).as_string(), "make it \"faster\"") << c.kind;
  }
}

TEST_F(ChatRunTest, EditFunctionStreamsTheRewriteIntoTheIde) {
  workspace.put("a.py", "x = 1\n");
  ide->script("highlightedCode",
              {{"highlightedCode", boost::json::array{RangeInFile(workspace / "a.py", Range::from_shorthand(1, 0, 1, 0)).to_json()}}});
  llm->script_chat({call("EditHighlightedCodeStep", "{\"user_input\": \"ignored\"}")});
  llm->script_chat({content("y = 2\n")});       // the editor's rewrite
  llm->script_completion("- adds y");            // its summary
  llm->script_completion("Add y");               // its title
  llm->script_chat({content("Done.")});          // the chat's second pass
  start(functions_chat("add y"));
  // Two things are waited for: the second lock message, which ends the edit, and the MessageStep,
  // which shows that the chat went on to its second pass.
  run_until([&] { return ide->sent_of("setSuggestionsLocked").size() == 2 && node_of("MessageStep"); });
  ASSERT_FALSE(ide->sent_of("showDiff").empty());
  EXPECT_EQ(ide->sent_of("showDiff").back().data.at("replacement").as_string(), "x = 1\ny = 2\n");
  // This is the step inside the editor that does the rewriting. Checking it shows that the user's
  // text gets all the way down and not just to the outer step.
  auto edit = node_of("DefaultModelEditCodeStep");
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->step->get("user_input").as_string(), "add y");
}

TEST_F(ChatRunTest, BadCallsFailTheChatWithTheirMessage) {
  struct Case {
    ChatDelta call;
    std::string error;
  };
  const std::vector<Case> cases = {
      {call("AddFile", "{\"filename\": "), "The model returned invalid JSON. Please try again"},
      {call("Nope", "{}"), "The model tried to call a function (Nope) that does not exist. Please try again."},
  };
  for (const auto& c : cases) {
    SetUp();
    llm->script_chat({c.call});
    auto chat = functions_chat("go");
    start(chat);
    // These errors arise while the call is being decoded, before a function step exists, so they
    // land on the chat's own node.
    run_until([&] { return error_of(node_of("ChatWithFunctions")) != nullptr; });
    EXPECT_EQ(error_of(node_of("ChatWithFunctions"))->error, c.error);
  }
  // The unknown function's call was recorded before the failure.
  auto chat = std::static_pointer_cast<ChatWithFunctions>(node_of("ChatWithFunctions")->step);
  // Reads the engine of the last case, the one with the unknown function "Nope".
  EXPECT_EQ(chat->chat_context.back().summary, "Called function Nope");
}

TEST_F(ChatRunTest, ParametersThatDoNotValidateFailTheChat) {
  // The arguments are valid JSON but lack file_contents. The message has to name the missing field
  // so that the user can see what went wrong.
  llm->script_chat({call("AddFile", "{\"filename\": \"a.py\"}")});
  start(functions_chat("go"));
  run_until([&] { return error_of(node_of("ChatWithFunctions")) != nullptr; });
  EXPECT_NE(error_of(node_of("ChatWithFunctions"))->error.find("file_contents"), std::string::npos);
}

TEST_F(ChatRunTest, PathsOutsideTheWorkspaceAreRefused) {
  const fs::path outside = workspace.path().parent_path() / "tavrel-outside-target.txt";
  // A file left behind by an interrupted run would make the check at the end of the loop fail for
  // the wrong reason.
  fs::remove(outside);
  // One path climbs out with "..", the other is absolute. Both lead to the same file next to the
  // workspace folder.
  for (const std::string& name : {std::string("../tavrel-outside-target.txt"), outside.string()}) {
    SetUp();
    // The temporary string lives until the end of this statement, and the JSON object copies the
    // characters, so passing c_str() is fine here.
    llm->script_chat({call("AddFile", ("{\"filename\": \"" + name + "\", \"file_contents\": \"x\"}").c_str())});
    start(functions_chat("go"));
    // The parameters validate, so the function step does start and the refusal is recorded on its
    // node, not on the chat's.
    run_until([&] { return error_of(node_of("AddFileStep")) != nullptr; });
    auto error = error_of(node_of("AddFileStep"));
    EXPECT_EQ(error->title, "Path Outside Workspace");
    EXPECT_NE(error->error.find(name), std::string::npos) << error->error;
    EXPECT_FALSE(fs::exists(outside));
  }
  SetUp();
  // The file has to exist beforehand; otherwise its absence would say nothing about whether the
  // step deleted it.
  std::ofstream(workspace.path().parent_path() / "tavrel-keep.txt") << "keep";
  llm->script_chat({call("DeleteFile", "{\"filename\": \"../tavrel-keep.txt\"}")});
  start(functions_chat("go"));
  run_until([&] { return error_of(node_of("DeleteFileStep")) != nullptr; });
  EXPECT_TRUE(fs::exists(workspace.path().parent_path() / "tavrel-keep.txt"));
  // The file lies outside the workspace folder, so the test removes it itself.
  fs::remove(workspace.path().parent_path() / "tavrel-keep.txt");
}

TEST_F(ChatRunTest, EditFileByNameTakesOnlyAnOpenFileInsideTheWorkspace) {
  // "b.py" is not in the workspace folder; open files of that name are.
  const fs::path outside_dir = workspace.path().parent_path() / "tavrel-outside-open";
  // A folder beside the workspace holds a file with the requested name, and the cases below list
  // it among the open files to tempt the step into taking it.
  fs::create_directories(outside_dir);
  std::ofstream(outside_dir / "b.py") << "secret = 1\n";
  fs::create_directories(workspace.path() / "sub");
  const fs::path inside = workspace.path() / "sub" / "b.py";
  std::ofstream(inside) << "x = 1\n";
  const std::string outside = (outside_dir / "b.py").string();
  struct Case {
    const char* label;
    std::vector<std::string> open_files;
    std::string edited;  // the file the edit opens; empty: none, the step fails
    std::string title;
  };
  // An outside match is skipped, not fatal, as long as an inside one follows. When it is the only
  // match the title says that the path is outside, and when nothing has the name it says that b.py
  // does not exist.
  const std::vector<Case> cases = {
      {"only outside", {outside}, "", "Path Outside Workspace"},
      {"outside first, then inside", {outside, inside.string()}, inside.string(), ""},
      {"none of that name", {(workspace.path() / "c.py").string()}, "", "Path b.py does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    // Set after SetUp so that the list belongs to this case's engine.
    ide->open_files = c.open_files;
    llm->script_chat({call("EditFile", "{\"filename\": \"b.py\", \"instructions\": \"x\"}")});
    start(functions_chat("change b"));
    // Either outcome ends the wait, so a wrong result fails in the checks below and does not hang
    // here.
    run_until([&] {
      return error_of(node_of("ChatEditFileStep")) != nullptr || !ide->sent_of("setFileOpen").empty();
    });
    const auto opened = ide->sent_of("setFileOpen");
    // Checked in every case: the outside file must not even be opened, whatever else happens.
    for (const auto& o : opened) EXPECT_NE(o.data.at("filepath").as_string(), outside);
    if (c.edited.empty()) {
      EXPECT_TRUE(opened.empty());
      ASSERT_TRUE(error_of(node_of("ChatEditFileStep")));
      EXPECT_EQ(error_of(node_of("ChatEditFileStep"))->title, c.title);
    } else {
      ASSERT_FALSE(opened.empty());
      EXPECT_EQ(opened[0].data.at("filepath").as_string(), c.edited);
    }
  }
  fs::remove_all(outside_dir);
}

// After a call the model must be told what came of it, in a message with role "function" right
// behind the call. Without it the second pass would not know whether the function worked.
TEST_F(ChatRunTest, TheNextPassIsSentTheCalledFunctionsOutcome) {
  fs::create_directories(workspace.path() / "pkg");
  std::ofstream(workspace.path() / "main.c") << "int main;";
  struct Case {
    const char* label;
    ChatDelta call;
    std::string function;
    std::string outcome_start;
    bool delete_failed = false;  // the call fails and the user deletes it
  };
  // The expected texts are only beginnings. The tree, for example, is checked up to its root
  // folder and the error up to "lies outside", since the rest depends on the machine.
  const std::vector<Case> cases = {
      {"the tree", call("ViewDirectoryTree", ""), "ViewDirectoryTree",
       "```\n" + workspace.path().filename().string() + "/\n"},
      {"the command shown", call("RunTerminalCommand", "{\"command\": \"make\"}"), "RunTerminalCommand",
       "Copy this command and run in your terminal:\n\n```bash\nmake\n```"},
      {"the file added", call("AddFile", "{\"filename\": \"a.py\", \"file_contents\": \"x = 1\"}"), "AddFile",
       "Added a file named `a.py` to the workspace."},
      {"the folder that was there", call("AddDirectory", "{\"directory_name\": \"pkg\"}"), "AddDirectory",
       "Directory pkg already exists."},
      {"the error", call("AddFile", "{\"filename\": \"../a.py\", \"file_contents\": \"x\"}"), "AddFile",
       "The function failed: Path Outside Workspace\nThe path ../a.py lies outside", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    llm->script_chat({c.call});
    // This plain reply ends the second pass, so that each case makes exactly two requests.
    llm->script_chat({content("Done.")});
    bool finished = false;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          co_await autopilot->run_from_step(functions_chat("go"));
          finished = true;
        },
        asio::detached);
    // A failed step holds the chat until the user acts. Deleting it lets the chat carry on, and
    // the model is then sent the error as the outcome.
    if (c.delete_failed) {
      run_until([&] { return error_of(node_of("AddFileStep")) != nullptr; });
      const auto& timeline = autopilot->history->timeline;
      // Subtracting begin() turns the found position into the index that delete_at_index takes.
      const auto failed = std::find(timeline.begin(), timeline.end(), node_of("AddFileStep")) - timeline.begin();
      run([&]() -> asio::awaitable<void> { co_await autopilot->delete_at_index(failed); });
    }
    run_until([&] { return finished; });
    ASSERT_EQ(llm->requests().size(), 2u);
    // Request 0 carried the question; request 1 is the second pass, which has to include the
    // outcome.
    const ChatMessages& sent = *llm->requests()[1].messages;
    // The call and its outcome, in that order (the step's own sub-steps may follow).
    const auto told_at =
        std::find_if(sent.begin(), sent.end(), [](const ChatMessage& m) { return m.role == "function"; });
    ASSERT_NE(told_at, sent.end());
    // The lookup of the preceding message below needs at least one element before this one.
    ASSERT_NE(told_at, sent.begin());
    const ChatMessage& asked = *std::prev(told_at);
    const ChatMessage& told = *told_at;
    ASSERT_TRUE(asked.function_call);
    EXPECT_EQ(asked.function_call->name, c.function);
    EXPECT_EQ(told.role, "function");
    EXPECT_EQ(told.name, c.function);
    ASSERT_TRUE(told.content);
    // rfind with position 0 can only match at the very start, so this is a prefix test.
    EXPECT_EQ(told.content->rfind(c.outcome_start, 0), 0u) << *told.content;
    // This is the text the tree step shows the user once it has run. The model needs the tree
    // itself, so this wording must not be sent in its place.
    for (const ChatMessage& m : sent) EXPECT_NE(m.content.value_or(""), "Viewed the directory tree.");
  }
}

TEST_F(ChatRunTest, SmallFunctionSteps) {
  fs::create_directories(workspace.path() / "pkg");
  auto existing = AddDirectoryStep::build({{"directory_name", "pkg"}});
  // The parent "new" does not exist either, so the step has to create both levels.
  auto fresh = AddDirectoryStep::build({{"directory_name", "new/sub"}});
  auto command = RunTerminalCommandStep::build({{"command", "ls -la"}});
  // One after another in a single coroutine, so that describe() is asked after the runs. By then
  // both folders exist, and the texts can differ only if each step remembers what it found when it
  // ran.
  run([&]() -> asio::awaitable<void> {
    co_await autopilot->run_from_step(existing);
    co_await autopilot->run_from_step(fresh);
    co_await autopilot->run_from_step(command);
    // What the autopilot shows once the step has run.
    EXPECT_EQ(co_await existing->describe(nullptr), "Directory pkg already exists.");
    EXPECT_EQ(co_await fresh->describe(nullptr), "Added a directory named `new/sub` to the workspace.");
  });
  EXPECT_EQ(existing->description, "Directory pkg already exists.");
  EXPECT_TRUE(fs::is_directory(workspace.path() / "new" / "sub"));
  // The step's result is the command laid out for the user to copy, in a fenced block.
  EXPECT_EQ(command->description, "Copy this command and run in your terminal:\n\n```bash\nls -la\n```");
}

}  // namespace
