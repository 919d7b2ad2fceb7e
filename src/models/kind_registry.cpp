/*
 * Keeps a map from name to kind accessor and looks kinds up in it.
 */
#include "models/kind_registry.h"

#include <map>
#include <string>

namespace tavrel {

namespace {
std::map<std::string, KindInfoFn, std::less<>>& registry() {
  // A function-local static is built on first use, so kinds in other .cpp files can register
  // during static initialization in whatever order they run.
  static std::map<std::string, KindInfoFn, std::less<>> r;
  return r;
}
}  // namespace

bool register_kind(KindInfoFn kind) {
  // A later registration under the same name replaces the earlier one.
  registry()[kind().name] = kind;
  return true;
}

KindInfoFn find_kind_function(std::string_view name) {
  auto it = registry().find(name);
  return it == registry().end() ? nullptr : it->second;
}

const KindInfo* find_kind(std::string_view name) {
  auto it = registry().find(name);
  return it == registry().end() ? nullptr : &it->second();
}

std::vector<const KindInfo*> all_kinds() {
  std::vector<const KindInfo*> out;
  for (const auto& [name, fn] : registry()) out.push_back(&fn());
  return out;
}

}  // namespace tavrel
