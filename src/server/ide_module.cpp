#include "server/ide_module.h"

namespace tavrel::server {

std::unique_ptr<ConnectionModule> make_ide_module() {
  // The IDE extension's protocol is not served yet: the socket is held open
  // until either side ends it.
  return std::make_unique<ConnectionModule>("IDE", "/ide", std::vector<std::string>{}, hold_until_exit);
}

}  // namespace tavrel::server
