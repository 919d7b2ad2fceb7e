#pragma once
// Every registered kind, by name; kinds register themselves
// (TAVREL_DEFINE_KIND), so the script package, the schema and the slash
// commands find a kind by the name it is written with.

#include <string_view>
#include <vector>

#include "models/kind.h"

namespace tavrel {

bool register_kind(KindInfoFn kind);
const KindInfo* find_kind(std::string_view name);
std::vector<const KindInfo*> all_kinds();

// The accessor registered under `name`, or null, for what must name a kind
// by function (field types built at run time).
KindInfoFn find_kind_function(std::string_view name);

}  // namespace tavrel
