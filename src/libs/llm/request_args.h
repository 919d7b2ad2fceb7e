#pragma once
// Reading a request's arguments and building its JSON body, the same way for
// every back-end, and opening a JSON POST whose failures keep the reply's
// text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "libs/llm/llm.h"
#include "libs/util/http/http_client.h"

namespace tavrel {

// The argument as a whole number (a float is truncated), or `fallback` when
// absent; anything else fails naming the argument.
std::int64_t int_arg(const RequestArgs& args, std::string_view key, std::int64_t fallback);
// The "model" argument when it is a string, otherwise `fallback`.
std::string model_arg(const RequestArgs& args, const std::string& fallback);
// The "functions" argument: absent or null gives no value; not a list fails.
std::optional<boost::json::array> functions_arg(const RequestArgs& args);

// {first_key: first, then the arguments in their order}.
boost::json::object request_params(std::string_view first_key, boost::json::value first, const RequestArgs& args);
boost::json::array to_array(std::vector<boost::json::object> messages);

// POSTs a JSON body with the back-ends' 300 s limit. The reply is returned
// whatever its status: callers decide which statuses fail.
boost::asio::awaitable<std::unique_ptr<http::ResponseStream>> post_json(http::HttpClient& client, std::string url,
                                                                         std::vector<http::Header> headers,
                                                                         std::string body);
// The body of a failed reply for its error message; "" when even that cannot
// be read (the status then says enough).
boost::asio::awaitable<std::string> error_text(http::ResponseStream& response);

}  // namespace tavrel
