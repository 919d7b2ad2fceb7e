#pragma once
// Context providers: the sources of context items (highlighted code, files,
// what a configuration adds). A provider offers items to the search index
// once per session start and holds the items the user selected.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

  virtual boost::asio::awaitable<std::vector<ContextItem>> get_selected_items();
  // The items to put into the index, once per session start.
  virtual boost::asio::awaitable<std::vector<ContextItem>> provide_context_items(std::string workspace_dir) = 0;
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
