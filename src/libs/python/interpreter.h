#pragma once
// The embedded Python interpreter that runs the user's configuration script.
//
// One interpreter per process (Python cannot be started twice), started by
// `main` with the kinds it offers and never shut down; every call below must
// come from the event loop's thread. Scripts reach the server's record kinds through the
// built-in package `tavreldev` (see README.md, "Configuration scripts").
//
// A script runs in a fresh module namespace; whatever it leaves behind (its
// globals, modules it imported from the user's own folders, changes to
// sys.path or to `tavreldev`) is undone when it ends, whether it failed or not,
// so one session's script never affects the next one's. Installed packages
// and the standard library stay loaded: many compiled packages cannot be
// initialised twice in one process.

#include <stdexcept>
#include <string>
#include <string_view>

#include "libs/python/kind_registry.h"
#include "models/record.h"
#include "models/value.h"

namespace tavrel::python {

// Starts the interpreter and builds `tavreldev` from `kinds`, which it keeps;
// later calls do nothing (their kinds are dropped). Python's own signal
// handlers are not installed, so the server keeps its handling of SIGINT and
// SIGTERM. Throws when Python cannot start; the scripts run later then fail
// with that error.
void start_interpreter(KindRegistry kinds);
bool interpreter_started();

// A script failed: it could not be read or compiled, it raised, or it did not
// leave the expected value. what() is the error's text (Python's str() of the
// exception, or its type name when that is empty); traceback() is the error
// with its whole trace, lines joined by newlines, without a final newline.
class ScriptError : public std::runtime_error {
 public:
  ScriptError(std::string text, std::string traceback)
      : std::runtime_error(std::move(text)), traceback_(std::move(traceback)) {}
  const std::string& traceback() const { return traceback_; }

 private:
  std::string traceback_;
};

// What a script that defined kinds of its own (`class CommitStep(Step)`)
// leaves alive: its namespace, which the methods of those kinds use. Whoever
// keeps the script's result keeps this beside it; when the last copy goes,
// the namespace is emptied and the script's classes can be freed.
using ScriptLoad = std::shared_ptr<void>;

// Runs the file at `path` as a module named `module_name` and returns its
// top-level variable `variable`, which must be a record of kind `expected` (or
// of a kind derived from it): the very record the script built. Throws
// ScriptError, also when the interpreter was not started. `load`, when given, receives
// the script's namespace if it defined kinds (else null).
RecordPtr run_file_for_record(const std::string& path, std::string_view module_name, std::string_view variable,
                              const KindInfo& expected, ScriptLoad* load = nullptr);

// Runs Python source text in a fresh namespace (with the same clean-up as a
// file) and returns the variable `variable` as a Value. For tools and tests.
// Throws ScriptError.
Value run_source(std::string_view source, std::string_view variable, ScriptLoad* load = nullptr);

}  // namespace tavrel::python
