#pragma once
// The ndiff listing of two lists of lines, line for line what Python's
// difflib.ndiff(a, b) writes: "- ", "+ ", "  " and "? " hint lines, with
// spaces and tabs as junk in the comparison within a changed line.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// A listing held in one buffer; its lines are views into it.
class NdiffListing {
 public:
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i ? ends_[i - 1] : 0;
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  std::vector<std::string> to_vector() const;

  // Appends one line made of `prefix` then `body`.
  void add(std::string_view prefix, std::string_view body) {
    text_.append(prefix).append(body);
    ends_.push_back(text_.size());
  }
  std::string& open_line() { return text_; }
  void close_line() { ends_.push_back(text_.size()); }
  void reserve(std::size_t lines, std::size_t bytes) {
    ends_.reserve(lines);
    text_.reserve(bytes);
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

NdiffListing ndiff_listing(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);
std::vector<std::string> ndiff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);
std::vector<std::string> ndiff(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace tavrel
