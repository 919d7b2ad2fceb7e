// tavrel-tool config-load: {"path": file} -> {"config": JSON form} or
// {"failure": text, "trace": error with its trace}: a configuration script
// loaded as a session would load it (without the history entry), to check a
// user's config.py or the shipped template.
// tavrel-tool python: {"source": text, "variable": name} -> {"value": JSON}:
// runs Python source with `tavreldev` available, as a configuration script.

#include <stdexcept>
#include <string>

#include <boost/json/object.hpp>

#include "core/config_loader.h"
#include "libs/python/interpreter.h"
#include "tool_registry.h"

namespace tavrel::tool {
namespace {

std::string text_member(const boost::json::object& input, const char* name, const char* fallback = nullptr) {
  const boost::json::value* v = input.if_contains(name);
  if (!v && fallback) return fallback;
  if (!v || !v->is_string()) throw std::invalid_argument(std::string("\"") + name + "\" must be a string");
  return std::string(v->get_string());
}

boost::json::value config_load(const boost::json::object& input) {
  LoadedConfig loaded = read_config_file(text_member(input, "path"));
  if (loaded.failure) return boost::json::object{{"failure", loaded.failure->text}, {"trace", loaded.failure->trace}};
  return boost::json::object{{"config", loaded.config->to_json()}};
}

boost::json::value python_eval(const boost::json::object& input) {
  try {
    return boost::json::object{
        {"value", python::run_source(text_member(input, "source"), text_member(input, "variable", "result")).to_json()}};
  } catch (const python::ScriptError& e) {
    return boost::json::object{{"failure", e.what()}, {"trace", e.traceback()}};
  }
}

const ToolCommand kConfigLoad("config-load",
                              "{\"path\": file} -> {\"config\": JSON form} or {\"failure\": text, \"trace\": trace}",
                              config_load);
const ToolCommand kPython("python",
                          "{\"source\": Python text, \"variable\": name (default result)} -> {\"value\": JSON} or "
                          "{\"failure\": text, \"trace\": trace}",
                          python_eval);

}  // namespace
}  // namespace tavrel::tool
