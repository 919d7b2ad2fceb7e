#include "core/context_manager.h"

#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>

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

}  // namespace

ContextManager::ContextManager(const std::vector<ContextProviderPtr>& providers) {
  for (const ContextProviderPtr& p : providers) {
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

asio::awaitable<std::vector<ProviderFailure>> ContextManager::load_index(std::string workspace_dir) {
  std::vector<ProviderFailure> failures;
  for (const auto& [title, provider] : context_providers) {
    std::vector<ContextItem> items;
    std::exception_ptr failed;
    try {
      items = co_await provider->provide_context_items(workspace_dir);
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
    if (items.empty()) continue;
    if (embedded_index_) {
      std::vector<ContextIndex::Document> documents;
      documents.reserve(items.size());
      for (const ContextItem& item : items) {
        documents.push_back({item.description.id.to_string(), item.description.name, item.description.description,
                             item.content});
      }
      // Indexing text takes 3 to 5 ms per 100 KB here: a workspace seen for
      // the first time goes in slices, between which the loop serves others.
      // Each slice leaves a piece of index; merging those pieces goes in
      // steps of its own, finished before the next slice so that they never
      // pile up into one long merge.
      try {
        std::size_t begin = 0;
        while (begin < documents.size()) {
          std::size_t end = begin;
          for (std::size_t bytes = 0; end < documents.size() && (end == begin || bytes < kIndexSliceBytes); ++end)
            bytes += documents[end].content.size();
          embedded_index_->add_documents(
              std::vector<ContextIndex::Document>(std::make_move_iterator(documents.begin() + begin),
                                                  std::make_move_iterator(documents.begin() + end)));
          begin = end;
          do {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          } while (embedded_index_->merge_step(kIndexMergePages));
        }
      } catch (const std::exception& e) {
        if (is_cancellation(std::current_exception())) throw;
        logger().warning(std::string("Error loading the context index: ") + e.what());
      }
    }
    if (!fill_search_engine_) continue;
    json::array documents;
    documents.reserve(items.size());
    for (const ContextItem& item : items) {
      documents.push_back(json::object{{"id", item.description.id.to_string()},
                                       {"name", item.description.name},
                                       {"description", item.description.description},
                                       {"content", item.content}});
    }
    try {
      meilisearch::Client client(co_await asio::this_coro::executor);
      co_await client.add_documents(SEARCH_INDEX_NAME, documents);
    } catch (const std::exception& e) {
      if (is_cancellation(std::current_exception())) throw;
      logger().debug(std::string("Error loading meilisearch index: ") + e.what());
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
  ContextItemId parsed = ContextItemId::from_string(id);
  ContextProviderPtr p = provider_or_throw(parsed.provider_title);
  co_await p->add_context_item(std::move(parsed), std::move(query));
}

asio::awaitable<void> ContextManager::delete_context_with_ids(std::vector<std::string> ids) {
  std::vector<std::pair<std::string, std::vector<ContextItemId>>> groups;
  for (const std::string& text : ids) {
    ContextItemId parsed = ContextItemId::from_string(text);
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const auto& g) { return g.first == parsed.provider_title; });
    if (group == groups.end()) group = groups.insert(groups.end(), {parsed.provider_title, {}});
    group->second.push_back(std::move(parsed));
  }
  for (auto& [title, group] : groups) {
    ContextProviderPtr p = provider_or_throw(title);
    co_await p->delete_context_with_ids(std::move(group));
  }
}

asio::awaitable<void> ContextManager::clear_context() {
  for (const auto& [title, provider] : context_providers) co_await provider->clear_context();
}

}  // namespace tavrel
