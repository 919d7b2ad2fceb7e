/*
 * Turns source text into lists of definitions and references, using tree-sitter where the path's
 * extension has a grammar and a plain word scan where it has none. A parse picks the grammar,
 * builds a tree under a time budget, runs that language's query over it and keeps the matches
 * whose text predicates hold. Matches are merged by the byte where the name starts, scopes are
 * then worked out from nesting, and both lists leave in text order. The parser, the cursor and the
 * compiled queries belong to the TagsParser object and are reused from call to call, so calls on
 * one object must not overlap.
 */
#include "libs/repo_map/tags_parser.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "libs/repo_map/tags_query_texts.h"
#include "libs/util/text/text.h"

extern "C" {
// These have C linkage because the grammars export unmangled C symbols. A grammar added to
// kGrammars needs its declaration here too.
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_c(void);
const TSLanguage* tree_sitter_cpp(void);
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_java(void);
}

namespace tavrel::repo_map {

namespace {

struct Grammar {
  std::string_view name;
  const TSLanguage* (*language)();
};

// The names tie three tables together: the second column of kExtensions selects a row here, and
// the same name is the key into kTagsQueryTexts. An extension mapped to a name that has no row
// here falls back to the word scan.
constexpr Grammar kGrammars[] = {
    {"python", tree_sitter_python}, {"javascript", tree_sitter_javascript}, {"typescript", tree_sitter_typescript},
    {"tsx", tree_sitter_tsx},       {"c", tree_sitter_c},                   {"cpp", tree_sitter_cpp},
    {"go", tree_sitter_go},         {"rust", tree_sitter_rust},             {"java", tree_sitter_java},
};

// Extensions are compared exactly, dot and letter case included. Headers ending in ".h" go to the
// C++ grammar, so the C grammar sees ".c" files only.
constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
    {".py", "python"},   {".pyi", "python"},    {".js", "javascript"}, {".mjs", "javascript"},
    {".cjs", "javascript"}, {".jsx", "javascript"}, {".ts", "typescript"}, {".mts", "typescript"},
    {".cts", "typescript"}, {".tsx", "tsx"},      {".c", "c"},           {".h", "cpp"},
    {".cc", "cpp"},      {".cpp", "cpp"},       {".cxx", "cpp"},       {".c++", "cpp"},
    {".hh", "cpp"},      {".hpp", "cpp"},       {".hxx", "cpp"},       {".ipp", "cpp"},
    {".go", "go"},       {".rs", "rust"},       {".java", "java"},
};

// A file that takes longer is cut short (a hostile or pathological text
// must not hold the parser thread).
constexpr auto kParseBudget = std::chrono::seconds(2);
// Matches kept open at once; the queries' "(comment)* ." prefixes open one
// per comment otherwise.
constexpr std::uint32_t kMatchLimit = 512;
// Kinds whose definitions enclose others as their scope.
bool is_container_kind(std::string_view kind) {
  return kind == "class" || kind == "interface" || kind == "struct";
}

// One deadline covers both parsing and querying of a file: if parsing takes 1.5 of the 2 seconds,
// the query has 0.5 left. The flag stays set once a callback has stopped the work.
struct Deadline {
  std::chrono::steady_clock::time_point end;
  bool hit = false;
};

// Returning true tells tree-sitter to stop, and the parse then gives no tree at all.
bool parse_progress(TSParseState* state) {
  auto* deadline = static_cast<Deadline*>(state->payload);
  if (std::chrono::steady_clock::now() < deadline->end) return false;
  deadline->hit = true;
  return true;
}

// Stopping here merely ends the stream of matches, which looks like a normal end to the loop
// reading them. The flag is what lets the caller tell a cut list from a full one.
bool query_progress(TSQueryCursorState* state) {
  auto* deadline = static_cast<Deadline*>(state->payload);
  if (std::chrono::steady_clock::now() < deadline->end) return false;
  deadline->hit = true;
  return true;
}

// Hands tree-sitter the whole rest of the text as one chunk: for 10 bytes and index 4 it reports
// 6. A length of zero is the signal for the end of input. The payload is a pointer to the view, so
// the view must live until the parse returns.
const char* read_text(void* payload, uint32_t byte_index, TSPoint, uint32_t* bytes_read) {
  const auto* text = static_cast<const std::string_view*>(payload);
  if (byte_index >= text->size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<uint32_t>(text->size() - byte_index);
  return text->data() + byte_index;
}

// Both ends are clamped to the text, and an inverted range gives an empty view. The result points
// into `text` and is valid no longer than it.
std::string_view node_text(TSNode node, std::string_view text) {
  const uint32_t start = std::min<uint32_t>(ts_node_start_byte(node), static_cast<uint32_t>(text.size()));
  const uint32_t end = std::min<uint32_t>(ts_node_end_byte(node), static_cast<uint32_t>(text.size()));
  return text.substr(start, end > start ? end - start : 0);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The line around byte `at`, trimmed and cut to kMaxSignatureBytes.
std::string signature_at(std::string_view text, std::size_t at) {
  // Searching from at - 1 finds the newline before the line even when `at` is a newline itself; at
  // 0 the subtraction would wrap, hence the guard. With "a\nbc" and at = 2, rfind gives 1 and the
  // line begins at 2.
  std::size_t begin = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
  begin = begin == std::string_view::npos ? 0 : begin + 1;
  std::size_t end = text.find('\n', at);
  if (end == std::string_view::npos) end = text.size();
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  // The raw line is cut before cleaning so that a minified file with one huge line costs little.
  // The second cut is still needed, because replacing invalid bytes can make the text longer.
  std::string line = printable_text(text.substr(begin, std::min(end - begin, kMaxSignatureBytes * 2)));
  if (line.size() > kMaxSignatureBytes) {
    // Steps back over UTF-8 continuation bytes so that the cut falls on the start of a character.
    // If a three-byte character starts one byte before the limit, the byte at the limit is a
    // continuation, the cut moves back by one and the character is dropped whole.
    std::size_t cut = kMaxSignatureBytes;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
  }
  return line;
}

// A text predicate of a pattern ("#eq?", "#match?", ...); the directives
// that only shape documentation ("#strip!", "#select-adjacent!") are not
// kept.
struct Predicate {
  // Negated forms share the operation of the plain ones and differ in `negated` alone.
  enum class Op { kEq, kMatch, kAnyOf };
  Op op = Op::kEq;
  bool negated = false;
  uint32_t capture = 0;
  // Set when the predicate compares two captures; literal arguments go to `values` instead.
  std::optional<uint32_t> other_capture;
  std::vector<std::string> values;
  std::optional<std::regex> pattern;
};

// What a capture means to the records: the identifier itself, the whole construct that defines or
// references it, or a scope the query names outright. Captures with other names stay kOther and
// matter only if a predicate reads them.
enum class Role { kOther, kName, kDefinition, kReference, kScope };

// Owns the tree-sitter query, so copying is disabled: two copies would delete it twice. The
// vectors are indexed by the ids of this very query and mean nothing for another one.
struct CompiledQuery {
  TSQuery* query = nullptr;
  std::vector<Role> roles;          // by capture id
  std::vector<std::string> kinds;   // by capture id, for definitions and references
  std::vector<std::vector<Predicate>> predicates;  // by pattern

  CompiledQuery() = default;
  CompiledQuery(const CompiledQuery&) = delete;
  CompiledQuery& operator=(const CompiledQuery&) = delete;
  ~CompiledQuery() {
    if (query) ts_query_delete(query);
  }
};

// Texts sharing a key are joined in table order, with a newline so that the end of one cannot run
// into the start of the next. The order matters: it sets the pattern indexes, and when two
// patterns define the same name the lower index wins.
std::string query_text_for(std::string_view language) {
  std::string text;
  for (std::size_t i = 0; i < kTagsQueryTexts_count; ++i) {
    if (language != kTagsQueryTexts[i].key) continue;
    text += kTagsQueryTexts[i].text;
    text += '\n';
  }
  return text;
}

// Builds everything that can be prepared once per language: capture roles, predicates with their
// regexes, and the set of captures worth gathering. Failures leave as exceptions, and the
// unique_ptr then frees what was built so far.
std::unique_ptr<CompiledQuery> compile_query(std::string_view language, const TSLanguage* grammar) {
  const std::string source = query_text_for(language);
  auto compiled = std::make_unique<CompiledQuery>();
  uint32_t error_offset = 0;
  TSQueryError error = TSQueryErrorNone;
  compiled->query = ts_query_new(grammar, source.data(), static_cast<uint32_t>(source.size()), &error_offset, &error);
  if (!compiled->query)
    throw std::logic_error("the tags query of " + std::string(language) + " does not compile (error " +
                           std::to_string(static_cast<int>(error)) + " at byte " + std::to_string(error_offset) +
                           ": \"" + source.substr(error_offset, 60) + "\")");
  TSQuery* q = compiled->query;
  const uint32_t captures = ts_query_capture_count(q);
  compiled->roles.resize(captures, Role::kOther);
  compiled->kinds.resize(captures);
  for (uint32_t id = 0; id < captures; ++id) {
    uint32_t length = 0;
    const char* chars = ts_query_capture_name_for_id(q, id, &length);
    const std::string_view name(chars, length);
    // The rest of the name after the prefix becomes the kind: "definition.class" gives kDefinition
    // with kind "class", which the scope search later treats as a container.
    constexpr std::string_view kDefinition = "definition.";
    constexpr std::string_view kReference = "reference.";
    if (name == "name") {
      compiled->roles[id] = Role::kName;
    } else if (name == "local.scope") {
      compiled->roles[id] = Role::kScope;
    } else if (name.starts_with(kDefinition)) {
      compiled->roles[id] = Role::kDefinition;
      compiled->kinds[id] = std::string(name.substr(kDefinition.size()));
    } else if (name.starts_with(kReference)) {
      compiled->roles[id] = Role::kReference;
      compiled->kinds[id] = std::string(name.substr(kReference.size()));
    }
  }
  const uint32_t patterns = ts_query_pattern_count(q);
  compiled->predicates.resize(patterns);
  for (uint32_t p = 0; p < patterns; ++p) {
    uint32_t count = 0;
    // The steps of all predicates come as one flat array, each predicate closed by a Done step.
    // (#eq? @a "x") is String, Capture, String, Done: with i = 0, end stops at 3 and the next
    // predicate starts at 4.
    const TSQueryPredicateStep* steps = ts_query_predicates_for_pattern(q, p, &count);
    std::size_t i = 0;
    while (i < count) {
      std::size_t end = i;
      while (end < count && steps[end].type != TSQueryPredicateStepTypeDone) ++end;
      // steps[i] is the predicate's name; the arguments follow.
      if (end > i && steps[i].type == TSQueryPredicateStepTypeString) {
        uint32_t length = 0;
        const char* chars = ts_query_string_value_for_id(q, steps[i].value_id, &length);
        const std::string_view op(chars, length);
        Predicate predicate;
        bool known = true;
        if (op == "eq?" || op == "not-eq?") {
          predicate.op = Predicate::Op::kEq;
        } else if (op == "match?" || op == "not-match?") {
          predicate.op = Predicate::Op::kMatch;
        } else if (op == "any-of?" || op == "not-any-of?") {
          predicate.op = Predicate::Op::kAnyOf;
        } else {
          known = false;
        }
        predicate.negated = op.starts_with("not-");
        // Three steps are the least that can be tested: the operator, the capture it looks at and
        // one argument.
        if (known && end - i >= 3 && steps[i + 1].type == TSQueryPredicateStepTypeCapture) {
          predicate.capture = steps[i + 1].value_id;
          for (std::size_t a = i + 2; a < end; ++a) {
            if (steps[a].type == TSQueryPredicateStepTypeCapture) {
              predicate.other_capture = steps[a].value_id;
            } else {
              uint32_t value_length = 0;
              const char* value = ts_query_string_value_for_id(q, steps[a].value_id, &value_length);
              predicate.values.emplace_back(value, value_length);
            }
          }
          // Compiling the regex here spares doing it for each match. The syntax is ECMAScript, so
          // a query pattern it cannot parse throws std::regex_error.
          if (predicate.op == Predicate::Op::kMatch && !predicate.values.empty())
            predicate.pattern.emplace(predicate.values.front(), std::regex::ECMAScript | std::regex::optimize);
          compiled->predicates[p].push_back(std::move(predicate));
        }
      }
      i = end + 1;
    }
  }
  // Captures the records do not use (the queries' "@doc" comments) would
  // still be gathered: a file of 100,000 comment lines before a function
  // made one match of 100,000 captures.
  std::vector<char> needed(captures, 0);
  for (uint32_t id = 0; id < captures; ++id) needed[id] = compiled->roles[id] != Role::kOther;
  for (const auto& pattern : compiled->predicates)
    for (const Predicate& predicate : pattern) {
      // Captures read by predicates must stay enabled even without a role: predicates_hold skips a
      // predicate whose capture is absent, so disabling one would switch its filter off.
      needed[predicate.capture] = 1;
      if (predicate.other_capture) needed[*predicate.other_capture] = 1;
    }
  for (uint32_t id = 0; id < captures; ++id) {
    if (needed[id]) continue;
    uint32_t length = 0;
    const char* chars = ts_query_capture_name_for_id(q, id, &length);
    ts_query_disable_capture(q, chars, length);
  }
  return compiled;
}

// A quantified capture can occur several times in a match; the first occurrence stands for it.
std::optional<TSNode> first_capture(const TSQueryMatch& match, uint32_t capture) {
  for (uint16_t i = 0; i < match.capture_count; ++i)
    if (match.captures[i].index == capture) return match.captures[i].node;
  return std::nullopt;
}

// Tree-sitter hands over text predicates without evaluating them, so they are applied here. All
// predicates of the pattern must hold, but one whose capture took no part in the match is passed
// over.
bool predicates_hold(const CompiledQuery& query, const TSQueryMatch& match, std::string_view text) {
  for (const Predicate& predicate : query.predicates[match.pattern_index]) {
    const std::optional<TSNode> node = first_capture(match, predicate.capture);
    if (!node) continue;
    const std::string_view value = node_text(*node, text);
    bool holds = false;
    switch (predicate.op) {
      case Predicate::Op::kEq:
        if (predicate.other_capture) {
          const std::optional<TSNode> other = first_capture(match, *predicate.other_capture);
          // If the second capture is absent the texts count as different, so "eq?" fails and
          // "not-eq?" passes.
          holds = other && node_text(*other, text) == value;
        } else {
          holds = !predicate.values.empty() && value == predicate.values.front();
        }
        break;
      case Predicate::Op::kMatch:
        holds = predicate.pattern && std::regex_search(value.begin(), value.end(), *predicate.pattern);
        break;
      case Predicate::Op::kAnyOf:
        holds = std::find(predicate.values.begin(), predicate.values.end(), value) != predicate.values.end();
        break;
    }
    // Rejects when the result equals the negation: "not-eq?" on equal texts is true == true, "eq?"
    // on different texts is false == false.
    if (holds == predicate.negated) return false;
  }
  return true;
}

// "struct node;" or "class Index;" declares a name that another place
// defines (the C++ query takes any class specifier), and "enum color c"
// uses one: only a specifier with a body defines.
bool is_declaration_only(TSNode node) {
  // Node types without this suffix count as definitions straight away, which leaves grammars that
  // name their nodes otherwise unaffected.
  const std::string_view type = ts_node_type(node);
  if (!type.ends_with("_specifier")) return false;
  constexpr std::string_view kBody = "body";
  return ts_node_is_null(ts_node_child_by_field_name(node, kBody.data(), static_cast<uint32_t>(kBody.size())));
}

// A definition before its scope is known, with what the scope search needs.
struct Found {
  Definition definition;
  uint32_t name_start = 0;
  uint32_t start = 0;  // of the whole definition
  uint32_t end = 0;
  uint32_t pattern = 0;
};

}  // namespace

// Replaces control characters by spaces, newlines and tabs included, so the result is always a
// single line. Invalid UTF-8 is repaired first; after that 0xC2 can only be a lead byte and the
// two-byte test below cannot misread the middle of a character. TagsParser::parse also uses this
// as a check: a name it would change is refused.
std::string printable_text(std::string_view text) {
  const std::string valid = utf8_with_replacements(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9f) {
      out += ' ';  // U+0080..U+009F
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Only the last path component is searched, so a dot in a directory name, as in "v1.2/Makefile",
// gives no extension. A leading dot does not count either: ".py" alone has no language, while
// "a.test.ts" is typescript.
std::string_view language_for_path(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = base.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view extension = base.substr(dot);
  for (const auto& [ext, language] : kExtensions)
    if (extension == ext) return language;
  return {};
}

// Records each distinct identifier-like word as a reference on the line where it first appears,
// and no definitions. Text with a NUL byte is taken as binary and returns with the language unset.
// "foo 3bar foo" gives a single "foo": "bar" is refused because a digit precedes it.
FileTags lexical_tags(std::string_view text) {
  FileTags tags;
  if (text.find('\0') != std::string_view::npos) return tags;
  tags.language = "text";
  std::unordered_set<std::string_view> seen;
  std::uint32_t line = 1;
  const auto is_start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  const auto is_part = [&](char c) { return is_start(c) || (c >= '0' && c <= '9'); };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      ++i;
      continue;
    }
    // A word that starts after a digit or a non-ASCII byte is part of
    // something else (a number, a word in another script).
    if (!is_start(c) || (i > 0 && (is_part(text[i - 1]) || static_cast<unsigned char>(text[i - 1]) >= 0x80))) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && is_part(text[end])) ++end;
    // A word running into a non-ASCII byte is a fragment, such as "caf" in "café", and is skipped
    // like one that follows such a byte.
    const bool glued = end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80;
    const std::string_view word = text.substr(i, end - i);
    // The insertion comes last so that refused words do not fill the set.
    if (word.size() >= 3 && word.size() <= kMaxNameBytes && !glued && seen.insert(word).second) {
      tags.references.push_back(Reference{std::string(word), "identifier", line});
      if (tags.references.size() >= kMaxLexicalNames) {
        tags.complete = false;
        break;
      }
    }
    // Words hold no newline, so jumping to the end keeps the line count right.
    i = end;
  }
  return tags;
}

struct TagsParser::Impl {
  TSParser* parser = ts_parser_new();
  TSQueryCursor* cursor = ts_query_cursor_new();
  // Keyed by views of the names in kGrammars, which live as long as the program.
  std::map<std::string_view, std::unique_ptr<CompiledQuery>> queries;

  Impl() { ts_query_cursor_set_match_limit(cursor, kMatchLimit); }
  ~Impl() {
    ts_query_cursor_delete(cursor);
    ts_parser_delete(parser);
  }

  const Grammar* grammar(std::string_view language) {
    for (const Grammar& g : kGrammars)
      if (g.name == language) return &g;
    return nullptr;
  }

  // Compiles on first use and keeps the result for the object's lifetime. If compiling throws, the
  // slot stays empty and the next call tries again.
  CompiledQuery& query(const Grammar& g) {
    auto& slot = queries[g.name];
    if (!slot) slot = compile_query(g.name, g.language());
    return *slot;
  }

  // Parses `text`; null when the grammar cannot be loaded. `deadline` tells
  // whether parsing stopped early.
  TSTree* parse(const Grammar& g, std::string_view text, Deadline& deadline) {
    if (!ts_parser_set_language(parser, g.language())) return nullptr;
    TSInput input{&text, read_text, TSInputEncodingUTF8, nullptr};
    TSParseOptions options{&deadline, parse_progress};
    // No old tree is passed, so this is a full parse. The caller owns the returned tree and must
    // delete it.
    TSTree* tree = ts_parser_parse_with_options(parser, nullptr, input, options);
    // A parse stopped by the callback keeps its state for resuming; the
    // next file starts afresh.
    if (!tree) ts_parser_reset(parser);
    return tree;
  }
};

TagsParser::TagsParser() : impl_(std::make_unique<Impl>()) {}
TagsParser::~TagsParser() = default;

FileTags TagsParser::parse(std::string_view path, std::string_view text) {
  if (text.size() > kMaxParsedFileBytes) return FileTags{};
  const std::string_view language = language_for_path(path);
  const Grammar* g = impl_->grammar(language);
  if (!g) return lexical_tags(text);
  if (text.find('\0') != std::string_view::npos) return FileTags{};
  // Fetched before the clock starts, so the one-time compilation does not eat into the budget of
  // the first file of a language.
  CompiledQuery& query = impl_->query(*g);

  FileTags tags;
  tags.language = std::string(language);
  Deadline deadline{std::chrono::steady_clock::now() + kParseBudget};
  TSTree* tree = impl_->parse(*g, text, deadline);
  if (!tree) {
    tags.complete = false;
    return tags;
  }
  TSQueryCursorOptions options{&deadline, query_progress};
  // The cursor calls back while matches are being fetched, so `options` and `deadline` must
  // outlive the loop below, and so must the tree.
  ts_query_cursor_exec_with_options(impl_->cursor, query.query, ts_tree_root_node(tree), &options);

  std::unordered_map<uint32_t, std::size_t> definition_at;  // name start -> index in found
  std::vector<Found> found;
  std::unordered_map<uint32_t, Reference> references;  // by name start
  TSQueryMatch match;
  while (ts_query_cursor_next_match(impl_->cursor, &match)) {
    if (!predicates_hold(query, match, text)) continue;
    std::optional<TSNode> name, scope, tagged;
    Role role = Role::kOther;
    std::string_view kind;
    for (uint16_t i = 0; i < match.capture_count; ++i) {
      const TSQueryCapture& capture = match.captures[i];
      switch (query.roles[capture.index]) {
        case Role::kName:
          // The first name capture wins, whereas a later scope or tagged node replaces an earlier
          // one.
          if (!name) name = capture.node;
          break;
        case Role::kScope:
          scope = capture.node;
          break;
        case Role::kDefinition:
        case Role::kReference:
          role = query.roles[capture.index];
          kind = query.kinds[capture.index];
          tagged = capture.node;
          break;
        case Role::kOther:
          break;
      }
    }
    if (!name || !tagged) continue;
    if (role == Role::kDefinition && is_declaration_only(*tagged)) continue;
    const std::string_view name_text = node_text(*name, text);
    if (name_text.empty() || name_text.size() > kMaxNameBytes || printable_text(name_text) != name_text) continue;
    const uint32_t name_start = ts_node_start_byte(*name);
    // Tree-sitter counts rows from 0, the records count lines from 1.
    const std::uint32_t line = ts_node_start_point(*name).row + 1;
    if (role == Role::kReference) {
      // Several patterns may tag the same identifier; the first one seen is kept.
      references.try_emplace(name_start, Reference{std::string(name_text), std::string(kind), line});
      continue;
    }
    Found f;
    f.definition = Definition{std::string(name_text), std::string(kind), line, signature_at(text, name_start),
                              scope ? std::string(node_text(*scope, text)) : std::string()};
    f.name_start = name_start;
    f.start = ts_node_start_byte(*tagged);
    f.end = ts_node_end_byte(*tagged);
    f.pattern = match.pattern_index;
    // One name caught by two patterns (a Rust method is a function too):
    // the earlier pattern, the more specific one, wins.
    auto [it, inserted] = definition_at.try_emplace(name_start, found.size());
    // Replacing in place keeps the index in definition_at valid: if pattern 7 caught the name
    // first and pattern 3 comes later, 3 takes over the same slot.
    if (inserted) {
      found.push_back(std::move(f));
    } else if (f.pattern < found[it->second].pattern) {
      found[it->second] = std::move(f);
    }
  }
  ts_tree_delete(tree);
  if (deadline.hit) tags.complete = false;

  // Scopes: the innermost class-like definition around each definition.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    // On equal starts the longer definition goes first, so an enclosing one is handled before what
    // it encloses.
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  // A stack of the containers around the current position. Given class A at 0-100, f at 10-30,
  // class B at 40-90 and g at 50-60, f and B get scope A and g gets B; a definition at 120 pops
  // both and gets none. A scope the query captured is left alone. The pointers hold because
  // `found` is not changed in size or order during the loop.
  std::vector<const Found*> open;
  for (Found& f : found) {
    while (!open.empty() && open.back()->end <= f.start) open.pop_back();
    if (f.definition.scope.empty() && !open.empty()) f.definition.scope = open.back()->definition.name;
    if (is_container_kind(f.definition.kind)) open.push_back(&f);
  }
  // Must follow the scope search, as it moves the elements that `open` points to.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.name_start < b.name_start; });
  tags.definitions.reserve(found.size());
  for (Found& f : found) tags.definitions.push_back(std::move(f.definition));

  // A name a definition gives is not also a reference to itself (Go's query
  // tags every type name as a reference).
  std::vector<std::pair<uint32_t, Reference>> ordered;
  // The map's iteration order is unspecified; sorting by name start makes the output repeatable.
  ordered.reserve(references.size());
  for (auto& [start, reference] : references)
    if (!definition_at.contains(start)) ordered.emplace_back(start, std::move(reference));
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  tags.references.reserve(ordered.size());
  for (auto& [start, reference] : ordered) tags.references.push_back(std::move(reference));
  return tags;
}

// Parses and runs the query, then returns just the number of captures over all matches: matches
// with 2 and 3 captures give 5. Predicates are not applied and disabled captures are not counted.
// An unknown language or a parse without a tree gives 0.
std::size_t TagsParser::bare_parse(std::string_view language, std::string_view text) {
  const Grammar* g = impl_->grammar(language);
  if (!g) return 0;
  CompiledQuery& query = impl_->query(*g);
  Deadline deadline{std::chrono::steady_clock::now() + kParseBudget};
  TSTree* tree = impl_->parse(*g, text, deadline);
  if (!tree) return 0;
  ts_query_cursor_exec(impl_->cursor, query.query, ts_tree_root_node(tree));
  std::size_t captures = 0;
  TSQueryMatch match;
  while (ts_query_cursor_next_match(impl_->cursor, &match)) captures += match.capture_count;
  ts_tree_delete(tree);
  return captures;
}

}  // namespace tavrel::repo_map
