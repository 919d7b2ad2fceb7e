/*
 * Joins browser tabs to the server's IDE and panel connections, all on one io_context. run() gets
 * the server running, opens the session, starts the page server and then waits on done_ until
 * close_and_finish() cancels it. States come in through read_gui(), pass through follower_ and are
 * broadcast whole or as patches; what the tabs send comes back through handle_page_message(). A
 * question from the IDE side suspends confirm() until an answer, a stop or a quit cancels its
 * timer. The last state, recent lines, live lines and open questions are kept so that a tab opened
 * later can catch up.
 */
#include "client/web_app.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "client/client_app.h"
#include "client/inert_text.h"
#include "client/line_commands.h"
#include "client/startup.h"
#include "client/web_guard.h"
#include "libs/util/paths.h"
#include "libs/util/protocol/envelope.h"

namespace tavrel::client {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::size_t kRecentLines = 100;
constexpr std::size_t kSearchHits = 20;

const char* ask_name(IdeUi::Ask kind) { return kind == IdeUi::Ask::Diff ? "diff" : "command"; }

// A missing key and a value of another type both give an empty string, so callers test only for
// empty.
std::string text_of(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The browser is pointed at a file only this user can read, which sends it
// on to the tokened address: the token on a command line would be readable
// by every local user for as long as the browser runs.
std::string write_web_launch_file(const std::string& url, std::uint16_t port) {
  const std::string path = fmt::format("{}/web-{}.html", getGlobalFolderPath(), port);
  ::unlink(path.c_str());  // one of an earlier run on this port, or a link put there
  // O_EXCL makes the open fail if anything has reappeared at the path since the unlink, so the
  // token goes only into a file created here with mode 0600, never into an existing one or through
  // a link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
  const std::string page = fmt::format(
      "<!doctype html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta http-equiv=\"refresh\" content=\"0; url={0}\">\n<title>Tavrel</title>\n"
      "<p><a href=\"{0}\">Open Tavrel</a></p>\n",
      url);
  std::size_t written = 0;
  // write() may take only part of the page, so the loop goes on from what was written; an
  // interrupted call is tried again.
  while (written < page.size()) {
    const ssize_t n = ::write(fd, page.data() + written, page.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close() and unlink() may change errno before the message is built.
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      throw std::runtime_error(fmt::format("cannot write {}: {}", path, std::strerror(err)));
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return path;
}

}  // namespace

std::string web_files_folder() { return data_files_folder() + "/web"; }

// done_ is set to a time that never comes: it serves as an event, and cancelling it is what wakes
// run().
WebApp::WebApp(asio::io_context& ioc, ClientOptions options, std::string web_folder)
    : ioc_(ioc), options_(std::move(options)), web_folder_(std::move(web_folder)),
      signals_(ioc, SIGINT, SIGTERM, SIGHUP), done_(ioc, asio::steady_timer::time_point::max()) {}

WebApp::~WebApp() = default;

void WebApp::wait_for_signal() {
  signals_.async_wait([this](boost::system::error_code ec, int) {
    // run() cancels the wait when it ends, which arrives here as an error and must not start a
    // quit.
    if (ec) return;
    quit(0);
  });
}

asio::awaitable<int> WebApp::run() {
  wait_for_signal();
  try {
    co_await ensure_server_running(ioc_, options_, [](std::string line) { std::cerr << line << std::endl; });
    // Must exist before open_session(), whose callback starts read_ide(), and that hands each
    // message to ide_side_. Its own messages go through send_ide(), which drops them while ide_ is
    // null.
    ide_side_ = std::make_unique<IdeSide>(ioc_.get_executor(), ide_side_settings(options_), *this, Style(false),
                                          [this](std::string type, json::value data) {
                                            send_ide(std::move(type), std::move(data));
                                          });
    co_await open_session(ioc_, options_, *ide_side_, ide_, gui_,
                          [this] { asio::co_spawn(ioc_, read_ide(), asio::detached); }, ide_closed_);
    asio::co_spawn(ioc_, read_gui(), asio::detached);

    pages_ = std::make_unique<WebPageServer>(
        ioc_.get_executor(), web_folder_, make_web_token(),
        WebPageServer::Handlers{[this](PageSocket& page) { on_page_open(page); },
                                [this](std::string text) { on_page_message(text); }});
    const std::uint16_t port = pages_->listen(options_.web_port);
    const std::string url = fmt::format("http://127.0.0.1:{}/?token={}", port, pages_->token());
    std::cout << "Tavrel for " << options_.workspace << " is at\n  " << url
              << "\n(session " << ide_side_->session_id() << "; Ctrl-C ends it, and the session is saved)"
              << std::endl;
    // The browser is started only where an X or Wayland display is named; a variable that is set
    // but empty counts as unset. Elsewhere the printed address has to do.
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((display != nullptr && *display != '\0') || (wayland != nullptr && *wayland != '\0')) {
      // A failure here is only reported: the session is up and its address already printed, so the
      // run goes on.
      try {
        launch_file_ = write_web_launch_file(url, port);
        start_detached({"xdg-open", "file://" + launch_file_});
      } catch (const std::exception& e) {
        std::cerr << "tavrel: could not open the browser (" << e.what() << "); open the address above\n";
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "tavrel: " << e.what() << std::endl;
    // A signal wait left pending would keep the io_context busy after run() has returned.
    signals_.cancel();
    if (pages_) pages_->stop();
    remove_launch_file();
    co_return 1;
  }
  // A quit can finish while the steps above are still suspended. cancel() wakes only waits that
  // have already begun, so without the check a wait started after it would never end. as_tuple
  // turns the cancellation into a result instead of an exception.
  if (!finished_) co_await done_.async_wait(asio::as_tuple(asio::use_awaitable));
  signals_.cancel();
  remove_launch_file();
  co_return exit_code_;
}

void WebApp::remove_launch_file() {
  if (launch_file_.empty()) return;
  ::unlink(launch_file_.c_str());
  launch_file_.clear();
}

void WebApp::send_ide(std::string type, json::value data) {
  if (ide_) ide_->send(protocol::envelope_text(type, data));
}

void WebApp::send_gui(std::string type, json::value data) {
  if (gui_) gui_->send(protocol::envelope_text(type, data));
}

void WebApp::to_pages(const json::object& message) {
  if (pages_) pages_->broadcast(json::serialize(message));
}

asio::awaitable<void> WebApp::read_ide() {
  // The coroutine holds its own reference, so the connection lives as long as this loop reads from
  // it.
  auto ws = ide_;
  for (;;) {
    auto text = co_await ws->receive();
    if (!text) break;
    ide_side_->dispatch(*text, [this](const std::string& failure) { status(failure); });
  }
  // close_and_finish() polls this flag to learn that the server has closed its side.
  ide_closed_ = true;
  // During a quit the close is expected. Before gui_ is set the session is still being opened, and
  // the loss is left to run(), which passes ide_closed_ to open_session().
  if (!quitting_ && !finished_ && gui_ != nullptr) {
    to_pages({{"type", "closed"}, {"text", "The server closed the IDE connection."}});
    std::cerr << "tavrel: the server closed the IDE connection" << std::endl;
    quit(1);
  }
}

asio::awaitable<void> WebApp::read_gui() {
  auto ws = gui_;
  for (;;) {
    auto text = co_await ws->receive();
    if (!text) break;
    std::optional<protocol::Envelope> envelope = protocol::parse_envelope_or_drop(*text);
    if (!envelope || !envelope->type_is_string) continue;
    const StateFollower::Outcome outcome = follower_.take(envelope->message_type, envelope->data);
    if (outcome == StateFollower::Outcome::Whole) {
      // Written out once and kept: the same text goes to every open tab now and to tabs opened
      // before the next change.
      state_message_ = json::serialize(json::object{{"type", "state"}, {"state", follower_.json()}});
      state_message_stale_ = false;
      if (pages_) pages_->broadcast(state_message_);
      ide_side_->on_state(state_);
    } else if (outcome == StateFollower::Outcome::Patched) {
      // The pages hold the state already: they get the patch, and a page
      // that opens later the state, written when it opens.
      state_message_stale_ = true;
      if (pages_) pages_->broadcast(json::serialize(json::object{{"type", "patch"}, {"patch", envelope->data}}));
      ide_side_->on_state(state_);
    } else if (outcome == StateFollower::Outcome::Gap) {
      // The pages get nothing for a gap; they keep the state they have until the full one asked
      // for here arrives and is broadcast.
      send_gui("request_full_state", json::object{});
    } else {
      // Messages the follower does not treat as state go to the pages as they are, under their own
      // type.
      to_pages({{"type", "gui"}, {"messageType", envelope->message_type}, {"data", envelope->data}});
    }
  }
  if (!quitting_ && !finished_) {
    // The server says why when it ends a session's panel itself.
    const std::string reason = ws->close_reason();
    const std::string text = reason.empty() ? "The server closed the connection; the session ended."
                                            : "The server closed the connection: " + reason;
    to_pages({{"type", "closed"}, {"text", text}});
    std::cerr << "tavrel: " << inert_line(text) << std::endl;
    quit(1);
  }
}

json::object WebApp::question_message(std::uint64_t id, const OpenQuestion& q) const {
  return {{"type", "ask"}, {"id", id}, {"kind", ask_name(q.kind)}, {"subject", q.subject}, {"question", q.question}};
}

json::object WebApp::selection_message() const {
  json::array ranges;
  if (ide_side_) {
    for (const auto& r : ide_side_->selection())
      ranges.push_back(json::object{{"file", ide_side_->display_path(r->filepath)},
                                    {"start", r->range.start.line + 1},
                                    {"end", r->range.end.line + 1}});
  }
  return {{"type", "selection"}, {"ranges", std::move(ranges)}};
}

// Brings one new tab up to date. There is no suspension between these sends, so nothing broadcast
// can fall between them, and a patch that comes later finds the state it applies to already queued
// ahead of it.
void WebApp::on_page_open(PageSocket& tab) {
  tab.send(json::serialize(json::object{{"type", "hello"},
                                         {"workspace", options_.workspace},
                                         {"session_id", ide_side_ ? ide_side_->session_id() : std::string()},
                                         {"server_port", options_.port}}));
  for (const auto& line : recent_) tab.send(json::serialize(line));
  tab.send(json::serialize(selection_message()));
  if (state_message_stale_) {
    state_message_ = json::serialize(json::object{{"type", "state"}, {"state", follower_.json()}});
    state_message_stale_ = false;
  }
  // Empty until the first whole state has come; the tab then gets that state by broadcast like the
  // others.
  if (!state_message_.empty()) tab.send(state_message_);
  if (live_) {
    json::array lines;
    for (const auto& l : *live_) lines.emplace_back(l);
    tab.send(json::serialize(json::object{{"type", "live"}, {"lines", std::move(lines)}}));
  }
  for (const auto& [id, q] : questions_) tab.send(json::serialize(question_message(id, q)));
}

void WebApp::on_page_message(const std::string& text) {
  // The page is ours, but a message it should not send is dropped, not fatal.
  try {
    handle_page_message(protocol::parse_peer_json(text));
  } catch (const std::exception&) {
  }
}

void WebApp::handle_page_message(const json::value& v) {
  if (!v.is_object()) return;
  const json::object& m = v.get_object();
  const std::string type = text_of(m, "type");
  if (type == "panel") {
    // The page speaks the panel's protocol; this process only carries it.
    const std::string message_type = text_of(m, "messageType");
    const auto* data = m.if_contains("data");
    if (message_type.empty() || data == nullptr || !data->is_object()) return;
    send_gui(message_type, *data);
  } else if (type == "answer") {
    const auto* id = m.if_contains("id");
    const auto* yes = m.if_contains("yes");
    // A number that does not fit, such as -1 or 1.5, makes to_number() below throw, and
    // on_page_message() then drops the message.
    if (id == nullptr || !id->is_number() || yes == nullptr || !yes->is_bool()) return;
    const auto it = questions_.find(id->to_number<std::uint64_t>());
    // Every tab shows the same question. Once confirm() has taken one answer and erased the entry,
    // a late answer from another tab finds nothing here.
    if (it == questions_.end()) return;
    *it->second.answer = yes->get_bool();
    it->second.wake->cancel();
  } else if (type == "search") {
    const auto* id = m.if_contains("id");
    if (id == nullptr || !id->is_int64()) return;
    search(id->get_int64(), text_of(m, "query"));
  } else if (type == "select") {
    select(text_of(m, "spec"));
  } else if (type == "stop") {
    const auto* index = m.if_contains("index");
    if (index == nullptr || !index->is_int64()) return;
    stop(index->get_int64());
  }
}

void WebApp::stop(std::int64_t index) {
  // The server ends a step whose entry is deleted; a command runs here, and
  // a question waiting for the user belongs to the step being stopped.
  const bool command = ide_side_ && ide_side_->interrupt_command();
  // Cancelling only schedules the waiting confirm() calls; they erase their entries after this
  // function has returned, so the loop's iterators stay valid. The answer is set before the wake,
  // since confirm() reads it on resuming.
  for (auto& [id, q] : questions_) {
    *q.answer = false;
    q.wake->cancel();
  }
  send_gui("delete_at_index", json::object{{"index", index}});
  status(command ? fmt::format("Stopped [{}] and its command.", index) : fmt::format("Stopped [{}].", index));
}

void WebApp::search(std::int64_t id, std::string query) {
  // co_spawn keeps the lambda, and with it the copies of id and query, until the coroutine ends.
  // The id goes back in the reply so that the page can match it to its search.
  asio::co_spawn(
      ioc_,
      [this, id, query]() -> asio::awaitable<void> {
        json::object reply{{"type", "search"}, {"id", id}, {"query", query}};
        // A named value: g++ 12 destroys a conditional's temporary twice
        // when it is an argument of a co_await.
        std::string session_id;
        if (ide_side_) session_id = ide_side_->session_id();
        const ContextSearch found = co_await search_context(options_.port, query, kSearchHits, session_id);
        if (found.outcome == ContextSearch::Outcome::NoRoute) {
          reply["error"] = "This server cannot search its context items.";
        } else if (found.outcome == ContextSearch::Outcome::Failed) {
          reply["error"] = "Could not search the context items: " + found.error;
        } else {
          json::array hits;
          for (const auto& h : found.hits) {
            std::string where = ide_side_ ? ide_side_->display_path(h.description) : h.description;
            // A place that only repeats the name is sent empty.
            if (where == h.name) where.clear();
            hits.push_back(json::object{{"id", h.id}, {"name", h.name}, {"where", where}});
          }
          reply["hits"] = std::move(hits);
        }
        to_pages(reply);
      },
      asio::detached);
}

void WebApp::select(const std::string& spec) {
  if (!ide_side_) return;
  // The page's text goes through the same parser as a typed :select line, so both accept the same
  // forms.
  const LineCommand command = parse_line(":select " + spec);
  if (const auto* set = std::get_if<cmd::SelectSet>(&command)) {
    // All ranges are built before any is set: if the second of three spans fails, the old
    // selection stays as it was.
    std::vector<std::shared_ptr<RangeInFileWithContents>> ranges;
    try {
      for (const auto& span : set->spans) ranges.push_back(ide_side_->make_range(span.file, span.lines));
    } catch (const std::exception& e) {
      status(std::string("Nothing selected: ") + e.what());
      return;
    }
    ide_side_->set_selection(std::move(ranges));
  } else if (std::holds_alternative<cmd::SelectClear>(command) || spec.find_first_not_of(' ') == std::string::npos) {
    // A spec that is empty or only spaces clears the selection too, whatever the parser made of
    // it.
    ide_side_->set_selection({});
  } else if (const auto* invalid = std::get_if<cmd::Invalid>(&command)) {
    status(invalid->message);
    return;
  }
  // Goes to all tabs, not just the one that asked, so that they show the same selection.
  to_pages(selection_message());
}

void WebApp::status(std::string line) {
  json::object m{{"type", "status"}, {"text", line}};
  recent_.push_back(m);
  // The oldest line goes when the 101st is added, so a new tab is sent at most kRecentLines of
  // them.
  if (recent_.size() > kRecentLines) recent_.erase(recent_.begin());
  to_pages(m);
}

void WebApp::output(std::string_view text) { to_pages({{"type", "output"}, {"text", text}}); }

asio::awaitable<std::optional<bool>> WebApp::confirm(Ask kind, std::string subject, std::string question) {
  // An empty result means nobody answered, which is distinct from a no. Once a quit has begun no
  // page is left to ask.
  if (quitting_ || finished_) co_return std::nullopt;
  // The terminal's "[y/N]" is for typing; the page has buttons.
  if (const auto at = question.rfind(" [y/N]"); at != std::string::npos) question.erase(at);
  const std::uint64_t id = next_question_++;
  OpenQuestion q{kind, std::move(subject), std::move(question), std::make_shared<std::optional<bool>>(),
                 std::make_shared<asio::steady_timer>(ioc_, asio::steady_timer::time_point::max())};
  // q is moved into the map below, so the coroutine keeps its own references to the answer and the
  // timer.
  auto answer = q.answer;
  auto wake = q.wake;
  to_pages(question_message(id, q));
  questions_.emplace(id, std::move(q));
  // The timer never runs out; answer, stop and quit each cancel it, and as_tuple keeps that from
  // throwing.
  co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
  questions_.erase(id);
  json::object done{{"type", "answered"}, {"id", id}};
  // Left out when a quit woke the wait without an answer. The message is sent to all tabs, so
  // those that did not answer also learn that the question is settled.
  if (*answer) done["yes"] = **answer;
  to_pages(done);
  co_return *answer;
}

asio::awaitable<void> WebApp::page(std::string title, std::string contents) {
  to_pages({{"type", "page"}, {"title", title}, {"contents", contents}});
  co_return;
}

void WebApp::live(std::vector<std::string> lines) {
  json::array shown;
  for (const auto& l : lines) shown.emplace_back(l);
  // Moved only after the JSON copy above was made from it; kept for tabs that open while the live
  // lines are shown.
  live_ = std::move(lines);
  to_pages({{"type", "live"}, {"lines", std::move(shown)}});
}

void WebApp::end_live() {
  live_.reset();
  to_pages({{"type", "end_live"}});
}

void WebApp::quit(int code) {
  if (quitting_ || finished_) return;
  // Set before the coroutine is spawned, so a second quit() returns at once and the read loops
  // take the closing connections as expected.
  quitting_ = true;
  asio::co_spawn(ioc_, close_and_finish(code), asio::detached);
}

asio::awaitable<void> WebApp::close_and_finish(int code) {
  // Questions nobody answered now have no answer.
  for (auto& [id, q] : questions_) q.wake->cancel();
  if (pages_) pages_->stop();
  // Closing the panel makes the server save the session and close the IDE
  // connection.
  if (gui_) co_await gui_->close();
  asio::steady_timer timer(ioc_);
  // Waits up to 60 times 50 ms, three seconds in all, for read_ide() to see the server close the
  // connection; after that it is closed from here.
  for (int i = 0; i < 60 && !ide_closed_ && ide_; ++i) {
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (ide_ && !ide_closed_) co_await ide_->close();
  if (ide_side_ && !ide_side_->session_id().empty())
    std::cerr << "Session saved. Resume it with: tavrel --web --session " << ide_side_->session_id() << std::endl;
  // Set before the cancel, so run() either is waiting and gets woken or sees the flag and does not
  // wait.
  finished_ = true;
  exit_code_ = code;
  done_.cancel();
}

}  // namespace tavrel::client
