#include "libs/util/protocol/envelope.h"

#include <boost/json/parse.hpp>

#include "libs/util/text/json_writer.h"

namespace tavrel::protocol {

namespace json = boost::json;

namespace {

std::optional<Envelope> read_envelope(const json::value& parsed) {
  const json::object* object = parsed.if_object();
  if (!object) return std::nullopt;
  const json::value* type = object->if_contains("messageType");
  const json::value* data = object->if_contains("data");
  if (!type || !data) return std::nullopt;
  if (type->is_string()) return Envelope{std::string(type->as_string()), true, *data};
  return Envelope{to_json_text(*type), false, *data};
}

}  // namespace

std::optional<Envelope> parse_envelope(std::string_view text) { return read_envelope(json::parse(text)); }

std::optional<Envelope> parse_envelope_or_drop(std::string_view text) {
  boost::system::error_code ec;
  json::value parsed = json::parse(text, ec);
  if (ec) return std::nullopt;
  return read_envelope(parsed);
}

std::string envelope_text(std::string_view message_type, std::string_view data_json) {
  std::string out;
  out.reserve(data_json.size() + message_type.size() + 32);
  out += "{\"messageType\": ";
  append_json_string(out, message_type);
  out += ", \"data\": ";
  out += data_json;
  out += '}';
  return out;
}

std::string envelope_text(std::string_view message_type, const json::value& data) {
  return envelope_text(message_type, to_json_text(data));
}

}  // namespace tavrel::protocol
