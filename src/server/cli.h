#pragma once
// The server's command line: -p/--port, and --version.

#include <cstdint>
#include <iosfwd>
#include <optional>

namespace tavrel::server {

inline constexpr std::uint16_t kDefaultPort = 65432;

struct ServerOptions {
  std::uint16_t port = kDefaultPort;
};

// Reads the command line into `options`. Empty when the server should start;
// otherwise the process's exit status, after the usage message (on `err`) or
// the help (on `out`) was written.
std::optional<int> parse_command_line(int argc, const char* const* argv, ServerOptions& options,
                                      std::ostream& out, std::ostream& err);

}  // namespace tavrel::server
