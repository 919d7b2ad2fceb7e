#pragma once
// The kinds a program offers by name, and what scripts may do with them
// beyond building and reading fields: the kinds scripts may subclass, what
// `>>` does, which kinds refuse unknown keyword arguments, and the engine's
// additions to the `tavreldev` package. Made once by make_kind_registry()
// (plugins/kind_catalogue.h) in main, in the tools and in the tests, and
// handed to the interpreter (start_interpreter), which builds `tavreldev`
// from it. Nothing registers itself.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "models/record.h"

namespace pybind11 {
class module_;
}  // namespace pybind11

namespace tavrel {

namespace python {
struct ScriptKind;

// A kind of the server that scripts may subclass, with what they may override.
struct ScriptBase {
  KindInfoFn kind;
  // A fresh record of `kind` with its script state set up (ScriptState::init).
  std::function<RecordPtr(const std::shared_ptr<const ScriptKind>&)> make;
  std::vector<std::string> methods;
  // Methods the server never calls on a script's record: a class that
  // defines one is refused, naming it.
  std::vector<std::string> refused;
};

using RecordOperator = std::function<RecordPtr(const RecordPtr&, const RecordPtr&)>;

// `a >> b` in scripts, when both are records of `kind` or of kinds derived from it.
struct RshiftHook {
  KindInfoFn kind;
  RecordOperator op;
};

// Work done when `tavreldev` is built (the engine's Python types), before
// the package is frozen.
using PackageExtension = std::function<void(pybind11::module_& top, pybind11::module_& runtime)>;
}  // namespace python

class KindRegistry {
 public:
  // A kind offered by name; it is also linked to its base, so that JSON
  // naming it finds it (KindInfo::find_derived).
  void add(KindInfoFn kind);
  void add_script_base(python::ScriptBase base);
  void add_rshift(KindInfoFn kind, python::RecordOperator op);
  // Building `kind` (or a kind derived from it) in a script with a keyword
  // argument that names no field fails with a TypeError, where records
  // otherwise ignore such members: a misspelt setting must not vanish silently.
  void refuse_unknown_arguments(KindInfoFn kind);
  void add_package_extension(python::PackageExtension extend);

  const KindInfo* find(std::string_view name) const;
  // The accessor of the kind named `name`, or null, for what must name a
  // kind by function (field types built at run time).
  KindInfoFn find_function(std::string_view name) const;
  // The kinds added, by name.
  std::vector<const KindInfo*> all() const;

  const std::vector<python::ScriptBase>& script_bases() const { return script_bases_; }
  const std::vector<python::RshiftHook>& rshift_hooks() const { return rshift_; }
  bool refuses_unknown_arguments(const KindInfo& kind) const;
  const std::vector<python::PackageExtension>& package_extensions() const { return extensions_; }

 private:
  std::vector<KindInfoFn> kinds_;
  std::vector<python::ScriptBase> script_bases_;
  std::vector<python::RshiftHook> rshift_;
  std::vector<KindInfoFn> strict_;
  std::vector<python::PackageExtension> extensions_;
};

}  // namespace tavrel
