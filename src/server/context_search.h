#pragma once
// GET /context/search?session_id=ID&q=TEXT&limit=N: the items of the asking
// session's workspace and providers in the embedded context index whose
// names, paths or contents match the words of TEXT, best first, as
// {"hits": [{"id", "name", "description"}], "partial": bool}. For clients
// that offer the user's files as context (a terminal, a picker).
//
// A query is bounded (words, characters, and loop time: one that runs out
// of time answers the hits found until then, "partial": true), and searches
// together take at most about half of the event loop's time, so that a
// flood of them cannot stall the sessions.

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "libs/util/search/context_index.h"
#include "server/application.h"

namespace tavrel::server {

inline constexpr std::size_t kDefaultSearchLimit = 20;
inline constexpr std::size_t kMaxSearchLimit = 100;
inline constexpr std::size_t kMaxSearchWords = 32;
inline constexpr std::size_t kMaxSearchCharacters = 1000;
// Loop time one query may take.
inline constexpr std::chrono::microseconds kSearchBudget = std::chrono::milliseconds(3);

// The workspace and providers of the live session with this id; none when
// there is no such session.
using SessionSearchScope = std::function<std::optional<ContextIndex::Scope>(std::string_view session_id)>;

// How much of the loop searches may take.
struct SearchLimits {
  // One query.
  std::chrono::microseconds budget = kSearchBudget;
  // Searches together: `share` of the time that passes, at most `capacity`
  // at once; a search that would get less than `minimum` is answered 503.
  double share = 0.5;
  std::chrono::microseconds capacity = std::chrono::milliseconds(5);
  std::chrono::microseconds minimum = std::chrono::microseconds(500);
  // The clock the share is measured on (tests give their own).
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

// `index` may be closed (it could not be opened): the route then answers 503.
LocalRoute context_search_route(ContextIndex* index, SessionSearchScope scope_of, SearchLimits limits = {});

}  // namespace tavrel::server
