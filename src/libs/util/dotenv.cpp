/*
 * Reads assignments from ".env" text and puts them into the process environment. Each file is read
 * whole, parsed by parse_dotenv into name and value pairs, and handed to setenv with overwrite
 * off. The first setter of a name therefore wins, within one file as well as between files, which
 * makes the order of the calls in load_dotenv_files significant.
 */
#include "libs/util/dotenv.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "libs/util/paths.h"
#include "libs/util/text/text.h"

namespace tavrel {

namespace {

std::string trim(const std::string& s) {
  // Including \r drops the carriage return that CRLF files leave at the end of a line.
  std::size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool valid_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-')) return false;
  return true;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_dotenv(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view line : split_lf(text)) {
    std::string t = trim(std::string(line));
    if (t.empty() || t[0] == '#') continue;
    if (t.rfind("export ", 0) == 0) t = trim(t.substr(7));
    // The first "=" splits the line, so A=b=c gives the value b=c.
    std::size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string name = trim(t.substr(0, eq));
    if (!valid_name(name)) continue;
    std::string rest = trim(t.substr(eq + 1));
    std::string value;
    if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
      char quote = rest[0];
      bool closed = false;
      for (std::size_t k = 1; k < rest.size(); ++k) {
        char c = rest[k];
        // Whatever follows the closing quote is ignored, such as a trailing comment.
        if (c == quote) {
          closed = true;
          break;
        }
        if (quote == '"' && c == '\\' && k + 1 < rest.size()) {
          char n = rest[++k];
          // An escape other than \n, \t or \r yields the character itself, which covers \" and \\.
          value += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
        } else {
          value += c;
        }
      }
      if (!closed) continue;  // unterminated quote: not an assignment
    } else {
      // An unquoted "#" needs a space before it to start a comment: x#y stays whole, x #y becomes
      // x.
      std::size_t hash = rest.find(" #");
      value = trim(hash == std::string::npos ? rest : rest.substr(0, hash));
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

bool load_dotenv(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream buf;
  buf << in.rdbuf();
  for (const auto& [name, value] : parse_dotenv(buf.str())) ::setenv(name.c_str(), value.c_str(), 0);
  return true;
}

void load_dotenv_files() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // A missing file is normal, so the results are ignored.
  if (!ec) load_dotenv((cwd / ".env").string());
  load_dotenv((std::filesystem::path(getGlobalFolderPath()) / ".env").string());
}

}  // namespace tavrel
