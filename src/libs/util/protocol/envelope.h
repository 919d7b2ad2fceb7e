#pragma once
// Every message on the IDE's and the panel's WebSockets is the envelope
// {"messageType": string, "data": object}; both ends read and write it here.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace tavrel::protocol {

struct Envelope {
  // A type that is not a string keeps its JSON text here, so that it names
  // no message; type_is_string tells the two apart.
  std::string message_type;
  bool type_is_string = true;
  boost::json::value data;
};

// Parses JSON text from a peer. An escaped lone surrogate ("\ud800" not
// part of a pair), which JSON allows and JSON.stringify writes, decodes as
// U+FFFD, as a lenient decoder reads it. Throws boost::system::system_error
// for text that is not JSON.
boost::json::value parse_peer_json(std::string_view text);

// The text with every escaped lone surrogate replaced by "\ufffd"; empty
// when it holds none (the common case, which costs no copy).
std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text);

// The frame's envelope; empty when the frame is not an object holding both
// members (such frames are dropped without a word). Throws
// boost::system::system_error for a frame that is not JSON.
std::optional<Envelope> parse_envelope(std::string_view text);

// The same, but a frame that is not JSON is empty as well.
std::optional<Envelope> parse_envelope_or_drop(std::string_view text);

// The envelope as JSON text, with `data_json` given as ready JSON text.
std::string envelope_text(std::string_view message_type, std::string_view data_json);
// A literal is JSON text, not a JSON string.
inline std::string envelope_text(std::string_view message_type, const char* data_json) {
  return envelope_text(message_type, std::string_view(data_json));
}
std::string envelope_text(std::string_view message_type, const boost::json::value& data);

}  // namespace tavrel::protocol
