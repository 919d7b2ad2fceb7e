// The pre-tokenizer's character classes against OpenAI's tokenizer, whose
// regex engine knows a newer Unicode version than PCRE2's tables.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/json.hpp>

#include "libs/util/tokens/bpe.h"
#include "libs/util/tokens/bpe_pretokenizer.h"
#include "libs/util/tokens/bpe_registry.h"
#include "libs/util/tokens/unicode_classes.h"

namespace tavrel {
namespace {

// Alternatives are tried from left to right, so their order matters. The whitespace rule with the
// lookahead comes before the bare one and leaves the last space of a run to the next word: "a" and
// "b" with two spaces between them split into "a", " " and " b".
const char* kCl100k = R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
// Unlike the pattern above, this one counts marks as part of a word, starts a new word at an
// upper-case letter after lower-case ones, and keeps an ending such as 's with its word.
const char* kO200k =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// Encodes one code point as one to four bytes: the first byte holds the top bits and each further
// byte six more. U+0897 becomes E0 A2 97. Surrogates are not checked for, so the caller has to
// pass a real character.
std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// The callback receives a byte offset and a length within the given text, so the pieces are cut
// from the original characters whatever the matching used internally.
std::vector<std::string> pieces(const Pretokenizer& p, const std::string& text) {
  std::vector<std::string> out;
  p.for_each(text, [&](std::size_t b, std::size_t n) { out.push_back(text.substr(b, n)); });
  return out;
}

TEST(Pretokenizer, CharactersAssignedAfterPcre2sTablesKeepTheirClass) {
  // The cases below hold references to these two, so they have to outlive the table.
  const Pretokenizer cl100k(kCl100k), o200k(kO200k);
  const std::string kirat = utf8(0x16D40), pepet = utf8(0x0897), rams_horn = utf8(0xA7CB);
  const std::string kawi[] = {utf8(0x11F50), utf8(0x11F51), utf8(0x11F52), utf8(0x11F53)};
  struct Case {
    const Pretokenizer& p;
    std::string text;
    std::vector<std::string> expected;
  };
  // The pattern takes at most three digits at once, which leaves the fourth Kawi digit on its own.
  // Where the mark is no letter, it ends the word "a" and is then taken as the single optional
  // character before "b".
  const Case cases[] = {
      {cl100k, "a" + kirat + "b c", {"a" + kirat + "b", " c"}},                        // letter (Unicode 16)
      {cl100k, kawi[0] + kawi[1] + kawi[2] + kawi[3], {kawi[0] + kawi[1] + kawi[2], kawi[3]}},  // digits (15)
      {cl100k, "a" + pepet + "b", {"a", pepet + "b"}},                                  // a mark is no letter here
      {o200k, "a" + pepet + "b", {"a" + pepet + "b"}},                                  // but is one here
      {o200k, "ab" + rams_horn + "cd", {"ab", rams_horn + "cd"}},                       // upper case starts a word
      {o200k, "中" + kirat + " x", {"中" + kirat, " x"}},                               // unchanged beside changed
  };
  for (const auto& c : cases) EXPECT_EQ(pieces(c.p, c.text), c.expected) << c.text;

  // The stand-ins only steer the matching: tokens are those of the text itself.
  const std::string text = "x" + kirat + kawi[0] + pepet + "y";
  const BpeEncoding& enc = get_encoding("o200k_base");
  EXPECT_EQ(enc.decode_bytes(enc.encode(text)), text);
}

TEST(Pretokenizer, Pcre2TablesAreTheVersionTheStandInsCorrect) {
  char version[32] = {};
  // A negative result is an error code; on success the version text is in the buffer.
  ASSERT_GT(pcre2_config(PCRE2_CONFIG_UNICODE_VERSION, version), 0);
  // The corrections cover what was assigned after one particular Unicode version. With other
  // tables in PCRE2 they would no longer fit, so the two versions must be equal.
  EXPECT_STREQ(version, unicode_classes::kBaseVersion)
      << "PCRE2's Unicode tables changed: set the base version in scripts/fetch-unicode.sh to theirs";
}

// Returns what a shell command prints to standard output, or an empty text if it cannot be started
// or fails, so the caller has a single condition to check.
std::string run(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (!f) return out;
  char buffer[65536];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  // pclose waits for the command and returns its status. Output of a failed run is dropped, as it
  // may be incomplete.
  if (pclose(f) != 0) out.clear();
  return out;
}

// Every code point assigned since PCRE2's Unicode version, in the contexts
// where its class decides the split: inside and after words, in runs, beside
// digits, upper- and lower-case letters, an apostrophe and punctuation.
TEST(Pretokenizer, CountsEqualTiktokenOnEveryCodePointAssignedSincePcre2sTables) {
  // Node and the npm package are optional on a developer's machine, so their absence skips the
  // test instead of failing it.
  if (std::system("command -v node >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "node is not installed: comparing with OpenAI's tokenizer (npm tiktoken) needs it";
  const std::string package = TAVREL_BINARY_DIR "/tiktoken-npm";
  if (!std::filesystem::exists(package + "/tiktoken.cjs"))
    GTEST_SKIP() << "the npm package tiktoken is not in " << package;

  std::vector<char32_t> code_points;
  boost::json::array texts;
  for (std::size_t i = 0; i < unicode_classes::kAssignedSinceBaseCount; ++i) {
    // Both ends of a range belong to it, hence the comparison with "<=".
    for (char32_t c = unicode_classes::kAssignedSinceBase[i].first; c <= unicode_classes::kAssignedSinceBase[i].last;
         ++c) {
      const std::string s = utf8(c);
      // Both lists grow together: the index of a text is also that of its code point, which the
      // failure message relies on.
      code_points.push_back(c);
      texts.emplace_back("a" + s + "b " + s + s + "1" + s + "23 A" + s + "a" + s + "'s x" + s + "!" + s + s + s + s +
                         "." + s + "\n");
    }
  }
  // Without this an empty or truncated table would let the test pass having compared next to
  // nothing.
  ASSERT_GT(code_points.size(), 10000u);

  // The process id keeps test runs at the same time from overwriting each other's file.
  const auto file = std::filesystem::temp_directory_path() /
                    ("tavrel-tiktoken-texts-" + std::to_string(::getpid()) + ".json");
  {
    // The enclosing block closes the stream, so the file is fully written before node reads it.
    std::ofstream out(file, std::ios::binary);
    out << boost::json::serialize(texts);
  }
  // The single quotes keep paths with spaces in one piece. The script gets the package, the file
  // of texts and the encoding names, and prints one list of counts per encoding.
  const std::string output = run("node '" TAVREL_TEST_DATA_DIR "/tokens/count_texts.js' '" + package + "' '" +
                                 file.string() + "' cl100k_base o200k_base");
  // Removed before the result is checked, because a failing assertion leaves the test at once.
  std::filesystem::remove(file);
  ASSERT_FALSE(output.empty()) << "node count_texts.js failed";
  const boost::json::object reference = boost::json::parse(output).as_object();

  for (const char* name : {"cl100k_base", "o200k_base"}) {
    const BpeEncoding& enc = get_encoding(name);
    const boost::json::array& expected = reference.at(name).as_array();
    // The loop below indexes both lists together, so a difference in length has to stop the test
    // here.
    ASSERT_EQ(expected.size(), texts.size());
    std::size_t mismatches = 0;
    std::string first;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto theirs = static_cast<std::size_t>(expected[i].to_number<std::int64_t>());
      if (enc.count(std::string(texts[i].as_string())) == theirs) continue;
      // Each mismatch is counted but only the first ten are listed by code point, which keeps the
      // message readable when a whole range is wrong.
      if (++mismatches > 10) continue;
      std::ostringstream hex;
      hex << " U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(code_points[i]);
      first += hex.str();
    }
    std::printf("%s: %zu of %zu texts counted differently from tiktoken\n", name, mismatches, texts.size());
    EXPECT_EQ(mismatches, 0u) << name << ", first at" << first;
  }
}

}  // namespace
}  // namespace tavrel
