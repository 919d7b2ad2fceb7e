/*
 * Declares which fields a session state carries, all of them marked required, and reads such a
 * state back from JSON text.
 */
#include "core/full_state.h"

#include <boost/json/parse.hpp>

namespace tavrel {

void FullState::declare_fields(KindBuilder<FullState>& k) {
  k.field(&FullState::history, "history").required();
  k.field(&FullState::active, "active").required();
  k.field(&FullState::user_input_queue, "user_input_queue").required();
  k.field(&FullState::slash_commands, "slash_commands").required();
  k.field(&FullState::adding_highlighted_code, "adding_highlighted_code").required();
  k.field(&FullState::selected_context_items, "selected_context_items").required();
}
TAVREL_DEFINE_KIND(FullState, "core")

std::shared_ptr<FullState> FullState::from_json_text(std::string_view text) {
  // Text that is not valid JSON throws from boost::json::parse before a record is built.
  return FullState::from_json(boost::json::parse(text));
}

}  // namespace tavrel
