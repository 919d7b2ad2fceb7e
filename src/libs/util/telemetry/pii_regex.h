#pragma once
// Regular expressions written for Python's `re`, run on PCRE2 (UTF, UCP, JIT)
// with Python's results: the pattern text is translated where the two
// engines read it differently, and the find-all loop follows Python's rules
// for empty matches.
//
// A pattern may carry a SearchGuard: pattern-specific knowledge that keeps
// matching linear where the plain backtracking search would be quadratic or
// worse on long texts, without changing which matches are found.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::pii {

struct PyFlags {
  bool ignore_case = false;
  bool verbose = false;
  bool dot_all = false;
};

// Python's \s in Unicode mode, as the members of a character class.
extern const char* const kPythonSpaceMembers;

// Rewrites a Python pattern into PCRE2 syntax: \s and \S spelled out as
// Python's set, \uXXXX and \xHH as \x{...}, and under ignore_case the letter
// i (alone or covered by a class) also matching U+0130 and U+0131 as in
// Python. A leading inline "(?i)" is folded into `flags`. Throws
// std::invalid_argument on constructs it does not know how to carry over.
std::string translate_python_pattern(std::string_view pattern, PyFlags& flags);

class SearchGuard {
 public:
  virtual ~SearchGuard() = default;
  // Called once per subject before the search; returns the first offset a
  // match may start at.
  virtual std::size_t prepare(std::string_view subject) = 0;
  // A callout "(?C<number>)" of the pattern reached `position`, in an attempt
  // starting at `start`. Return true to let the attempt go on, false to make
  // it backtrack.
  virtual bool allow(int number, std::size_t start, std::size_t position) = 0;
};

class PyRegex {
 public:
  // `pattern` uses Python syntax (plus "(?C<n>)" callouts and \G, passed
  // through as they are). Throws std::invalid_argument when PCRE2 refuses it.
  PyRegex(std::string_view pattern, PyFlags flags, std::unique_ptr<SearchGuard> guard = nullptr);
  ~PyRegex();
  PyRegex(const PyRegex&) = delete;
  PyRegex& operator=(const PyRegex&) = delete;

  // Every non-overlapping match as (begin, end) byte offsets, in Python's
  // finditer order. `subject` must be valid UTF-8. Throws std::runtime_error
  // when the engine gives up (a resource limit).
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view subject) const;
  // Python's re.sub with a literal replacement.
  std::string substitute(std::string_view subject, std::string_view replacement) const;
  // The same in place; returns whether anything was replaced. With
  // `known_valid`, the caller vouches for the text being valid UTF-8.
  bool substitute_in_place(std::string& text, std::string_view replacement, bool known_valid = false) const;
  // Whether the pattern matches at exactly `offset` (anchored there).
  bool matches_at(std::string_view subject, std::size_t offset) const;

  const std::string& pcre2_pattern() const { return translated_; }

 private:
  template <class OnMatch>
  void for_each_match(std::string_view subject, OnMatch&& on_match, bool known_valid = false) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string translated_;
};


}  // namespace tavrel::pii
