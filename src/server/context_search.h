#pragma once
// GET /context/search?q=TEXT&limit=N: the items of the embedded context index
// whose names, paths or contents match the words of TEXT, best first, as
// {"hits": [{"id", "name", "description"}]}. For clients that offer the
// user's files as context (a terminal, a picker).

#include "server/application.h"

namespace tavrel {
class ContextIndex;
}

namespace tavrel::server {

inline constexpr std::size_t kDefaultSearchLimit = 20;
inline constexpr std::size_t kMaxSearchLimit = 100;

// `index` may be null (it could not be opened): the route then answers 503.
LocalRoute context_search_route(ContextIndex* index);

}  // namespace tavrel::server
