#include "server/gui_module.h"

namespace tavrel::server {

std::unique_ptr<ConnectionModule> make_gui_module() {
  // The chat panel's protocol is not served yet: the socket is held open
  // until either side ends it.
  return std::make_unique<ConnectionModule>("panel", "/gui", std::vector<std::string>{"session_id"},
                                            hold_until_exit);
}

}  // namespace tavrel::server
