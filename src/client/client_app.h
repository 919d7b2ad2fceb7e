#pragma once
// One run of the terminal client: finds or starts the server, opens the IDE
// connection (handshake, session id) and then the panel connection, and
// joins them to the terminal.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/value.hpp>

#include "client/console.h"
#include "client/ide_side.h"
#include "client/line_commands.h"
#include "client/options.h"
#include "client/state_view.h"
#include "client/transcript.h"
#include "client/ws_client.h"

namespace tavrel::client {

// Makes sure a server answers on options.port, starting one in the
// background when none does and options allow; throws ConnectError with a
// message for the user. `note` tells the user that one is being started.
boost::asio::awaitable<void> ensure_server_running(boost::asio::io_context& ioc, const ClientOptions& options,
                                                   const std::function<void(std::string)>& note);

// The IDE side's settings for a client of options.workspace.
IdeSideSettings ide_side_settings(const ClientOptions& options);

// Connects `ide` to the server (to options.session_id when given) and starts
// `read_ide` on it, asks for the session id and waits until `ide_side` has
// it, then connects `gui` to that session. Throws ConnectError when no id
// comes; `ide_closed` says whether the IDE connection ended meanwhile.
boost::asio::awaitable<void> open_session(boost::asio::io_context& ioc, const ClientOptions& options,
                                          IdeSide& ide_side, std::shared_ptr<WsConnection>& ide,
                                          std::shared_ptr<WsConnection>& gui, const std::function<void()>& read_ide,
                                          const bool& ide_closed);

class ClientApp {
 public:
  // `question`: the text read from standard input for --once.
  ClientApp(boost::asio::io_context& ioc, ClientOptions options, Console::Mode mode, Style style,
            std::string question = {});
  ~ClientApp();

  // The whole run; returns the exit status.
  boost::asio::awaitable<int> run();

 private:
  boost::asio::awaitable<void> ensure_server();
  void wait_for_signal();
  boost::asio::awaitable<void> read_ide();
  boost::asio::awaitable<void> read_gui();
  void on_state();
  void check_once_done();
  void check_idle_quit();
  void handle_line(const std::string& line);
  void send_waiting_lines();
  void run_command(const LineCommand& command);
  void send_ide(std::string type, boost::json::value data);
  void send_gui(std::string type, boost::json::value data);
  bool known_index(std::int64_t index);
  void print_context();
  void print_history();
  std::string where_of(const std::string& name, const std::string& description) const;
  boost::asio::awaitable<void> add_context(std::string text);
  void select_hit(const ContextHit& hit, const std::string& query);
  void print_selection();
  void quit(int code);
  void wait_for_resize();
  bool stop_running();
  void start_undo(std::int64_t index);
  void check_undo_done();
  void print_sessions();
  void print_resume_hint();
  boost::asio::awaitable<void> close_and_finish(int code);
  void finish(int code);

  boost::asio::io_context& ioc_;
  ClientOptions options_;
  Style style_;
  std::string question_;
  Console console_;
  std::unique_ptr<IdeSide> ide_side_;
  std::shared_ptr<WsConnection> ide_;
  std::shared_ptr<WsConnection> gui_;
  boost::asio::signal_set signals_;
  boost::asio::signal_set resizes_;
  // The last Ctrl-C: a second one soon after leaves.
  std::optional<std::chrono::steady_clock::time_point> last_interrupt_;
  // An undo asked for and not yet seen done: what it undoes and the files
  // it wrote back.
  struct Undo {
    std::int64_t index = 0;
    std::vector<std::string> entries;
    std::vector<std::string> files;
  };
  std::optional<Undo> undo_;

  // The session's state, from whole states and patches.
  StateFollower follower_;
  const StateView& state_ = follower_.view();
  bool have_state_ = false;
  Transcript transcript_;
  std::uint64_t breaks_seen_ = 0;  // console_.breaks() when the transcript last printed
  std::optional<Transcript> answer_;  // --once: the answer to the question
  bool answer_failed_ = false;
  bool question_sent_ = false;
  std::size_t base_index_ = 0;
  std::uint64_t state_count_ = 0;
  boost::asio::steady_timer settle_;

  // Inputs sent that the history does not show yet: not idle until it does.
  std::vector<std::string> unseen_inputs_;
  // Piped lines wait until the session is idle, so that each question is
  // answered before the next one arrives.
  std::deque<std::string> waiting_lines_;
  std::size_t seen_input_index_ = 0;
  bool quit_when_idle_ = false;
  bool quitting_ = false;
  bool finished_ = false;
  int exit_code_ = 0;
  boost::asio::steady_timer done_;
  bool ide_closed_ = false;
};

}  // namespace tavrel::client
