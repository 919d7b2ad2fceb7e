/*
 * Keeps two process-wide lists, filled during static initialisation and read later: the operators
 * behind >> and the kinds that reject unknown keyword arguments.
 */
#include "libs/python/script_hooks.h"

namespace tavrel::python {

namespace {

// Built on first use, because the static initialisers of different files run in no fixed order.
std::vector<detail::RshiftHook>& rshift_registry() {
  static std::vector<detail::RshiftHook> hooks;
  return hooks;
}

std::vector<KindInfoFn>& strict_kinds() {
  static std::vector<KindInfoFn> kinds;
  return kinds;
}

}  // namespace

bool register_rshift(KindInfoFn kind, RecordOperator op) {
  rshift_registry().push_back({kind, std::move(op)});
  return true;
}

bool refuse_unknown_arguments(KindInfoFn kind) {
  strict_kinds().push_back(kind);
  return true;
}

namespace detail {

const std::vector<RshiftHook>& rshift_hooks() { return rshift_registry(); }

bool refuses_unknown_arguments(const KindInfo& kind) {
  // Accessors are called here, not at registration, so registering a kind does not need its
  // KindInfo yet.
  for (KindInfoFn strict : strict_kinds()) {
    if (kind.is_subkind_of(strict())) return true;
  }
  return false;
}

}  // namespace detail
}  // namespace tavrel::python
