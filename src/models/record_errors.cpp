/*
 * Turns located validation failures into one readable message, and moves their locations outward
 * as an inner value's errors are reported by the record around it.
 */
#include "models/record_errors.h"

namespace tavrel {

namespace {
std::string format_errors(const std::string& kind_name, const std::vector<ErrorItem>& errors) {
  std::string text = std::to_string(errors.size()) + " validation error" + (errors.size() == 1 ? "" : "s") +
                     " for " + kind_name;
  for (const auto& e : errors) {
    text += "\n";
    for (std::size_t i = 0; i < e.loc.size(); ++i) {
      if (i) text += " -> ";
      text += e.loc[i];
    }
    if (e.loc.empty()) text += "__root__";
    text += "\n  " + e.msg + " (type=" + e.type + ")";
  }
  return text;
}
}  // namespace

std::vector<ErrorItem> errors_in_field(std::vector<ErrorItem> items, const std::string& name) {
  // Prepending keeps loc outermost first: {"lineno"} placed in "frames" becomes {"frames",
  // "lineno"}, printed as "frames -> lineno".
  for (auto& item : items) item.loc.insert(item.loc.begin(), name);
  return items;
}

// The base is initialised first, so format_errors reads both arguments before they are moved into
// the members.
ValidationError::ValidationError(std::string kind_name, std::vector<ErrorItem> errors)
    : std::runtime_error(format_errors(kind_name, errors)), kind_name_(std::move(kind_name)), errors_(std::move(errors)) {}

void throw_type_error(const char* msg, const char* type) { throw FieldError(msg, type); }

}  // namespace tavrel
