#pragma once
// A session's context providers: fills the search index from them at the
// session's start and routes the panel's selections and deletions.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context_provider.h"
#include "core/session_context.h"

namespace tavrel {

class ContextManager {
 public:
  // Providers by title in the given order; a later provider with a title
  // already present replaces the earlier one in its place.
  explicit ContextManager(const std::vector<ContextProviderPtr>& providers);

  // Checks whether the search engine runs. With an embedded index every
  // provider stays, and the engine is filled only when it runs; without one,
  // an engine that does not run leaves only the providers that need no index.
  static boost::asio::awaitable<std::shared_ptr<ContextManager>> create(std::vector<ContextProviderPtr> providers,
                                                                       ContextIndex* embedded_index = nullptr);

  std::vector<std::pair<std::string, ContextProviderPtr>> context_providers;
  std::set<std::string> provider_titles;

  // Puts every provider's items into the embedded index under
  // `workspace_dir` (in transactions of at most 64 KB of text, so that a new
  // workspace does not hold up the loop), removes there the provider's items
  // it no longer offers, and fills the search engine (one call); a failure
  // is logged and the next provider follows. A provider that fails to give
  // its items is given back (its indexed items stay); the others load. When
  // another process holds the index's lock, that is logged once and a task
  // of `background` writes the items once the lock is free.
  boost::asio::awaitable<std::vector<ProviderFailure>> load_index(std::string workspace_dir,
                                                                  TaskGroup* background = nullptr);
  // The workspace of the last load_index and every provider's title.
  std::optional<ContextIndex::Scope> search_scope() const;
  // The embedded index's items of this session's workspace matching `text`
  // (names, descriptions, contents); none without an index.
  std::vector<ContextIndex::Hit> search_index(std::string_view text, std::size_t limit);
  boost::asio::awaitable<std::vector<ContextItem>> get_selected_items();
  boost::asio::awaitable<ChatMessages> get_chat_messages();
  // `id` in text form ("<provider>-<item>").
  boost::asio::awaitable<void> select_context_item(std::string id, std::string query);
  // Groups `ids` by provider, in the order titles first occur.
  boost::asio::awaitable<void> delete_context_with_ids(std::vector<std::string> ids);
  boost::asio::awaitable<void> clear_context();

  ContextProviderPtr provider(const std::string& title) const;

 private:
  ContextProviderPtr provider_or_throw(const std::string& title) const;

  ContextIndex* embedded_index_ = nullptr;
  bool fill_search_engine_ = true;
  std::optional<std::string> workspace_;
};
using ContextManagerPtr = std::shared_ptr<ContextManager>;

}  // namespace tavrel
