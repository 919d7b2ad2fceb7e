#pragma once
// Typed reads of the members of a message's data. Each throws
// std::invalid_argument naming the member when it is missing or of another
// type; peers and tests see these texts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace tavrel::protocol {

const boost::json::value& member(const boost::json::object& data, std::string_view name);
std::string string_member(const boost::json::object& data, std::string_view name);
bool bool_member(const boost::json::object& data, std::string_view name);
// A signed or an unsigned integer that fits in 64 signed bits.
std::int64_t int_member(const boost::json::object& data, std::string_view name);
const boost::json::array& array_member(const boost::json::object& data, std::string_view name);
std::vector<std::string> string_list(const boost::json::object& data, std::string_view name);

}  // namespace tavrel::protocol
