// tavrel: the assistant in a terminal, in place of an IDE window and its panel.

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <iterator>
#include <string>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "client/client_app.h"
#include "client/options.h"
#include "client/saved_sessions.h"
#include "client/web_app.h"
#include "libs/util/paths.h"

// Turns the parsed command line into one way of running: printing the saved sessions, serving a
// web page, answering one question from standard input, or a terminal session. The first check
// that applies decides, so --list-sessions wins over --web. Either app runs as a coroutine on a
// local io_context, and its completion handler sets the exit code and stops the loop.
int main(int argc, char** argv) {
  using namespace tavrel::client;
  // A reader that goes away (tavrel --once | head -1) must not kill the
  // session before it is saved.
  std::signal(SIGPIPE, SIG_IGN);
  // Typed text and the prompt are in the user's character set (UTF-8 as a rule).
  std::setlocale(LC_CTYPE, "");
  ClientOptions options;
  if (auto rc = parse_client_command_line(argc, argv, options, std::cout, std::cerr)) return *rc;

  if (options.list_sessions) {
    std::cout << format_sessions(saved_sessions(tavrel::getGlobalFolderPath()), Style(false));
    return 0;
  }

  if (options.web) {
    boost::asio::io_context ioc;
    int exit_code = 1;
    {
      WebApp app(ioc, options, web_files_folder());
      boost::asio::co_spawn(ioc, app.run(), [&](std::exception_ptr e, int rc) {
        exit_code = e ? 1 : rc;
        ioc.stop();
      });
      ioc.run();
    }
    return exit_code;
  }

  const bool out_tty = ::isatty(1) != 0;
  const bool in_tty = ::isatty(0) != 0;
  const Style style(Style::wants_color(out_tty, options.no_color, std::getenv("NO_COLOR")));
  std::string question;
  Console::Mode mode = Console::Mode::Lines;
  if (options.once) {
    question.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    // Tabs are not trimmed here: "why? \r\n" becomes "why?", but "\t\n" leaves a lone tab.
    while (!question.empty() && (question.back() == '\n' || question.back() == '\r' || question.back() == ' '))
      question.pop_back();
    // Catches what the trimming leaves, such as a question of tabs alone.
    if (question.find_first_not_of(" \t\r\n") == std::string::npos) {
      std::cerr << "tavrel: --once reads the question from standard input, which held none\n";
      return 2;
    }
    mode = Console::Mode::Quiet;
  } else if (in_tty && out_tty) {
    // Both ends must be terminals; with either one redirected the mode stays Lines.
    mode = Console::Mode::Interactive;
  }

  boost::asio::io_context ioc;
  int exit_code = 1;
  {
    ClientApp app(ioc, options, mode, style, question);
    boost::asio::co_spawn(ioc, app.run(), [&](std::exception_ptr e, int rc) {
      exit_code = rc;
      // After an exception rc is only a default value, which as 0 would read as success, so the
      // status is forced to 1.
      if (e) {
        exit_code = 1;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          std::cerr << "tavrel: " << ex.what() << "\n";
        } catch (...) {
          std::cerr << "tavrel: unexpected failure\n";
        }
      }
      // Without the stop, run() would go on for as long as other work is pending on the loop.
      ioc.stop();
    });
    ioc.run();
  }
  return exit_code;
}
