#pragma once
// Scrubbing of personal data from telemetry properties: a fixed table of 18
// patterns, applied in order, each replacing its matches with a placeholder.
// The patterns are Python regular expressions and give Python's results.
// Everything here is meant for the event loop's thread.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace tavrel {

namespace pii {
class PyRegex;
}

// What a text must hold for a pattern to have a chance: lets the scrubber
// skip patterns without running them.
enum class PiiNeeds { nothing, any_digit, ascii_digit };

struct PiiPattern {
  std::string_view key;          // "win_absolute_filepath", "dates", ...
  std::string_view placeholder;  // "<FILEPATH>", "<DATE>", ...
  const pii::PyRegex* regex;
  PiiNeeds needs = PiiNeeds::nothing;
};

// The table in the order it is applied; compiled on first use (and at load
// time through pii_parser).
const std::vector<PiiPattern>& pii_patterns();

// Applies the 18 patterns in table order. Invalid UTF-8 is first replaced
// with U+FFFD. Throws std::runtime_error if the regex engine gives up, so
// that unscrubbed text never goes out by mistake.
std::string clean_pii_from_str(std::string_view text);

// Strings are cleaned; objects keep their keys and get cleaned values; arrays
// get cleaned items; other values are rendered as Python's str() would (12345,
// True, None, 1.5) and come back as the cleaned text if cleaning changed it,
// unchanged otherwise.
boost::json::value clean_pii_from_any(const boost::json::value& value);

// Finder of the table's patterns: all matches of one pattern in a text, each
// stripped of surrounding white space.
class CommonRegex {
 public:
  // With a non-empty text, the matches of every pattern in it are found now.
  explicit CommonRegex(std::string text = "");

  // Throws std::out_of_range for a key that is not in the table.
  std::vector<std::string> find(std::string_view key, std::string_view text) const;
  // The matches found in the text given at creation (empty without one).
  const std::vector<std::string>& held(std::string_view key) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::map<std::string, std::vector<std::string>, std::less<>> held_;
};

extern const CommonRegex pii_parser;

}  // namespace tavrel
