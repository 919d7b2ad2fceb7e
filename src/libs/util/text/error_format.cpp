/*
 * Turns an exception_ptr into text, or a yes or no, by rethrowing it and catching it by type. Two
 * recursive walks follow nested errors: describe writes kinds, messages and one stack trace for
 * logs, while describe_for_user passes messages through user_message_of, which cuts source
 * locations and replaces library names. Both try SelfDescribedError first and use its own
 * description. A null pointer yields an empty string or false.
 */
#include "libs/util/text/error_format.h"
#include "libs/util/text/self_described_error.h"

#include <cxxabi.h>

#include <cctype>
#include <string_view>
#include <typeinfo>

#include <boost/asio/error.hpp>
#include <boost/core/demangle.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/system/system_error.hpp>

namespace tavrel {

namespace {

// Boost (throw_exception, enable_error_info) and std::throw_with_nested wrap
// what they throw; the kind worth showing is the wrapped one.
std::string unwrapped(std::string name) {
  // Each wrapper is tried once, in list order, so an outer wrapper must come before those it can
  // enclose. "boost::wrapexcept<std::runtime_error>" becomes "std::runtime_error".
  for (std::string_view wrapper : {"std::_Nested_exception<", "boost::wrapexcept<",
                                   "boost::exception_detail::error_info_injector<"}) {
    if (name.starts_with(wrapper) && name.ends_with('>')) {
      name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
    }
  }
  return name;
}

// Call this only inside a handler: the runtime reports the type of the exception being handled at
// that moment.
std::string current_kind() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  return type != nullptr ? unwrapped(boost::core::demangle(type->name()))
                         : std::string("unknown exception");
}

void describe(const std::exception_ptr& error, std::string& out, std::string& trace, int depth) {
  // Bounds a long chain: at most 33 errors, depths 0 to 32, are written.
  if (!error || depth > 32) return;
  if (depth > 0) out += "\nCaused by: ";
  try {
    std::rethrow_exception(error);
  } catch (const SelfDescribedError& e) {
    out += e.description();
  } catch (const std::exception& e) {
    out += current_kind();
    out += ": ";
    out += e.what();
    // The outermost non-empty trace wins; deeper errors leave it alone.
    if (trace.empty()) {
      if (const auto* st = boost::get_error_info<traced_error>(e); st != nullptr && !st->empty()) {
        trace = boost::stacktrace::to_string(*st);
      }
    }
    // std::throw_with_nested throws a type derived from both the error and std::nested_exception,
    // so this cast finds the link to the inner error.
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
        nested != nullptr && nested->nested_ptr()) {
      describe(nested->nested_ptr(), out, trace, depth + 1);
    }
  } catch (...) {
    out += current_kind();
  }
}

// A message that names a library routine or type instead of saying what
// went wrong: libstdc++'s "std::bad_alloc", "vector::_M_range_check: ...",
// "stoi".
bool is_library_message(std::string_view message) {
  for (std::string_view marker : {"std::", "boost::", "__gnu_cxx::", "_M_", "bad_weak_ptr", "bad_function_call"}) {
    if (message.find(marker) != std::string_view::npos) return true;
  }
  // Compared whole, so a sentence that merely contains "stoi" is kept.
  for (std::string_view routine : {"stoi", "stol", "stoll", "stoul", "stoull", "stof", "stod", "stold"}) {
    if (message == routine) return true;
  }
  return false;
}

// Boost's system errors end with where they were raised:
// "connect: Connection refused [system:111 at /usr/include/...: in function '...']".
std::string_view without_source_location(std::string_view message) {
  if (!message.ends_with(']')) return message;
  const std::size_t open = message.rfind(" [");
  if (open == std::string_view::npos) return message;
  // In the example above, inside starts with "system:111 at", colon is 6 and a digit follows, so
  // the text before " [" is returned. "bad index [3]" has no colon and comes back whole.
  const std::string_view inside = message.substr(open + 2);
  // "category:value", the category a name and the value a number.
  const std::size_t colon = inside.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= inside.size()) return message;
  for (char c : inside.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_') return message;
  }
  std::size_t digit = colon + 1;
  if (inside[digit] == '-') ++digit;
  if (digit >= inside.size() || !std::isdigit(static_cast<unsigned char>(inside[digit]))) return message;
  return message.substr(0, open);
}

std::string user_message_of(std::string_view what) {
  // Tested before the library check, which would match its "std::" and give the general sentence.
  if (what == "std::bad_alloc") return "The Tavrel server ran out of memory.";
  // The location is cut first, because a function name in it may contain "std::" or "boost::" and
  // make a usable message look like a library one.
  const std::string_view message = without_source_location(what);
  if (message.empty() || is_library_message(message)) return "An unexpected error occurred in the Tavrel server.";
  return std::string(message);
}

void describe_for_user(const std::exception_ptr& error, std::string& out, int depth) {
  if (!error || depth > 32) return;
  if (depth > 0) out += "\nCaused by: ";
  try {
    std::rethrow_exception(error);
  } catch (const SelfDescribedError& e) {
    out += e.description();
  } catch (const std::exception& e) {
    out += user_message_of(e.what());
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
        nested != nullptr && nested->nested_ptr()) {
      describe_for_user(nested->nested_ptr(), out, depth + 1);
    }
  } catch (...) {
    // Empty input selects the general sentence, as a thrown value of unknown type has no message
    // to show.
    out += user_message_of({});
  }
}

}  // namespace

// Reads only the outer error; user_error_text also walks the nested ones.
std::string user_error_message(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return user_message_of(e.what());
  } catch (...) {
  }
  return user_message_of({});
}

std::string user_error_text(const std::exception_ptr& error) {
  std::string out;
  describe_for_user(error, out, 0);
  return out;
}

std::string format_exception(const std::exception_ptr& error) {
  if (!error) return {};
  std::string out;
  std::string trace;
  describe(error, out, trace, 0);
  if (!trace.empty()) {
    while (!trace.empty() && trace.back() == '\n') trace.pop_back();
    out += "\nStack trace (most recent call first):\n";
    out += trace;
  }
  return out;
}

std::string exception_kind(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (...) {
    return current_kind();
  }
}

// An error with an empty message, or one not derived from std::exception, falls through to its
// kind, as in "std::runtime_error()".
std::string exception_title(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    if (*e.what() != '\0') return e.what();
  } catch (...) {
  }
  return exception_kind(error) + "()";
}

// Only the outer error is examined, and only as a Boost system error; a cancellation nested inside
// an error of another type gives false.
bool is_cancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

}  // namespace tavrel
