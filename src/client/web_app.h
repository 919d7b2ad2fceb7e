#pragma once
// `tavrel --web`: the client's IDE side as in the terminal, with the panel
// shown as a page in the browser. The page talks to this process only, over
// one WebSocket per tab: panel messages go on to the server's panel
// connection and its states come back; the IDE side's questions (write this
// diff? run this command?) are put to the page, and the page's context
// searches go to the server's search route from here.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/value.hpp>

#include "client/ide_side.h"
#include "client/options.h"
#include "client/state_view.h"
#include "client/web_server.h"
#include "client/ws_client.h"

namespace tavrel::client {

// The folder of the page's files: <data files>/web.
std::string web_files_folder();

class WebApp : public IdeUi {
 public:
  WebApp(boost::asio::io_context& ioc, ClientOptions options, std::string web_folder);
  ~WebApp() override;

  // The whole run; returns the exit status.
  boost::asio::awaitable<int> run();

  // IdeUi
  void status(std::string line) override;
  void output(std::string_view text) override;
  boost::asio::awaitable<std::optional<bool>> confirm(Ask kind, std::string subject, std::string question) override;
  boost::asio::awaitable<void> page(std::string title, std::string contents) override;
  void live(std::vector<std::string> lines) override;
  void end_live() override;

 private:
  struct OpenQuestion {
    Ask kind;
    std::string subject;
    std::string question;
    std::shared_ptr<std::optional<bool>> answer;
    std::shared_ptr<boost::asio::steady_timer> wake;
  };

  boost::asio::awaitable<void> read_ide();
  boost::asio::awaitable<void> read_gui();
  void on_page_open(PageSocket& tab);
  void on_page_message(const std::string& text);
  void handle_page_message(const boost::json::value& message);
  void search(std::int64_t id, std::string query);
  void select(const std::string& spec);
  // The page's Stop: the running entry at `index` is deleted, its command
  // ended and its open questions answered no.
  void stop(std::int64_t index);
  void send_ide(std::string type, boost::json::value data);
  void send_gui(std::string type, boost::json::value data);
  void to_pages(const boost::json::object& message);
  boost::json::object question_message(std::uint64_t id, const OpenQuestion& q) const;
  boost::json::object selection_message() const;
  void wait_for_signal();
  void remove_launch_file();
  void quit(int code);
  boost::asio::awaitable<void> close_and_finish(int code);

  boost::asio::io_context& ioc_;
  ClientOptions options_;
  std::string web_folder_;
  std::unique_ptr<IdeSide> ide_side_;
  std::shared_ptr<WsConnection> ide_;
  std::shared_ptr<WsConnection> gui_;
  std::unique_ptr<WebPageServer> pages_;
  boost::asio::signal_set signals_;

  // The session's state, from whole states and patches, with its JSON form
  // for the pages.
  StateFollower follower_{true};
  const StateView& state_ = follower_.view();
  std::string state_message_;  // the last state, as sent to the pages
  bool state_message_stale_ = false;  // patches came since it was written
  std::optional<std::vector<std::string>> live_;
  std::map<std::uint64_t, OpenQuestion> questions_;
  std::uint64_t next_question_ = 1;
  // Said lately, for a tab opened later.
  std::vector<boost::json::object> recent_;

  // The file the browser was opened on (see write_web_launch_file); removed
  // when the run ends.
  std::string launch_file_;
  bool ide_closed_ = false;
  bool quitting_ = false;
  bool finished_ = false;
  int exit_code_ = 0;
  boost::asio::steady_timer done_;
};

}  // namespace tavrel::client
