#pragma once
// The calls the server makes on the local Meilisearch engine: health, add or
// replace documents, get one document. Each call opens a connection, makes
// the one request and closes it; no API key is sent.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "libs/util/http/http_client.h"

namespace tavrel::meilisearch {

// The engine's base address: TAVREL_MEILISEARCH_HOST when set, else the
// engine's default "http://127.0.0.1:7700".
std::string engine_url();
// Points engine_url() elsewhere (tests); empty restores the default.
void set_engine_url_override(std::string url);

// The engine answered with an error status. `code` is the engine's error code
// ("document_not_found", "index_not_found", ...) when it sent one.
class ApiError : public http::HttpError {
 public:
  ApiError(int status, std::string code, const std::string& message)
      : http::HttpError(message), status(status), code(std::move(code)) {}
  int status;
  std::string code;
};

class Client {
 public:
  explicit Client(boost::asio::any_io_executor executor, std::string base_url = engine_url());

  // The engine's health status ("available" when it is ready).
  boost::asio::awaitable<std::string> health();
  // Adds or replaces the documents of `index` by their `id`; returns the
  // engine's task summary once the batch is accepted (indexing goes on later).
  boost::asio::awaitable<boost::json::object> add_documents(std::string_view index, const boost::json::array& documents);
  // The stored document; ApiError (status 404) when there is none.
  boost::asio::awaitable<boost::json::object> get_document(std::string_view index, std::string_view id);

 private:
  boost::asio::awaitable<boost::json::value> call(std::string method, std::string path, std::string body,
                                                  std::chrono::milliseconds timeout);

  boost::asio::any_io_executor executor_;
  std::string base_url_;
};

}  // namespace tavrel::meilisearch
