#include "client/console.h"

#include <algorithm>
#include <cstring>
#include <istream>

#include <langinfo.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace tavrel::client {

namespace asio = boost::asio;

namespace {

constexpr const char* kSpinner[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr std::size_t kSpinnerFrames = sizeof kSpinner / sizeof kSpinner[0];
// libedit takes the prompt's bytes as characters of the locale: outside a
// UTF-8 locale a multi-byte frame breaks it.
constexpr const char* kAsciiSpinner[] = {"-", "\\", "|", "/"};
constexpr std::size_t kAsciiSpinnerFrames = sizeof kAsciiSpinner / sizeof kAsciiSpinner[0];

bool utf8_locale() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

// Prompt text between \1 marks is not counted by libedit (colour codes).
std::string prompt_part(const Style& style, std::string_view text, std::string_view code) {
  if (!style.color()) return std::string(text);
  // Code "36" around "|" gives mark, colour, mark, "|", mark, reset, mark: one counted column.
  return fmt::format("\1\x1b[{}m\1{}\1\x1b[0m\1", code, text);
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// "a\n\nb" gives "a", "" and "b". A final line break adds no empty line, so "a\n" gives "a" alone,
// and empty text gives no lines.
std::vector<std::string> split_text_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      break;
    }
    out.emplace_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return out;
}

}  // namespace

Console::Console(asio::any_io_executor executor, Mode mode, Style style, std::string history_file)
    : executor_(std::move(executor)), mode_(mode), style_(style), screen_(style), editor_(std::move(history_file)) {}

Console::~Console() { stop(); }

void Console::start(Callbacks callbacks) {
  callbacks_ = std::move(callbacks);
  started_ = true;
  if (mode_ == Mode::Interactive) {
    editor_.start(next_prompt(), [this](std::optional<std::string> line) { line_ended(std::move(line)); });
    screen_.set_drawn(true);
    // The stream descriptor closes what it holds, so it gets a duplicate and descriptor 0 itself
    // stays open after stop().
    input_ = std::make_unique<asio::posix::stream_descriptor>(executor_, ::dup(0));
    spinner_ = std::make_unique<asio::steady_timer>(executor_);
    read_terminal();
  } else if (mode_ == Mode::Lines) {
    const int fd = ::dup(0);
    boost::system::error_code ec;
    // Created empty and assigned afterwards, so a descriptor that cannot be waited on is reported
    // in ec instead of thrown. After such a failure fd still belongs to this function, which
    // closes it by hand.
    input_ = std::make_unique<asio::posix::stream_descriptor>(executor_);
    input_->assign(fd, ec);
    if (ec) {
      // A regular file cannot be waited on; it never blocks, so it is read at once.
      input_.reset();
      std::string all;
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
      // Posted, so the callbacks run after start() has returned. A callback may call stop(), hence
      // the test before each line and before the end of input.
      asio::post(executor_, [this, lines = split_text_lines(all)] {
        for (const auto& l : lines)
          if (!stopped_ && callbacks_.on_line) callbacks_.on_line(l);
        if (!stopped_ && callbacks_.on_eof) callbacks_.on_eof();
      });
      return;
    }
    read_lines();
  }
}

void Console::stop() {
  if (stopped_) return;
  // Raised before anything is cancelled, so code that runs as a result already sees the console as
  // stopped. The early return above lets the destructor call stop() again.
  stopped_ = true;
  if (spinner_) spinner_->cancel();
  if (live_timer_) live_timer_->cancel();
  if (mode_ == Mode::Interactive && started_) {
    // erase() does not look at stopped_, unlike draw(), so the redrawn part can still be taken off
    // here and stays off.
    erase();
    screen_.end_line();
    editor_.stop();
  }
  if (input_) {
    boost::system::error_code ec;
    input_->cancel(ec);
    input_->close(ec);
  }
  // The answers are left unset, so the waiting ask() calls return nullopt.
  while (!questions_.empty()) {
    auto q = std::move(questions_.front());
    questions_.pop_front();
    q.wake->cancel();
  }
}

void Console::write(std::string_view text) { screen_.write(text); }

std::string Console::current_prompt() const {
  // An open question takes the place of the whole prompt, spinner included.
  if (!questions_.empty()) return prompt_part(style_, questions_.front().prompt, "1;33");
  std::string p;
  if (busy_) {
    // Looked up at the first busy prompt and kept for the rest of the process.
    static const bool unicode = utf8_locale();
    // The frame number just counts up. Number 13 shows index 3 of the ten Unicode frames or index
    // 1 of the four ASCII ones.
    const char* frame =
        unicode ? kSpinner[spin_frame_ % kSpinnerFrames] : kAsciiSpinner[spin_frame_ % kAsciiSpinnerFrames];
    p += prompt_part(style_, frame, "36") + " ";
  }
  p += prompt_part(style_, "tavrel>", "1;36") + " ";
  return p;
}

std::string Console::next_prompt() {
  shown_prompt_ = current_prompt();
  return shown_prompt_;
}

void Console::erase() {
  if (mode_ != Mode::Interactive || !screen_.drawn()) return;
  // The cursor stands behind the prompt and the typed text to its left, so the distance back to
  // the start is the sum of both widths.
  screen_.erase(visible_width(shown_prompt_) + editor_.width_to_cursor());
}

void Console::draw() {
  // Does nothing while the part is already on screen, so a second draw() without an erase() does
  // not repeat it.
  if (mode_ != Mode::Interactive || screen_.drawn() || stopped_ || !started_) return;
  screen_.draw();
  editor_.redisplay();
}

std::string Console::committed_prompt() const {
  // Styled directly, not through prompt_part(): this text is written as output, where libedit's \1
  // marks have no use.
  if (!questions_.empty()) return style_.bold(style_.yellow(questions_.front().prompt));
  return style_.bold(style_.cyan("tavrel>")) + " ";
}

void Console::set_prompt() {
  if (mode_ != Mode::Interactive || stopped_ || !started_) return;
  // Must come before next_prompt(), which overwrites the shown_prompt_ that erase() measures.
  erase();
  editor_.set_prompt(next_prompt());
  draw();
}

void Console::print(std::string_view text) {
  if (text.empty()) return;
  if (mode_ != Mode::Interactive || !started_ || stopped_) {
    write(text);
    return;
  }
  erase();
  screen_.add_output(text);
  draw();
}

void Console::print_error(std::string_view text) {
  if (text.empty()) return;
  if (mode_ == Mode::Interactive && started_ && !stopped_) {
    print_above(std::string(text));
    return;
  }
  write_fd(2, text);
  if (!text.ends_with('\n')) write_fd(2, "\n");
}

void Console::status(std::string line) {
  if (mode_ == Mode::Interactive && started_ && !stopped_) {
    print_above(std::move(line));
  } else {
    print_error(line);
  }
}

void Console::print_above(std::string lines) {
  if (!lines.ends_with('\n')) lines += '\n';
  if (mode_ != Mode::Interactive || !started_ || stopped_) {
    write(lines);
    return;
  }
  // Above the redrawn part: an answer being written keeps its unfinished
  // line whole, below what was printed meanwhile.
  ++breaks_;
  erase();
  write(lines);
  draw();
}

void Console::end_output_line() {
  if (mode_ != Mode::Interactive || !started_ || stopped_ || !screen_.mid_line()) return;
  erase();
  screen_.end_line();
  draw();
}

void Console::output(std::string_view text) {
  if (mode_ == Mode::Interactive && started_ && !stopped_) {
    print(text);
  } else {
    write_fd(2, text);
  }
}

void Console::set_busy(bool busy) {
  // Returning on an unchanged state also keeps a repeated set_busy(true) from starting a second
  // chain of spin() calls.
  if (busy == busy_) return;
  busy_ = busy;
  if (mode_ != Mode::Interactive || !started_ || stopped_) return;
  set_prompt();
  if (busy_) spin();
}

void Console::spin() {
  if (!spinner_) return;
  // A new expiry cancels a wait still pending, whose handler then ends on its error code. Going
  // idle and busy again within 120 ms therefore leaves one chain of ticks.
  spinner_->expires_after(std::chrono::milliseconds(120));
  spinner_->async_wait([this](boost::system::error_code ec) {
    if (ec || stopped_ || !busy_) return;
    ++spin_frame_;
    set_prompt();
    spin();
  });
}

void Console::set_completions(std::vector<std::string> words) { editor_.set_completions(std::move(words)); }

void Console::live(std::vector<std::string> lines) {
  screen_.set_live(std::move(lines));
  if (mode_ != Mode::Interactive || !started_ || stopped_) return;
  // A model writes faster than a terminal is worth redrawing: at most one
  // redraw per interval, the last state always drawn.
  const auto now = std::chrono::steady_clock::now();
  // With a redraw at 100 ms and new lines at 120 ms, the timer is set for 150 ms. Lines arriving
  // at 130 ms find the timer there and merely replace the stored ones, which its handler then
  // draws.
  if (now - last_live_draw_ < kLiveInterval) {
    if (!live_timer_) {
      live_timer_ = std::make_unique<asio::steady_timer>(executor_);
      live_timer_->expires_at(last_live_draw_ + kLiveInterval);
      live_timer_->async_wait([this](boost::system::error_code ec) {
        if (ec) return;  // cancelled: the timer is no longer ours
        live_timer_.reset();
        if (stopped_ || !screen_.live_on()) return;
        last_live_draw_ = std::chrono::steady_clock::now();
        erase();
        draw();
      });
    }
    return;
  }
  last_live_draw_ = now;
  erase();
  draw();
}

void Console::end_live() {
  if (!screen_.live_on()) return;
  // A redraw still waiting is dropped, since the block is about to be printed in full.
  if (live_timer_) {
    live_timer_->cancel();
    live_timer_.reset();
  }
  if (mode_ != Mode::Interactive || !started_ || stopped_) {
    write_fd(2, joined_lines(screen_.take_live()));
    return;
  }
  // The block comes off the screen before take_live() removes it from screen_.
  erase();
  const std::string text = joined_lines(screen_.take_live());
  // The block is printed whole now, as ordinary output that scrolls.
  ++breaks_;
  screen_.end_line();
  write(text);
  draw();
}

asio::awaitable<std::optional<std::string>> Console::ask(std::string question) {
  if (mode_ != Mode::Interactive || stopped_ || !started_) co_return std::nullopt;
  // Shared with the queue entry: answer_head() removes that entry before this coroutine resumes,
  // and the answer has to outlive it.
  auto wake = std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
  auto answer = std::make_shared<std::optional<std::string>>();
  questions_.push_back({std::move(question), answer, wake});
  // The first question takes over the input line and saves what was typed. Later ones wait in the
  // queue and get their prompt from answer_head() when they reach the head, so saved_line_ is not
  // overwritten.
  if (questions_.size() == 1) {
    erase();
    saved_line_ = editor_.line();
    editor_.clear_line();
    editor_.set_prompt(next_prompt());
    draw();
  }
  // Cancelling is the normal way to wake, so as_tuple returns the error as a value instead of
  // throwing it.
  co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return *answer;
}

void Console::answer_head(std::optional<std::string> answer) {
  if (questions_.empty()) return;
  Question q = std::move(questions_.front());
  questions_.pop_front();
  *q.answer = std::move(answer);
  q.wake->cancel();
  if (stopped_) return;
  erase();
  editor_.clear_line();
  // The user's line returns after the last question. With two queued, the first answer leaves it
  // in saved_line_.
  if (questions_.empty() && !saved_line_.empty()) {
    editor_.insert(saved_line_);
    saved_line_.clear();
  }
  editor_.set_prompt(next_prompt());
  draw();
}

asio::awaitable<std::optional<bool>> Console::confirm(Ask, std::string, std::string question) {
  for (;;) {
    const auto answer = co_await ask(question);
    // Kept apart from false, so a caller can tell "nobody could answer" from "no".
    if (!answer) co_return std::nullopt;
    std::string a;
    // Blanks are dropped wherever they stand and letters lowered, so " Yes " counts as "yes".
    // Enter alone gives an empty string and means no.
    for (char c : *answer)
      if (c != ' ' && c != '\t') a += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (a == "y" || a == "yes") co_return true;
    if (a.empty() || a == "n" || a == "no") co_return false;
    status(style_.yellow("Please answer y or n."));
  }
}

asio::awaitable<void> Console::page(std::string title, std::string contents) {
  const auto lines = split_text_lines(contents);
  const std::string header = style_.bold(fmt::format("── {} ──", title)) + "\n";
  if (mode_ != Mode::Interactive || stopped_ || !started_) {
    std::string text = header;
    for (const auto& l : lines) text += l + "\n";
    if (mode_ == Mode::Quiet) {
      write_fd(2, text);
    } else {
      write(text);
    }
    co_return;
  }
  // Leaves three rows free: 24 rows give 21 lines at a time, and 6 rows or fewer give 3. In the
  // first case 50 lines pause after 21 and 42, and the last 8 end without a question.
  const std::size_t chunk = screen_.rows() > 6 ? screen_.rows() - 3 : 3;
  print_above(header);
  std::size_t shown = 0;
  while (shown < lines.size()) {
    std::string text;
    const std::size_t end = std::min(lines.size(), shown + chunk);
    for (; shown < end; ++shown) text += lines[shown] + "\n";
    print_above(text);
    if (shown >= lines.size()) break;
    const auto answer = co_await ask(fmt::format("-- {} of {} lines: Enter for more, q to stop -- ", shown, lines.size()));
    // Anything but spaces stops, not just q, which is how the "n" from interrupt() ends the pager.
    if (!answer || answer->find_first_not_of(' ') != std::string::npos) {
      print_above(style_.dim("(the rest is not shown)"));
      break;
    }
  }
}

void Console::read_terminal() {
  if (!input_ || stopped_) return;
  // Waits until input is ready and leaves the reading to the editor, then arms itself again. An
  // error ends the chain.
  input_->async_wait(asio::posix::stream_descriptor::wait_read, [this](boost::system::error_code ec) {
    if (ec || stopped_) return;
    editor_.read_char();
    read_terminal();
  });
}

void Console::read_lines() {
  if (!input_ || stopped_) return;
  asio::async_read_until(*input_, line_buffer_, '\n', [this](boost::system::error_code ec, std::size_t n) {
    if (stopped_) return;
    if (n > 0) {
      // The buffer may already hold later lines, so exactly the n bytes up to and including the
      // line break are copied and consumed.
      std::string line(asio::buffers_begin(line_buffer_.data()), asio::buffers_begin(line_buffer_.data()) + n);
      line_buffer_.consume(n);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      if (callbacks_.on_line) callbacks_.on_line(std::move(line));
      if (stopped_) return;
    }
    if (ec) {
      // The last line may lack its line break.
      if (line_buffer_.size() > 0) {
        std::string rest(asio::buffers_begin(line_buffer_.data()), asio::buffers_end(line_buffer_.data()));
        line_buffer_.consume(line_buffer_.size());
        if (callbacks_.on_line) callbacks_.on_line(std::move(rest));
        if (stopped_) return;
      }
      if (callbacks_.on_eof) callbacks_.on_eof();
      return;
    }
    read_lines();
  });
}

void Console::line_ended(std::optional<std::string> line) {
  if (stopped_) return;
  if (!line) {
    // End of input: nothing was typed, the prompt is left where it is.
    screen_.set_drawn(false);
    editor_.restart(next_prompt());
    write("\r\x1b[J");
    draw();
    on_line(std::move(line));
    return;
  }
  // libedit has ended the line and moved below it, leaving the redrawn part
  // above the typed line. Both are taken off, the typed line is written as
  // output (so it stays in the transcript in its place), and the redrawn part
  // is put back below it.
  const std::string prompt = committed_prompt();
  const std::size_t line_rows = text_rows(shown_prompt_ + *line, screen_.columns());
  editor_.restart(next_prompt());
  screen_.erase_above_ended_line(line_rows);
  ++breaks_;
  write(prompt + *line + "\n");
  draw();
  on_line(std::move(line));
}

void Console::on_line(std::optional<std::string> line) {
  // A line that answers a question goes neither into the history nor to on_line.
  if (!questions_.empty()) {
    answer_head(line.value_or(""));
    return;
  }
  if (!line) {
    if (callbacks_.on_eof) callbacks_.on_eof();
    return;
  }
  if (!line->empty()) editor_.add_history(*line);
  if (callbacks_.on_line) callbacks_.on_line(std::move(*line));
}

void Console::interrupt() {
  if (interrupt_command && interrupt_command()) return;
  if (mode_ == Mode::Interactive && started_ && !stopped_) {
    if (!questions_.empty()) {
      // "no" to a question, "stop" to the pager.
      answer_head(std::string("n"));
      return;
    }
    // Before the typed line: a second Ctrl-C soon after leaves.
    if (stop_running && stop_running()) return;
    if (!editor_.line_empty()) {
      erase();
      editor_.clear_line();
      draw();
      return;
    }
  }
  if (callbacks_.on_interrupt) callbacks_.on_interrupt();
}

void Console::resized() {
  if (mode_ != Mode::Interactive || !started_ || stopped_) return;
  // The live block and the unfinished line are drawn again for the new size.
  erase();
  editor_.resized();
  draw();
}

}  // namespace tavrel::client
