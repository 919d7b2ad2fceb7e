// Linked into the test programs that load configuration scripts: the
// interpreter is started with the server's kind catalogue before any test
// runs, so scripts there see the kinds, and may subclass steps, policies and
// context providers, as the server's do.

#include <gtest/gtest.h>

#include "libs/python/interpreter.h"
#include "plugins/kind_catalogue.h"

namespace {

class ScriptSupport : public ::testing::Environment {
 public:
  void SetUp() override { tavrel::python::start_interpreter(tavrel::make_kind_registry()); }
};

[[maybe_unused]] ::testing::Environment* const script_support =
    ::testing::AddGlobalTestEnvironment(new ScriptSupport);

}  // namespace
