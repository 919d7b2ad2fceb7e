#pragma once
// The one writer of JSON text for everything the server sends or stores.
//
// The text has the form Python's json.dumps gives with its default settings:
// ", " between members, ": " between keys and values, every character outside
// printable ASCII as a \u escape (surrogate pairs above U+FFFF), numbers as
// Python writes them, no final newline.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace tavrel {

// Appends to `out`, which must not be read while the writer is alive (or
// before finish()): the writer keeps it sized ahead of the text and trims it
// at the end, so that escaping writes through a pointer.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out), len_(out.size()) {}
  // Writes over `buffer` from its start and leaves its size alone: for a
  // buffer kept between documents, read as buffer.substr(0, length()).
  struct Overwrite {};
  JsonWriter(std::string& buffer, Overwrite) : out_(buffer), len_(0), trim_(false) {}
  ~JsonWriter() { finish(); }
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void null();
  void boolean(bool v);
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void number(double v);
  void string(std::string_view utf8);
  void value(const boost::json::value& v);

  void begin_object();
  void key(std::string_view name);
  // A key already written as a JSON string followed by ": " (record fields
  // keep theirs ready).
  void escaped_key(std::string_view quoted_with_colon) {
    if (need_separator_) put(", ");
    put(quoted_with_colon);
    after_key_ = true;
    need_separator_ = false;
  }
  void end_object();
  void begin_array();
  void end_array();

  // Trims `out` to the text written so far.
  void finish() {
    if (trim_) out_.resize(len_);
  }
  std::size_t length() const { return len_; }

 private:
  void before_value();
  // Room for n more bytes; returns where they go.
  char* reserve(std::size_t n) {
    if (len_ + n > out_.size()) grow(n);
    return out_.data() + len_;
  }
  void grow(std::size_t n);
  void put(std::string_view text) {
    char* p = reserve(text.size());
    std::memcpy(p, text.data(), text.size());
    len_ += text.size();
  }
  void put(char c) {
    *reserve(1) = c;
    ++len_;
  }

  std::string& out_;
  std::size_t len_;
  bool trim_ = true;
  bool need_separator_ = false;
  bool after_key_ = false;
};

// Writes `utf8` as a JSON string literal (quotes included) at `dst`, which
// has room for 6 * utf8.size() + 2 bytes; returns the end of what it wrote.
char* write_json_string(char* dst, std::string_view utf8);
// Appends `utf8` as a JSON string literal.
void append_json_string(std::string& out, std::string_view utf8);
// Appends a number the way Python's repr(float) writes it (1.0, 0.5, 1e-05, inf as Infinity).
void append_python_float(std::string& out, double v);

std::string to_json_text(const boost::json::value& v);

}  // namespace tavrel
