#pragma once
// Steps, policies and context providers that a configuration script writes
// as subclasses (`class CommitStep(Step)` with `async def run(self, sdk)`).
//
// A script's coroutine runs on the server's own event loop: no thread and no
// asyncio loop. Each `await` on an SDK operation hands the operation to the
// driver, which suspends the C++ coroutine until the operation completes and
// then resumes the Python coroutine with the result or the error. Awaiting
// anything else fails the step with a message that says so. Python code holds
// the loop while it runs; a stretch of more than a second is logged as a
// warning naming the step.

#include <chrono>
#include <stdexcept>
#include <string>

#include "libs/python/kind_registry.h"

namespace tavrel {

// How long Python code may hold the loop before a warning is logged.
inline constexpr std::chrono::milliseconds SCRIPT_HOLD_WARNING{1000};

// An error raised by a script's own code: its text, and its Python trace.
class ScriptCodeError : public std::runtime_error {
 public:
  ScriptCodeError(std::string text, std::string trace) : std::runtime_error(std::move(text)), trace(std::move(trace)) {}
  std::string trace;
};

// The step, policy and context-provider kinds as scripts may subclass them,
// and the engine's additions to `tavreldev` (the SDK's types, the inherited
// `run` and `next`): make_kind_registry() lists them. Without them a script
// can subclass only plain records.
python::ScriptBase script_step_base();
python::ScriptBase script_policy_base();
python::ScriptBase script_context_provider_base();
void define_kind_methods(pybind11::module_& top, pybind11::module_& runtime);

}  // namespace tavrel
