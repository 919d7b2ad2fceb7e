#pragma once
// The accessor of a registered kind, for what must name a kind by function
// (field types built at run time).

#include <string_view>

#include "models/record.h"

namespace tavrel {

// The accessor registered under `name`, or null.
KindInfoFn find_kind_function(std::string_view name);

}  // namespace tavrel
