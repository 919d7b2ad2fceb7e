/*
 * Answers a search over the context index with JSON. The returned route checks q, then limit, then
 * the index, so a bad parameter gives 400 even when there is no index to search (503); a
 * std::exception from the search becomes 500, with its detail kept to the log. The index is
 * captured as a raw pointer and must outlive the route.
 */
#include "server/context_search.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "libs/util/logging.h"
#include "libs/util/search/context_index.h"
#include "libs/util/text/json_writer.h"

namespace tavrel::server {

namespace {

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

HttpResponse hits_response(const std::vector<ContextIndex::Hit>& hits) {
  HttpResponse response;
  response.headers.emplace_back("Content-Type", "application/json");
  {
    // The inner scope ends the writer, which works on response.body, before the response is
    // returned.
    JsonWriter w(response.body);
    w.begin_object();
    w.key("hits");
    w.begin_array();
    for (const ContextIndex::Hit& hit : hits) {
      w.begin_object();
      w.key("id");
      w.string(hit.id);
      w.key("name");
      w.string(hit.name);
      w.key("description");
      w.string(hit.description);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  return response;
}

}  // namespace

LocalRoute context_search_route(ContextIndex* index) {
  return [index](const HttpRequest& request, const RequestTarget& target) -> HttpResponse {
    const std::optional<std::string> q = target.param("q");
    if (!q || blank(*q)) {
      return Application::error_response(
          request, 400, "Give the words to search for in the query parameter q, as in /context/search?q=main");
    }
    std::size_t limit = kDefaultSearchLimit;
    if (const std::optional<std::string> text = target.param("limit")) {
      long long value = 0;
      const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
      // from_chars skips no spaces and stops at the first character that is not a digit, so end
      // must reach the end of the text: "20x" parses as 20 but is refused, as are "", "0" and a
      // number too large for long long.
      if (ec != std::errc() || end != text->data() + text->size() || value < 1) {
        return Application::error_response(
            request, 400, "The query parameter limit must be a whole number from 1 to " +
                              std::to_string(kMaxSearchLimit));
      }
      // A larger limit is lowered, not refused: 500 becomes 100.
      limit = static_cast<std::size_t>(std::min<long long>(value, kMaxSearchLimit));
    }
    if (!index) return Application::error_response(request, 503, "The context index could not be opened; see the log");
    try {
      return hits_response(index->search(*q, limit));
    } catch (const std::exception& e) {
      logger().warning(std::string("Error searching the context index: ") + e.what());
      return Application::error_response(request, 500, "The context index could not be searched; see the log");
    }
  };
}

}  // namespace tavrel::server
