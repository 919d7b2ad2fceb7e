// tavrel-tool: the maintainers' command-line tool. It exposes the server's
// text utilities line by line so that benchmarks and reference checks can
// drive them from any language.

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "libs/python/interpreter.h"
#include "libs/util/text/json_writer.h"
#include "plugins/kind_catalogue.h"
#include "tool_registry.h"

namespace tavrel::tool {
namespace {

// Holds two tables from name to callable and dispatches the command line to one of them. The
// tables are filled by the constructors of static ToolCommand and ToolProgram objects, so they are
// complete by the time main looks a name up. A program gets the remaining arguments and its return
// value becomes the exit status. A command instead runs in a loop that parses a line of input,
// calls the handler and prints its answer.
struct Entry {
  std::string help;
  Handler handler;
};

// Built on the first call, so a static ToolCommand can register whatever order the files' statics
// are initialised in.
std::map<std::string, Entry>& commands() {
  static std::map<std::string, Entry> m;
  return m;
}

struct ProgramEntry {
  std::string usage;
  Program program;
};

std::map<std::string, ProgramEntry>& programs() {
  static std::map<std::string, ProgramEntry> m;
  return m;
}

int usage() {
  std::cerr << "usage: tavrel-tool <command>\n"
               "Reads one JSON object per line on standard input and writes one per line.\n"
               "commands:\n";
  for (const auto& [name, e] : commands()) std::cerr << "  " << name << "  " << e.help << "\n";
  std::cerr << "commands with arguments:\n";
  for (const auto& [name, e] : programs()) std::cerr << "  " << name << " " << e.usage << "\n";
  return 2;
}

}  // namespace

ToolCommand::ToolCommand(std::string name, std::string help, Handler handler) {
  // Registering a name twice keeps the later entry.
  commands()[std::move(name)] = Entry{std::move(help), std::move(handler)};
}

ToolProgram::ToolProgram(std::string name, std::string usage, Program program) {
  programs()[std::move(name)] = ProgramEntry{std::move(usage), std::move(program)};
}

}  // namespace tavrel::tool

int main(int argc, char** argv) {
  using namespace tavrel::tool;
  std::ios::sync_with_stdio(false);
  if (argc >= 2) {
    if (auto program = programs().find(argv[1]); program != programs().end())
      return program->second.program(std::vector<std::string>(argv + 2, argv + argc));
  }
  // Programs were handled above, so a command followed by extra arguments ends here with status 2.
  if (argc != 2) return usage();
  auto it = commands().find(argv[1]);
  if (it == commands().end()) return usage();
  // The server's kinds, for scripts and for the kinds named in the input.
  try {
    tavrel::python::start_interpreter(tavrel::make_kind_registry());
  } catch (const std::exception& e) {
    // A failed start is reported but does not end the tool: the loop still answers.
    std::cerr << e.what() << '\n';
  }
  const Handler& handler = it->second.handler;
  std::string line;
  while (std::getline(std::cin, line)) {
    boost::json::value answer;
    // A parse error or a throwing handler costs one line, not the run: the answer becomes an
    // "error" object, so output lines stay matched to input lines.
    try {
      boost::json::value input = boost::json::parse(line);
      if (!input.is_object()) throw std::runtime_error("input line is not a JSON object");
      answer = handler(input.get_object());
    } catch (const std::exception& e) {
      answer = boost::json::object{{"error", e.what()}};
    }
    std::cout << tavrel::to_json_text(answer) << '\n' << std::flush;
  }
  return 0;
}
