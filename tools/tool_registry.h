#pragma once
// Sub-commands of tavrel-tool. Each reads one JSON object per input line and
// answers one JSON value per output line; a file registers its commands with
// a static ToolCommand.

#include <functional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace tavrel::tool {

using Handler = std::function<boost::json::value(const boost::json::object& input)>;

struct ToolCommand {
  ToolCommand(std::string name, std::string help, Handler handler);
};

}  // namespace tavrel::tool
