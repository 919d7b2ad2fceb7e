/*
 * Keeps what a program offers to scripts in plain vectors, filled by the add functions and
 * searched from front to back. Kinds are held as accessor functions rather than as KindInfo
 * pointers, so each lookup calls the accessor to reach the name or the address.
 */
#include "libs/python/kind_registry.h"

#include <algorithm>

namespace tavrel {

void KindRegistry::add(KindInfoFn kind) {
  const KindInfo& info = kind();
  info.link_to_base();
  // A second kind of the same name takes the place of the first, so names stay unique and the
  // later accessor wins.
  for (auto& existing : kinds_) {
    if (existing().name == info.name) {
      existing = kind;
      return;
    }
  }
  kinds_.push_back(kind);
}

void KindRegistry::add_script_base(python::ScriptBase base) { script_bases_.push_back(std::move(base)); }

void KindRegistry::add_rshift(KindInfoFn kind, python::RecordOperator op) { rshift_.push_back({kind, std::move(op)}); }

void KindRegistry::refuse_unknown_arguments(KindInfoFn kind) { strict_.push_back(kind); }

void KindRegistry::add_package_extension(python::PackageExtension extend) { extensions_.push_back(std::move(extend)); }

KindInfoFn KindRegistry::find_function(std::string_view name) const {
  for (KindInfoFn k : kinds_)
    if (k().name == name) return k;
  return nullptr;
}

const KindInfo* KindRegistry::find(std::string_view name) const {
  KindInfoFn k = find_function(name);
  return k ? &k() : nullptr;
}

std::vector<const KindInfo*> KindRegistry::all() const {
  std::vector<const KindInfo*> out;
  for (KindInfoFn k : kinds_) out.push_back(&k());
  std::sort(out.begin(), out.end(), [](const KindInfo* a, const KindInfo* b) { return a->name < b->name; });
  return out;
}

bool KindRegistry::refuses_unknown_arguments(const KindInfo& kind) const {
  // Naming a base kind is enough to cover the kinds derived from it.
  for (KindInfoFn strict : strict_)
    if (kind.is_subkind_of(strict())) return true;
  return false;
}

}  // namespace tavrel
