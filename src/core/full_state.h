#pragma once
// The full state of a session: pushed to the panel after every change and
// written to the session file.

#include <memory>
#include <string>
#include <vector>

#include "core/context_item.h"
#include "core/history.h"
#include "models/record.h"

namespace tavrel {

class FullState : public RecordBase<FullState, TavrelBaseModel> {
 public:
  TAVREL_KIND(FullState)
  HistoryPtr history;
  bool active = false;
  std::vector<std::string> user_input_queue;
  std::vector<SlashCommandDescription> slash_commands;
  bool adding_highlighted_code = false;
  std::vector<ContextItem> selected_context_items;

  static void declare_fields(KindBuilder<FullState>& k);

  // Reads a session file's text back; steps come back as plain steps with
  // the common fields, observations as plain observations.
  static std::shared_ptr<FullState> from_json_text(std::string_view text);
};

}  // namespace tavrel
