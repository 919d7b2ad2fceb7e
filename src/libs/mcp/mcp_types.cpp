// Lenient readers of a server's answers: a wrong field is dropped, a result
// that is not an object at all is the server's fault, said as such.

#include "libs/mcp/mcp_types.h"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

namespace tavrel::mcp {
namespace json = boost::json;

namespace {

// Converts the JSON of a server's answers into the structs of the header. The readers of whole
// results first pass through this check, the one place here that throws; below that level a
// missing or mistyped field falls back to an empty value or is skipped. Single items are built by
// the smaller readers, which all fetch their texts through text_field. The reference returned here
// points into the caller's value, which must outlive its use.
const json::object& result_object(const json::value& result, const std::string& server, const char* what) {
  if (!result.is_object())
    throw McpError("MCP server \"" + server + "\" sent a " + what + " that is not an object");
  return result.get_object();
}

// Points into the given object, no copy; null both when the field is missing and when it isn't a
// list.
const json::array* array_field(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_array() ? &v->get_array() : nullptr;
}

// Returns a copy, empty when the field is missing or of another type, so callers can read fields
// from it without a check.
json::object object_field(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_object() ? v->get_object() : json::object{};
}

}  // namespace

// The limit counts bytes of the input, and a control byte grows to four characters: ESC (0x1B) is
// written as \x1b, from 0x1B >> 4 = 1 and 0x1B & 15 = 11, the "b". Bytes from 0x80 up pass
// unchanged, so UTF-8 stays readable.
std::string log_safe(std::string_view text, std::size_t limit) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Unsigned matters: as signed chars, bytes from 0x80 up would be negative and pass for control
  // characters.
  for (unsigned char c : text.substr(0, limit)) {
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > limit) out += "...";
  return out;
}

bool is_supported_protocol_version(const std::string& version) {
  for (const char* v : kProtocolVersions) {
    if (version == v) return true;
  }
  return false;
}

std::string text_field(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return {};
  return std::string(v->get_string().data(), v->get_string().size());
}

// Doesn't reject anything: a tool without a name comes back with an empty one, for the caller to
// judge.
Tool read_tool(const json::object& o) {
  Tool t;
  t.name = text_field(o, "name");
  t.title = text_field(o, "title");
  t.description = text_field(o, "description");
  t.input_schema = object_field(o, "inputSchema");
  // A missing, mistyped or empty schema becomes the one that accepts an object of any shape, so
  // callers always find a "type".
  if (t.input_schema.empty()) t.input_schema = json::object{{"type", "object"}};
  if (const json::value* s = o.if_contains("outputSchema"); s && s->is_object()) t.output_schema = s->get_object();
  t.annotations = object_field(o, "annotations");
  // The title beside the name wins; the one in the annotations only fills a gap.
  if (t.title.empty()) t.title = text_field(t.annotations, "title");
  t.raw = o;
  return t;
}

Content read_content(const json::value& v) {
  Content c;
  // A piece that isn't an object becomes an empty Content, so it keeps its place in the list.
  if (!v.is_object()) return c;
  const json::object& o = v.get_object();
  c.raw = o;
  c.type = text_field(o, "type");
  c.text = text_field(o, "text");
  c.data = text_field(o, "data");
  c.mime_type = text_field(o, "mimeType");
  c.uri = text_field(o, "uri");
  c.name = text_field(o, "name");
  // An embedded resource has its fields one level down. They replace the outer ones even when
  // missing there, so uri, text and data come from the inner object alone.
  if (c.type == "resource") {
    json::object r = object_field(o, "resource");
    c.uri = text_field(r, "uri");
    c.mime_type = text_field(r, "mimeType");
    c.text = text_field(r, "text");
    c.data = text_field(r, "blob");
  }
  return c;
}

// A "content" list wins, even an empty one; "toolResult" is looked at only without it.
ToolResult read_tool_result(const json::value& result, const std::string& server) {
  const json::object& o = result_object(result, server, "tool result");
  ToolResult r;
  if (const json::array* content = array_field(o, "content")) {
    for (const json::value& piece : *content) r.content.push_back(read_content(piece));
  } else if (const json::value* legacy = o.if_contains("toolResult")) {
    // 2024-11-05 servers may answer with a bare value.
    Content c;
    c.type = "text";
    // Serialized as JSON, so a bare string keeps its quotes: hi arrives as "hi" with them.
    c.text = json::serialize(*legacy);
    r.content.push_back(std::move(c));
  }
  // An explicit null counts as absent; other values are kept whatever their type.
  if (const json::value* s = o.if_contains("structuredContent"); s && !s->is_null()) r.structured_content = *s;
  if (const json::value* e = o.if_contains("isError"); e && e->is_bool()) r.is_error = e->get_bool();
  return r;
}

Resource read_resource(const json::object& o) {
  // Filled by position: the order must follow the fields of the struct, with the whole object last
  // as raw. Swapping two texts would still compile.
  return Resource{text_field(o, "uri"), text_field(o, "name"), text_field(o, "title"),
                  text_field(o, "description"), text_field(o, "mimeType"), o};
}

ResourceTemplate read_resource_template(const json::object& o) {
  return ResourceTemplate{text_field(o, "uriTemplate"), text_field(o, "name"), text_field(o, "title"),
                          text_field(o, "description"), text_field(o, "mimeType"), o};
}

std::vector<ResourceContents> read_resource_contents(const json::value& result, const std::string& server) {
  const json::object& o = result_object(result, server, "resource");
  std::vector<ResourceContents> out;
  if (const json::array* contents = array_field(o, "contents")) {
    for (const json::value& v : *contents) {
      if (!v.is_object()) continue;
      const json::object& c = v.get_object();
      ResourceContents rc;
      rc.uri = text_field(c, "uri");
      rc.mime_type = text_field(c, "mimeType");
      // The presence of "blob" decides, not its type: a blob that isn't a text gives a binary
      // entry with empty data.
      if (c.contains("blob")) {
        rc.is_text = false;
        rc.blob = text_field(c, "blob");
      } else {
        rc.text = text_field(c, "text");
      }
      out.push_back(std::move(rc));
    }
  }
  return out;
}

Prompt read_prompt(const json::object& o) {
  Prompt p;
  p.name = text_field(o, "name");
  p.title = text_field(o, "title");
  p.description = text_field(o, "description");
  if (const json::array* args = array_field(o, "arguments")) {
    for (const json::value& a : *args) {
      if (!a.is_object()) continue;
      PromptArgument arg{text_field(a.get_object(), "name"), text_field(a.get_object(), "description"), false};
      if (const json::value* r = a.get_object().if_contains("required"); r && r->is_bool()) arg.required = r->get_bool();
      // An argument without a name is dropped from the list, but can still be seen in the prompt's
      // raw.
      if (!arg.name.empty()) p.arguments.push_back(std::move(arg));
    }
  }
  p.raw = o;
  return p;
}

PromptResult read_prompt_result(const json::value& result, const std::string& server) {
  const json::object& o = result_object(result, server, "prompt");
  PromptResult r;
  r.description = text_field(o, "description");
  if (const json::array* messages = array_field(o, "messages")) {
    for (const json::value& m : *messages) {
      if (!m.is_object()) continue;
      const json::value* content = m.get_object().if_contains("content");
      // A message without content keeps its role and its place, with an empty Content. Here
      // content is one object; a list would read as empty too.
      r.messages.push_back(PromptMessage{text_field(m.get_object(), "role"),
                                         content ? read_content(*content) : Content{}});
    }
  }
  return r;
}

}  // namespace tavrel::mcp
