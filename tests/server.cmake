# Server process tests: logging and paths, the keyed queue and background
# tasks, the command line, the HTTP application and its network side.
tavrel_test(tavrel_util_test
  SOURCES
    libs/util/async_task_test.cpp
    libs/util/logging_test.cpp
    libs/util/paths_test.cpp
    libs/util/subscription_queue_test.cpp
  LIBS tavrel_server)

tavrel_test(tavrel_server_test
  SOURCES
    server/application_test.cpp
    server/cli_test.cpp
    server/lifecycle_test.cpp
  LIBS tavrel_server)

tavrel_test(tavrel_http_server_test
  SOURCES server/http_server_test.cpp
  LIBS tavrel_server)
