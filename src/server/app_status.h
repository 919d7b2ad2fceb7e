#pragma once
// Whether a connection module's receive loops should end: set when the server
// is told to stop, tested by each loop before it waits for the next message.

namespace tavrel::server {

struct AppStatus {
  bool should_exit = false;
};

}  // namespace tavrel::server
