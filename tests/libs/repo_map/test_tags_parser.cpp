// Tags of small files in each language: every kind of definition the query
// gives, with its scope and signature line, and the references.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/repo_map/tags_parser.h"

namespace tavrel::repo_map {
namespace {

// One tag a row looks for. Lines count from 1 and a newline starts the next, so in shapes.py "def
// helper" after three earlier lines of class and constant text expects 5.
struct Expected {
  std::string name;
  std::string kind;
  std::uint32_t line;
  // Left empty, it still takes part in the comparison for a definition: {"helper", "function", 5}
  // is met only by a tag with an empty scope, so a top-level function wrongly placed inside a
  // class fails the row.
  std::string scope = {};
};

// The language is held beside the path because the test first checks that the path alone leads to
// it, and then that the parser reports the same one.
struct TagsCase {
  std::string path;
  std::string language;
  std::string text;
  std::vector<Expected> definitions;  // each must be found (others may be too)
  std::vector<Expected> references;   // name, kind and line; scope unused
};

// Gives the text of the failure messages, one tag a line, for example "def area function 3
// [Shape]" followed by the signature. A reference line has no scope and no signature.
std::string describe(const FileTags& tags) {
  std::string out;
  for (const auto& d : tags.definitions)
    out += "def " + d.name + " " + d.kind + " " + std::to_string(d.line) + " [" + d.scope + "] " + d.signature + "\n";
  for (const auto& r : tags.references) out += "ref " + r.name + " " + r.kind + " " + std::to_string(r.line) + "\n";
  return out;
}

// Each string piece below ends in one newline, so it is one source line, and adding a piece shifts
// the expected line of every tag after it. Scopes differ by language: Python's "area" expects
// "Shape", while Go's "Run" and Rust's "draw" expect none, since an unnamed scope in a row means
// empty.
const std::vector<TagsCase>& cases() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // and the table does not depend on the order in which globals are set up.
  static const std::vector<TagsCase> all = {
      {"pkg/shapes.py", "python",
       "LIMIT = 3\n"
       "class Shape:\n"
       "    def area(self, scale):\n"
       "        return compute(scale)\n"
       "def helper():\n"
       "    return Shape().area(LIMIT)\n",
       {{"LIMIT", "constant", 1}, {"Shape", "class", 2}, {"area", "function", 3, "Shape"}, {"helper", "function", 5}},
       {{"compute", "call", 4}, {"Shape", "call", 6}, {"area", "call", 6}}},
      {"web/app.js", "javascript",
       "class Widget {\n"
       "  render() { return draw(this); }\n"
       "}\n"
       "function mount(el) { return new Widget(el); }\n"
       "const unmount = (el) => el.remove();\n",
       {{"Widget", "class", 1}, {"render", "method", 2, "Widget"}, {"mount", "function", 4}, {"unmount", "function", 5}},
       {{"draw", "call", 2}, {"Widget", "class", 4}, {"remove", "call", 5}}},
      {"web/store.ts", "typescript",
       "interface Store { get(key: string): Item; }\n"
       "abstract class Base { abstract load(): void; }\n"
       "class Cache extends Base {\n"
       "  load(): void { fetchAll(); }\n"
       "}\n"
       "function open(): Store { return new Cache(); }\n"
       "module Tools {}\n",
       {{"Store", "interface", 1},
        {"get", "method", 1, "Store"},
        {"Base", "class", 2},
        {"load", "method", 2, "Base"},
        {"Cache", "class", 3},
        {"load", "method", 4, "Cache"},
        {"open", "function", 6},
        {"Tools", "module", 7}},
       {{"Item", "type", 1}, {"fetchAll", "call", 4}, {"Store", "type", 6}, {"Cache", "class", 6}}},
      {"web/view.tsx", "tsx",
       "function View(props: Props) { return <div>{label(props)}</div>; }\n",
       {{"View", "function", 1}},
       {{"Props", "type", 1}, {"label", "call", 1}}},
      {"lib/list.c", "c",
       "#define MAX 4\n"
       "#define SQUARE(x) ((x) * (x))\n"
       "struct node { int v; };\n"
       "typedef struct node node_t;\n"
       "enum color { RED };\n"
       "int length(node_t *n) { return count(n) + n->ops.size(n); }\n",
       {{"MAX", "macro", 1},
        {"SQUARE", "macro", 2},
        {"node", "class", 3},
        {"node_t", "type", 4},
        {"color", "type", 5},
        {"length", "function", 6}},
       {{"node_t", "type", 6}, {"count", "call", 6}, {"size", "call", 6}}},
      {"src/index.cpp", "cpp",
       "namespace store {\n"
       "class Index {\n"
       " public:\n"
       "  void add(int id);\n"
       "};\n"
       "using Id = int;\n"
       "void Index::add(int id) { detail::check(id); make<Id>(id); grow(); }\n"
       "}\n",
       {{"store", "module", 1},
        {"Index", "class", 2},
        {"add", "function", 4, "Index"},
        {"Id", "type", 6},
        {"add", "method", 7, "Index"}},
       {{"check", "call", 7}, {"make", "call", 7}, {"Id", "type", 7}, {"grow", "call", 7}}},
      {"cmd/main.go", "go",
       "package main\n"
       "type Server struct{}\n"
       "func (s *Server) Run() { serve(s) }\n"
       "func main() { var s Server; s.Run() }\n",
       {{"Server", "type", 2}, {"Run", "method", 3}, {"main", "function", 4}},
       {{"Server", "type", 3}, {"serve", "call", 3}, {"Run", "call", 4}}},
      {"src/lib.rs", "rust",
       "struct Point { x: i32 }\n"
       "enum Shape { Dot }\n"
       "trait Draw { fn draw(&self); }\n"
       "impl Draw for Point { fn draw(&self) { paint(self.x); } }\n"
       "mod geometry {}\n"
       "macro_rules! square { ($x:expr) => { $x * $x }; }\n"
       "fn main() { let p = Point { x: 1 }; p.draw(); println!(\"hi\"); }\n",
       {{"Point", "class", 1},
        {"Shape", "class", 2},
        {"Draw", "interface", 3},
        {"draw", "method", 4},
        {"geometry", "module", 5},
        {"square", "macro", 6},
        {"main", "function", 7}},
       {{"Draw", "implementation", 4}, {"paint", "call", 4}, {"draw", "call", 7}, {"println", "call", 7}}},
      {"src/App.java", "java",
       "interface Runner { void run(); }\n"
       "class App extends Base implements Runner {\n"
       "  public void run() { helper.go(new Task()); }\n"
       "}\n",
       {{"Runner", "interface", 1}, {"run", "method", 1, "Runner"}, {"App", "class", 2}, {"run", "method", 3, "App"}},
       {{"Base", "class", 2}, {"Runner", "implementation", 2}, {"go", "call", 3}, {"Task", "class", 3}}},
  };
  return all;
}

class TagsPerLanguage : public ::testing::TestWithParam<TagsCase> {};

// Runs once for each row with a fresh parser. The row's lists are a lower bound: a tag that is
// found but not listed passes, a listed tag that is not found fails.
TEST_P(TagsPerLanguage, FindsEachKindOfDefinitionAndTheReferences) {
  const TagsCase& c = GetParam();
  // An assertion that stops the test, because with the wrong language each later mismatch would
  // only repeat this one cause.
  ASSERT_EQ(language_for_path(c.path), c.language);
  TagsParser parser;
  const FileTags tags = parser.parse(c.path, c.text);
  EXPECT_EQ(tags.language, c.language);
  // The flag is false when a bound cut the pass short, as the lexical test at the end shows; a
  // text this small must stay well inside.
  EXPECT_TRUE(tags.complete);
  // Made once, before the loops, because each failed expectation prints the whole list of what was
  // found.
  const std::string found = describe(tags);
  for (const Expected& e : c.definitions) {
    bool seen = false;
    for (const auto& d : tags.definitions)
      seen |= d.name == e.name && d.kind == e.kind && d.line == e.line && d.scope == e.scope;
    EXPECT_TRUE(seen) << "definition " << e.name << " " << e.kind << " line " << e.line << " [" << e.scope
                      << "] not in\n"
                      << found;
  }
  // A reference is matched without its scope. Kind still counts: "Widget" after "new" in app.js
  // must be a "class" reference, not a "call".
  for (const Expected& e : c.references) {
    bool seen = false;
    for (const auto& r : tags.references) seen |= r.name == e.name && r.kind == e.kind && r.line == e.line;
    EXPECT_TRUE(seen) << "reference " << e.name << " " << e.kind << " line " << e.line << " not in\n" << found;
  }
  // A definition's own name is never also counted as a reference to it.
  for (const auto& d : tags.definitions)
    for (const auto& r : tags.references) EXPECT_FALSE(r.name == d.name && r.line == d.line && r.kind == "type") << found;
}

// The language becomes the last part of each test's name. GoogleTest wants these names unique and
// made of letters, digits and underscores, so a second row for the same language needs another way
// of naming.
INSTANTIATE_TEST_SUITE_P(Languages, TagsPerLanguage, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.language; });

TEST(TagsParser, SignatureIsTheNamesLineTrimmedAndCut) {
  TagsParser parser;
  const std::string long_args(300, 'a');
  const FileTags tags = parser.parse("x.py",
                                     "class A:\n"
                                     "    @property\n"
                                     "    def size(self):  \n"
                                     "        pass\n"
                                     "def f(" + long_args + "): pass\n");
  // Exactly A, size and f: the decorator adds no tag of its own. The check stops the test on
  // failure because the lines below index into the list.
  ASSERT_EQ(tags.definitions.size(), 3u) << describe(tags);
  // The four leading and two trailing spaces are gone, and the decorator above is not part of the
  // signature.
  EXPECT_EQ(tags.definitions[1].signature, "def size(self):");
  EXPECT_EQ(tags.definitions[1].line, 3u);
  EXPECT_EQ(tags.definitions[2].signature.size(), kMaxSignatureBytes);
}

TEST(TagsParser, DeclarationsWithoutBodyAreNotDefinitions) {
  TagsParser parser;
  // The same text goes through the C and the C++ grammar, which must agree.
  for (const char* path : {"a.c", "a.cpp"}) {
    const FileTags tags = parser.parse(path,
                                       "struct later;\n"
                                       "enum color paint(struct later *l);\n"
                                       "struct later { int x; };\n");
    std::vector<std::string> found;
    for (const auto& d : tags.definitions) found.push_back(d.name + ":" + std::to_string(d.line));
    // Comparing the whole list also checks the order and that nothing extra was found, such as
    // "later:1" or "color:2".
    EXPECT_EQ(found, (std::vector<std::string>{"paint:2", "later:3"})) << path << "\n" << describe(tags);
  }
}

TEST(TagsParser, SignaturesAreSafeToShow) {
  // A hostile file's escape sequences, C1 controls and broken UTF-8 never
  // reach a prompt or a terminal.
  TagsParser parser;
  // The literal is split before "2J" because a hex escape takes in every hex digit that follows:
  // without the split, the 2 would become part of \x9b.
  const FileTags tags = parser.parse("e.py", "def evil(): return '\x1b]0;pwned\x07\xc2\x9b" "2J\xff'\n");
  ASSERT_EQ(tags.definitions.size(), 1u);
  // The bytes 1b and 07 each become a space. The pair c2 9b is one control character, U+009B, and
  // becomes one space, which gives the two spaces after "pwned". The stray ff is not valid UTF-8
  // and becomes U+FFFD, the bytes ef bf bd.
  EXPECT_EQ(tags.definitions[0].signature, "def evil(): return ' ]0;pwned  2J\xef\xbf\xbd'");
  // One space for each control character: the tab gives one, "\r\n" gives two, and 7f gives the
  // last. Line breaks do not survive, so the result is a single line.
  EXPECT_EQ(printable_text("a\tb\r\nc\x7f"), "a b  c ");
}

TEST(TagsParser, JavaScriptQueryPredicatesApply) {
  // The query leaves out constructors and calls of require.
  TagsParser parser;
  const FileTags tags = parser.parse("a.js",
                                     "const fs = require('fs');\n"
                                     "class A { constructor() {} go() {} }\n");
  for (const auto& d : tags.definitions) EXPECT_NE(d.name, "constructor") << describe(tags);
  for (const auto& r : tags.references) EXPECT_NE(r.name, "require") << describe(tags);
}

TEST(TagsParser, FilesThatGiveNothingOrOnlyWords) {
  TagsParser parser;
  // Unknown extension: the lexical pass, each word once at its first line.
  const FileTags text = parser.parse("README.md", "Use ContextIndex and\nthe ContextIndex x2 to ab 9lives café.\n");
  EXPECT_EQ(text.language, "text");
  std::vector<std::string> names;
  for (const auto& r : text.references) names.push_back(r.name + ":" + std::to_string(r.line));
  // The second "ContextIndex" is a repeat and is dropped. "x2", "to" and "ab" have two characters
  // and give nothing, while "Use" and "the" with three do; "9lives" and "café" give nothing
  // either, not even a part of the word.
  EXPECT_EQ(names, (std::vector<std::string>{"Use:1", "ContextIndex:1", "and:1", "the:2"}));
  // Binary, and too large.
  EXPECT_TRUE(parser.parse("data.bin", std::string("ab\0cd", 5)).language.empty());
  // Six bytes over the limit. The empty language marks a file that was not read at all, unlike
  // "text", which means the lexical pass ran.
  EXPECT_TRUE(parser.parse("blob.py", std::string("x = 1\n") + std::string(kMaxParsedFileBytes, ' ')).language.empty());
  // Broken source still gives what can be read.
  const FileTags broken = parser.parse("b.py", "def ok():\n  pass\ndef (((:\n");
  ASSERT_FALSE(broken.definitions.empty());
  // Only the first definition is checked; what the parser makes of the broken third line is left
  // open.
  EXPECT_EQ(broken.definitions[0].name, "ok");
}

TEST(TagsParser, HostileFilesStayBounded) {
  TagsParser parser;
  // A name too long to be anyone's identifier gives no tag.
  const std::string long_name(kMaxNameBytes + 1, 'a');
  // The bound holds on both ways to a tag: here through the Go grammar, on the next line through
  // the lexical pass.
  EXPECT_TRUE(parser.parse("a.go", "package p\nfunc " + long_name + "() {}\n").definitions.empty());
  EXPECT_TRUE(lexical_tags(long_name).references.empty());
  // Comments before a function are not gathered into its match: the
  // definition is still found.
  std::string comments = "package p\n";
  for (int i = 0; i < 20000; ++i) comments += "// note\n";
  const FileTags go = parser.parse("c.go", comments + "func F() {}\n");
  ASSERT_EQ(go.definitions.size(), 1u);
  EXPECT_EQ(go.definitions[0].line, 20002u);
  // Deep nesting parses within the bounds and keeps what it can read.
  const FileTags deep = parser.parse("d.py", "def ok():\n  pass\nx = " + std::string(100000, '(') + "\n");
  ASSERT_FALSE(deep.definitions.empty());
  EXPECT_EQ(deep.definitions[0].name, "ok");
}

TEST(TagsParser, LexicalPassStopsAtItsBound) {
  std::string text;
  // Each name is different, because a repeated word would be counted once and the bound would not
  // be reached. There are ten more than fit.
  for (std::size_t i = 0; i < kMaxLexicalNames + 10; ++i) text += "name" + std::to_string(i) + "\n";
  const FileTags tags = lexical_tags(text);
  EXPECT_EQ(tags.references.size(), kMaxLexicalNames);
  // This is how a caller learns that the list was cut rather than that the text held no more
  // names.
  EXPECT_FALSE(tags.complete);
}

}  // namespace
}  // namespace tavrel::repo_map
