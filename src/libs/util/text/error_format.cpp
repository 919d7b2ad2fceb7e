#include "libs/util/text/error_format.h"
#include "libs/util/text/self_described_error.h"

#include <cxxabi.h>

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
  for (std::string_view wrapper : {"std::_Nested_exception<", "boost::wrapexcept<",
                                   "boost::exception_detail::error_info_injector<"}) {
    if (name.starts_with(wrapper) && name.ends_with('>')) {
      name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
    }
  }
  return name;
}

std::string current_kind() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  return type != nullptr ? unwrapped(boost::core::demangle(type->name()))
                         : std::string("unknown exception");
}

void describe(const std::exception_ptr& error, std::string& out, std::string& trace, int depth) {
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
    if (trace.empty()) {
      if (const auto* st = boost::get_error_info<traced_error>(e); st != nullptr && !st->empty()) {
        trace = boost::stacktrace::to_string(*st);
      }
    }
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
        nested != nullptr && nested->nested_ptr()) {
      describe(nested->nested_ptr(), out, trace, depth + 1);
    }
  } catch (...) {
    out += current_kind();
  }
}

}  // namespace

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
