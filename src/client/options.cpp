/*
 * Turns argv into ClientOptions with CLI11 and decides whether the client runs at all. Flags are
 * bound straight to the caller's struct, while the ports, workspace, session and open files go
 * through locals that are checked or made absolute after parsing. An empty result means run; 0
 * follows the help or the version, and 2 follows a refused command line or folder.
 */
#include "client/options.h"

#include <filesystem>
#include <ostream>

#include <CLI/CLI.hpp>

#include "libs/constants/version.h"

namespace tavrel::client {

namespace fs = std::filesystem;

namespace {

// Works on the text alone, so the path need not exist and links are not resolved. With base
// /home/u, "../x/" becomes /home/u/../x/, then /home/x/, then /home/x. The size check keeps "/"
// itself.
std::string absolute_path(const std::string& path, const fs::path& base) {
  fs::path p(path);
  if (p.is_relative()) p = base / p;
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::optional<int> parse_client_command_line(int argc, const char* const* argv, ClientOptions& options,
                                             std::ostream& out, std::ostream& err) {
  CLI::App app(
      "Tavrel in a terminal: takes the place of one IDE window and its panel for a workspace folder.\n"
      "Lines you type go to the assistant; lines starting with ':' are the client's own commands\n"
      "(:help lists them).",
      "tavrel");
  // An int, so that the range check sees the number as typed before it is narrowed to 16 bits.
  int port = options.port;
  std::string workspace = ".";
  std::string session;
  std::vector<std::string> open;
  app.add_option("workspace", workspace, "workspace folder")->capture_default_str();
  app.add_option("-p,--port", port, "port of the server")
      ->capture_default_str()
      ->check(CLI::Range(1, 65535));
  app.add_option("-s,--session", session, "resume the session with this id");
  app.add_option("-o,--open", open, "a file reported to the server as open in the editor (repeatable)");
  app.add_flag("--once", options.once, "read a question from standard input, print the answer and exit");
  app.add_flag("--no-color", options.no_color, "plain text without colours (so does NO_COLOR)");
  app.add_flag("--web", options.web, "serve the assistant as a page in the browser instead of the terminal");
  // 0 means not given: the range check refuses a typed 0, so the two cannot be confused.
  int web_port = 0;
  app.add_option("--web-port", web_port, "port of the page on 127.0.0.1 (default: a free one); implies --web")
      ->check(CLI::Range(1, 65535));
  app.add_flag("--list-sessions", options.list_sessions, "list the saved sessions (id, time, first question, workspace), then exit");
  bool no_start = false;
  app.add_flag("--no-start", no_start, "never start a server; fail when none answers");
  bool version = false;
  app.add_flag("--version", version, "print the version and the commit, then exit");
  // CLI11 reports a help request by throwing too, with a type derived from ParseError, so its
  // handler has to come first.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    err << "tavrel: " << e.what() << "\n\n" << app.help();
    return 2;
  }
  // Answered before the folder checks, so a bad workspace does not get in the way.
  if (version) {
    out << "tavrel " << TAVREL_VERSION << " (commit " << TAVREL_COMMIT << ")\n";
    return 0;
  }
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) {
    err << "tavrel: cannot read the current folder: " << ec.message() << "\n";
    return 2;
  }
  options.port = static_cast<std::uint16_t>(port);
  // Done before the --once check, so that --once with --web-port 8080 is refused as well.
  if (web_port != 0) {
    options.web = true;
    options.web_port = static_cast<std::uint16_t>(web_port);
  }
  if (options.web && options.once) {
    err << "tavrel: --once answers on standard output; it cannot be used with --web\n";
    return 2;
  }
  options.workspace = absolute_path(workspace, cwd);
  if (!fs::is_directory(options.workspace, ec)) {
    err << "tavrel: the workspace folder " << options.workspace << " does not exist\n";
    return 2;
  }
  if (!session.empty()) options.session_id = session;
  options.start_server = !no_start;
  options.open_files.clear();
  for (const auto& f : open) options.open_files.push_back(absolute_path(f, cwd));
  return std::nullopt;
}

}  // namespace tavrel::client
