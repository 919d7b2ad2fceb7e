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

// The code unit of the escape "\uXXXX" starting at `at`, if there is one.
std::optional<unsigned> unicode_escape(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    unit <<= 4;
    if (c >= '0' && c <= '9') {
      unit |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      unit |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      unit |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return unit;
}

bool is_high_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text) {
  std::optional<std::string> out;
  std::size_t copied = 0;  // text before this is in `out` already
  std::size_t i = text.find('\\');
  while (i != std::string_view::npos && i + 1 < text.size()) {
    const std::optional<unsigned> unit = unicode_escape(text, i);
    if (!unit) {
      // Any other escape, "\\" among them: its second character is no
      // escape's start.
      i = text.find('\\', i + 2);
      continue;
    }
    if (is_high_surrogate(*unit)) {
      const std::optional<unsigned> next = unicode_escape(text, i + 6);
      if (next && is_low_surrogate(*next)) {
        i = text.find('\\', i + 12);  // a valid pair
        continue;
      }
    } else if (!is_low_surrogate(*unit)) {
      i = text.find('\\', i + 6);
      continue;
    }
    // A lone surrogate: outside an escape's pair, only a string can hold
    // it, so the replacement changes no text that was valid otherwise.
    if (!out) out.emplace().reserve(text.size());
    out->append(text.substr(copied, i - copied));
    out->append("\\ufffd");
    copied = i + 6;
    i = text.find('\\', copied);
  }
  if (out) out->append(text.substr(copied));
  return out;
}

json::value parse_peer_json(std::string_view text) {
  // Boost.JSON refuses lone surrogates; rewriting them first keeps the
  // parser's strictness for everything else.
  if (std::optional<std::string> rewritten = replace_lone_surrogate_escapes(text)) return json::parse(*rewritten);
  return json::parse(text);
}

std::optional<Envelope> parse_envelope(std::string_view text) { return read_envelope(parse_peer_json(text)); }

std::optional<Envelope> parse_envelope_or_drop(std::string_view text) {
  try {
    return read_envelope(parse_peer_json(text));
  } catch (const boost::system::system_error&) {
    return std::nullopt;
  }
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
