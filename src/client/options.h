#pragma once
// The terminal client's command line.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::client {

inline constexpr std::uint16_t kDefaultPort = 65432;

struct ClientOptions {
  std::uint16_t port = kDefaultPort;
  // Absolute, without a trailing separator.
  std::string workspace;
  std::optional<std::string> session_id;
  // Absolute paths of the files the client reports as open and visible.
  std::vector<std::string> open_files;
  // Read the question from standard input, print the answer, exit.
  bool once = false;
  bool no_color = false;
  // Start a server in the background when none answers.
  bool start_server = true;
  // Serve the assistant as a page on 127.0.0.1 instead of the terminal.
  bool web = false;
  std::uint16_t web_port = 0;  // 0: a free port
  // Print the saved sessions and exit.
  bool list_sessions = false;
};

// Reads the command line. Empty when the client should run; otherwise the
// exit status, after the help (on `out`) or the error (on `err`).
std::optional<int> parse_client_command_line(int argc, const char* const* argv, ClientOptions& options,
                                             std::ostream& out, std::ostream& err);

}  // namespace tavrel::client
