#pragma once
// A model for tests: replays scripted replies and records every request.
//
//   auto llm = std::make_shared<ScriptedLLM>();
//   llm->script_chat({{{"role", "assistant"}}, {{"content", "Hel"}}, {{"content", "lo"}}});
//   llm->script_completion("A title");
//   ... run the code under test ...
//   llm->requests[0].args["temperature"], llm->open_streams == 0
//
// Each request takes the next scripted reply, in order, whatever its
// operation; a request with no reply left fails. A reply may end with an
// error, thrown after its deltas. Between deltas a stream gives the event
// loop a turn, as a real response would.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/llm/llm.h"

namespace tavrel {

class ScriptedLLM : public RecordBase<ScriptedLLM, LLM> {
 public:
  TAVREL_KIND(ScriptedLLM)

  std::string model = "gpt-4";
  std::int64_t max_context_length = 8192;
  static void declare_fields(KindBuilder<ScriptedLLM>& k);

  struct Reply {
    std::vector<ChatDelta> deltas;
    std::optional<std::string> error;  // thrown (as std::runtime_error) after the deltas
  };
  struct Request {
    std::string operation;  // "complete", "stream_complete" or "stream_chat"
    std::optional<std::string> prompt;
    std::optional<ChatMessages> messages;  // with_history for the completions
    RequestArgs args;                      // default_args overlaid by the caller's
  };

  // The state, shared by copies of the record (a copy is the same model).
  struct State {
    std::deque<Reply> replies;
    std::vector<Request> requests;
    std::optional<StartOptions> started;
    bool stopped = false;
    int open_streams = 0;  // streams made and not yet closed or destroyed
    // While it holds, a stream that has given a piece gives no further one
    // (answers kept streaming while a test acts).
    std::function<bool()> hold;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  void script_chat(std::vector<ChatDelta> deltas, std::optional<std::string> error = std::nullopt);
  // A completion: for stream_complete, one piece per entry.
  void script_completion(std::vector<std::string> pieces, std::optional<std::string> error = std::nullopt);
  void script_completion(const std::string& text) { script_completion(std::vector<std::string>{text}); }

  const std::vector<Request>& requests() const { return state->requests; }
  int open_streams() const { return state->open_streams; }

  std::string name() const override { return model; }
  std::int64_t context_length() const override { return max_context_length; }
  boost::asio::awaitable<void> start(StartOptions options) override;
  boost::asio::awaitable<void> stop() override;
  boost::asio::awaitable<std::string> complete(std::string prompt, std::optional<ChatMessages> with_history,
                                               RequestArgs args) override;
  TextStreamPtr stream_complete(std::string prompt, std::optional<ChatMessages> with_history,
                                RequestArgs args) override;
  ChatStreamPtr stream_chat(std::optional<ChatMessages> messages, RequestArgs args) override;
  std::int64_t count_tokens(std::string_view text) const override;

 private:
  Reply take_reply(Request request);
};

}  // namespace tavrel
