/*
 * Assembles the context of one session and puts it behind the SessionContext interface. The
 * factory's function leads to build_session_context, which extends a copy of the configured
 * providers, has a ContextManager created over them and wraps the result. Calls on the wrapper
 * then go one of two ways: to the manager, or straight to the highlighted-code provider for its
 * adding flag, editing marks and selections. Both ways reach one provider object, which the
 * manager's list and the wrapper share.
 */
#include "plugins/context_providers/session_context_factory.h"

#include "core/config.h"
#include "core/context_manager.h"
#include "plugins/context_providers/file_context_provider.h"
#include "plugins/context_providers/highlighted_code_context_provider.h"

namespace tavrel {

namespace asio = boost::asio;

namespace {

class ProviderSessionContext : public SessionContext {
 public:
  ProviderSessionContext(ContextManagerPtr manager, std::shared_ptr<HighlightedCodeContextProvider> code)
      : manager_(std::move(manager)), code_(std::move(code)) {}

  asio::awaitable<std::vector<ProviderFailure>> load_index(std::string workspace_dir, TaskGroup* background) override {
    co_return co_await manager_->load_index(std::move(workspace_dir), background);
  }
  std::optional<ContextIndex::Scope> search_scope() const override { return manager_->search_scope(); }
  std::vector<ContextIndex::Hit> search_index(std::string_view text, std::size_t limit) override {
    return manager_->search_index(text, limit);
  }
  asio::awaitable<std::vector<ContextItem>> get_selected_items() override {
    co_return co_await manager_->get_selected_items();
  }
  asio::awaitable<ChatMessages> get_chat_messages() override { co_return co_await manager_->get_chat_messages(); }
  asio::awaitable<void> clear_context() override { co_await manager_->clear_context(); }
  // Goes to the manager and not to code_, whose method of the same name takes ContextItemId values
  // instead of text.
  asio::awaitable<void> delete_context_with_ids(std::vector<std::string> ids) override {
    co_await manager_->delete_context_with_ids(std::move(ids));
  }
  asio::awaitable<void> select_context_item(std::string id, std::string query) override {
    co_await manager_->select_context_item(std::move(id), std::move(query));
  }
  bool adding_highlighted_code() const override { return code_->adding_highlighted_code; }
  void set_adding_highlighted_code(bool adding) override { code_->adding_highlighted_code = adding; }
  asio::awaitable<void> set_editing_at_ids(std::vector<std::string> ids) override {
    co_await code_->set_editing_at_ids(std::move(ids));
  }
  asio::awaitable<void> handle_highlighted_code(std::vector<RangeInFileWithContents> range_in_files) override {
    co_await code_->handle_highlighted_code(std::move(range_in_files));
  }
  std::vector<RangeInFileWithContents> get_code_context(bool only_editing) const override {
    return code_->get_code_context(only_editing);
  }

 private:
  ContextManagerPtr manager_;
  // The manager's "code" provider: always kept, even with the engine down.
  std::shared_ptr<HighlightedCodeContextProvider> code_;
};

}  // namespace

// An asio awaitable runs only once awaited and `config` is held by reference, so the caller keeps
// it alive until then. It is read before the first suspension and not after.
asio::awaitable<SessionContextPtr> build_session_context(const TavrelConfig& config,
                                                         std::shared_ptr<AbstractIdeProtocolServer> ide,
                                                         ContextIndex* embedded_index) {
  // Appending to a copy keeps this session's own providers out of the configuration's list.
  std::vector<ContextProviderPtr> providers = config.context_providers;
  auto code = std::make_shared<HighlightedCodeContextProvider>();
  code->ide = std::move(ide);
  // Copied, not moved: the wrapper built at the end needs the same pointer.
  providers.push_back(code);
  providers.push_back(std::make_shared<FileContextProvider>());
  ContextManagerPtr manager = co_await ContextManager::create(std::move(providers), embedded_index);
  co_return std::make_shared<ProviderSessionContext>(std::move(manager), std::move(code));
}

SessionContextFactory session_context_factory(ContextIndex* embedded_index) {
  // Not a coroutine itself: the captured pointer is copied into build_session_context's frame, so
  // the awaitable does not depend on this closure staying alive.
  return [embedded_index](const TavrelConfig& config, std::shared_ptr<AbstractIdeProtocolServer> ide) {
    return build_session_context(config, std::move(ide), embedded_index);
  };
}

}  // namespace tavrel
