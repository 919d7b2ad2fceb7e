/*
 * Parses Mustache templates into a tree of nodes and renders the tree against a JSON value. Parser
 * makes one pass over the source, keeping a stack of the node lists being filled and a parallel
 * stack of open sections. Renderer walks the tree with a stack of contexts, innermost last, and
 * appends to one output string. Partials are looked up, parsed and rendered when their tag is
 * reached, so an error inside one shows only at render time. Malformed templates and partials
 * nested too deeply throw MustacheError, while unknown names render as nothing.
 */
#include "libs/util/templating/mustache.h"

#include <algorithm>
#include <charconv>

#include "libs/util/text/json_writer.h"

namespace tavrel::mustache {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::size_t line_of(std::string_view src, std::size_t offset) {
  return 1 + static_cast<std::size_t>(std::count(src.begin(), src.begin() + offset, '\n'));
}

class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src) {}

  std::vector<Node> parse() {
    std::vector<Node> root;
    lists_.push_back(&root);
    while (pos_ < src_.size()) {
      // The search uses the current opening delimiter each time round, because the tag just parsed
      // may have changed it.
      std::size_t tag = src_.find(open_, pos_);
      if (tag == std::string_view::npos) {
        add_text(src_.substr(pos_));
        break;
      }
      parse_tag(tag);
    }
    if (!open_sections_.empty()) {
      // The innermost open section is the one reported, at the line of its opening tag.
      const auto& [name, offset] = open_sections_.back();
      fail("unclosed section \"" + name + "\"", offset);
    }
    return root;
  }

 private:
  [[noreturn]] void fail(const std::string& what, std::size_t offset) const {
    throw MustacheError("template error on line " + std::to_string(line_of(src_, offset)) + ": " + what);
  }

  // Appends to a preceding text node where there is one, so "a{{!note}}b" yields a single node
  // "ab" rather than two.
  void add_text(std::string_view text) {
    if (text.empty()) return;
    auto& list = *lists_.back();
    if (!list.empty() && list.back().kind == Node::Kind::Text) {
      list.back().text.append(text);
    } else {
      list.push_back(Node{Node::Kind::Text, std::string(text), {}, {}});
    }
  }

  // Handles one tag starting at offset `tag`: finds its end, decides whether it takes its whole
  // line with it, adds the text before it, and then adds a node or changes the parser's state. On
  // return pos_ is past the tag, and past the line end for a standalone one.
  void parse_tag(std::size_t tag) {
    std::size_t p = tag + open_.size();
    char sigil = p < src_.size() ? src_[p] : '\0';
    // A character that is not a known sigil belongs to the name, so "{{name}}" is a plain variable
    // with sigil 0.
    if (sigil == '\0' || std::string_view("#^/!>&={").find(sigil) == std::string_view::npos) sigil = 0;
    std::string closing = close_;
    // Three closing braces are needed here: in "{{{a}}}" a search for "}}" alone would stop one
    // brace early and leave "}" in the output.
    if (sigil == '{') closing = "}" + close_;
    if (sigil == '=') closing = "=" + close_;
    std::size_t content_begin = p + (sigil ? 1 : 0);
    std::size_t end = src_.find(closing, content_begin);
    if (end == std::string_view::npos) fail("unclosed tag \"" + open_ + "\"", tag);
    std::string_view content = src_.substr(content_begin, end - content_begin);
    std::size_t tag_end = end + closing.size();
    std::string name(trim(content));

    // A closing tag that closes nothing names a variable (an absolute path).
    bool stray_close = false;
    if (sigil == '/') {
      // With sections a and then b open, "{{/b}}" closes b and "{{/a}}" is an error. With neither
      // open, "{{/a}}" becomes a variable named "/a".
      bool innermost = !open_sections_.empty() && open_sections_.back().first == name;
      if (!innermost) {
        bool outer = std::any_of(open_sections_.begin(), open_sections_.end(),
                                 [&](const auto& s) { return s.first == name; });
        if (outer) fail("\"" + name + "\" closed before \"" + open_sections_.back().first + "\"", tag);
        stray_close = true;
        name = "/" + name;
      }
    }

    // Section, closing, comment, partial and delimiter tags alone on their
    // line take the whole line with them.
    bool may_stand_alone = sigil && sigil != '&' && sigil != '{' && !stray_close;
    std::string indent;
    if (may_stand_alone) {
      // The scan back stops at pos_, the end of the previous tag. If that is in the middle of a
      // line, at_line_start is false and the tag is treated as inline.
      std::size_t line_start = tag;
      while (line_start > pos_ && src_[line_start - 1] != '\n') --line_start;
      bool blank_before = std::all_of(src_.begin() + line_start, src_.begin() + tag, is_blank);
      std::size_t q = tag_end;
      while (q < src_.size() && is_blank(src_[q])) ++q;
      // The end of the source counts as a line end, so a closing tag on the last line can stand
      // alone without a newline after it.
      bool blank_after = q == src_.size() || src_[q] == '\n' || src_.substr(q, 2) == "\r\n";
      bool at_line_start = line_start == 0 || src_[line_start - 1] == '\n';
      if (at_line_start && blank_before && blank_after) {
        add_text(src_.substr(pos_, line_start - pos_));
        // Kept for partials: "  {{>p}}" stores two spaces, which are left out of the text here and
        // put before each line of the partial when it is rendered.
        indent = std::string(src_.substr(line_start, tag - line_start));
        // Skips the line break too, one character for "\n" and two for "\r\n".
        tag_end = q == src_.size() ? q : q + (src_[q] == '\n' ? 1 : 2);
        may_stand_alone = true;
      } else {
        add_text(src_.substr(pos_, tag - pos_));
        may_stand_alone = false;
      }
    } else {
      add_text(src_.substr(pos_, tag - pos_));
    }
    pos_ = tag_end;

    auto& list = *lists_.back();
    // 'v' matches no case and so reaches the default, which turns a stray closing tag into a
    // variable.
    switch (stray_close ? 'v' : sigil) {
      case '!':
        break;
      case '=':
        set_delimiters(name, tag);
        break;
      case '#':
      case '^':
        list.push_back(Node{sigil == '#' ? Node::Kind::Section : Node::Kind::Inverted, name, {}, {}});
        // The pointer stays valid because nothing is added to the parent list until this section
        // closes; growing that list would move its nodes.
        lists_.push_back(&list.back().children);
        open_sections_.emplace_back(name, tag);
        break;
      case '/':
        // Only a tag matching the innermost section gets here, so both stacks lose the same
        // section and the root list is never popped.
        lists_.pop_back();
        open_sections_.pop_back();
        break;
      case '>':
        list.push_back(Node{Node::Kind::Partial, name, indent, {}});
        break;
      case '&':
      case '{':
        list.push_back(Node{Node::Kind::Unescaped, name, {}, {}});
        break;
      default:
        list.push_back(Node{Node::Kind::Variable, name, {}, {}});
        break;
    }
  }

  // Splits at the first whitespace: "<% %>" gives "<%" and "%>". A third part would leave
  // whitespace inside the closing delimiter and is rejected, as is "=" in either one. The change
  // applies to the tags that follow.
  void set_delimiters(std::string_view spec, std::size_t tag) {
    std::size_t split = spec.find_first_of(" \t\r\n");
    if (split == std::string_view::npos) fail("a delimiter change needs two delimiters", tag);
    std::string_view open = spec.substr(0, split);
    std::string_view close = trim(spec.substr(split));
    if (open.empty() || close.empty() || close.find_first_of(" \t\r\n=") != std::string_view::npos ||
        open.find('=') != std::string_view::npos)
      fail("malformed delimiter change \"" + std::string(spec) + "\"", tag);
    open_ = open;
    close_ = close;
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  std::string open_ = "{{";
  std::string close_ = "}}";
  std::vector<std::vector<Node>*> lists_;
  std::vector<std::pair<std::string, std::size_t>> open_sections_;
};

// ---------------------------------------------------------------- rendering

constexpr int kMaxPartialDepth = 100;

// Null, false, the empty string and the empty array are false. Everything else is true, including
// the number 0 and an empty object.
bool is_truthy(const boost::json::value& v) {
  if (v.is_null()) return false;
  if (v.is_bool()) return v.get_bool();
  if (v.is_array()) return !v.get_array().empty();
  if (v.is_string()) return !v.get_string().empty();
  return true;
}

std::string to_text(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "";
    case boost::json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case boost::json::kind::int64:
      return std::to_string(v.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v.get_uint64());
    case boost::json::kind::double_: {
      char buf[64];
      // Gives the shortest text that reads back as the same double, so 0.1 prints as "0.1" and 2.0
      // as "2".
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_double());
      return std::string(buf, r.ptr);
    }
    case boost::json::kind::string:
      return std::string(v.get_string());
    default:
      return to_json_text(v);
  }
}

class Renderer {
 public:
  Renderer(const Partials& partials, std::string& out) : partials_(partials), out_(out) {}

  // `depth` counts nested partials only, so sections pass it on unchanged. Each push on the
  // context stack is matched by a pop, which keeps the caller's context on top afterwards.
  void render(const std::vector<Node>& nodes, std::vector<const boost::json::value*>& stack, int depth) {
    for (const Node& n : nodes) {
      switch (n.kind) {
        case Node::Kind::Text:
          out_ += n.text;
          break;
        case Node::Kind::Variable:
          if (const auto* v = lookup(n.text, stack)) out_ += escape_html(to_text(*v));
          break;
        case Node::Kind::Unescaped:
          if (const auto* v = lookup(n.text, stack)) out_ += to_text(*v);
          break;
        case Node::Kind::Section: {
          const auto* v = lookup(n.text, stack);
          if (!v || !is_truthy(*v)) break;
          if (v->is_array()) {
            // The section is rendered once for each item, with that item as the innermost context;
            // ["a","b"] with the body "{{.}};" gives "a;b;".
            for (const auto& item : v->get_array()) {
              stack.push_back(&item);
              render(n.children, stack, depth);
              stack.pop_back();
            }
          } else {
            // A value that is not an array renders once. Scalars are pushed as well, so "." names
            // them, while lookups of other names pass over them to the outer contexts.
            stack.push_back(v);
            render(n.children, stack, depth);
            stack.pop_back();
          }
          break;
        }
        case Node::Kind::Inverted: {
          const auto* v = lookup(n.text, stack);
          // No context is pushed, as there is no useful value to enter; names inside resolve as
          // they do outside the section.
          if (!v || !is_truthy(*v)) render(n.children, stack, depth);
          break;
        }
        case Node::Kind::Partial:
          render_partial(n, stack, depth);
          break;
      }
    }
  }

 private:
  // Finds the first part of a dotted name in the innermost object that has it, then follows the
  // remaining parts from there. For "a.b", an inner context {"a":{}} hides an outer {"a":{"b":1}},
  // and the result is null. The stack must not be empty, which Template::render ensures by
  // starting it with the context.
  static const boost::json::value* lookup(const std::string& name, const std::vector<const boost::json::value*>& stack) {
    if (name == ".") return stack.back();
    std::string_view rest = name;
    std::size_t dot = rest.find('.');
    std::string_view first = rest.substr(0, dot);
    const boost::json::value* found = nullptr;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
      if (const auto* obj = (*it)->if_object()) {
        if (const auto* v = obj->if_contains(first)) {
          found = v;
          break;
        }
      }
    }
    // Once the first name is found, the rest must resolve inside it.
    while (found && dot != std::string_view::npos) {
      rest = rest.substr(dot + 1);
      dot = rest.find('.');
      const auto* obj = found->if_object();
      found = obj ? obj->if_contains(rest.substr(0, dot)) : nullptr;
    }
    return found;
  }

  void render_partial(const Node& n, std::vector<const boost::json::value*>& stack, int depth) {
    auto it = partials_.find(n.text);
    if (it == partials_.end()) return;
    // Stops partials that include themselves. The template itself is depth 0, so 100 nested levels
    // render and the next one throws.
    if (depth >= kMaxPartialDepth) throw MustacheError("partials nested too deeply at \"" + n.text + "\"");
    std::string source;
    if (n.indent.empty()) {
      source = it->second;
    } else {
      // The indentation of a standalone partial tag goes before every line of the partial.
      const std::string& s = it->second;
      for (std::size_t i = 0; i < s.size(); ++i) {
        // The prefix is added only when a character follows, so "x\ny\n" with two spaces becomes "
        // x\n  y\n" with nothing after the last newline. It goes into the source before parsing,
        // so line breaks inside substituted values are not indented.
        if (i == 0 || s[i - 1] == '\n') source += n.indent;
        source += s[i];
      }
    }
    // Parsed afresh on each use with the default delimiters; a delimiter change in the including
    // template does not carry over.
    Template t = Template::parse(source);
    render(t.nodes(), stack, depth + 1);
  }

  const Partials& partials_;
  std::string& out_;
};

// Walks depth first in template order and keeps duplicates. Names used only by sections, unescaped
// tags or partials are not listed, though variables inside a section are.
void collect_variables(const std::vector<Node>& nodes, std::vector<std::string>& out) {
  for (const Node& n : nodes) {
    if (n.kind == Node::Kind::Variable) out.push_back(n.text);
    collect_variables(n.children, out);
  }
}

}  // namespace

// Works in one pass over the input, so the "&" of an entity it has just written is not escaped
// again: "a<b&c" becomes "a&lt;b&amp;c". Single quotes pass through unchanged.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Template Template::parse(std::string_view source) {
  Template t;
  t.nodes_ = Parser(source).parse();
  return t;
}

std::string Template::render(const boost::json::value& context, const Partials& partials) const {
  std::string out;
  // The stack holds pointers into the caller's value without copying it, so the context must stay
  // unchanged until rendering returns.
  std::vector<const boost::json::value*> stack{&context};
  Renderer(partials, out).render(nodes_, stack, 0);
  return out;
}

std::vector<std::string> Template::variable_names() const {
  std::vector<std::string> out;
  collect_variables(nodes_, out);
  return out;
}

}  // namespace tavrel::mustache
