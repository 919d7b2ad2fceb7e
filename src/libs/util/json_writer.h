#pragma once
// The one writer of JSON text for everything the server sends or stores.
//
// The text has the form Python's json.dumps gives with its default settings:
// ", " between members, ": " between keys and values, every character outside
// printable ASCII as a \u escape (surrogate pairs above U+FFFF), numbers as
// Python writes them, no final newline.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace tavrel {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void null();
  void boolean(bool v);
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void number(double v);
  void string(std::string_view utf8);
  void value(const boost::json::value& v);

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  std::string& out() { return out_; }

 private:
  void before_value();

  std::string& out_;
  bool need_separator_ = false;
  bool after_key_ = false;
};

// Appends `utf8` as a JSON string literal (quotes included).
void append_json_string(std::string& out, std::string_view utf8);
// Appends a number the way Python's repr(float) writes it (1.0, 0.5, 1e-05, inf as Infinity).
void append_python_float(std::string& out, double v);

std::string to_json_text(const boost::json::value& v);

}  // namespace tavrel
