#pragma once
// The failures of building or changing a record: one value that does not
// convert (FieldError, located relative to the value) and a whole record that
// does not validate (ValidationError, naming every failing field).

#include <stdexcept>
#include <string>
#include <vector>

namespace tavrel {

struct ErrorItem {
  std::vector<std::string> loc;  // field names and list indexes, outermost first
  std::string msg;
  std::string type;
};

// A failure to convert or validate one value; `loc` is relative to the value.
class FieldError : public std::exception {
 public:
  FieldError(std::string msg, std::string type) { items.push_back({{}, std::move(msg), std::move(type)}); }
  explicit FieldError(std::vector<ErrorItem> i) : items(std::move(i)) {}
  const char* what() const noexcept override { return items.empty() ? "" : items.front().msg.c_str(); }
  std::vector<ErrorItem> items;
};

// Building or changing a record failed; the text names every failing field:
//   1 validation error for Position
//   line
//     field required (type=value_error.missing)
class ValidationError : public std::runtime_error {
 public:
  ValidationError(std::string kind_name, std::vector<ErrorItem> errors);
  const std::string& kind_name() const { return kind_name_; }
  const std::vector<ErrorItem>& errors() const { return errors_; }

 private:
  std::string kind_name_;
  std::vector<ErrorItem> errors_;
};

[[noreturn]] void throw_type_error(const char* msg, const char* type);

// The items located inside the field `name`.
std::vector<ErrorItem> errors_in_field(std::vector<ErrorItem> items, const std::string& name);

}  // namespace tavrel
