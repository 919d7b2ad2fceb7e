/*
 * Queues replies and hands them back one per request, whatever the operation, while recording each
 * request and counting open streams. The script functions fill the queue; each request method goes
 * through take_reply, which logs the request and pops the front reply. complete joins that reply's
 * text itself, while the two streaming methods pass it to a ScriptedStream that yields piece by
 * piece. Model and streams share one State, so a stream can update the counter even after the
 * model object is gone.
 */
#include "support/scripted_llm.h"

#include <chrono>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/util/tokens/count_tokens.h"

namespace tavrel {

void ScriptedLLM::declare_fields(KindBuilder<ScriptedLLM>& k) {
  k.field(&ScriptedLLM::model, "model");
  k.field(&ScriptedLLM::max_context_length, "max_context_length");
}
TAVREL_DEFINE_KIND(ScriptedLLM, "tests")

namespace {

template <class Piece>
class ScriptedStream : public Stream<Piece> {
 public:
  // Counts the stream as open from construction, even if next() is never called; close() takes the
  // count back exactly once.
  ScriptedStream(std::shared_ptr<ScriptedLLM::State> state, std::vector<Piece> pieces,
                 std::optional<std::string> error)
      : state_(std::move(state)), pieces_(std::move(pieces)), error_(std::move(error)) {
    ++state_->open_streams;
  }
  ~ScriptedStream() override { close(); }

  // Each call yields to the event loop first, then returns a piece, throws the scripted error or
  // ends with nullopt. closed_ is tested again after the suspension because close() may have run
  // in the meantime.
  boost::asio::awaitable<std::optional<Piece>> next() override {
    if (closed_) co_return std::nullopt;
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    // The first piece is never held back. Later calls poll hold() every millisecond, so the end of
    // the stream and its error wait too, and a close() is noticed at the next tick.
    if (next_ > 0 && state_->hold) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      while (!closed_ && state_->hold()) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
    }
    if (closed_) co_return std::nullopt;
    if (next_ < pieces_.size()) co_return pieces_[next_++];
    if (error_) {
      // The error is moved out and the stream closed before the throw, so a further next() returns
      // nullopt instead of throwing again.
      std::string e = std::move(*error_);
      error_.reset();
      close();
      throw std::runtime_error(e);
    }
    close();
    co_return std::nullopt;
  }

  // Idempotent: the flag keeps an explicit close followed by the destructor from lowering
  // open_streams twice.
  void close() override {
    if (closed_) return;
    closed_ = true;
    --state_->open_streams;
  }

 private:
  std::shared_ptr<ScriptedLLM::State> state_;
  std::vector<Piece> pieces_;
  std::optional<std::string> error_;
  std::size_t next_ = 0;
  bool closed_ = false;
};

// Gives an empty string when "content" is absent or not a string, as in a delta that carries only
// a role.
std::string content_of(const ChatDelta& d) {
  const auto* c = d.if_contains("content");
  return c && c->is_string() ? std::string(c->get_string()) : std::string();
}

}  // namespace

void ScriptedLLM::script_chat(std::vector<ChatDelta> deltas, std::optional<std::string> error) {
  state->replies.push_back(Reply{std::move(deltas), std::move(error)});
}

void ScriptedLLM::script_completion(std::vector<std::string> pieces, std::optional<std::string> error) {
  Reply r;
  for (auto& p : pieces) r.deltas.push_back(ChatDelta{{"content", p}});
  r.error = std::move(error);
  state->replies.push_back(std::move(r));
}

// Records the request before looking for a reply, so a request that fails for want of one still
// appears in the log. The operation is copied first because the request is moved into the log
// before the message is built.
ScriptedLLM::Reply ScriptedLLM::take_reply(Request request) {
  request.args = request_args(request.args);
  std::string operation = request.operation;
  state->requests.push_back(std::move(request));
  if (state->replies.empty()) throw std::runtime_error("ScriptedLLM: no reply scripted for " + operation);
  Reply r = std::move(state->replies.front());
  state->replies.pop_front();
  return r;
}

boost::asio::awaitable<void> ScriptedLLM::start(StartOptions options) {
  state->started = std::move(options);
  co_return;
}

boost::asio::awaitable<void> ScriptedLLM::stop() {
  state->stopped = true;
  co_return;
}

// The body runs only once awaited, so the request is recorded then and not at the call. A scripted
// error discards the text of its deltas.
boost::asio::awaitable<std::string> ScriptedLLM::complete(std::string prompt, std::optional<ChatMessages> with_history,
                                                          RequestArgs args) {
  Reply r = take_reply(Request{"complete", std::move(prompt), std::move(with_history), std::move(args)});
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  if (r.error) throw std::runtime_error(*r.error);
  std::string text;
  for (const auto& d : r.deltas) text += content_of(d);
  co_return text;
}

// Not a coroutine: the request is recorded, and a missing reply thrown, at the call itself. Each
// delta gives one piece, so a role-only delta followed by "Hel" and "lo" streams "", "Hel", "lo".
TextStreamPtr ScriptedLLM::stream_complete(std::string prompt, std::optional<ChatMessages> with_history,
                                           RequestArgs args) {
  Reply r = take_reply(Request{"stream_complete", std::move(prompt), std::move(with_history), std::move(args)});
  std::vector<std::string> pieces;
  for (const auto& d : r.deltas) pieces.push_back(content_of(d));
  return std::make_unique<ScriptedStream<std::string>>(state, std::move(pieces), std::move(r.error));
}

ChatStreamPtr ScriptedLLM::stream_chat(std::optional<ChatMessages> messages, RequestArgs args) {
  Reply r = take_reply(Request{"stream_chat", std::nullopt, std::move(messages), std::move(args)});
  return std::make_unique<ScriptedStream<ChatDelta>>(state, std::move(r.deltas), std::move(r.error));
}

// The qualification is needed because the member's name hides the free function inside the class.
std::int64_t ScriptedLLM::count_tokens(std::string_view text) const { return tavrel::count_tokens(model, text); }

}  // namespace tavrel
