#pragma once
// What the engine needs of a session's context manager and its
// highlighted-code provider. The context manager implements it; until a
// session has one, EmptySessionContext stands in: it offers no items and
// keeps no highlighted code.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context_item.h"
#include "core/records/chat.h"
#include "libs/util/search/context_index.h"
#include "models/range_in_file.h"

namespace tavrel {

class AbstractIdeProtocolServer;
class TaskGroup;
class TavrelConfig;

// A provider whose items could not be had while the index was filled.
struct ProviderFailure {
  std::string provider;  // its kind and title: Tickets "tickets"
  std::string title;
  std::exception_ptr error;
};

class SessionContext {
 public:
  virtual ~SessionContext() = default;

  // Fills the search index from every provider; a provider that fails is
  // given back and the others still load. What cannot be written now (the
  // index is locked by another process) is written later by a task of
  // `background` (none: not at all).
  virtual boost::asio::awaitable<std::vector<ProviderFailure>> load_index(std::string workspace_dir,
                                                                          TaskGroup* background) = 0;
  // Whose items of the embedded index this session's searches answer: its
  // workspace and its providers' titles; none before load_index.
  virtual std::optional<ContextIndex::Scope> search_scope() const { return std::nullopt; }
  // Items of the embedded index in that scope matching `text`; none without one.
  virtual std::vector<ContextIndex::Hit> search_index(std::string_view text, std::size_t limit) {
    (void)text;
    (void)limit;
    return {};
  }
  // The items the user selected, in provider order.
  virtual boost::asio::awaitable<std::vector<ContextItem>> get_selected_items() = 0;
  // The chat messages of the selected items, in provider order.
  virtual boost::asio::awaitable<ChatMessages> get_chat_messages() = 0;
  virtual boost::asio::awaitable<void> clear_context() = 0;
  // `ids` in text form ("<provider>-<item>").
  virtual boost::asio::awaitable<void> delete_context_with_ids(std::vector<std::string> ids) = 0;
  virtual boost::asio::awaitable<void> select_context_item(std::string id, std::string query) = 0;

  // The highlighted-code provider ("code").
  virtual bool adding_highlighted_code() const = 0;
  virtual void set_adding_highlighted_code(bool adding) = 0;
  virtual boost::asio::awaitable<void> set_editing_at_ids(std::vector<std::string> ids) = 0;
  virtual boost::asio::awaitable<void> handle_highlighted_code(std::vector<RangeInFileWithContents> range_in_files) = 0;
  // The highlighted ranges, in the provider's order; only those marked for
  // editing when `only_editing`.
  virtual std::vector<RangeInFileWithContents> get_code_context(bool only_editing) const = 0;
};
using SessionContextPtr = std::shared_ptr<SessionContext>;

// No providers: no items, nothing selected; selecting an item fails, as it
// does for an unknown provider.
class EmptySessionContext : public SessionContext {
 public:
  boost::asio::awaitable<std::vector<ProviderFailure>> load_index(std::string workspace_dir,
                                                                  TaskGroup* background) override;
  boost::asio::awaitable<std::vector<ContextItem>> get_selected_items() override;
  boost::asio::awaitable<ChatMessages> get_chat_messages() override;
  boost::asio::awaitable<void> clear_context() override;
  boost::asio::awaitable<void> delete_context_with_ids(std::vector<std::string> ids) override;
  boost::asio::awaitable<void> select_context_item(std::string id, std::string query) override;
  bool adding_highlighted_code() const override { return adding_; }
  void set_adding_highlighted_code(bool adding) override { adding_ = adding; }
  boost::asio::awaitable<void> set_editing_at_ids(std::vector<std::string> ids) override;
  boost::asio::awaitable<void> handle_highlighted_code(std::vector<RangeInFileWithContents> range_in_files) override;
  std::vector<RangeInFileWithContents> get_code_context(bool only_editing) const override;

 private:
  bool adding_ = false;
};

// How a session gets its context manager: the configuration's providers, then
// the highlighted-code provider for the IDE, then the file provider for the
// IDE's workspace folder.
using SessionContextFactory = std::function<boost::asio::awaitable<SessionContextPtr>(
    const TavrelConfig& config, std::shared_ptr<AbstractIdeProtocolServer> ide)>;

}  // namespace tavrel
