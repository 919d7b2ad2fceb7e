/*
 * Carries tool calls through plain text in both directions: it writes the prompt that teaches a
 * model the format, and reads the calls back out of the model's reply. The reader walks the reply
 * from one open tag to the next, collects the text between calls, and hands each body to a helper
 * that appends either a call or a problem to the shared result. Problems can then be turned into a
 * message for the model, which repeats the same format text as the prompt.
 */
#include "libs/util/tool_calls/text_protocol.h"

#include <boost/json/serialize.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "libs/util/text/text.h"
#include "libs/util/tool_calls/lenient_json.h"

namespace tavrel::tool_calls {
namespace {

namespace json = boost::json;

// Left without its > so that a tag with attributes is found too. The match alone proves nothing:
// "<tool_calls>" begins the same way, so the character after it has to be checked.
constexpr std::string_view kOpen = "<tool_call";
constexpr std::string_view kClose = "</tool_call>";
constexpr std::size_t kMaxTagBytes = 200;  // <tool_call name="..."> and nothing much more

constexpr const char* kFormat =
    "<tool_call>\n"
    "{\"name\": \"TOOL_NAME\", \"arguments\": {\"ARGUMENT\": \"VALUE\"}}\n"
    "</tool_call>";

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The JSON inside a fence (```json ... ```), when the body is fenced.
std::string_view unfenced(std::string_view body) {
  body = trimmed(body);
  if (body.substr(0, 3) != "```") return body;
  const auto line_end = body.find('\n');
  if (line_end == std::string_view::npos) return body.substr(3);
  // The whole first line goes, so the language word after the backticks does not matter. The
  // closing fence is optional.
  body.remove_prefix(line_end + 1);
  body = trimmed(body);
  if (body.size() >= 3 && body.substr(body.size() - 3) == "```") body.remove_suffix(3);
  return body;
}

// The value of name="..." (or '...', or bare) in the open tag's attributes.
std::string name_attribute(std::string_view attrs) {
  const auto at = attrs.find("name");
  if (at == std::string_view::npos) return "";
  std::size_t i = at + 4;
  while (i < attrs.size() && space(attrs[i])) ++i;
  if (i >= attrs.size() || attrs[i] != '=') return "";
  ++i;
  while (i < attrs.size() && space(attrs[i])) ++i;
  if (i >= attrs.size()) return "";
  if (attrs[i] == '"' || attrs[i] == '\'') {
    const auto end = attrs.find(attrs[i], i + 1);
    return std::string(attrs.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1));
  }
  // A bare value also ends at a slash, so that name=x/ from a self-closing tag yields "x".
  std::size_t end = i;
  while (end < attrs.size() && !space(attrs[end]) && attrs[end] != '/') ++end;
  return std::string(attrs.substr(i, end - i));
}

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
}

// Shown in a problem: at most 60 characters, on one line.
std::string quoted(std::string_view s) {
  std::string one_line;
  for (char c : s) one_line += (c == '\n' || c == '\r') ? ' ' : c;
  if (cp_length(one_line) > 60) one_line = std::string(cp_substr(one_line, 0, 60)) + "…";
  return "\"" + one_line + "\"";
}

// A code fence the model put around the call itself, left in the text.
void drop_fence_before(std::string& text) {
  std::size_t end = text.size();
  while (end > 0 && space(text[end - 1])) --end;
  const auto line_start = text.rfind('\n', end == 0 ? 0 : end - 1);
  const std::size_t from = line_start == std::string::npos ? 0 : line_start + 1;
  std::string_view last(text.data() + from, end - from);
  // With "Sure:\n```xml\n" the blanks at the end are skipped, the last line is "```xml", and the
  // text is cut to "Sure:\n". A last line with a space in it, such as "``` some words", is left
  // alone.
  if (last.substr(0, 3) == "```" && last.find(' ') == std::string_view::npos) text.resize(from);
}

// Gives the position after a closing fence line, or `at` unchanged when none follows, so the
// blanks skipped while looking stay in the text. "```cpp" does not count, since it opens a block
// that belongs to the reply.
std::size_t skip_fence_after(std::string_view reply, std::size_t at) {
  std::size_t i = at;
  while (i < reply.size() && space(reply[i])) ++i;
  if (reply.substr(i, 3) != "```") return at;
  i += 3;
  while (i < reply.size() && reply[i] != '\n') {
    if (!space(reply[i])) return at;  // an opening fence of something else
    ++i;
  }
  return i < reply.size() ? i + 1 : i;
}

// `body` is a view into the reply, so the reply must outlive the call's reading.
struct CallText {
  std::string attr_name;
  std::string_view body;
};

// Adds exactly one entry to `out`, a call or a problem, so every early return has to push a
// problem first. An empty body is fine when the tag gave the name: the call then has no arguments.
void read_call(const CallText& call, std::size_t number, const std::vector<std::string>& known, ParsedReply& out) {
  const std::string where = fmt::format("call {}", number);
  const std::string_view body = unfenced(call.body);
  json::object arguments;
  std::string name = call.attr_name;
  if (!body.empty()) {
    std::string error;
    auto value = parse_lenient_json(body, error);
    if (!value) {
      out.problems.push_back(fmt::format("{}{}: its JSON {} is not valid ({})", where,
                                         name.empty() ? "" : " (" + name + ")", quoted(body), error));
      return;
    }
    if (!value->is_object()) {
      out.problems.push_back(fmt::format("{}: {} is not a JSON object", where, quoted(body)));
      return;
    }
    json::object obj = std::move(value->as_object());
    const json::value* inner_name = obj.if_contains("name");
    // Decides whether the object is the full call or just the arguments of a tool named in the
    // tag. With the tag naming read_file, {"name": "read_file", "arguments": {}} is the full call,
    // while {"name": "notes.txt"} is plain arguments, because a tool may have an argument called
    // "name". Even an equal name is not enough by itself: it must stand alone or come with
    // "arguments" or "parameters".
    const bool wrapped = inner_name && inner_name->is_string() &&
                         (name.empty() || name == std::string_view(inner_name->as_string())) &&
                         (obj.size() == 1 || obj.contains("arguments") || obj.contains("parameters"));
    if (name.empty() || wrapped) {
      if (!inner_name || !inner_name->is_string()) {
        out.problems.push_back(fmt::format("{}: it names no tool (the JSON needs \"name\" and \"arguments\")", where));
        return;
      }
      name = std::string(inner_name->as_string());
      json::value* args = obj.if_contains("arguments");
      // "arguments" wins when both are present. If neither is there, or the value is null, the
      // call goes on with an empty object.
      if (!args) args = obj.if_contains("parameters");
      if (args && args->is_string()) {  // arguments written as a JSON text, as OpenAI sends them
        std::string error;
        auto parsed = parse_lenient_json(std::string(args->as_string()), error);
        if (!parsed || !parsed->is_object()) {
          out.problems.push_back(fmt::format("{} ({}): its arguments are not a JSON object", where, name));
          return;
        }
        arguments = std::move(parsed->as_object());
      } else if (args && args->is_object()) {
        arguments = std::move(args->as_object());
      } else if (args && !args->is_null()) {
        out.problems.push_back(fmt::format("{} ({}): its arguments are not a JSON object", where, name));
        return;
      }
    } else {
      arguments = std::move(obj);
    }
  }
  if (!valid_name(name)) {
    out.problems.push_back(name.empty() ? fmt::format("{}: it names no tool", where)
                                        : fmt::format("{}: {} is not a tool name", where, quoted(name)));
    return;
  }
  // An empty list switches this check off, and any well-formed name is accepted.
  if (!known.empty() && std::find(known.begin(), known.end(), name) == known.end()) {
    out.problems.push_back(
        fmt::format("{}: there is no tool named \"{}\"; the tools are {}", where, name, join(known, ", ")));
    return;
  }
  out.calls.push_back({std::move(name), std::move(arguments)});
}

// Arguments for the prompt's example call: each required argument with a
// stand-in of its type, so the example is a call the tool would take.
json::object example_arguments(const json::object& schema) {
  json::object out;
  const json::value* props = schema.if_contains("properties");
  const json::value* required = schema.if_contains("required");
  if (!props || !props->is_object() || !required || !required->is_array()) return out;
  for (const auto& name : required->as_array()) {
    if (!name.is_string()) continue;
    const json::value* prop = props->as_object().if_contains(name.as_string());
    // A property that is not described, or whose "type" is not a single string (a list of types,
    // say), is treated as a string. Required "path" (string) and "limit" (integer) give {"path":
    // "...", "limit": 1}.
    const json::value* type = prop && prop->is_object() ? prop->as_object().if_contains("type") : nullptr;
    const std::string_view t = type && type->is_string() ? std::string_view(type->as_string()) : "string";
    if (t == "integer" || t == "number") out[name.as_string()] = 1;
    else if (t == "boolean") out[name.as_string()] = false;
    else if (t == "array") out[name.as_string()] = json::array();
    else if (t == "object") out[name.as_string()] = json::object();
    else out[name.as_string()] = "...";
  }
  return out;
}

}  // namespace

std::string text_protocol_prompt(const std::vector<ToolDescription>& tools) {
  std::string out =
      "You can use tools. To call one, write the call in your reply in exactly this form, and nothing else on "
      "those lines:\n\n";
  out += kFormat;
  out +=
      "\n\nThe arguments are a JSON object with double-quoted names and strings. You may write several calls, one "
      "after another. After your calls, stop writing: the results come back in the next message, and then you go "
      "on. When you need no tool, answer in plain text without any <tool_call>.\n\nThe tools:\n";
  for (const auto& t : tools) {
    out += "\n- " + t.name + ": " + t.description + "\n  arguments (JSON Schema): " + json::serialize(t.parameters) +
           "\n";
  }
  // The example calls the first tool listed, so the order of `tools` decides what the model sees;
  // the placeholder name is used only when there are none.
  json::object example{{"name", tools.empty() ? std::string("TOOL_NAME") : tools.front().name},
                       {"arguments", tools.empty() ? json::object() : example_arguments(tools.front().parameters)}};
  out += "\nFor example:\n\n<tool_call>\n" + json::serialize(example) + "\n</tool_call>\n";
  return out;
}

ParsedReply parse_tool_calls(std::string_view reply, const std::vector<std::string>& known_tools,
                             const ParseLimits& limits) {
  ParsedReply out;
  std::size_t pos = 0, number = 0;
  while (pos < reply.size()) {
    const std::size_t open = reply.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    const std::size_t after_name = open + kOpen.size();
    if (after_name < reply.size() && reply[after_name] != '>' && !space(reply[after_name])) {
      out.text += reply.substr(pos, after_name - pos);  // <tool_calls>, <tool_caller>: not ours
      pos = after_name;
      continue;
    }
    out.text += reply.substr(pos, open - pos);
    drop_fence_before(out.text);
    ++number;
    // Open tags are counted whether or not their call could be read. With a limit of 16 the 17th
    // ends the reading, and setting `pos` to the end keeps the rest out of the text as well.
    if (number > limits.max_calls) {  // the rest of the reply is not read: it could cost time in proportion to its square
      out.problems.push_back(
          fmt::format("only {} tool calls are read from one reply; the others were dropped", limits.max_calls));
      pos = reply.size();
      break;
    }
    // The > must come within kMaxTagBytes of the tag's name. Without that bound, an unclosed tag
    // would take a > from much later in the reply and swallow everything before it as attributes.
    const std::size_t tag_end = reply.substr(0, after_name + kMaxTagBytes).find('>', after_name);
    if (tag_end == std::string_view::npos) {
      out.problems.push_back(fmt::format("call {}: its tag <tool_call is not closed with >", number));
      // Only the "<tool_call" itself is dropped; what follows is scanned again as ordinary text.
      pos = after_name;
      continue;
    }
    const std::string_view attrs = reply.substr(after_name, tag_end - after_name);
    const bool self_closing = !attrs.empty() && attrs.back() == '/';  // <tool_call name="x"/>
    std::size_t body_end = self_closing ? tag_end + 1 : reply.find(kClose, tag_end + 1);
    const std::size_t next_open = reply.find(kOpen, tag_end + 1);
    std::size_t resume;
    if (self_closing) {
      resume = body_end;
    } else if (body_end != std::string_view::npos && (next_open == std::string_view::npos || body_end < next_open)) {
      resume = body_end + kClose.size();
    } else {  // the closing tag is missing: the call runs to the next one or to the end
      // In <tool_call>A<tool_call>B</tool_call> the only closing tag lies beyond the second open
      // tag, so it belongs to B. The first call gets the body A, and reading resumes at the second
      // tag.
      body_end = next_open == std::string_view::npos ? reply.size() : next_open;
      resume = body_end;
    }
    // Cannot wrap around: `body_end` is at least tag_end + 1 in every branch, and equals it for a
    // self-closing tag, whose body is empty. A call that is too long is still skipped as a whole,
    // so its body does not leak into the text.
    if (body_end - tag_end - 1 > limits.max_call_bytes) {
      out.problems.push_back(fmt::format("call {}: it is longer than {} bytes", number, limits.max_call_bytes));
    } else {
      const std::string_view body = reply.substr(tag_end + 1, body_end - tag_end - 1);
      read_call({name_attribute(attrs), body}, number, known_tools, out);
    }
    // `resume` lies past the open tag, so each round moves forward and the loop ends.
    pos = skip_fence_after(reply, resume);
  }
  if (pos < reply.size()) out.text += reply.substr(pos);
  out.text = std::string(trimmed(out.text));
  return out;
}

std::string correction_message(const std::vector<std::string>& problems) {
  std::string out = "Your tool call could not be read: " + join(problems, "; ") + ".\n\n";
  out += "Write each tool call in this form, with the arguments as a JSON object in double quotes, and send it again:\n\n";
  out += kFormat;
  out += "\n";
  return out;
}

}  // namespace tavrel::tool_calls
