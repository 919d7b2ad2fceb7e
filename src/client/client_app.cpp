/*
 * Runs the terminal client on one io_context, from reaching a server to the exit code. Start-up
 * finds or starts the server, opens the IDE connection, learns the session id from it and opens
 * the panel connection with that id. After that the panel's reader drives the program: each state
 * taken in goes to on_state, which prints what is new, matches sent inputs, reports undos and
 * decides what may be sent or whether to leave. Typed lines become commands, and most of those
 * become panel messages. Leaving goes through quit, close_and_finish and finish, which wakes the
 * waiting run.
 */
#include "client/client_app.h"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "client/inert_text.h"
#include "client/saved_sessions.h"
#include "client/startup.h"
#include "libs/util/paths.h"
#include "libs/util/protocol/envelope.h"
#include "libs/util/text/percent_encoding.h"

namespace tavrel::client {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Starting the server includes loading Python and the configuration.
constexpr auto kServerStartLimit = std::chrono::seconds(30);
// Creating a session starts its models and fills the search index.
constexpr auto kSessionIdLimit = std::chrono::seconds(120);
// --once: how long the session must stay idle before the answer counts as whole.
constexpr auto kSettle = std::chrono::milliseconds(400);
// Files Tab looks through; a larger tree is cut there.
constexpr std::size_t kCompletedFiles = 20000;
// A second Ctrl-C within this time leaves.
constexpr auto kSecondInterrupt = std::chrono::seconds(2);

// Joins several lambdas into one visitor for std::visit. The using line brings every operator()
// into one overload set, so the command's type picks the lambda, and a command type that no lambda
// accepts fails to compile.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace

// The signal set takes over SIGINT, SIGTERM and SIGHUP from here on, while resizes_ stays empty
// until run adds SIGWINCH. done_ is a timer used as an event: its expiry lies at the end of time,
// so a wait on it ends when finish cancels it. Only an interactive console gets a history file.
ClientApp::ClientApp(asio::io_context& ioc, ClientOptions options, Console::Mode mode, Style style,
                     std::string question)
    : ioc_(ioc), options_(std::move(options)), style_(style), question_(std::move(question)),
      console_(ioc.get_executor(), mode, style,
               mode == Console::Mode::Interactive ? getGlobalFolderPath() + "/terminal_history" : std::string()),
      signals_(ioc, SIGINT, SIGTERM, SIGHUP), resizes_(ioc), transcript_(style), settle_(ioc),
      done_(ioc, asio::steady_timer::time_point::max()) {}

ClientApp::~ClientApp() { console_.stop(); }

// An async_wait delivers one signal, so the handler arms itself again after an interrupt it did
// not leave on. The paths that quit do not arm it again, and run cancels the set at the end, which
// arrives here as an error.
void ClientApp::wait_for_signal() {
  signals_.async_wait([this](boost::system::error_code ec, int sig) {
    if (ec) return;
    // Stopped, or the terminal went away: the session is saved on the way out.
    if (sig == SIGTERM || sig == SIGHUP) {
      quit(1);
      return;
    }
    // A second Ctrl-C soon after the first leaves, whatever the first did.
    const auto now = std::chrono::steady_clock::now();
    // Each Ctrl-C that does not leave becomes the new starting point. Presses at 0 s and 1.5 s
    // leave with 130; presses at 0 s, 3 s and 4 s leave at the third, since 3 s is too late for
    // the first but starts a new window.
    if (last_interrupt_ && now - *last_interrupt_ < kSecondInterrupt) {
      console_.status(style_.dim("Leaving (Ctrl-C twice)."));
      quit(130);
      return;
    }
    last_interrupt_ = now;
    console_.interrupt();
    wait_for_signal();
  });
}

// Arms itself again after each resize. The loop ends when run cancels resizes_ or when finished_
// is set, so it does not keep the io_context busy after the end.
void ClientApp::wait_for_resize() {
  resizes_.async_wait([this](boost::system::error_code ec, int) {
    if (ec || finished_) return;
    console_.resized();
    wait_for_resize();
  });
}

// Returns false when nothing runs, so that the caller can treat the interrupt in another way. The
// current entry is preferred; if it is not active, the search goes from the newest entry back and
// takes the first one that is active and not deleted.
bool ClientApp::stop_running() {
  // The running entry: deleting it stops it, and its step with it.
  std::int64_t running = -1;
  if (const NodeView* current = state_.node(state_.current_index); current != nullptr && current->active)
    running = state_.current_index;
  // i is unsigned, so it is tested before it is lowered: with 3 entries the body sees 2, 1 and 0,
  // and an empty timeline never enters it. Finding an entry makes running non-negative, which ends
  // the loop.
  for (std::size_t i = state_.timeline.size(); running < 0 && i-- > 0;)
    if (state_.timeline[i].active && !state_.timeline[i].deleted) running = static_cast<std::int64_t>(i);
  if (running < 0) return false;
  send_gui("delete_at_index", json::object{{"index", running}});
  const NodeView* node = state_.node(running);
  console_.status(style_.yellow(fmt::format("Stopped [{}] {}.", running, inert_line(node->name))) +
                  style_.dim(" (Ctrl-C again within 2 s leaves)"));
  return true;
}

// Returns once a healthy server answers and throws ConnectError in every case it recognises as
// hopeless. The order matters: a port held by another program is ruled out before a start is
// tried, because a server started there could not listen.
asio::awaitable<void> ensure_server_running(asio::io_context& ioc, const ClientOptions& options,
                                            const std::function<void(std::string)>& note) {
  if (co_await server_is_healthy(options.port)) co_return;
  // Something that is not our server may hold the port.
  if (co_await port_is_open(options.port))
    throw ConnectError(fmt::format("something answers on 127.0.0.1:{}, but it is not a Tavrel server; "
                                   "choose another port with --port",
                                   options.port));
  if (!options.start_server)
    throw ConnectError(fmt::format("no Tavrel server answers on 127.0.0.1:{}. Start one with "
                                   "`tavrel-server --port {}`, or leave out --no-start",
                                   options.port, options.port));
  const auto binary = find_server_binary();
  if (!binary)
    throw ConnectError(fmt::format("no Tavrel server answers on 127.0.0.1:{}, and tavrel-server is neither "
                                   "beside this program nor on the PATH",
                                   options.port));
  note(fmt::format("Starting a Tavrel server on port {} ({})...", options.port, *binary));
  // A failed start becomes a ConnectError, the one type that run catches and prints as a start-up
  // failure.
  try {
    start_server_detached(*binary, options.port);
  } catch (const std::exception& e) {
    throw ConnectError(e.what());
  }
  asio::steady_timer timer(ioc);
  const auto deadline = std::chrono::steady_clock::now() + kServerStartLimit;
  // Waits 200 ms before each check, as a server just started cannot answer at once. The deadline
  // is tested before the wait, so a round begun just before 30 s is still finished and its answer
  // counts.
  while (std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(200));
    co_await timer.async_wait(asio::use_awaitable);
    if (co_await server_is_healthy(options.port)) co_return;
  }
  throw ConnectError(fmt::format("the server started on port {} did not answer within {} s; its log is {}",
                                 options.port, kServerStartLimit.count(), getLogFilePath()));
}

IdeSideSettings ide_side_settings(const ClientOptions& options) {
  IdeSideSettings settings;
  settings.workspace = options.workspace;
  settings.unique_id = load_or_create_unique_id(getGlobalFolderPath() + "/terminal_client_id");
  settings.open_files = options.open_files;
  settings.extra_folders = {getGlobalFolderPath()};
  return settings;
}

// Sets ide and gui in the caller's own members, in that order. gui stays null until the session id
// is known, and read_ide relies on this to tell a loss during start-up from a later one.
// ide_closed is a reference because it may change while this coroutine waits.
asio::awaitable<void> open_session(asio::io_context& ioc, const ClientOptions& options, IdeSide& ide_side,
                                   std::shared_ptr<WsConnection>& ide, std::shared_ptr<WsConnection>& gui,
                                   const std::function<void()>& read_ide, const bool& ide_closed) {
  std::string target = "/ide/ws";
  if (options.session_id) target += "?session_id=" + percent_encode(*options.session_id);
  ide = co_await connect_websocket(options.port, target);
  // Reading must start before the id is asked for: the reply comes in through the IDE connection
  // and is handed to ide_side, which then calls on_session_id. The reader copies the pointer, so
  // ide has to be set first.
  read_ide();

  // A timer that does not expire by itself, used as an event: the callback cancels it to end the
  // wait below.
  asio::steady_timer got_id(ioc, asio::steady_timer::time_point::max());
  ide_side.on_session_id = [&got_id](const std::string&) { got_id.cancel(); };
  ide->send(protocol::envelope_text("getSessionId", json::object()));
  asio::steady_timer limit(ioc, kSessionIdLimit);
  {
    using namespace asio::experimental::awaitable_operators;
    // Whichever wait ends first ends both. as_tuple matters here: a cancelled wait would otherwise
    // throw, and the || operator takes an exception as a failure and goes on waiting for the other
    // side, which is the full limit.
    co_await (got_id.async_wait(asio::as_tuple(asio::use_awaitable)) ||
              limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  // The callback refers to got_id, a local of this coroutine, so it must be gone before the
  // coroutine ends.
  ide_side.on_session_id = nullptr;
  // The id itself is tested rather than which timer ended, so one check covers both a timeout and
  // a wait that ended without an id.
  if (ide_side.session_id().empty()) {
    throw ConnectError(ide_closed ? "the server closed the IDE connection before giving a session id"
                                  : fmt::format("the server gave no session id within {} s", kSessionIdLimit.count()));
  }
  // Patches: a piece streamed into a long history costs the changed entry.
  gui = co_await connect_websocket(
      options.port, "/gui/ws?session_id=" + percent_encode(ide_side.session_id()) + "&updates=patch");
}

asio::awaitable<void> ClientApp::ensure_server() {
  co_await ensure_server_running(ioc_, options_,
                                 [this](std::string line) { console_.print_error(style_.dim(line)); });
}

// Gives the process's exit code: 1 for a ConnectError during start-up, otherwise the code handed
// to finish. Signals are waited for first, so that Ctrl-C works while a server is still being
// started.
asio::awaitable<int> ClientApp::run() {
  wait_for_signal();
  if (console_.mode() == Console::Mode::Interactive) {
    resizes_.add(SIGWINCH);
    wait_for_resize();
  }
  try {
    // A mistyped id would start an empty session under it.
    if (options_.session_id && !session_saved(getGlobalFolderPath(), *options_.session_id)) {
      const auto saved = saved_sessions(getGlobalFolderPath());
      throw ConnectError(fmt::format("there is no saved session {}{}", inert_line(*options_.session_id),
                                     saved.empty() ? std::string(" (no session is saved yet)")
                                                   : "; the saved ones:\n" + format_sessions(saved, Style(false)) +
                                                         "(tavrel --list-sessions lists them too)"));
    }
    co_await ensure_server();
    ide_side_ = std::make_unique<IdeSide>(ioc_.get_executor(), ide_side_settings(options_), console_, style_,
                                          [this](std::string type, json::value data) {
                                            send_ide(std::move(type), std::move(data));
                                          });
    // These callbacks use ide_side_, so they are set after it is made and before the console
    // starts to read lines.
    console_.interrupt_command = [this] { return ide_side_->interrupt_command(); };
    console_.stop_running = [this] { return console_.mode() == Console::Mode::Interactive && stop_running(); };
    console_.set_files([this] { return workspace_files(ide_side_->workspace(), kCompletedFiles); });
    // The reader is passed as a callback because ide_ is set inside open_session, after the
    // connection is made and before the id is asked for.
    co_await open_session(ioc_, options_, *ide_side_, ide_, gui_,
                          [this] { asio::co_spawn(ioc_, read_ide(), asio::detached); }, ide_closed_);
    const std::string session_id = ide_side_->session_id();
    remember_session(getGlobalFolderPath(), session_id, options_.workspace, options_.port);
    // Paths are collected while an undo is under way, for the report that check_undo_done prints.
    // Writes at other times are not noted.
    ide_side_->on_written = [this](const std::string& shown) {
      if (undo_) undo_->files.push_back(shown);
    };
    asio::co_spawn(ioc_, read_gui(), asio::detached);

    if (console_.mode() == Console::Mode::Interactive) {
      console_.print(fmt::format("{} {}\n{}\n", style_.bold("Tavrel"),
                                 style_.dim(fmt::format("· {} · session {} · server 127.0.0.1:{}", inert_line(options_.workspace),
                                                        inert_line(session_id), options_.port)),
                                 style_.dim("Ask a question, use the assistant's /commands, or :help for the "
                                            "client's own commands.")));
    }
    // A quiet run reads no lines: its one question is sent by on_state when the first state
    // arrives.
    if (console_.mode() != Console::Mode::Quiet) {
      console_.start({[this](std::string line) { handle_line(line); },
                      [this] {
                        if (console_.mode() == Console::Mode::Interactive) {
                          quit(0);
                        } else {
                          // The end of piped input does not mean the work is done, since lines may
                          // still wait for their turn. The flag lets later states decide, and the
                          // check is also made at once because the session may be idle already,
                          // with no further state to come.
                          quit_when_idle_ = true;
                          check_idle_quit();
                        }
                      },
                      [this] {
                        if (console_.mode() != Console::Mode::Interactive) {
                          quit(130);
                          return;
                        }
                        console_.status(
                            style_.dim("(nothing runs; press Ctrl-C again within 2 s to leave, or type :quit)"));
                      }});
    }
  } catch (const ConnectError& e) {
    // The console is stopped before the message is printed. Cancelling both signal sets ends their
    // pending waits, which would otherwise keep the io_context running after this coroutine has
    // returned.
    console_.stop();
    console_.print_error(fmt::format("tavrel: {}", e.what()));
    signals_.cancel();
    resizes_.cancel();
    co_return 1;
  }
  // finish may have run before this line is reached. Cancelling a timer that nobody waits on wakes
  // nothing, so without the test this wait would never end. The cancelled wait completes with an
  // error, which as_tuple returns instead of throwing.
  if (!finished_) co_await done_.async_wait(asio::as_tuple(asio::use_awaitable));
  signals_.cancel();
  resizes_.cancel();
  co_return exit_code_;
}

// Without a connection the message is dropped, not kept for later. The IDE side is built before
// ide_ is set, so this can be called too early.
void ClientApp::send_ide(std::string type, json::value data) {
  if (ide_) ide_->send(protocol::envelope_text(type, data));
}

void ClientApp::send_gui(std::string type, json::value data) {
  if (gui_) gui_->send(protocol::envelope_text(type, data));
}

asio::awaitable<void> ClientApp::read_ide() {
  // A pointer of its own keeps the connection alive while a receive is pending, whatever happens
  // to ide_.
  auto ws = ide_;
  for (;;) {
    auto text = co_await ws->receive();
    if (!text) break;
    // A failure in one message is shown and the loop goes on with the next.
    ide_side_->dispatch(*text, [this](const std::string& failure) { console_.status(style_.red(inert_line(failure))); });
  }
  // Set before the early return below, because open_session picks its error text by it and
  // close_and_finish stops waiting when it is true.
  ide_closed_ = true;
  if (!quitting_ && gui_ == nullptr) co_return;  // reported by the start-up
  if (!quitting_ && !finished_) {
    console_.status(style_.red("The server closed the IDE connection."));
    quit(1);
  }
}

// Takes panel messages until the connection closes. Messages that do not parse or have no string
// type are skipped, and so are those the follower ignores; on_state runs after a whole state or a
// patch that fitted.
asio::awaitable<void> ClientApp::read_gui() {
  auto ws = gui_;
  for (;;) {
    auto text = co_await ws->receive();
    if (!text) break;
    std::optional<protocol::Envelope> envelope = protocol::parse_envelope_or_drop(*text);
    if (!envelope || !envelope->type_is_string) continue;
    switch (follower_.take(envelope->message_type, envelope->data)) {
      case StateFollower::Outcome::Whole:
      case StateFollower::Outcome::Patched:
        on_state();
        break;
      case StateFollower::Outcome::Gap:
        // A patch that does not fit the state held cannot be applied, so a whole state is asked
        // for. on_state is not called for it: printing goes on when a message is taken in again.
        send_gui("request_full_state", json::object{});
        break;
      case StateFollower::Outcome::Ignored:
        break;
    }
  }
  // When the client itself is leaving, close_and_finish does all this. Otherwise the panel is
  // closed already, so there is nothing to close in order and finish is called directly instead of
  // quit.
  if (!quitting_ && !finished_) {
    // The server says why when it ends a session's panel itself.
    const std::string reason = ws->close_reason();
    console_.status(style_.red(reason.empty() ? "The server closed the connection; the session ended."
                                              : "The server closed the connection: " + inert_line(reason)));
    console_.stop();
    print_resume_hint();
    finish(1);
  }
}

// Runs after every state taken in, and the order of its steps counts. Output comes first, then
// sent inputs are matched with entries, then the IDE side sees the state, and only after that come
// the checks for a finished undo, lines to send and leaving, which depend on those results.
void ClientApp::on_state() {
  ++state_count_;
  if (!have_state_) {
    have_state_ = true;
    // Entries below this index were there before this run. A resumed session with 6 entries gives
    // 6, so an older entry with the same question is not taken for the one sent now.
    base_index_ = state_.timeline.size();
  }
  if (console_.mode() == Console::Mode::Quiet) {
    if (!question_sent_) {
      question_sent_ = true;
      send_gui("main_input", json::object{{"input", question_}});
    }
    if (!answer_) {
      for (std::size_t i = base_index_; i < state_.timeline.size(); ++i) {
        if (state_.timeline[i].user_input && *state_.timeline[i].user_input == question_) {
          // The answer begins after the question's own entry: a question found at index 6 gives a
          // transcript that starts at 7.
          answer_ = Transcript::answer_only(static_cast<std::int64_t>(i) + 1);
          break;
        }
      }
    }
    if (answer_) {
      const TranscriptText text = answer_->update(state_);
      console_.print(text.out);
      if (!text.err.empty()) {
        answer_failed_ = true;
        console_.print_error(text.err);
      }
    }
  } else {
    // A changed count means that something else was printed since the last state, and the
    // transcript has to know before it continues a line. The count is read again after the prints
    // below, so that only later breaks are seen next time.
    if (console_.breaks() != breaks_seen_) transcript_.interrupted();
    const TranscriptText text = transcript_.update(state_);
    console_.print(text.out);
    console_.print_error(text.err);
    breaks_seen_ = console_.breaks();
    console_.set_busy(state_.active);
    std::vector<std::string> words;
    for (const auto& c : state_.slash_commands) words.push_back("/" + c.name);
    for (const auto& c : local_commands()) words.emplace_back(c.name);
    console_.set_completions(std::move(words));
  }
  // The history shows the inputs sent in the order sent.
  while (!unseen_inputs_.empty()) {
    // The search starts one past the last match, so equal inputs are matched to different entries.
    // With "a" sent twice and found at 4 and 6, the first match moves the start to 5 and the
    // second then finds 6. An input not found yet stays first in the list until a later state
    // shows it.
    std::size_t i = std::max(seen_input_index_, base_index_);
    while (i < state_.timeline.size() && state_.timeline[i].user_input != unseen_inputs_.front()) ++i;
    if (i >= state_.timeline.size()) break;
    seen_input_index_ = i + 1;
    unseen_inputs_.erase(unseen_inputs_.begin());
  }
  ide_side_->on_state(state_);
  check_undo_done();
  if (console_.mode() == Console::Mode::Quiet) check_once_done();
  // Lines go out before the check for leaving: a question sent here is added to unseen_inputs_,
  // which keeps check_idle_quit from ending the run before it is answered.
  send_waiting_lines();
  if (quit_when_idle_) check_idle_quit();
}

// A quiet run is over when the answer has begun, nothing is active or queued, no diff is pending
// and no state arrives for 400 ms. If state 41 is idle and state 42 comes 300 ms later, the first
// wait no longer counts and the time starts again from 42.
void ClientApp::check_once_done() {
  if (!answer_ || state_.active || !state_.user_input_queue.empty() || ide_side_->pending_diffs() > 0) return;
  const std::uint64_t seen = state_count_;
  settle_.expires_after(kSettle);
  settle_.async_wait([this, seen](boost::system::error_code ec) {
    // Setting a new expiry cancels the older wait, but a handler that is already queued still runs
    // without an error. The compared count catches that case.
    if (ec || seen != state_count_ || finished_ || quitting_) return;
    if (!answer_->at_line_start()) console_.print("\n");
    quit(answer_failed_ ? 1 : 0);
  });
}

// The same settling wait for piped lines, which must also all have been sent and have shown up in
// the history. It can share settle_ with check_once_done because quit_when_idle_ is set in Lines
// mode alone, and the other check runs in Quiet mode alone.
void ClientApp::check_idle_quit() {
  if (!have_state_ || state_.active || !state_.user_input_queue.empty() || !unseen_inputs_.empty() ||
      !waiting_lines_.empty() ||
      ide_side_->pending_diffs() > 0)
    return;
  const std::uint64_t seen = state_count_;
  settle_.expires_after(kSettle);
  settle_.async_wait([this, seen](boost::system::error_code ec) {
    if (ec || seen != state_count_ || finished_ || quitting_) return;
    quit(0);
  });
}

// Tells the user when the index names no entry, so callers just return on false. Deleted and
// undone entries may still pass; commands that mind test for them afterwards.
bool ClientApp::known_index(std::int64_t index) {
  if (state_.node(index) != nullptr) return true;
  console_.status(style_.yellow(state_.timeline.empty()
                                    ? std::string("The history is empty.")
                                    : fmt::format("There is no entry {} (the history has entries 0 to {}).", index,
                                                  state_.timeline.size() - 1)));
  return false;
}

void ClientApp::handle_line(const std::string& line) {
  if (console_.mode() == Console::Mode::Lines) {
    waiting_lines_.push_back(line);
    send_waiting_lines();
    return;
  }
  run_command(parse_line(line, state_.offers_slash_command("select")));
}

void ClientApp::send_waiting_lines() {
  // Piped questions go one at a time: sending one fills unseen_inputs_, which stops the loop until
  // the history shows it and the session is idle again. Commands that send no question leave that
  // list alone, so the next line follows at once.
  while (!waiting_lines_.empty() && have_state_ && !state_.active && state_.user_input_queue.empty() &&
         unseen_inputs_.empty() && ide_side_->pending_diffs() == 0) {
    std::string line = std::move(waiting_lines_.front());
    waiting_lines_.pop_front();
    // Parsed when its turn comes, not when it was read, so it is judged by the slash commands the
    // session offers by then.
    run_command(parse_line(line, state_.offers_slash_command("select")));
  }
}

void ClientApp::run_command(const LineCommand& command) {
  std::visit(
      overloaded{
          [](const cmd::Nothing&) {},
          [this](const cmd::MainInput& c) {
            // A step that waits for the user's answer takes the line.
            const NodeView* current = state_.node(state_.current_index);
            // Such an answer belongs to the waiting step and is not added to unseen_inputs_, which
            // tracks main inputs alone.
            if (current != nullptr && current->active && current->prompt && !current->has_observation) {
              send_gui("step_user_input", json::object{{"input", c.text}, {"index", state_.current_index}});
            } else {
              send_gui("main_input", json::object{{"input", c.text}});
              unseen_inputs_.push_back(c.text);
            }
          },
          [this](const cmd::Retry& c) {
            if (!known_index(c.index)) return;
            // The server reruns a failed entry only (it waits for the retry).
            const NodeView* node = state_.node(c.index);
            if (node->deleted) {
              console_.status(style_.yellow(fmt::format("Entry {} was deleted; there is nothing to retry.", c.index)));
            } else if (c.index > state_.current_index) {
              console_.status(style_.yellow(fmt::format("Entry {} was undone; ask again instead of retrying it.", c.index)));
            } else if (!node->error_title) {
              console_.status(style_.yellow(fmt::format(
                  "Entry {} did not fail: only a failed entry can be retried. Ask again, or :undo {} first.", c.index,
                  c.index)));
            } else {
              send_gui("retry_at_index", json::object{{"index", c.index}});
            }
          },
          [this](const cmd::Delete& c) {
            if (known_index(c.index)) send_gui("delete_at_index", json::object{{"index", c.index}});
          },
          [this](const cmd::Undo& c) {
            if (known_index(c.index)) start_undo(c.index);
          },
          [this](const cmd::Logs& c) {
            if (known_index(c.index)) send_gui("show_logs_at_index", json::object{{"index", c.index}});
          },
          [this](const cmd::Clear&) { send_gui("clear_history", json::object()); },
          [this](const cmd::Quit&) { quit(0); },
          [this](const cmd::Help&) { console_.print_above(local_help_text()); },
          [this](const cmd::ContextList&) { print_context(); },
          [this](const cmd::History&) { print_history(); },
          [this](const cmd::Sessions&) { print_sessions(); },
          [this](const cmd::ContextAdd& c) {
            // The coroutine outlives this command, so it takes the text by value. A completion
            // handler is used instead of detached, which would drop an exception without a word.
            asio::co_spawn(ioc_, add_context(c.text), [this](std::exception_ptr e) {
              if (!e) return;
              try {
                std::rethrow_exception(e);
              } catch (const std::exception& ex) {
                console_.status(style_.red(std::string("Could not add a context item: ") + ex.what()));
              } catch (...) {
              }
            });
          },
          [this](const cmd::ContextRemove& c) {
            json::array ids;
            for (const auto& id : c.ids) ids.emplace_back(id);
            send_gui("delete_context_with_ids", json::object{{"ids", std::move(ids)}});
          },
          [this](const cmd::ContextEdit& c) {
            json::array ids;
            for (const auto& id : c.ids) ids.emplace_back(id);
            send_gui("set_editing_at_indices", json::object{{"indices", std::move(ids)}});
          },
          [this](const cmd::SelectShow&) { print_selection(); },
          [this](const cmd::SelectClear&) {
            ide_side_->set_selection({});
            console_.status(style_.dim("No code is highlighted now."));
          },
          [this](const cmd::SelectSet& c) {
            // All ranges are made before the selection is replaced, so one bad span leaves the old
            // selection as it was.
            std::vector<std::shared_ptr<RangeInFileWithContents>> ranges;
            try {
              for (const auto& span : c.spans) ranges.push_back(ide_side_->make_range(span.file, span.lines));
            } catch (const std::exception& e) {
              console_.status(style_.yellow(std::string("Nothing selected: ") + e.what()));
              return;
            }
            ide_side_->set_selection(std::move(ranges));
            print_selection();
          },
          [this](const cmd::Invalid& c) { console_.status(style_.yellow(c.message)); },
      },
      command);
}

// Expects an index that known_index has accepted. The names of the entries are noted before the
// request goes out, and undo_ is set first as well, so that files written in response are
// recorded. Undoing 3 with the history at 5 notes entries 3, 4 and 5, less the deleted and hidden
// ones.
void ClientApp::start_undo(std::int64_t index) {
  if (index > state_.current_index) {
    console_.status(style_.yellow(fmt::format("Entry {} is undone already (the history ends at entry {}).", index,
                                              state_.current_index)));
    return;
  }
  Undo undo;
  undo.index = index;
  for (std::int64_t i = index; i <= state_.current_index; ++i) {
    const NodeView& node = state_.timeline[static_cast<std::size_t>(i)];
    if (node.deleted || node.hide) continue;
    undo.entries.push_back(fmt::format("[{}] {}", i, inert_line(node.user_input ? "> " + *node.user_input : node.name)));
  }
  undo_ = std::move(undo);
  send_gui("reverse_to_index", json::object{{"index", index}});
  console_.status(style_.dim(fmt::format("Undoing entries {} to {}...", index, state_.current_index)));
}

void ClientApp::check_undo_done() {
  // The undo is complete once the current index lies below the entry asked for. For entry 3 that
  // is index 2 or lower, reported as back at entry 2; for entry 0 it is a negative index, reported
  // as the start.
  if (!undo_ || state_.current_index >= undo_->index) return;
  std::string text = style_.bold(undo_->index > 0 ? fmt::format("Undone: the history is back at entry {}.", undo_->index - 1)
                                                  : std::string("Undone: the history is back at its start."));
  if (undo_->entries.empty()) {
    text += "\n  " + style_.dim("(no entry was shown there)");
  } else {
    for (const auto& e : undo_->entries) text += "\n  " + e + style_.dim("  (undone)");
  }
  text += "\n";
  text += undo_->files.empty() ? style_.dim("No file was written back.")
                               : "Files written back: " + fmt::format("{}", fmt::join(undo_->files, ", "));
  console_.end_output_line();
  console_.status(text);
  undo_.reset();
}

void ClientApp::print_selection() {
  const auto& sel = ide_side_->selection();
  if (sel.empty()) {
    console_.status(style_.dim("No code is highlighted. Use :select FILE:START-END."));
    return;
  }
  std::string text = "Highlighted:\n";
  // Ranges count lines from 0 and the user counts from 1, so a range from 9 to 11 is shown as
  // 10-12.
  for (const auto& r : sel)
    text += fmt::format("  {}:{}-{}\n", ide_side_->display_path(r->filepath), r->range.start.line + 1,
                        r->range.end.line + 1);
  console_.status(text.substr(0, text.size() - 1));
}

void ClientApp::print_context() {
  if (state_.selected_context_items.empty()) {
    console_.status(style_.dim("No context items are selected. Add a file with :context add NAME."));
    return;
  }
  std::string text = "Selected context items (:context rm ID takes one away):\n";
  for (const auto& item : state_.selected_context_items) {
    text += fmt::format("  {}", style_.bold(inert_line(item.name)));
    if (const std::string where = where_of(item.name, item.description); !where.empty()) text += "  " + where;
    text += "  " + style_.dim(inert_line(item.id));
    if (item.editing) text += style_.green("  (editing)");
    text += "\n";
  }
  console_.status(text.substr(0, text.size() - 1));
}

std::string ClientApp::where_of(const std::string& name, const std::string& description) const {
  // A file item's description is its path: shown from the workspace, and
  // left out when that is the name again.
  const std::string where = ide_side_->display_path(description);
  return where == inert_line(name) ? std::string() : where;
}

void ClientApp::print_history() {
  if (!have_state_ || state_.timeline.empty()) {
    console_.status(style_.dim("The history is empty."));
    return;
  }
  // A transcript of its own from the first entry; later states continue it.
  console_.end_output_line();
  transcript_ = Transcript(style_);
  console_.status(style_.dim("── the conversation so far ──"));
  const TranscriptText text = transcript_.update(state_);
  console_.print(text.out);
  console_.print_error(text.err);
}

void ClientApp::select_hit(const ContextHit& hit, const std::string& query) {
  send_gui("select_context_item", json::object{{"id", hit.id}, {"query", query}});
  std::string shown = inert_line(hit.name.empty() ? hit.id : hit.name);
  if (const std::string where = where_of(hit.name, hit.description); !where.empty()) shown += " (" + where + ")";
  console_.status(style_.dim("Added " + shown + " to the context."));
}

// Searches the server's context items and ends in one selection or none. An exact id is taken at
// once, a single match may need a yes, and several are listed for the user to choose from. It is
// suspended during questions, so states go on being handled meanwhile.
asio::awaitable<void> ClientApp::add_context(std::string text) {
  constexpr std::size_t kShown = 10;
  const ContextSearch found = co_await search_context(options_.port, text, kShown, ide_side_->session_id());
  if (found.outcome == ContextSearch::Outcome::NoRoute) {
    // A server without the search: the text is an item's id, then what
    // would have been typed in a picker.
    const auto space = text.find(' ');
    // With "file-abc tax rate" the id is "file-abc" and the query "tax rate". Without a space,
    // substr takes the whole text as the id and the query stays empty.
    const std::string id = text.substr(0, space);
    if (id.find('-') == std::string::npos) {
      console_.status(style_.yellow("This server cannot search its context items; give an item's id "
                                    "(:context add file-...)."));
      co_return;
    }
    const std::string query = space == std::string::npos ? std::string() : text.substr(space + 1);
    send_gui("select_context_item", json::object{{"id", id}, {"query", query}});
    console_.status(style_.dim("Asked the server to add " + inert_line(id) + "; :context shows whether it did."));
    co_return;
  }
  if (found.outcome == ContextSearch::Outcome::Failed) {
    console_.status(style_.yellow("Could not search the context items: " + inert_line(found.error)));
    co_return;
  }
  const std::vector<ContextHit>& hits = found.hits;
  for (const auto& hit : hits) {
    if (hit.id == text) {
      select_hit(hit, text);
      co_return;
    }
  }
  if (hits.empty()) {
    console_.status(style_.yellow(fmt::format("No file or other context item matches \"{}\".", inert_line(text))));
    co_return;
  }
  if (hits.size() == 1) {
    // A file of another folder would go to the model with the question:
    // the user says whether it may.
    const ContextHit& hit = hits.front();
    // Only a description that starts with a slash is taken as a path to check; other kinds of
    // items are added without a question.
    if (hit.description.starts_with('/') && !ide_side_->in_workspace(hit.description)) {
      console_.status(style_.yellow(fmt::format("The only match, {}, is outside the workspace: {}",
                                                inert_line(hit.name.empty() ? hit.id : hit.name),
                                                inert_line(hit.description))));
      const auto yes = co_await console_.confirm(IdeUi::Ask::Command, inert_line(hit.description),
                                                 "Add it to the context anyway? [y/N] ");
      // No answer counts as a no.
      if (!yes || !*yes) {
        console_.status(style_.dim("Nothing added."));
        co_return;
      }
    }
    select_hit(hit, text);
    co_return;
  }
  std::string list = fmt::format("{} items match \"{}\"{}:\n", hits.size(), inert_line(text),
                                 hits.size() >= kShown ? " (the best shown)" : "");
  for (std::size_t i = 0; i < hits.size(); ++i) {
    list += fmt::format("  {:>2}. {}", i + 1, style_.bold(inert_line(hits[i].name.empty() ? hits[i].id : hits[i].name)));
    if (const std::string where = where_of(hits[i].name, hits[i].description); !where.empty())
      list += "  " + style_.dim(where);
    list += "\n";
  }
  console_.status(list.substr(0, list.size() - 1));
  const auto answer = co_await console_.ask(fmt::format("Add which one? [1-{}, Enter for none] ", hits.size()));
  if (!answer) {
    console_.status(style_.yellow("Nothing added: type more of the name to find one item."));
    co_return;
  }
  std::size_t pick = 0;
  // Reads the number digit by digit, skipping spaces; any other character makes it 0, as does an
  // empty answer. The size test before each further digit keeps it from overflowing: with 10 hits,
  // "1 0" gives 10, while "123" reaches 12 and is reset to 0 at the 3.
  for (char c : *answer) {
    if (c == ' ') continue;
    if (c < '0' || c > '9' || pick > hits.size()) {
      pick = 0;
      break;
    }
    pick = pick * 10 + static_cast<std::size_t>(c - '0');
  }
  if (pick < 1 || pick > hits.size()) {
    console_.status(style_.dim("Nothing added."));
    co_return;
  }
  select_hit(hits[pick - 1], text);
}

// The first call decides the exit code; later ones do nothing, so Ctrl-C during the closing does
// not start a second one.
void ClientApp::quit(int code) {
  if (quitting_ || finished_) return;
  quitting_ = true;
  asio::co_spawn(ioc_, close_and_finish(code), asio::detached);
}

asio::awaitable<void> ClientApp::close_and_finish(int code) {
  console_.stop();
  // Closing the panel makes the server save the session and close the IDE
  // connection.
  if (gui_) co_await gui_->close();
  asio::steady_timer timer(ioc_);
  // Gives the server up to 60 waits of 50 ms, 3 s in all, to close the IDE connection after the
  // panel. If it has not done so by then, the client closes it itself. The wait also comes before
  // the resume hint, which looks whether the session has been saved.
  for (int i = 0; i < 60 && !ide_closed_ && ide_; ++i) {
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (ide_ && !ide_closed_) co_await ide_->close();
  print_resume_hint();
  finish(code);
}

// Silent outside interactive use and when start-up failed before there was a session id. Whether
// the session is saved is looked up at this moment, and the wording follows from it.
void ClientApp::print_resume_hint() {
  if (console_.mode() != Console::Mode::Interactive || !ide_side_ || ide_side_->session_id().empty()) return;
  const std::string& id = ide_side_->session_id();
  const std::string command = inert_line(resume_command(options_.port, id, options_.workspace));
  console_.print_error(style_.dim(session_saved(getGlobalFolderPath(), id)
                                      ? "Session saved. Resume it with: " + command
                                      : "Resume the session (once the server has saved it) with: " + command));
}

void ClientApp::print_sessions() { console_.status(format_sessions(saved_sessions(getGlobalFolderPath()), style_)); }

// Works once. The flag and the exit code are set before done_ is cancelled, because run tests
// finished_ before waiting and returns exit_code_ after it.
void ClientApp::finish(int code) {
  if (finished_) return;
  finished_ = true;
  exit_code_ = code;
  console_.stop();
  done_.cancel();
}

}  // namespace tavrel::client
