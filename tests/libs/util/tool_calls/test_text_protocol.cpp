// Tool calls written in a reply: what the lenient reader accepts, what it
// refuses and how it says so.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "libs/util/tool_calls/lenient_json.h"
#include "libs/util/tool_calls/text_protocol.h"

namespace tavrel::tool_calls {
namespace {

namespace json = boost::json;

// A call reduced to two strings, so that the tables below can state the expected ones in short.
struct Call {
  std::string name;
  std::string arguments;  // JSON text, compared as values
};

// Keeps the order of the reply, since the tests compare the calls by position.
std::vector<Call> calls_of(const ParsedReply& r) {
  std::vector<Call> out;
  for (const auto& c : r.calls) out.push_back({c.name, json::serialize(c.arguments)});
  return out;
}

TEST(TextProtocol, ReadsTheCallsOfAReply) {
  struct Case {
    const char* what;
    std::string reply;
    std::string text;
    std::vector<Call> calls;
  };
  // With a name attribute the body is the arguments themselves, unless it has the wrapped shape.
  // Under "touch", {"name":"x.txt","mode":1} stays whole, while under "read_file" a body with both
  // "name" and "arguments" is opened and only the inner object kept. A call without its closing
  // tag ends at the next opening tag or at the end of the reply. The text is what remains once the
  // calls, and a fence around one, are taken out; <tool_calls> is a different tag and stays in it.
  const Case cases[] = {
      {"the documented form", "Let me look.\n<tool_call>\n{\"name\": \"read_file\", \"arguments\": {\"path\": \"a.py\"}}\n</tool_call>",
       "Let me look.", {{"read_file", R"({"path":"a.py"})"}}},
      {"name as an attribute", "<tool_call name=\"list_files\">{\"pattern\": \"*.py\"}</tool_call>", "",
       {{"list_files", R"({"pattern":"*.py"})"}}},
      {"single-quoted attribute, no arguments", "<tool_call name='list_files'></tool_call>", "", {{"list_files", "{}"}}},
      {"self-closing tag", "<tool_call name=\"list_files\"/> done", "done", {{"list_files", "{}"}}},
      {"attribute and the wrapped form together", "<tool_call name=\"read_file\">{\"name\": \"read_file\", \"arguments\": {\"path\": \"b\"}}</tool_call>",
       "", {{"read_file", R"({"path":"b"})"}}},
      {"an argument called name stays an argument", "<tool_call name=\"touch\">{\"name\": \"x.txt\", \"mode\": 1}</tool_call>",
       "", {{"touch", R"({"name":"x.txt","mode":1})"}}},
      {"code fence inside the tag", "<tool_call>\n```json\n{\"name\": \"read_file\", \"arguments\": {\"path\": \"c\"}}\n```\n</tool_call>",
       "", {{"read_file", R"({"path":"c"})"}}},
      {"code fence around the whole call", "Here:\n```xml\n<tool_call>{\"name\": \"read_file\", \"arguments\": {\"path\": \"d\"}}</tool_call>\n```\nThen more.",
       "Here:\nThen more.", {{"read_file", R"({"path":"d"})"}}},
      {"trailing commas", "<tool_call>{\"name\": \"read_file\", \"arguments\": {\"path\": \"e\",},}</tool_call>", "",
       {{"read_file", R"({"path":"e"})"}}},
      {"single quotes and Python literals", "<tool_call>{'name': 'search', 'arguments': {'query': \"it's\", 'regex': True, 'path': None}}</tool_call>",
       "", {{"search", R"({"query":"it's","regex":true,"path":null})"}}},
      {"raw line breaks in a string", "<tool_call>{\"name\": \"write_file\", \"arguments\": {\"path\": \"f\", \"content\": \"a\n\tb\n\"}}</tool_call>",
       "", {{"write_file", R"({"path":"f","content":"a\n\tb\n"})"}}},
      {"arguments as a JSON text", "<tool_call>{\"name\": \"read_file\", \"arguments\": \"{\\\"path\\\": \\\"g\\\"}\"}</tool_call>", "",
       {{"read_file", R"({"path":"g"})"}}},
      {"parameters for arguments", "<tool_call>{\"name\": \"read_file\", \"parameters\": {\"path\": \"h\"}}</tool_call>", "",
       {{"read_file", R"({"path":"h"})"}}},
      {"a brace too many", "<tool_call>{\"name\": \"read_file\", \"arguments\": {\"path\": \"i\"}}}</tool_call>", "",
       {{"read_file", R"({"path":"i"})"}}},
      {"closing tag missing at the end", "Reading.\n<tool_call>\n{\"name\": \"read_file\", \"arguments\": {\"path\": \"j\"}}\n",
       "Reading.", {{"read_file", R"({"path":"j"})"}}},
      {"several calls, one unclosed before the next",
       "<tool_call>{\"name\": \"read_file\", \"arguments\": {\"path\": \"k\"}}\n<tool_call>{\"name\": \"list_files\", \"arguments\": {}}</tool_call>\n"
       "<tool_call name=\"search\">{\"query\": \"x\"}</tool_call>",
       "", {{"read_file", R"({"path":"k"})"}, {"list_files", "{}"}, {"search", R"({"query":"x"})"}}},
      {"no call at all", "Just an answer with a <b>tag</b> and <tool_calls> mentioned.", "Just an answer with a <b>tag</b> and <tool_calls> mentioned.", {}},
  };
  for (const auto& c : cases) {
    // No list of tools is passed, so names such as "touch" are accepted without being checked
    // against one.
    const ParsedReply r = parse_tool_calls(c.reply);
    EXPECT_TRUE(r.problems.empty()) << c.what << ": " << (r.problems.empty() ? "" : r.problems[0]);
    EXPECT_EQ(r.text, c.text) << c.what;
    const auto got = calls_of(r);
    // The sizes must match before the loop, which indexes both lists with the same i.
    ASSERT_EQ(got.size(), c.calls.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.calls[i].name) << c.what;
      // Both sides are parsed again, so spacing and the order of keys make no difference.
      EXPECT_EQ(json::parse(got[i].arguments), json::parse(c.calls[i].arguments)) << c.what;
    }
  }
}

TEST(TextProtocol, SaysWhyACallCannotBeRead) {
  // Passing the list turns on the check of names: "rm_rf" is well formed but not in it, and the
  // problem then lists what is.
  const std::vector<std::string> tools{"read_file", "list_files"};
  struct Case {
    const char* what;
    std::string reply;
    std::string problem;  // a part of the one problem expected
    std::size_t calls;    // the calls read beside it
  };
  // Each problem gives the call's number, counted from 1 over good and bad calls alike, and the
  // tool's name where it could be read, as in "call 1 (read_file)". In the last case call 1 is
  // read, without arguments, and the broken one is still call 2. An opening tag cut off before its
  // > is refused, while a missing closing tag after complete JSON is accepted in the table above.
  const Case cases[] = {
      {"broken JSON", "<tool_call>{\"name\": \"read_file\", \"arguments\": {\"path\": }}</tool_call>", "call 1: its JSON", 0},
      {"not an object", "<tool_call>[1, 2]</tool_call>", "is not a JSON object", 0},
      {"no name", "<tool_call>{\"arguments\": {}}</tool_call>", "names no tool", 0},
      {"unknown tool", "<tool_call>{\"name\": \"rm_rf\", \"arguments\": {}}</tool_call>",
       "there is no tool named \"rm_rf\"; the tools are read_file, list_files", 0},
      {"bad name", "<tool_call name=\"a b\">{}</tool_call>", "call 1: \"a b\" is not a tool name", 0},
      {"arguments not an object", "<tool_call>{\"name\": \"read_file\", \"arguments\": 3}</tool_call>",
       "call 1 (read_file): its arguments are not a JSON object", 0},
      {"open tag cut", "Text <tool_call name=\"read_file\"", "is not closed with >", 0},
      {"the good call still counts", "<tool_call>{\"name\": \"list_files\"}</tool_call><tool_call>{oops</tool_call>",
       "call 2: its JSON \"{oops\" is not valid", 1},
  };
  for (const auto& c : cases) {
    const ParsedReply r = parse_tool_calls(c.reply, tools);
    // Exactly one problem: a single fault must not be reported twice, and the next line reads the
    // first entry.
    ASSERT_EQ(r.problems.size(), 1u) << c.what;
    EXPECT_NE(r.problems[0].find(c.problem), std::string::npos) << c.what << ": " << r.problems[0];
    EXPECT_EQ(r.calls.size(), c.calls) << c.what;
  }
}

TEST(TextProtocol, BoundsWhatOneReplyCanAsk) {
  std::string reply;
  for (int i = 0; i < 20; ++i) reply += "<tool_call>{\"name\": \"list_files\"}</tool_call>";
  // The limits are the number of calls, then the bytes of one call. Of the 20 calls 3 are read,
  // and the other 17 share a single problem instead of adding one each.
  ParsedReply r = parse_tool_calls(reply, {}, ParseLimits{3, 1000});
  EXPECT_EQ(r.calls.size(), 3u);
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_NE(r.problems[0].find("only 3 tool calls"), std::string::npos);

  // The argument alone is 2000 bytes, twice the limit, though the JSON itself is valid.
  r = parse_tool_calls("<tool_call>{\"name\": \"w\", \"arguments\": {\"c\": \"" + std::string(2000, 'x') + "\"}}</tool_call>",
                       {}, ParseLimits{3, 1000});
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_NE(r.problems[0].find("longer than 1000 bytes"), std::string::npos);

  // Unclosed tags over and over: bounded work, one problem each up to the call limit.
  std::string tags;
  // No tag here has its own >, only the one added at the very end. Searching the rest of the reply
  // again for each of the 100,000 tags would make the time grow with the square of their number.
  for (int i = 0; i < 100'000; ++i) tags += "<tool_call ";
  r = parse_tool_calls(tags + ">");
  // One problem for each call up to the default limit, plus one for going past it, as with the 20
  // calls above.
  EXPECT_EQ(r.problems.size(), ParseLimits{}.max_calls + 1);
  EXPECT_TRUE(r.calls.empty());

  // Nesting past the bound is refused, not recursed into.
  r = parse_tool_calls("<tool_call>" + std::string(100'000, '[') + "</tool_call>");
  // The brackets are also never closed, so the body is invalid at any depth. What counts is that
  // parsing returns with one problem and does not use up the stack.
  ASSERT_EQ(r.problems.size(), 1u);
}

TEST(TextProtocol, TheCorrectionRepeatsTheFormat) {
  const std::string m = correction_message({"call 1: its JSON \"{\" is not valid", "call 2: it names no tool"});
  // rfind with position 0 can match only at the start, so this is a test of the prefix. The
  // problems are joined with "; " and closed with a full stop, so they are passed in without one.
  EXPECT_EQ(m.rfind("Your tool call could not be read: call 1: its JSON \"{\" is not valid; call 2: it names no tool.", 0), 0u) << m;
  EXPECT_NE(m.find("<tool_call>\n{\"name\": \"TOOL_NAME\", \"arguments\":"), std::string::npos);
  // The correction's own example is read as a call: the model copies it.
  EXPECT_EQ(parse_tool_calls(m.substr(m.find("<tool_call>"))).calls.size(), 1u);
}

TEST(TextProtocol, ThePromptListsTheToolsAndItsExampleReads) {
  // The schema lists "path" as required, and the example call in the prompt is built to match it.
  ToolDescription read{"read_file", "Reads a file of the workspace.", json::parse(R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})").as_object()};
  const std::string p = text_protocol_prompt({read});
  EXPECT_NE(p.find("- read_file: Reads a file of the workspace."), std::string::npos);
  // The schema appears as compact JSON, with no space after the colon.
  EXPECT_NE(p.find(R"("required":["path"])"), std::string::npos);
  // Reading starts at the example, so the format shown earlier in the prompt is not counted as a
  // call. The tool list makes sure that the example names a tool that was really offered.
  const ParsedReply r = parse_tool_calls(p.substr(p.find("For example:")), {"read_file"});
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].name, "read_file");
  EXPECT_EQ(r.calls[0].arguments, json::parse(R"({"path": "..."})").as_object());  // what the tool needs
}

TEST(LenientJson, RepairsOnlyWhatStrictJsonRefuses) {
  std::string error;
  // Valid JSON with a single quote and the word True inside strings is kept as written.
  auto v = parse_lenient_json(R"({"a": "it's True", "b": [1, 2]})", error);
  ASSERT_TRUE(v);
  // A repair that replaced quotes or Python words everywhere would damage "it's True", so text
  // that is already valid has to come through unchanged.
  EXPECT_EQ(*v, json::parse(R"({"a": "it's True", "b": [1, 2]})"));
  v = parse_lenient_json(R"({'a': 'say "hi"', 'b': 'don\'t'})", error);
  ASSERT_TRUE(v);
  // Changing the outer quotes means escaping the double quotes inside, as in "say \"hi\"", and
  // dropping the backslash of \', which JSON does not allow.
  EXPECT_EQ(*v, json::parse(R"({"a": "say \"hi\"", "b": "don't"})"));
  v = parse_lenient_json("{\"a\": 1 // the count\n}", error);
  ASSERT_TRUE(v);
  // Leniency ends at text after the value: a surplus closing brace is forgiven in a call, prose is
  // not.
  EXPECT_FALSE(parse_lenient_json(R"({"a": 1} and then prose)", error));
  // The error has to say where reading failed, so that the message built from it can point to the
  // place.
  EXPECT_NE(error.find("at character"), std::string::npos) << error;
}

}  // namespace
}  // namespace tavrel::tool_calls
