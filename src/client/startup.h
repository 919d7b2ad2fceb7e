#pragma once
// What the client needs before it connects: its unique id, kept in the
// global folder, and a server, started in the background when none answers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::client {

// The id the client gives as the IDE installation's unique id: read from
// `path`, or made (a random UUID) and written there on first use.
std::string load_or_create_unique_id(const std::string& path);

// The server program: beside this executable, else on the PATH.
std::optional<std::string> find_server_binary();

// Starts `binary --port port` detached from this process (a session of its
// own, no terminal, output discarded: the server keeps its own log). Throws
// std::runtime_error when it cannot be started.
void start_server_detached(const std::string& binary, std::uint16_t port);

// Starts argv[0] (looked up on the PATH when it has no '/') with `argv`, the
// same way.
void start_detached(const std::vector<std::string>& argv);

}  // namespace tavrel::client
