#pragma once
// Colours for the terminal, or none: on a terminal unless NO_COLOR is set
// (to anything but the empty text) or --no-color was given.

#include <string>
#include <string_view>

namespace tavrel::client {

class Style {
 public:
  explicit Style(bool color = false) : color_(color) {}
  bool color() const { return color_; }

  std::string bold(std::string_view s) const { return wrap("1", s); }
  std::string dim(std::string_view s) const { return wrap("2", s); }
  std::string red(std::string_view s) const { return wrap("31", s); }
  std::string green(std::string_view s) const { return wrap("32", s); }
  std::string yellow(std::string_view s) const { return wrap("33", s); }
  std::string cyan(std::string_view s) const { return wrap("36", s); }

  // `no_color_env` is NO_COLOR's value, null when unset.
  static bool wants_color(bool is_tty, bool no_color_flag, const char* no_color_env) {
    return is_tty && !no_color_flag && (no_color_env == nullptr || *no_color_env == '\0');
  }

 private:
  std::string wrap(std::string_view code, std::string_view s) const {
    if (!color_ || s.empty()) return std::string(s);
    std::string out = "\x1b[";
    out.append(code).append("m").append(s).append("\x1b[0m");
    return out;
  }
  bool color_;
};

}  // namespace tavrel::client
