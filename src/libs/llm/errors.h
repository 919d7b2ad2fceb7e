#pragma once
// The error kinds of OpenAI's API, as the OpenAI client raises them. The
// autopilot tells them apart by kind to give each failure its title, so the
// client maps every failure onto exactly one of them:
//
//   reply 5xx, or an error object the client cannot place  -> APIError
//   reply 429                                              -> RateLimitError
//   the request's time limit ran out                       -> Timeout
//   any other 4xx (code "context_length_exceeded" among them) -> InvalidRequestError
//   refused or unreachable host                            -> APIConnectionError
//
// A body that breaks off while it is read is a PayloadError: the HTTP
// transport's failure, raised by every model back-end, not only OpenAI's.
//
// what() is the API's own message, unchanged: for a context-length error the
// user is shown exactly that text.

#include <stdexcept>
#include <string>

namespace tavrel {

class OpenAIError : public std::runtime_error {
 public:
  // `http_status` is 0 when no reply came; `type` and `code` are the members
  // of the reply's error object ("" when absent).
  explicit OpenAIError(const std::string& message, int http_status = 0, std::string type = {},
                       std::string code = {})
      : std::runtime_error(message), http_status_(http_status), type_(std::move(type)), code_(std::move(code)) {}

  int http_status() const noexcept { return http_status_; }
  const std::string& type() const noexcept { return type_; }
  const std::string& code() const noexcept { return code_; }

  // What the user is told instead of the kind's usual title (which names
  // OpenAI): a back-end of another vendor says it in its own words.
  const std::string& title() const noexcept { return title_; }
  OpenAIError& with_title(std::string title) {
    title_ = std::move(title);
    return *this;
  }

 private:
  int http_status_;
  std::string type_;
  std::string code_;
  std::string title_;
};

// The server failed or is overloaded (5xx), or replied with something that is
// not a usable answer.
class APIError : public OpenAIError {
 public:
  using OpenAIError::OpenAIError;
};

// 429: the key's rate limit or quota.
class RateLimitError : public OpenAIError {
 public:
  using OpenAIError::OpenAIError;
};

// The request (or a wait for the next streamed piece) ran past its time limit.
class Timeout : public OpenAIError {
 public:
  using OpenAIError::OpenAIError;
};

// The API refused the request (4xx other than 429). `code()` tells
// "context_length_exceeded" (the messages were too long) from the others.
class InvalidRequestError : public OpenAIError {
 public:
  using OpenAIError::OpenAIError;
  bool context_length_exceeded() const noexcept { return code() == "context_length_exceeded"; }
};

// The host could not be reached: refused, unknown, or the TLS handshake
// failed. The message is the HTTP client's, "Cannot connect to host ...".
class APIConnectionError : public OpenAIError {
 public:
  using OpenAIError::OpenAIError;
};

// A model server other than OpenAI's replied with a failing HTTP status.
class ModelServerError : public std::runtime_error {
 public:
  ModelServerError(const std::string& message, int status) : std::runtime_error(message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// The response body broke off (or was malformed on the wire) after the reply
// had begun. Raised by every model back-end.
class PayloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  PayloadError(const std::string& message, std::string title) : std::runtime_error(message), title_(std::move(title)) {}
  // As OpenAIError::title(): empty for the usual title.
  const std::string& title() const noexcept { return title_; }

 private:
  std::string title_;
};

}  // namespace tavrel
