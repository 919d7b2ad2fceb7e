#pragma once
// Sub-commands of tavrel-tool. Each reads one JSON object per input line and
// answers one JSON value per output line; a file registers its commands with
// a static ToolCommand. A ToolProgram instead takes its arguments on the
// command line and writes its own output.

#include <functional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace tavrel::tool {

using Handler = std::function<boost::json::value(const boost::json::object& input)>;

struct ToolCommand {
  ToolCommand(std::string name, std::string help, Handler handler);
};

// Gets the arguments after its name; returns the exit status.
using Program = std::function<int(const std::vector<std::string>& args)>;

struct ToolProgram {
  ToolProgram(std::string name, std::string usage, Program program);
};

}  // namespace tavrel::tool
