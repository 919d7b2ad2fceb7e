#pragma once
// The steps that talk with the user through a language model: the plain chat
// answer, and the chat whose model may call steps as functions, with the
// steps it offers.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "core/step.h"
#include "libs/llm/llm.h"

namespace tavrel {

// Streams the default model's answer into its description, then titles it.
class SimpleChatStep : public RecordBase<SimpleChatStep, Step> {
 public:
  TAVREL_KIND(SimpleChatStep)
  SimpleChatStep() {
    name = "Generating Response...";
    description = "";
    manage_own_chat_context = true;
  }
  // The messages to answer; none or empty: the session's chat context.
  std::optional<ChatMessages> messages;

  static void declare_fields(KindBuilder<SimpleChatStep>& k);
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
};

class AddFileStep : public RecordBase<AddFileStep, Step> {
 public:
  TAVREL_KIND(AddFileStep)
  AddFileStep() {
    name = "Add File";
    description = "Add a file to the workspace. Should always view the directory tree before this.";
  }
  std::string filename;
  std::string file_contents;

  static void declare_fields(KindBuilder<AddFileStep>& k);
  // What the run did, for the model and the panel.
  std::string outcome() const;
  boost::asio::awaitable<std::string> describe(std::shared_ptr<Models> models) override;
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
};

class DeleteFileStep : public RecordBase<DeleteFileStep, Step> {
 public:
  TAVREL_KIND(DeleteFileStep)
  DeleteFileStep() {
    name = "Delete File";
    description = "Delete a file from the workspace.";
  }
  std::string filename;

  static void declare_fields(KindBuilder<DeleteFileStep>& k);
  // What the run did, for the model and the panel.
  std::string outcome() const;
  boost::asio::awaitable<std::string> describe(std::shared_ptr<Models> models) override;
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
};

class AddDirectoryStep : public RecordBase<AddDirectoryStep, Step> {
 public:
  TAVREL_KIND(AddDirectoryStep)
  AddDirectoryStep() {
    name = "Add Directory";
    description = "Add a directory to the workspace.";
  }
  std::string directory_name;

  static void declare_fields(KindBuilder<AddDirectoryStep>& k);
  // What the run did, for the model and the panel.
  std::string outcome() const;
  boost::asio::awaitable<std::string> describe(std::shared_ptr<Models> models) override;
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;

 private:
  bool _existed = false;  // the folder was there already: nothing was added
};

// Proposes a command; the user runs it.
class RunTerminalCommandStep : public RecordBase<RunTerminalCommandStep, Step> {
 public:
  TAVREL_KIND(RunTerminalCommandStep)
  RunTerminalCommandStep() {
    name = "Run Terminal Command";
    description = "Run a terminal command.";
  }
  std::string command;

  static void declare_fields(KindBuilder<RunTerminalCommandStep>& k);
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
};

class ViewDirectoryTreeStep : public RecordBase<ViewDirectoryTreeStep, Step> {
 public:
  TAVREL_KIND(ViewDirectoryTreeStep)
  ViewDirectoryTreeStep() {
    name = "View Directory Tree";
    description =
        "View the directory tree to learn which folder and files exist. You should always do this before adding "
        "new files.";
  }

  boost::asio::awaitable<std::string> describe(std::shared_ptr<Models> models) override;
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
};

// The chat's own file edit: a model rewrites a whole file that is not open.
// Its kind name differs from the core EditFileStep (which takes `filepath`
// and `prompt`) so that a configuration can name both; the function the model
// sees is "EditFile", after `name`.
class ChatEditFileStep : public RecordBase<ChatEditFileStep, Step> {
 public:
  TAVREL_KIND(ChatEditFileStep)
  ChatEditFileStep() {
    name = "Edit File";
    hide = true;
    description = "Edit a file in the workspace that is not currently open.";
  }
  std::string filename;
  std::string instructions;

  static void declare_fields(KindBuilder<ChatEditFileStep>& k);
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
};

// The model every pass of a function-calling chat asks, over OpenAI's API.
inline constexpr const char* FUNCTION_CALLING_MODEL = "gpt-3.5-turbo-0613";

// The steps a function-calling chat offers by default, in the order offered.
std::vector<StepPtr> default_chat_functions();

// A chat in which the model may call steps as functions: each call runs as a
// step of the session and the model is asked again, until it answers in text.
class ChatWithFunctions : public RecordBase<ChatWithFunctions, Step> {
 public:
  TAVREL_KIND(ChatWithFunctions)
  ChatWithFunctions() {
    name = "Input";
    hide = true;
    description = "";
    manage_own_chat_context = true;
    functions = default_chat_functions();
  }
  std::string user_input;
  std::vector<StepPtr> functions;
  // Makes the model of each pass; empty: an OpenAI model with
  // FUNCTION_CALLING_MODEL. Tests put a scripted model here.
  std::function<LLMPtr()> model_factory;

  static void declare_fields(KindBuilder<ChatWithFunctions>& k);
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;

 private:
  std::pair<const KindInfo*, boost::json::value> record_call(std::string fn_name, std::string arguments,
                                                              const std::map<std::string, const KindInfo*>& offered);
};

// The highlighted-code editor (EditHighlightedCodeStep) for a request.
StepPtr make_edit_highlighted_code_step(const std::string& user_input);

}  // namespace tavrel
