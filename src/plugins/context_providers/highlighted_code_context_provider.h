#pragma once
// The code the user highlights in the editor, as context items titled
// "code-<n>". Normally it follows the editor's one current selection; in
// adding mode it accumulates selections, a new one replacing those it
// overlaps. It offers nothing to the search index.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context_provider.h"
#include "models/range_in_file.h"

namespace tavrel {

class AbstractIdeProtocolServer;

class HighlightedRangeContextItem : public RecordBase<HighlightedRangeContextItem, PlainRecord> {
 public:
  TAVREL_KIND(HighlightedRangeContextItem)
  RangeInFileWithContents rif;
  ContextItem item;
  static void declare_fields(KindBuilder<HighlightedRangeContextItem>& k);
};

class HighlightedCodeContextProvider : public RecordBase<HighlightedCodeContextProvider, ContextProvider> {
 public:
  TAVREL_KIND(HighlightedCodeContextProvider)
  HighlightedCodeContextProvider() { title = "code"; }
  std::vector<HighlightedRangeContextItem> highlighted_ranges;
  bool adding_highlighted_code = false;
  // The session's IDE connection (not a field: it is no record).
  std::shared_ptr<AbstractIdeProtocolServer> ide;
  static void declare_fields(KindBuilder<HighlightedCodeContextProvider>& k);

  // The IDE's current selections.
  boost::asio::awaitable<void> handle_highlighted_code(std::vector<RangeInFileWithContents> range_in_files);
  boost::asio::awaitable<std::vector<ContextItem>> get_selected_items() override;
  boost::asio::awaitable<ChatMessages> get_chat_messages() override;
  // Marks for editing exactly the ranges whose id ("code-<n>") is in `ids`.
  boost::asio::awaitable<void> set_editing_at_ids(std::vector<std::string> ids);
  // Removes the ranges with these ids, then numbers the rest from 0 again so
  // that the ids the panel shows keep naming the ranges; the first is marked
  // for editing when none is. Fails before removing anything when an id is
  // not a number.
  boost::asio::awaitable<void> delete_context_with_ids(std::vector<ContextItemId> ids) override;
  boost::asio::awaitable<void> clear_context() override;
  boost::asio::awaitable<std::vector<ContextItem>> provide_context_items(std::string workspace_dir) override;
  // Items of this provider are never picked from the index.
  boost::asio::awaitable<std::optional<ContextItem>> get_item(ContextItemId id, std::string query) override;
  boost::asio::awaitable<void> add_context_item(ContextItemId id, std::string query) override;

  // The held ranges, or those marked for editing.
  std::vector<RangeInFileWithContents> get_code_context(bool only_editing) const;

  // "<file name> (<first line>-<last line>)", lines counted from 1.
  static std::string _rif_to_name(const RangeInFileWithContents& rif, const std::string& display_filename = "");
  ContextItem _rif_to_context_item(const RangeInFileWithContents& rif, int idx, bool editing) const;

 private:
  void _disambiguate_highlighted_ranges();
  void mark_first_if_none_editing();
};

}  // namespace tavrel
