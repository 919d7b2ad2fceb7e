#include "core/context_manager.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>

#include "libs/util/async/async_task.h"
#include "libs/util/http/meilisearch_client.h"
#include "libs/util/logging.h"
#include "libs/util/text/error_format.h"

namespace tavrel {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The text one transaction of the embedded index takes at most.
constexpr std::size_t kIndexSliceBytes = 64 * 1024;
// Pages of index one merge step writes: about as long as a slice here
// (merging reads far more than it writes).
constexpr int kIndexMergePages = 5;
// Items one transaction removes at most.
constexpr std::size_t kIndexRemovalSlice = 200;

}  // namespace

ContextManager::ContextManager(const std::vector<ContextProviderPtr>& providers) {
  for (const ContextProviderPtr& p : providers) {
    // The set tells whether the title is new, and the list keeps the order. Replacing only the
    // held pointer keeps the first position: titles A, B and a second A end as the second A, then
    // B.
    if (provider_titles.insert(p->title).second) {
      context_providers.emplace_back(p->title, p);
    } else {
      for (auto& [title, held] : context_providers) {
        if (title == p->title) held = p;
      }
    }
  }
}

asio::awaitable<std::shared_ptr<ContextManager>> ContextManager::create(std::vector<ContextProviderPtr> providers,
                                                                       ContextIndex* embedded_index) {
  bool running = false;
  try {
    meilisearch::Client client(co_await asio::this_coro::executor);
    const std::string status = co_await client.health();
    running = status == "available";
  } catch (const std::exception&) {
    // A start that is called off is not an engine that is down.
    if (is_cancellation(std::current_exception())) throw;
    running = false;
  }
  if (!running && embedded_index) {
    logger().debug("MeiliSearch not running, context items go to the embedded index only");
  } else if (!running) {
    logger().warning("MeiliSearch not running, avoiding any dependent context providers");
    std::erase_if(providers, [](const ContextProviderPtr& p) { return p->needs_search_index(); });
  }
  auto manager = std::make_shared<ContextManager>(providers);
  manager->embedded_index_ = embedded_index;
  manager->fill_search_engine_ = running;
  for (const auto& [title, provider] : manager->context_providers) provider->embedded_index = embedded_index;
  co_return manager;
}

namespace {

// One provider's items for one workspace, as written to the embedded index.
struct ProviderFill {
  std::string title;
  IndexFill fill;
};

// Writes the fill's documents and removes the provider's other items of the
// workspace, in slices between which the loop serves others. Throws
// ContextIndexBusy (at a slice's start) while another process writes;
// written again, a fill changes only what changed meanwhile.
asio::awaitable<void> write_fill(ContextIndex& index, const std::string& workspace, const ProviderFill& p) {
  auto executor = co_await asio::this_coro::executor;
  // Each slice leaves a piece of index; merging those pieces goes in steps of
  // its own, finished before the next slice so that they never pile up into
  // one long merge.
  auto merge = [&]() -> asio::awaitable<void> {
    do {
      co_await asio::post(executor, asio::use_awaitable);
    } while (index.merge_step(kIndexMergePages));
  };
  const std::vector<ContextIndex::Document>& documents = p.fill.documents;
  // Indexing text takes 3 to 5 ms per 100 KB here: a workspace seen for the
  // first time goes in slices.
  std::size_t begin = 0;
  while (begin < documents.size()) {
    std::size_t end = begin;
    for (std::size_t bytes = 0; end < documents.size() && (end == begin || bytes < kIndexSliceBytes); ++end)
      bytes += documents[end].content.size();
    index.add_documents(workspace, std::vector<ContextIndex::Document>(documents.begin() + static_cast<std::ptrdiff_t>(begin),
                                                                       documents.begin() + static_cast<std::ptrdiff_t>(end)));
    begin = end;
    co_await merge();
  }
  // What the provider no longer offers here (a deleted file) must not be
  // found or selected any more.
  std::unordered_set<std::string_view> seen;
  for (const ContextIndex::Document& d : documents) seen.insert(d.id);
  for (const std::string& id : p.fill.kept) seen.insert(id);
  std::vector<std::string> gone;
  for (auto& [id, stamp] : index.items_of(workspace, p.title)) {
    if (!seen.contains(id)) gone.push_back(id);
  }
  for (std::size_t i = 0; i < gone.size(); i += kIndexRemovalSlice) {
    const auto first = gone.begin() + static_cast<std::ptrdiff_t>(i);
    index.remove_documents(workspace, std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(std::min(
                                                                                  kIndexRemovalSlice, gone.size() - i))));
    co_await merge();
  }
}

// The fills a locked index refused, written once it is free; runs until it
// has written them or its session ends.
asio::awaitable<void> write_when_free(ContextIndex* index, std::string workspace, std::vector<ProviderFill> fills) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto pause = std::chrono::milliseconds(250);
  while (!fills.empty()) {
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
    pause = std::min(pause * 2, std::chrono::milliseconds(4000));
    try {
      while (!fills.empty()) {
        co_await write_fill(*index, workspace, fills.front());
        fills.erase(fills.begin());
      }
    } catch (const ContextIndexBusy&) {
      continue;
    } catch (const ContextIndexError& e) {
      logger().warning(std::string("Error loading the context index: ") + e.what());
      co_return;
    }
  }
  logger().info("The context index is free again; the items of " + workspace + " are in it");
}

}  // namespace

std::vector<ContextIndex::Hit> ContextManager::search_index(std::string_view text, std::size_t limit) {
  auto scope = search_scope();
  if (!embedded_index_ || !scope || !embedded_index_->is_open()) return {};
  return embedded_index_->search(text, limit, *scope).hits;
}

std::optional<ContextIndex::Scope> ContextManager::search_scope() const {
  if (!workspace_) return std::nullopt;
  ContextIndex::Scope scope{*workspace_, {}};
  for (const auto& [title, provider] : context_providers) scope.providers.push_back(title);
  return scope;
}

asio::awaitable<std::vector<ProviderFailure>> ContextManager::load_index(std::string workspace_dir,
                                                                        TaskGroup* background) {
  workspace_ = workspace_dir;
  for (const auto& [title, provider] : context_providers) provider->index_workspace = workspace_dir;
  // An index that could not be opened before (or was made unreadable) is
  // tried again at every session's start.
  const bool indexed = embedded_index_ && embedded_index_->ensure_open();
  std::vector<ProviderFailure> failures;
  std::vector<ProviderFill> locked;
  for (const auto& [title, provider] : context_providers) {
    IndexedItems indexed_items;
    // The search engine, when it runs, takes every item: it cannot say which
    // it holds.
    if (indexed && !fill_search_engine_) {
      try {
        indexed_items = embedded_index_->items_of(workspace_dir, title);
      } catch (const ContextIndexError& e) {
        logger().warning(std::string("Error reading the context index: ") + e.what());
      }
    }
    IndexFill fill;
    std::exception_ptr failed;
    try {
      fill = co_await provider->provide_index_fill(workspace_dir, indexed_items);
    } catch (const std::exception&) {
      // A fill that is called off ends here, for every provider: it is no
      // provider's failure.
      if (is_cancellation(std::current_exception())) throw;
      failed = std::current_exception();
    }
    if (failed) {
      // One provider's failure (a script's, often) must not cost the others.
      failures.push_back({provider->kind().name + " \"" + title + "\"", title, failed});
      continue;
    }
    ProviderFill written{title, std::move(fill)};
    if (indexed) {
      try {
        co_await write_fill(*embedded_index_, workspace_dir, written);
      } catch (const ContextIndexBusy&) {
        locked.push_back(written);
      } catch (const ContextIndexError& e) {
        logger().warning(std::string("Error loading the context index: ") + e.what());
      }
    }
    if (!fill_search_engine_ || written.fill.documents.empty()) continue;
    json::array documents;
    documents.reserve(written.fill.documents.size());
    for (const ContextIndex::Document& d : written.fill.documents) {
      documents.push_back(
          json::object{{"id", d.id}, {"name", d.name}, {"description", d.description}, {"content", d.content}});
    }
    try {
      meilisearch::Client client(co_await asio::this_coro::executor);
      co_await client.add_documents(SEARCH_INDEX_NAME, documents);
    } catch (const std::exception& e) {
      if (is_cancellation(std::current_exception())) throw;
      logger().debug(std::string("Error loading meilisearch index: ") + e.what());
    }
  }
  if (!locked.empty()) {
    // The session starts without waiting; its items follow.
    logger().warning("The context index is locked by another process; the items of " + workspace_dir +
                     " are written once it is free");
    if (background) {
      create_async_task(*background, write_when_free(embedded_index_, workspace_dir, std::move(locked)), {},
                        "context index fill");
    }
  }
  co_return failures;
}

asio::awaitable<std::vector<ContextItem>> ContextManager::get_selected_items() {
  std::vector<ContextItem> all;
  for (const auto& [title, provider] : context_providers) {
    std::vector<ContextItem> items = co_await provider->get_selected_items();
    for (ContextItem& item : items) all.push_back(std::move(item));
  }
  co_return all;
}

asio::awaitable<ChatMessages> ContextManager::get_chat_messages() {
  ChatMessages all;
  for (const auto& [title, provider] : context_providers) {
    ChatMessages messages = co_await provider->get_chat_messages();
    for (ChatMessage& message : messages) all.push_back(std::move(message));
  }
  co_return all;
}

// Gives null for an unknown title; provider_or_throw is the variant for callers that cannot go on
// without one.
ContextProviderPtr ContextManager::provider(const std::string& title) const {
  for (const auto& [t, p] : context_providers) {
    if (t == title) return p;
  }
  return nullptr;
}

ContextProviderPtr ContextManager::provider_or_throw(const std::string& title) const {
  ContextProviderPtr p = provider(title);
  if (!p) throw std::invalid_argument("Context provider with title " + title + " not found");
  return p;
}

asio::awaitable<void> ContextManager::select_context_item(std::string id, std::string query) {
  // Throws before any provider is touched when the text is no valid id. The title is looked up
  // first because `parsed` is moved from in the last step.
  ContextItemId parsed = ContextItemId::from_string(id);
  ContextProviderPtr p = provider_or_throw(parsed.provider_title);
  co_await p->add_context_item(std::move(parsed), std::move(query));
}

asio::awaitable<void> ContextManager::delete_context_with_ids(std::vector<std::string> ids) {
  std::vector<std::pair<std::string, std::vector<ContextItemId>>> groups;
  // All ids are parsed before the first deletion, so a malformed one leaves every selection as it
  // was. "file-a", "code-b", "file-c" become the groups file with a and c, then code with b.
  for (const std::string& text : ids) {
    ContextItemId parsed = ContextItemId::from_string(text);
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const auto& g) { return g.first == parsed.provider_title; });
    // Inserting may reallocate the vector, so `group` is taken anew from the result of insert.
    if (group == groups.end()) group = groups.insert(groups.end(), {parsed.provider_title, {}});
    group->second.push_back(std::move(parsed));
  }
  for (auto& [title, group] : groups) {
    // Looked up group by group: an unknown title throws after the groups before it have been
    // handled.
    ContextProviderPtr p = provider_or_throw(title);
    co_await p->delete_context_with_ids(std::move(group));
  }
}

asio::awaitable<void> ContextManager::clear_context() {
  for (const auto& [title, provider] : context_providers) co_await provider->clear_context();
}

}  // namespace tavrel
