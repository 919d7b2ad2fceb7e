#pragma once
// The terminal: output that streams in place while the user types below it,
// questions asked in the input line, a spinner while the session is busy,
// and a block redrawn in place (a live diff).
//
// Interactive: standard input is a terminal; lines are edited with libedit
// (line_editor.h), read from the event loop; the part redrawn in place is
// terminal_screen.h's. Lines: standard
// input is a pipe or file whose lines are the user's input; nobody can
// answer a question. Quiet: standard input was read already (--once).

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>

#include "client/ide_side.h"
#include "client/line_editor.h"
#include "client/style.h"
#include "client/terminal_screen.h"

namespace tavrel::client {

class Console : public IdeUi {
 public:
  enum class Mode { Interactive, Lines, Quiet };

  struct Callbacks {
    std::function<void(std::string)> on_line;
    std::function<void()> on_eof;
    // Ctrl-C that nothing else took (no command ran, no question was open).
    std::function<void()> on_interrupt;
  };

  Console(boost::asio::any_io_executor executor, Mode mode, Style style, std::string history_file = {});
  ~Console() override;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void start(Callbacks callbacks);
  // Restores the terminal; no more input is read.
  void stop();

  Mode mode() const { return mode_; }
  const Style& style() const { return style_; }

  // Text for standard output, printed as it comes (it may end mid-line).
  void print(std::string_view text);
  // Text for standard error, on lines of its own (on a terminal: above an
  // unfinished line of output, as status lines are).
  void print_error(std::string_view text);
  // Whole lines printed above the redrawn part (a live block, the output's
  // unfinished line), which stays below them.
  void print_above(std::string lines);
  // Ends the output's unfinished line where it is.
  void end_output_line();
  // Counts the times lines were put between pieces of output (status lines,
  // typed lines, a finished live block): output that goes on after a line
  // break then no longer follows what it continues.
  std::uint64_t breaks() const { return breaks_; }

  // The spinner, shown in the prompt while the session is busy.
  void set_busy(bool busy);
  // Words offered by Tab at the start of the line.
  void set_completions(std::vector<std::string> words);
  // The workspace's files, for Tab after :select and :context add.
  void set_files(std::function<std::vector<std::string>()> files) { editor_.set_files(std::move(files)); }
  // Asks something in the input line; empty when nobody can answer (no
  // terminal, end of input).
  boost::asio::awaitable<std::optional<std::string>> ask(std::string question);
  // Ctrl-C: ends a running command (through `interrupt_command`), else
  // answers an open question with no, else stops what the session runs
  // (`stop_running`), else empties the input line, else calls on_interrupt.
  void interrupt();
  std::function<bool()> interrupt_command;
  // False when nothing runs.
  std::function<bool()> stop_running;
  // The terminal changed size.
  void resized();

  // IdeUi
  void status(std::string line) override;
  void output(std::string_view text) override;
  boost::asio::awaitable<std::optional<bool>> confirm(Ask kind, std::string subject, std::string question) override;
  boost::asio::awaitable<void> page(std::string title, std::string contents) override;
  void live(std::vector<std::string> lines) override;
  void end_live() override;

 private:
  struct Question {
    std::string prompt;
    std::shared_ptr<std::optional<std::string>> answer;
    std::shared_ptr<boost::asio::steady_timer> wake;
  };

  // A line the editor ended: the screen below it is set up afresh.
  void line_ended(std::optional<std::string> line);
  void on_line(std::optional<std::string> line);
  void read_terminal();
  void read_lines();
  void write(std::string_view text);
  // Takes the redrawn part (live block, unfinished line, prompt) off the
  // screen, and puts it back.
  void erase();
  void draw();
  std::string current_prompt() const;
  // current_prompt(), remembered as the one the editor shows.
  std::string next_prompt();
  // The prompt as it stays in the transcript in front of a typed line.
  std::string committed_prompt() const;
  void set_prompt();
  void spin();
  void answer_head(std::optional<std::string> answer);

  boost::asio::any_io_executor executor_;
  Mode mode_;
  Style style_;
  TerminalScreen screen_;
  LineEditor editor_;
  Callbacks callbacks_;
  bool started_ = false;
  bool stopped_ = false;

  std::unique_ptr<boost::asio::posix::stream_descriptor> input_;
  boost::asio::streambuf line_buffer_;
  std::unique_ptr<boost::asio::steady_timer> spinner_;
  bool busy_ = false;
  std::size_t spin_frame_ = 0;

  // Redraws of the live block, at most one per interval.
  static constexpr std::chrono::milliseconds kLiveInterval{50};
  std::chrono::steady_clock::time_point last_live_draw_{};
  std::unique_ptr<boost::asio::steady_timer> live_timer_;

  std::deque<Question> questions_;
  std::string saved_line_;     // the user's line while a question is asked
  std::string shown_prompt_;   // the prompt the editor shows
  std::uint64_t breaks_ = 0;
};

}  // namespace tavrel::client
