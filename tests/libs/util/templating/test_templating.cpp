/*
 * Renders templates against real files on disk and compares the whole output. A tag holding the
 * path of a readable file is replaced by that file's text with HTML characters escaped, a tag that
 * resolves to nothing renders empty, and a path that exists but cannot be read as text makes
 * rendering throw. The fixture empties a scratch folder before each test, and its helper returns
 * the path of the file it wrote, ready to put in a tag.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "libs/util/templating/templating.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

class Templating : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(TAVREL_BINARY_DIR) / "test-scratch" / "templating";
    // Leftovers of an earlier test or run would otherwise make a file such as missing.md exist.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  std::string write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    // Binary mode keeps the CR LF of the test text. The temporary stream closes at the end of the
    // statement, so the file is complete before its path is used.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  fs::path dir_;
};

TEST_F(Templating, EscapeVarDropsSeparatorsAndDots) {
  EXPECT_EQ(escape_var("/home/me/notes.md"), "homemenotesmd");
  EXPECT_EQ(escape_var("plain_name"), "plain_name");
  EXPECT_EQ(escape_var("a.b.c"), "abc");
}

TEST_F(Templating, PathVariablesBecomeFileText) {
  std::string notes = write("notes.v1.md", "Use <tabs> & \"quotes\"\r\nline two\n");
  std::string missing = (dir_ / "missing.md").string();
  const std::pair<std::string, std::string> cases[] = {
      {"no tags at all", "no tags at all"},
      {"System: {{" + notes + "}}", "System: Use &lt;tabs&gt; &amp; &quot;quotes&quot;\nline two\n"},
      {"[{{" + missing + "}}]", "[]"},
      {"[{{not_a_path}}]", "[]"},
      // A triple-brace path is not resolved.
      {"[{{{" + notes + "}}}]", "[]"},
      // The path is replaced wherever it appears, even in plain text.
      {"{{" + missing + "}} see " + missing, " see " + escape_var(missing)},
      {"{{" + notes + "}}{{" + notes + "}}", std::string(2, 'x')},
  };
  for (const auto& [tmpl, expected] : cases) {
    // "xx" is only a marker: the same tag twice must give the text of a single rendering twice.
    if (expected == "xx") {
      std::string once = render_templated_string("{{" + notes + "}}");
      EXPECT_EQ(render_templated_string(tmpl), once + once);
    } else {
      EXPECT_EQ(render_templated_string(tmpl), expected) << tmpl;
    }
  }
  EXPECT_EQ(get_vars_in_template("{{" + notes + "}} {{x}} {{" + notes + "}}"),
            (std::vector<std::string>{notes, "x", notes}));
}

TEST_F(Templating, UnreadablePathFailsTheRendering) {
  fs::create_directories(dir_ / "folder");
  // The length is explicit because the text holds a NUL, where a plain C string would end.
  std::string binary = write("binary.bin", std::string("\xff\xfe\x00x", 4));
  for (const std::string& path : {(dir_ / "folder").string(), binary}) {
    try {
      render_templated_string("{{" + path + "}}");
      ADD_FAILURE() << "no error for " << path;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace tavrel
