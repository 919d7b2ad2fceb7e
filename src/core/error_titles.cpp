/*
 * Turns the exception of a failed step into a short title. Both public functions first ask
 * kind_title for fixed wording and differ only in the fallback used when it has none.
 */
#include "core/error_titles.h"

#include <optional>
#include <string_view>

#include "libs/llm/errors.h"
#include "libs/util/text/error_format.h"

namespace tavrel {

namespace {

// The title of a failure of a kind the user is told about in words of its own.
std::optional<std::string> kind_title(const std::exception_ptr& error) {
  // First pass: an error that carries its own title wins. An empty title leaves this block and
  // reaches the second pass, which is why the exception is thrown again there. `error` must hold
  // an exception, as rethrowing a null pointer is undefined.
  try {
    std::rethrow_exception(error);
  } catch (const OpenAIError& e) {
    if (!e.title().empty()) return e.title();
  } catch (const PayloadError& e) {
    if (!e.title().empty()) return e.title();
  } catch (...) {
  }
  // Handlers are tried from top to bottom, so a derived type has to stand before its base.
  try {
    std::rethrow_exception(error);
  } catch (const APIError&) {
    return "OpenAI is overloaded with requests. Please try again.";
  } catch (const RateLimitError&) {
    return "This OpenAI API key has been rate limited. Please try again.";
  } catch (const Timeout&) {
    return "OpenAI timed out. Please try again.";
  } catch (const InvalidRequestError& e) {
    if (e.context_length_exceeded()) return e.what();
    return "Invalid request sent to OpenAI. Please try again.";
  } catch (const PayloadError&) {
    return "The request to OpenAI failed. Please try again.";
  } catch (const APIConnectionError&) {
    return "The request failed. Please check your internet connection and try again. If this issue persists, you "
           "can use our API key for free by going to VS Code settings and changing the value of "
           "tavrel.OPENAI_API_KEY to \"\"";
  } catch (const std::exception& e) {
    // These failures are recognized by their message text alone, so a change in that wording sends
    // them to the callers' fallback.
    const std::string_view text = e.what();
    if (text.find("rate_limit_ip_middleware") != std::string_view::npos)
      return "You have reached your limit for free usage of our token. You can continue using Tavrel by entering "
             "your own OpenAI API key in VS Code settings.";
    if (text.starts_with("Cannot connect to host"))
      return "The request failed. Please check your internet connection and try again.";
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

std::string get_error_title(const std::exception_ptr& error) {
  // value_or evaluates its argument first, so the fallback runs even when kind_title has an
  // answer.
  return kind_title(error).value_or(user_error_message(error));
}

std::string get_error_log_title(const std::exception_ptr& error) {
  return kind_title(error).value_or(exception_title(error));
}

}  // namespace tavrel
