#pragma once
// The input line of an interactive terminal, edited with libedit through its
// callback interface (the caller feeds it a character whenever standard input
// is readable): history kept in a file, Tab completing words at the start of
// the line. libedit keeps one line for the whole process, so one editor is
// active at a time.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::client {

class LineEditor {
 public:
  // A line the user ended, or none at the end of input (Ctrl-D).
  using LineHandler = std::function<void(std::optional<std::string>)>;

  explicit LineEditor(std::string history_file) : history_file_(std::move(history_file)) {}
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Reads the history and shows the prompt; lines go to `on_line`.
  void start(const std::string& prompt, LineHandler on_line);
  // Writes the history; no more lines are read.
  void stop();
  // A fresh prompt after a line ended (libedit's callback interface needs it
  // after each line).
  void restart(const std::string& prompt);

  // Reads what standard input has ready.
  void read_char();
  void set_prompt(const std::string& prompt);
  // Draws the prompt and the line again.
  void redisplay();
  void resized();

  // The line typed so far.
  std::string line() const;
  bool line_empty() const;
  // Columns the line takes up to the cursor.
  std::size_t width_to_cursor() const;
  void clear_line();
  void insert(const std::string& text);
  void add_history(const std::string& line);

  // Words offered by Tab at the start of the line.
  void set_completions(std::vector<std::string> words) { completions_ = std::move(words); }
  // The workspace's files, asked for when Tab completes a file name.
  void set_files(std::function<std::vector<std::string>()> files) { files_ = std::move(files); }

 private:
  static void line_handler(char* line);
  static char** complete(const char* text, int start, int end);

  std::string history_file_;
  LineHandler on_line_;
  std::vector<std::string> completions_;
  std::function<std::vector<std::string>()> files_;
};

}  // namespace tavrel::client
