#include "plugins/steps/chat_steps.h"

#include "models/value.h"

namespace tavrel {

void SimpleChatStep::declare_fields(KindBuilder<SimpleChatStep>& k) {
  k.field(&SimpleChatStep::messages, "messages");
}
TAVREL_DEFINE_KIND(SimpleChatStep, "plugins.steps")

void AddFileStep::declare_fields(KindBuilder<AddFileStep>& k) {
  k.field(&AddFileStep::filename, "filename").required();
  k.field(&AddFileStep::file_contents, "file_contents").required();
}
TAVREL_DEFINE_KIND(AddFileStep, "plugins.steps")

boost::asio::awaitable<std::string> AddFileStep::describe(std::shared_ptr<Models>) {
  co_return "Added a file named `" + filename + "` to the workspace.";
}

void DeleteFileStep::declare_fields(KindBuilder<DeleteFileStep>& k) {
  k.field(&DeleteFileStep::filename, "filename").required();
}
TAVREL_DEFINE_KIND(DeleteFileStep, "plugins.steps")

boost::asio::awaitable<std::string> DeleteFileStep::describe(std::shared_ptr<Models>) {
  co_return "Deleted a file named `" + filename + "` from the workspace.";
}

void AddDirectoryStep::declare_fields(KindBuilder<AddDirectoryStep>& k) {
  k.field(&AddDirectoryStep::directory_name, "directory_name").required();
}
TAVREL_DEFINE_KIND(AddDirectoryStep, "plugins.steps")

boost::asio::awaitable<std::string> AddDirectoryStep::describe(std::shared_ptr<Models>) {
  co_return "Added a directory named `" + directory_name + "` to the workspace.";
}

void RunTerminalCommandStep::declare_fields(KindBuilder<RunTerminalCommandStep>& k) {
  k.field(&RunTerminalCommandStep::command, "command").required();
}
TAVREL_DEFINE_KIND(RunTerminalCommandStep, "plugins.steps")

TAVREL_DEFINE_KIND(ViewDirectoryTreeStep, "plugins.steps")

boost::asio::awaitable<std::string> ViewDirectoryTreeStep::describe(std::shared_ptr<Models>) {
  co_return "Viewed the directory tree.";
}

void ChatEditFileStep::declare_fields(KindBuilder<ChatEditFileStep>& k) {
  k.field(&ChatEditFileStep::filename, "filename").required().description("The name of the file to edit.");
  k.field(&ChatEditFileStep::instructions, "instructions")
      .required()
      .description("The instructions to edit the file.");
}
TAVREL_DEFINE_KIND(ChatEditFileStep, "plugins.steps")

// Stands in for the highlighted-code editor while that kind is not part of
// the build: offered to the model under the editor's name and fields, it
// fails with a clear message when run.
class PendingEditHighlightedCodeStep : public RecordBase<PendingEditHighlightedCodeStep, Step> {
 public:
  TAVREL_KIND(PendingEditHighlightedCodeStep)
  PendingEditHighlightedCodeStep() {
    name = "EditHighlightedCodeStep";
    hide = true;
    description =
        "Change the contents of the currently highlighted code or open file. You should call this function if the "
        "user asks seems to be asking for a code change.";
  }
  std::string user_input;

  static void declare_fields(KindBuilder<PendingEditHighlightedCodeStep>& k) {
    k.field(&PendingEditHighlightedCodeStep::user_input, "user_input")
        .required()
        .title("User Input")
        .description("The natural language request describing how to edit the code");
  }
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK&) override {
    throw TavrelCustomException("Editing highlighted code is not available yet in this version of Tavrel.",
                                "Not Available Yet");
    co_return nullptr;
  }
};
TAVREL_DEFINE_KIND(PendingEditHighlightedCodeStep, "plugins.steps")

StepPtr make_edit_highlighted_code_step(const std::string& user_input) {
  const Value::Object values{{"user_input", Value(user_input)}};
  if (const KindInfo* kind = find_kind("EditHighlightedCodeStep"))
    return std::static_pointer_cast<Step>(kind->build(values));
  return PendingEditHighlightedCodeStep::build(values);
}

std::vector<StepPtr> default_chat_functions() {
  auto add_file = make_record<AddFileStep>();
  auto edit_file = make_record<ChatEditFileStep>();
  auto add_directory = make_record<AddDirectoryStep>();
  auto delete_file = make_record<DeleteFileStep>();
  auto run_command = make_record<RunTerminalCommandStep>();
  return {add_file,
          edit_file,
          make_edit_highlighted_code_step(""),
          make_record<ViewDirectoryTreeStep>(),
          add_directory,
          delete_file,
          run_command};
}

void ChatWithFunctions::declare_fields(KindBuilder<ChatWithFunctions>& k) {
  k.field(&ChatWithFunctions::user_input, "user_input").required();
  k.field(&ChatWithFunctions::functions, "functions");
}
TAVREL_DEFINE_KIND(ChatWithFunctions, "plugins.steps")

}  // namespace tavrel
