/*
 * Answers session-context calls as a session without providers would: reads give empty results and
 * clearing or marking does nothing, while deleting or selecting an item ends in an exception
 * naming the provider parsed from the id.
 */
#include "core/session_context.h"

#include <stdexcept>

namespace tavrel {

namespace asio = boost::asio;

asio::awaitable<std::vector<ProviderFailure>> EmptySessionContext::load_index(std::string, TaskGroup*) {
  co_return std::vector<ProviderFailure>{};
}

asio::awaitable<std::vector<ContextItem>> EmptySessionContext::get_selected_items() {
  co_return std::vector<ContextItem>{};
}

asio::awaitable<ChatMessages> EmptySessionContext::get_chat_messages() { co_return ChatMessages{}; }

asio::awaitable<void> EmptySessionContext::clear_context() { co_return; }

// An empty list completes quietly; otherwise the first id already ends the call and later ones are
// not parsed.
asio::awaitable<void> EmptySessionContext::delete_context_with_ids(std::vector<std::string> ids) {
  for (const std::string& id : ids) {
    const ContextItemId parsed = ContextItemId::from_string(id);
    throw std::invalid_argument("Context provider with title " + parsed.provider_title + " not found");
  }
  co_return;
}

asio::awaitable<void> EmptySessionContext::select_context_item(std::string id, std::string) {
  const ContextItemId parsed = ContextItemId::from_string(id);
  throw std::invalid_argument("Context provider with title " + parsed.provider_title + " not found");
  // Not reached, but it makes the function a coroutine, so the exception surfaces when the caller
  // awaits it.
  co_return;
}

asio::awaitable<void> EmptySessionContext::set_editing_at_ids(std::vector<std::string>) { co_return; }

asio::awaitable<void> EmptySessionContext::handle_highlighted_code(std::vector<RangeInFileWithContents>) {
  co_return;
}

std::vector<RangeInFileWithContents> EmptySessionContext::get_code_context(bool) const { return {}; }

}  // namespace tavrel
