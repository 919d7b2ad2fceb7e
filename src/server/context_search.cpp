/*
 * Answers a context search made over HTTP, from checking the query to writing the hits as JSON. A
 * request is refused at the first check it fails: the search text, the limit, the session, the
 * index, and last the loop time left. The search then runs inside the handler and holds the event
 * loop until it returns. What it took is charged to a balance that the route's requests share,
 * which decides how long the next search may run, or whether it is refused.
 */
#include "server/context_search.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "libs/util/logging.h"
#include "libs/util/text/json_writer.h"

namespace tavrel::server {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Counts the steps from space to word, so a run of spaces adds nothing: "a  b" gives 2. The
// separators are those of blank(), so text that is not blank has at least one word.
std::size_t word_count(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

// Characters of UTF-8 text (bytes that do not continue one).
std::size_t character_count(std::string_view text) {
  // A continuation byte has the form 10xxxxxx, which the mask turns into 0x80. "é" is C3 A9: C3
  // counts and A9 does not, which makes 1.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The loop time searches may still take (see SearchLimits). A flood of
// searches is then answered 503 rather than queueing the loop behind it.
class LoopShare {
 public:
  explicit LoopShare(SearchLimits limits)
      : limits_(std::move(limits)), available_(limits_.capacity), last_(limits_.clock()) {}

  const SearchLimits& limits() const { return limits_; }
  // Adds what was earned since last_ and returns the balance. With the default share of 0.5, 4 ms
  // of waiting earn 2 ms; the cap keeps a long quiet spell from saving up more than the capacity.
  microseconds available() {
    const Clock::time_point now = limits_.clock();
    const auto earned = std::chrono::duration_cast<microseconds>((now - last_) * limits_.share);
    available_ = std::min(limits_.capacity, available_ + earned);
    last_ = now;
    return available_;
  }
  // Moving last_ past the search keeps its own time from earning anything. With the defaults and a
  // full 5 ms, a search of 3 ms leaves 2; another of 2 ms right after leaves 0, and the next is
  // refused until 1 ms has passed and earned the minimum of 0.5.
  void spend(Clock::duration used) {
    available_ -= std::chrono::duration_cast<microseconds>(used);
    last_ = std::max(last_, limits_.clock());
  }
  Clock::time_point now() const { return limits_.clock(); }

 private:
  SearchLimits limits_;
  // Falls below zero when a search runs past its budget; that debt must be earned back before
  // another search is let in.
  microseconds available_;
  Clock::time_point last_;
};

HttpResponse hits_response(const ContextIndex::SearchResult& result) {
  HttpResponse response;
  response.headers.emplace_back("Content-Type", "application/json");
  {
    JsonWriter w(response.body);
    w.begin_object();
    w.key("hits");
    w.begin_array();
    for (const ContextIndex::Hit& hit : result.hits) {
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
    w.key("partial");
    w.boolean(result.partial);
    w.end_object();
  }
  return response;
}

}  // namespace

LocalRoute context_search_route(ContextIndex* index, SessionSearchScope scope_of, SearchLimits limits) {
  // A shared pointer, so that copies of the lambda draw on one balance; a LoopShare held by value
  // would give each copy its own.
  auto share = std::make_shared<LoopShare>(std::move(limits));
  return [index, scope_of = std::move(scope_of), share](const HttpRequest& request,
                                                        const RequestTarget& target) -> HttpResponse {
    const std::optional<std::string> q = target.param("q");
    if (!q || blank(*q)) {
      return Application::error_response(
          request, 400, "Give the words to search for in the query parameter q, as in /context/search?q=main");
    }
    if (character_count(*q) > kMaxSearchCharacters) {
      return Application::error_response(request, 400,
                                         "The search text is too long: give at most 1,000 characters");
    }
    if (word_count(*q) > kMaxSearchWords) {
      return Application::error_response(request, 400, "Too many words to search for: give at most 32");
    }
    std::size_t limit = kDefaultSearchLimit;
    if (const std::optional<std::string> text = target.param("limit")) {
      long long value = 0;
      const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
      // The whole text must be one number: "20x" stops before the end, and an empty text or a
      // number too large for long long sets ec.
      if (ec != std::errc() || end != text->data() + text->size() || value < 1) {
        return Application::error_response(
            request, 400, "The query parameter limit must be a whole number from 1 to " +
                              std::to_string(kMaxSearchLimit));
      }
      // A larger number is lowered, not refused: 500 becomes 100.
      limit = static_cast<std::size_t>(std::min<long long>(value, kMaxSearchLimit));
    }
    const std::optional<std::string> session_id = target.param("session_id");
    if (!session_id || session_id->empty()) {
      return Application::error_response(
          request, 400,
          "Give the id of the session that searches in the query parameter session_id, as in "
          "/context/search?session_id=ID&q=main: only that session's workspace is searched");
    }
    std::optional<ContextIndex::Scope> scope = scope_of ? scope_of(*session_id) : std::nullopt;
    if (!scope) return Application::error_response(request, 404, "No open session has this session_id");
    if (!index || !index->is_open()) {
      return Application::error_response(
          request, 503, "The context index could not be opened; it is tried again when a session starts (see the log)");
    }
    // With 2 ms in the balance and a budget of 3, the search gets 2. A balance below zero fails
    // the minimum check as well.
    const microseconds budget = std::min(share->limits().budget, share->available());
    if (budget < share->limits().minimum) {
      return Application::error_response(request, 503, "The server is busy with other searches; try again in a moment");
    }
    const Clock::time_point start = share->now();
    // Each way out below charges the time used, so searches that fail use up the share too.
    try {
      ContextIndex::SearchResult result = index->search(*q, limit, *scope, budget);
      share->spend(share->now() - start);
      return hits_response(result);
    } catch (const ContextIndexBusy&) {
      share->spend(share->now() - start);
      return Application::error_response(request, 503, "The context index is busy; try again in a moment");
    } catch (const std::exception& e) {
      share->spend(share->now() - start);
      logger().warning(std::string("Error searching the context index: ") + e.what());
      return Application::error_response(request, 500, "The context index could not be searched; see the log");
    }
  };
}

}  // namespace tavrel::server
