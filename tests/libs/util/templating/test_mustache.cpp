// The official Mustache test suite (tests/data/mustache, MIT licence) for the
// parts we support, and the renderer's own rules beyond it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "libs/util/templating/mustache.h"

namespace tavrel::mustache {
namespace {

// A file that cannot be opened gives empty text, which the JSON parser rejects by throwing, so a
// wrong name fails the test instead of passing with no cases.
boost::json::value load(const std::string& name) {
  std::ifstream in(std::string(TAVREL_TEST_DATA_DIR "/mustache/") + name + ".json");
  std::ostringstream s;
  s << in.rdbuf();
  return boost::json::parse(s.str());
}

class MustacheSuite : public testing::TestWithParam<const char*> {};

TEST_P(MustacheSuite, EveryCasePasses) {
  const auto doc = load(GetParam());
  const auto& tests = doc.at("tests").as_array();
  // Without this an empty list would pass with nothing checked.
  ASSERT_FALSE(tests.empty());
  for (const auto& t : tests) {
    const auto& c = t.as_object();
    // Names the case in a failure, since one test runs a whole file of them.
    SCOPED_TRACE(std::string(c.at("name").as_string()) + ": " + std::string(c.at("desc").as_string()));
    Partials partials;
    // Partials are optional in a case; without them the map stays empty.
    if (const auto* p = c.if_contains("partials")) {
      for (const auto& [k, v] : p->as_object()) partials.emplace(std::string(k), std::string(v.as_string()));
    }
    std::string rendered = Template::parse(c.at("template").as_string()).render(c.at("data"), partials);
    EXPECT_EQ(rendered, std::string(c.at("expected").as_string()));
  }
}

INSTANTIATE_TEST_SUITE_P(Spec, MustacheSuite,
                         testing::Values("interpolation", "sections", "inverted", "comments", "partials", "delimiters"));

TEST(Mustache, VariableNamesAreTheEscapingTagsInOrder) {
  // Repeats are kept. Raw tags, comments, partials and the section names themselves are left out,
  // while variables inside sections count, inverted ones too. After the delimiters change to <%
  // %>, "{{b}}" is plain text.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"no tags", {}},
      {"{{a}} {{b}} {{a}}", {"a", "b", "a"}},
      {"{{{raw}}} {{&amp}} {{! note }} {{> part}} {{x}}", {"x"}},
      {"{{#s}}{{in}}{{/s}}{{^t}}{{inv}}{{/t}}", {"in", "inv"}},
      {"{{=<% %>=}}<%a%> {{b}}", {"a"}},
      {"{{ padded }}", {"padded"}},
      // A closing tag that closes nothing is an absolute path's variable.
      {"Notes: {{/home/me/notes.md}}", {"/home/me/notes.md"}},
      {"{{#a}}{{/home/x.md}}{{/a}}", {"/home/x.md"}},
  };
  for (const auto& [source, names] : cases) {
    EXPECT_EQ(Template::parse(source).variable_names(), names) << source;
  }
}

TEST(Mustache, StrayClosingTagRendersAsAVariable) {
  // The value holds markup to show that the stray tag is escaped like an ordinary variable.
  boost::json::object data{{"/home/me/notes", "<b>"}};
  // Not standalone either: the line it stands on stays.
  EXPECT_EQ(Template::parse("x\n{{/home/me/notes}}\ny").render(data), "x\n&lt;b&gt;\ny");
}

TEST(Mustache, EscapesExactlyFourCharacters) {
  // The single quote, slash and backtick must come through unchanged.
  EXPECT_EQ(escape_html(R"(a & b < c > d " e ' f / g `)"), R"(a &amp; b &lt; c &gt; d &quot; e ' f / g `)");
}

TEST(Mustache, MalformedTemplatesFailWithTheLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"x\n{{#open}} never closed", "line 2: unclosed section \"open\""},
      {"{{name", "line 1: unclosed tag"},
      {"{{#a}}{{#b}}{{/a}}{{/b}}", "\"a\" closed before \"b\""},
      {"{{=<%=}}", "delimiter"},
      {"{{= a b c =}}", "malformed delimiter change"},
  };
  for (const auto& [source, message] : cases) {
    try {
      Template::parse(source);
      ADD_FAILURE() << "no error for " << source;
    } catch (const MustacheError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

TEST(Mustache, SelfIncludingPartialIsStopped) {
  // Each rendering of "loop" asks for "loop" again, so without a stop the recursion would have no
  // end. It must surface as a MustacheError, which a caller can catch, unlike a stack overflow.
  Partials partials{{"loop", "x{{>loop}}"}};
  EXPECT_THROW(Template::parse("{{>loop}}").render(boost::json::object{}, partials), MustacheError);
}

}  // namespace
}  // namespace tavrel::mustache
