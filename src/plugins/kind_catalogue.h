#pragma once
// The catalogue of record kinds: every kind the server offers by name (to
// configuration scripts, to the tools, to JSON that names a kind), what
// scripts may subclass, what `>>` does and which kinds refuse unknown
// arguments. `main` makes it beside the engine's services and hands it to
// the interpreter; the tools and the tests call the same function, so a
// program offers exactly these kinds. A new kind gets a line here.

#include "libs/python/kind_registry.h"

namespace tavrel {

KindRegistry make_kind_registry();

}  // namespace tavrel
