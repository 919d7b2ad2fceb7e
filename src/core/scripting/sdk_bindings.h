#pragma once
// The SDK as a script's step sees it: the objects handed to `run`, and the
// package types that wrap the server's SDK, models, IDE and context.

#include <memory>

#include <pybind11/pybind11.h>

#include "core/config.h"
#include "core/ide_protocol.h"
#include "core/sdk.h"
#include "libs/llm/llm.h"

namespace tavrel::scripting {

namespace py = pybind11;

// A step's SDK, valid while the step runs.
struct PySdk {
  AbstractTavrelSDK* sdk = nullptr;
  std::shared_ptr<bool> alive;
  AbstractTavrelSDK& get() const {
    if (!alive || !*alive) throw std::runtime_error("This SDK belongs to a step that has ended");
    return *sdk;
  }
};

struct PyModel {
  LLMPtr llm;
};

struct PyModels {
  ModelsPtr models;
};

struct PyIde {
  std::shared_ptr<AbstractIdeProtocolServer> ide;
};

struct PyContext {
  Context* context = nullptr;
  std::shared_ptr<bool> alive;
};

// Keeps a Python SDK object valid for as long as a step's call lasts.
class SdkHandle {
 public:
  explicit SdkHandle(AbstractTavrelSDK& sdk) : alive_(std::make_shared<bool>(true)) {
    object = py::cast(PySdk{&sdk, alive_});
  }
  ~SdkHandle() { *alive_ = false; }
  SdkHandle(const SdkHandle&) = delete;
  SdkHandle& operator=(const SdkHandle&) = delete;
  py::object object;

 private:
  std::shared_ptr<bool> alive_;
};

// The package types: SDK, models, streams, context (and the IDE's).
void define_sdk_types(py::module_& top, py::module_& runtime);
// The IDE as `sdk.ide`.
void define_ide_type(py::module_& runtime);

}  // namespace tavrel::scripting
