#pragma once
// A small Mustache renderer: variables, sections, inverted sections,
// comments, partials and delimiter changes, with standalone-line rules.
// Lambdas are not supported. Values come as a JSON value.
//
// One departure from strict Mustache: a closing tag that closes no open
// section, such as {{/home/me/notes.md}}, is read as a variable whose name is
// the whole tag text ("/home/me/notes.md"), so that absolute paths can be
// written as plain variables.

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace tavrel::mustache {

class MustacheError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Partials = std::map<std::string, std::string, std::less<>>;

struct Node {
  enum class Kind { Text, Variable, Unescaped, Section, Inverted, Partial };
  Kind kind = Kind::Text;
  std::string text;    // the text, or the tag's name
  std::string indent;  // partials on a line of their own: the line's indentation
  std::vector<Node> children;
};

class Template {
 public:
  // Throws MustacheError for an unclosed tag or section, a mismatched closing
  // tag or a malformed delimiter change.
  static Template parse(std::string_view source);

  std::string render(const boost::json::value& context, const Partials& partials = {}) const;

  // Names of the escaping variable tags ({{name}}), in order, repeats included.
  std::vector<std::string> variable_names() const;

  const std::vector<Node>& nodes() const { return nodes_; }

 private:
  std::vector<Node> nodes_;
};

// &, <, > and " become entities; nothing else changes.
std::string escape_html(std::string_view text);

}  // namespace tavrel::mustache
