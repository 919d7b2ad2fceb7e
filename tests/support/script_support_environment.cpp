// Linked into the test programs that load configuration scripts: scripts
// there may subclass steps, policies and context providers, as the server's
// can, so the support is installed before any test starts the interpreter.

#include <gtest/gtest.h>

#include "core/scripting/script_support.h"

namespace {

class ScriptSupport : public ::testing::Environment {
 public:
  void SetUp() override { tavrel::install_script_support(); }
};

[[maybe_unused]] ::testing::Environment* const script_support =
    ::testing::AddGlobalTestEnvironment(new ScriptSupport);

}  // namespace
