/*
 * Answers requests from an in-memory map of documents. StandInServer reads each request and calls
 * answer, which sends the full HTTP text that respond builds from the method and target. Tests
 * share `indexes` with respond, so they can fill it beforehand or inspect what was stored.
 */
#pragma once
// A stand-in Meilisearch engine on a free port of 127.0.0.1 that speaks the
// engine's HTTP API as the server uses it: health, add or replace documents
// (202 and a task), get one document (404 when missing). It keeps the
// documents per index and records every request.

#include <map>
#include <string>

#include <boost/json.hpp>

#include "support/http_standin.h"

namespace tavrel::testing {

class MeilisearchStandIn {
 public:
  // The handler keeps `this`, so the object must not go away while the executor can still run its
  // sessions.
  explicit MeilisearchStandIn(boost::asio::any_io_executor ex)
      : server_(ex, [this](StandInServer::Socket& s, const RecordedRequest& r) { return answer(s, r); }) {}

  std::string url() const { return server_.url(""); }
  const std::vector<RecordedRequest>& requests() const { return server_.requests(); }
  // Documents by index, then by id.
  std::map<std::string, std::map<std::string, boost::json::object>> indexes;
  // A test can change this to have /health report another state; the HTTP status stays 200.
  std::string health_status = "available";

  int count(const std::string& method, const std::string& target_prefix) const {
    int n = 0;
    for (const auto& r : requests()) {
      // rfind with position 0 matches only at the start. A prefix "/indexes/a" also counts
      // requests for an index named "ab", so end it with a slash to mean one index.
      if (r.method == method && r.target.rfind(target_prefix, 0) == 0) ++n;
    }
    return n;
  }

 private:
  static std::string reply(int status, const boost::json::value& body) {
    std::string text = boost::json::serialize(body);
    const char* reason = status == 200 ? "OK" : status == 202 ? "Accepted" : status == 404 ? "Not Found" : "Error";
    // "Connection: close" fits StandInServer, which serves one request per connection. The length
    // is that of the serialized body in bytes.
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(text.size()) + "\r\n\r\n" + text;
  }

  boost::asio::awaitable<void> answer(StandInServer::Socket& socket, const RecordedRequest& r) {
    std::string text = respond(r);
    co_await StandInServer::send(socket, text);
  }

  std::string respond(const RecordedRequest& r) {
    if (r.method == "GET" && r.target == "/health") return reply(200, {{"status", health_status}});
    const std::string prefix = "/indexes/";
    if (r.target.rfind(prefix, 0) != 0) return reply(404, {{"message", "not found"}, {"code", "not_found"}});
    std::string rest = r.target.substr(prefix.size());
    std::string index = rest.substr(0, rest.find('/'));
    // "/indexes/docs/documents/7" gives index "docs" and tail "/documents/7". The test for npos is
    // needed because substr would throw for a target that ends with the index name.
    std::string tail = rest.find('/') == std::string::npos ? "" : rest.substr(rest.find('/'));
    if (r.method == "POST" && tail == "/documents") {
      auto docs = boost::json::parse(r.body).as_array();
      // Creates the index on first use, and a document with a known id is replaced whole, not
      // merged. An entry without a string "id" throws, which ends the session with no reply.
      for (auto& d : docs) indexes[index][std::string(d.at("id").as_string())] = d.as_object();
      // The documents are already stored although the task says "enqueued", so a GET right after
      // this reply finds them. Task numbers count up from 0.
      return reply(202, {{"taskUid", task_++},
                         {"indexUid", index},
                         {"status", "enqueued"},
                         {"type", "documentAdditionOrUpdate"},
                         {"enqueuedAt", "2026-01-01T00:00:00Z"}});
    }
    const std::string doc_prefix = "/documents/";
    if (r.method == "GET" && tail.rfind(doc_prefix, 0) == 0) {
      std::string id = tail.substr(doc_prefix.size());
      // Uses find so that a read does not create the index. A missing index and a missing document
      // both give 404 and differ in their code.
      auto idx = indexes.find(index);
      if (idx == indexes.end())
        return reply(404, {{"message", "Index `" + index + "` not found."}, {"code", "index_not_found"}});
      auto doc = idx->second.find(id);
      if (doc == idx->second.end())
        return reply(404, {{"message", "Document `" + id + "` not found."},
                           {"code", "document_not_found"},
                           {"type", "invalid_request"},
                           {"link", "https://docs.meilisearch.com/errors#document_not_found"}});
      return reply(200, doc->second);
    }
    return reply(404, {{"message", "not found"}, {"code", "not_found"}});
  }

  StandInServer server_;
  int task_ = 0;
};

}  // namespace tavrel::testing
