/*
 * Reads the command line into the options. An empty result means go on and start; otherwise it is
 * the exit code, 0 after help or version and 2 after a bad argument, with the options left
 * unchanged.
 */
#include "server/cli.h"

#include <ostream>

#include <CLI/CLI.hpp>

#include "libs/constants/version.h"

namespace tavrel::server {

std::optional<int> parse_command_line(int argc, const char* const* argv, ServerOptions& options,
                                      std::ostream& out, std::ostream& err) {
  CLI::App app("Tavrel server", "tavrel-server");
  // Parsed as an int so that 70000 reaches the range check and is refused, rather than wrapping in
  // the narrowing cast below.
  int port = options.port;
  app.add_option("-p,--port", port, "server port")
      ->capture_default_str()
      ->check(CLI::TypeValidator<int>())
      ->check(CLI::Range(1, 65535));
  bool version = false;
  app.add_flag("--version", version, "print the version and the commit, then exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    err << "error: " << e.what() << "\n\n" << app.help();
    return 2;
  }
  if (version) {
    out << "tavrel-server " << TAVREL_VERSION << " (commit " << TAVREL_COMMIT << ")\n";
    return 0;
  }
  options.port = static_cast<std::uint16_t>(port);
  return std::nullopt;
}

}  // namespace tavrel::server
