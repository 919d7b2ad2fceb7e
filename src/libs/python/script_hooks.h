#pragma once
// What kinds defined after this folder (steps, the configuration) do in
// scripts beyond building and reading their fields. Registered from static
// initialisers of the kinds' own files, before the interpreter starts; used
// by the generated `tavreldev` classes.

#include <functional>
#include <vector>

#include "models/record.h"

namespace tavrel::python {

using RecordOperator = std::function<RecordPtr(const RecordPtr&, const RecordPtr&)>;

// `a >> b` in scripts, when both are records of `kind` or of kinds derived from it.
bool register_rshift(KindInfoFn kind, RecordOperator op);

// Building `kind` (or a kind derived from it) in a script with a keyword
// argument that names no field fails with a TypeError, where records
// otherwise ignore such members: a misspelt setting must not vanish silently.
bool refuse_unknown_arguments(KindInfoFn kind);

namespace detail {

struct RshiftHook {
  KindInfoFn kind;
  RecordOperator op;
};
const std::vector<RshiftHook>& rshift_hooks();
bool refuses_unknown_arguments(const KindInfo& kind);

}  // namespace detail
}  // namespace tavrel::python
