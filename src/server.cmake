# The server process: logging and the global folder, the keyed queue and
# background tasks, the HTTP application and its network side, start and stop.
find_package(Boost 1.81.0 EXACT REQUIRED COMPONENTS url)

tavrel_component(tavrel_server
  libs/util/async_task.cpp
  libs/util/error_format.cpp
  libs/util/logging.cpp
  libs/util/paths.cpp
  libs/util/subscription_queue.cpp
  server/application.cpp
  server/cli.cpp
  server/connection_module.cpp
  server/gui_module.cpp
  server/http_server.cpp
  server/ide_module.cpp
  server/session_registry.cpp
)
target_link_libraries(tavrel_server
  PUBLIC Boost::json fmt::fmt Threads::Threads ${CMAKE_DL_LIBS}
  PRIVATE Boost::url CLI11::CLI11)
