#pragma once
// Context providers: the sources of context items (highlighted code, files,
// what a configuration adds). A provider offers items to the search index
// once per session start and holds the items the user selected.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context_item.h"
#include "core/records/chat.h"
#include "libs/util/search/context_index.h"
#include "models/record.h"

namespace tavrel {

// The index of the search engine that holds every provider's items.
inline constexpr const char* SEARCH_INDEX_NAME = "tavrel_context_items";

// `id` without the characters an item id may not hold (anything but ASCII
// letters, digits, "_" and "-").
std::string remove_meilisearch_disallowed_chars(std::string_view id);

// What a provider gives the embedded index of one workspace at a session's
// start: the items that are new or changed, and the ids of those the index
// already holds as they are. The index's other items of that provider and
// workspace are gone from the workspace and are removed.
struct IndexFill {
  std::vector<ContextIndex::Document> documents;
  std::vector<std::string> kept;
};
// Ids of a provider's items the index holds for a workspace, with the stamps
// of the files they were read from.
using IndexedItems = std::unordered_map<std::string, std::optional<ContextIndex::Stamp>>;

class ContextProvider : public RecordBase<ContextProvider, AbstractModel> {
 public:
  TAVREL_KIND(ContextProvider)
  std::string title;
  std::vector<ContextItem> selected_items;
  static void declare_fields(KindBuilder<ContextProvider>& k);

  // Providers other than the highlighted code ("code") need the index.
  bool needs_search_index() const { return title != "code"; }

  // The embedded index that get_item reads first; set by the context manager
  // (not a field: it is the process's, and outlives every session).
  ContextIndex* embedded_index = nullptr;
  // The workspace whose items get_item reads from that index.
  std::string index_workspace;

  virtual boost::asio::awaitable<std::vector<ContextItem>> get_selected_items();
  // The items to put into the index, once per session start.
  virtual boost::asio::awaitable<std::vector<ContextItem>> provide_context_items(std::string workspace_dir) = 0;
  // The items for the embedded index, knowing what it holds (`indexed`):
  // by default every item of provide_context_items, as new.
  virtual boost::asio::awaitable<IndexFill> provide_index_fill(std::string workspace_dir, const IndexedItems& indexed);
  // One user message per selected item: "<name>: <description>\n\n<content>".
  virtual boost::asio::awaitable<ChatMessages> get_chat_messages();
  // The item's document from the embedded index, else from the search
  // engine's; none (with a warning) when neither has it.
  virtual boost::asio::awaitable<std::optional<ContextItem>> get_item(ContextItemId id, std::string query);
  virtual boost::asio::awaitable<void> delete_context_with_ids(std::vector<ContextItemId> ids);
  virtual boost::asio::awaitable<void> clear_context();
  // Appends the item fetched by get_item unless one with the same item id is
  // already selected (then the index is not asked).
  virtual boost::asio::awaitable<void> add_context_item(ContextItemId id, std::string query);
};
using ContextProviderPtr = std::shared_ptr<ContextProvider>;

}  // namespace tavrel
