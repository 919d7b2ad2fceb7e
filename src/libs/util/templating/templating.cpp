/*
 * Renders prompt templates in which a variable named by an absolute path stands for a file. A
 * first parse collects the variable names; each distinct path is then rewritten in the text as a
 * plain name, and its file is read into a value object under that name. The rewritten text is
 * parsed again and rendered with those values.
 */
#include "libs/util/templating/templating.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <boost/json/object.hpp>

#include "libs/util/text/text.h"
#include "libs/util/templating/mustache.h"

namespace tavrel {

namespace {

constexpr char kPathSeparator = '/';

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern matches without moving pos forward, so the loop would never end.
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// The file's text as a text-mode read gives it: UTF-8, with CRLF and lone CR
// line ends read as LF. Throws for folders, unreadable files and non-text.
std::string read_text_file(const std::string& path) {
  std::error_code ec;
  // Opening a folder can succeed on Linux and fail only at the read, so folders are refused first.
  if (std::filesystem::is_directory(path, ec)) {
    throw std::runtime_error("cannot read " + path + " as a text file: " + std::strerror(EISDIR));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path + " as a text file: " + std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path + " as a text file: read error");
  std::string raw = s.str();
  if (!is_valid_utf8(raw)) throw std::runtime_error("cannot read " + path + " as a text file: it is not UTF-8 text");
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      text += '\n';
      // Skips the LF of a CRLF pair: "a\r\nb\rc" gives "a\nb\nc".
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      text += raw[i];
    }
  }
  return text;
}

}  // namespace

std::vector<std::string> get_vars_in_template(std::string_view template_text) {
  return mustache::Template::parse(template_text).variable_names();
}

// In Mustache a slash marks a closing tag and a dot separates the parts of a name; without them
// "/home/me/notes.md" becomes the single key "homemenotesmd".
std::string escape_var(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c != kPathSeparator && c != '.') out += c;
  }
  return out;
}

std::string render_templated_string(std::string_view template_text) {
  std::string text(template_text);
  boost::json::object values;
  std::set<std::string, std::less<>> done;
  for (const std::string& name : get_vars_in_template(template_text)) {
    // A repeated path is skipped, as replace_all has already rewritten every occurrence.
    if (name.empty() || name[0] != kPathSeparator || !done.insert(name).second) continue;
    std::string escaped = escape_var(name);
    replace_all(text, name, escaped);
    std::error_code ec;
    // With ec, a failed lookup counts as absent instead of throwing.
    bool exists = std::filesystem::exists(name, ec);
    values[escaped] = exists ? read_text_file(name) : std::string();
  }
  return mustache::Template::parse(text).render(values);
}

}  // namespace tavrel
