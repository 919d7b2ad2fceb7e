/*
 * Reads members out of a parsed JSON object with strict types and no conversions. Each typed
 * reader first calls member(), so an absent name and a wrong type give different messages; a
 * member that is null counts as present and fails the type check.
 */
#include "libs/util/protocol/data_fields.h"

#include <stdexcept>

#include <fmt/format.h>

namespace tavrel::protocol {

namespace json = boost::json;

// The reference points into `data`, so it is valid only while that object lives and is not
// changed.
const json::value& member(const json::object& data, std::string_view name) {
  const json::value* v = data.if_contains(name);
  if (!v) throw std::invalid_argument(fmt::format("Missing member '{}' in the message's data", name));
  return *v;
}

std::string string_member(const json::object& data, std::string_view name) {
  const json::value& v = member(data, name);
  if (!v.is_string()) throw std::invalid_argument(fmt::format("'{}' must be a string", name));
  return std::string(v.as_string());
}

bool bool_member(const json::object& data, std::string_view name) {
  const json::value& v = member(data, name);
  if (!v.is_bool()) throw std::invalid_argument(fmt::format("'{}' must be a boolean", name));
  return v.as_bool();
}

std::int64_t int_member(const json::object& data, std::string_view name) {
  const json::value& v = member(data, name);
  if (v.is_int64()) return v.as_int64();
  // An unsigned 5 is returned as 5, while 9223372036854775808, one above INT64_MAX, is refused. So
  // is a double, even 1.0.
  if (v.is_uint64() && v.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.as_uint64());
  }
  throw std::invalid_argument(fmt::format("'{}' must be an integer", name));
}

const json::array& array_member(const json::object& data, std::string_view name) {
  const json::value& v = member(data, name);
  if (!v.is_array()) throw std::invalid_argument(fmt::format("'{}' must be a list", name));
  return v.as_array();
}

// Keeps order and duplicates, and an empty array gives an empty vector. One element of another
// type rejects the whole list.
std::vector<std::string> string_list(const json::object& data, std::string_view name) {
  std::vector<std::string> out;
  for (const json::value& v : array_member(data, name)) {
    if (!v.is_string()) throw std::invalid_argument(fmt::format("'{}' must be a list of strings", name));
    out.emplace_back(v.as_string());
  }
  return out;
}

}  // namespace tavrel::protocol
