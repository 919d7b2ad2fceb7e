#pragma once
// The interface every step is written against: the step SDK of its session.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/records/chat.h"
#include "core/observation.h"
#include "core/step.h"

namespace tavrel {

class History;
class LLM;

class AbstractTavrelSDK {
 public:
  virtual ~AbstractTavrelSDK() = default;

  // The session's current history, read at each access.
  virtual std::shared_ptr<History> history() const = 0;
  // Runs a step as a sub-step of the running one; its observation, or null
  // for a step kind the configuration forbids.
  virtual boost::asio::awaitable<ObservationPtr> run_step(StepPtr step) = 0;
  virtual boost::asio::awaitable<std::string> wait_for_user_input() = 0;
  virtual boost::asio::awaitable<ChatMessages> get_chat_context() = 0;
  // Starts one model with the values it asks for (key, unique id, log writer).
  virtual boost::asio::awaitable<void> start_model(std::shared_ptr<LLM> llm) = 0;
  virtual void write_log(const std::string& message) = 0;
  [[noreturn]] void raise_exception(std::string message, std::string title = "Error while running step:",
                                    StepPtr with_step = nullptr) {
    throw TavrelCustomException(std::move(message), std::move(title), std::move(with_step));
  }
};

}  // namespace tavrel
