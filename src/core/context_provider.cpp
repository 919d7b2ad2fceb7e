/*
 * Default behavior of a context provider: it offers items to the index, fetches one by id, keeps
 * the selected ones and turns them into chat messages. The text form of an item's id ties this
 * together, being the key written by provide_index_fill and looked up by get_item. Selecting goes
 * from add_context_item through get_item into selected_items, which get_chat_messages reads back
 * through get_selected_items.
 */
#include "core/context_provider.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "libs/util/http/meilisearch_client.h"
#include "libs/util/logging.h"

namespace tavrel {

namespace asio = boost::asio;

// Explicit ranges keep the test independent of the locale, and bytes of non-ASCII characters are
// dropped. "src/a.cpp" becomes "srcacpp"; distinct inputs can give the same result, and it may be
// empty.
std::string remove_meilisearch_disallowed_chars(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-')
      out += c;
  }
  return out;
}

void ContextProvider::declare_fields(KindBuilder<ContextProvider>& k) {
  k.field(&ContextProvider::title, "title").required();
  k.field(&ContextProvider::selected_items, "selected_items");
}
TAVREL_DEFINE_KIND(ContextProvider, "core")

asio::awaitable<std::vector<ContextItem>> ContextProvider::get_selected_items() { co_return selected_items; }

// The default ignores what the index holds and leaves `kept` empty, so every item is handed over
// as new.
asio::awaitable<IndexFill> ContextProvider::provide_index_fill(std::string workspace_dir, const IndexedItems&) {
  std::vector<ContextItem> items = co_await provide_context_items(std::move(workspace_dir));
  IndexFill fill;
  fill.documents.reserve(items.size());
  for (ContextItem& item : items) {
    fill.documents.push_back({item.description.id.to_string(), std::move(item.description.name),
                              std::move(item.description.description), std::move(item.content)});
  }
  co_return fill;
}

asio::awaitable<ChatMessages> ContextProvider::get_chat_messages() {
  ChatMessages messages;
  const std::vector<ContextItem> items = co_await get_selected_items();
  for (const ContextItem& item : items) {
    messages.emplace_back("user", item.description.name + ": " + item.description.description + "\n\n" + item.content,
                          item.description.description);
  }
  co_return messages;
}

// `query` is unused here and is there for overrides.
asio::awaitable<std::optional<ContextItem>> ContextProvider::get_item(ContextItemId id, std::string) {
  const std::string text_id = id.to_string();
  if (embedded_index) {
    try {
      // An id the embedded index does not hold falls through to the search engine, just as a
      // thrown error does after its warning.
      if (std::optional<ContextIndex::Document> document = embedded_index->get_document(index_workspace, text_id)) {
        ContextItem item;
        item.description.name = std::move(document->name);
        item.description.description = std::move(document->description);
        item.description.id = id;
        item.content = std::move(document->content);
        co_return item;
      }
    } catch (const std::exception& e) {
      logger().warning(std::string("Error while retrieving document from the context index: ") + e.what());
    }
  }
  // A coroutine may not co_await inside a catch handler, so the fallback stands after the first
  // try block.
  try {
    meilisearch::Client client(co_await asio::this_coro::executor);
    boost::json::object document = co_await client.get_document(SEARCH_INDEX_NAME, text_id);
    // A null field reads as empty text, while a missing or non-string one throws and ends in the
    // warning below.
    auto text = [&](const char* key) -> std::string {
      const boost::json::value& v = document.at(key);
      return v.is_null() ? std::string() : std::string(v.as_string());
    };
    ContextItem item;
    item.description.name = text("name");
    item.description.description = text("description");
    item.description.id = id;
    item.content = text("content");
    co_return item;
  } catch (const std::exception& e) {
    logger().warning(std::string("Error while retrieving document from meilisearch: ") + e.what());
    co_return std::nullopt;
  }
}

// Ids are compared in text form; those not selected are ignored.
asio::awaitable<void> ContextProvider::delete_context_with_ids(std::vector<ContextItemId> ids) {
  std::erase_if(selected_items, [&](const ContextItem& item) {
    const std::string text = item.description.id.to_string();
    return std::any_of(ids.begin(), ids.end(), [&](const ContextItemId& id) { return id.to_string() == text; });
  });
  co_return;
}

asio::awaitable<void> ContextProvider::clear_context() {
  selected_items.clear();
  co_return;
}

asio::awaitable<void> ContextProvider::add_context_item(ContextItemId id, std::string query) {
  for (const ContextItem& item : selected_items) {
    if (item.description.id.item_id == id.item_id) co_return;
  }
  // An item that cannot be fetched leaves the selection unchanged.
  std::optional<ContextItem> item = co_await get_item(std::move(id), std::move(query));
  if (item) selected_items.push_back(std::move(*item));
}

}  // namespace tavrel
