/*
 * Checks the JSON writer against fixed texts, then against a plain reference escaper on thousands
 * of generated strings, so that a fast scan and the simple rule must agree. The last test covers
 * the UTF-8 helpers: how malformed bytes are replaced, and that validation, decoding and counting
 * follow the same rule.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <random>

#include "libs/util/text/json_writer.h"
#include "libs/util/text/text.h"

using tavrel::to_json_text;

TEST(JsonWriter, NumbersAsPythonWritesThem) {
  struct Case {
    double value;
    const char* text;
  };
  // 0.1 + 0.2 needs all 17 digits to read back as the same double, and negative zero keeps its
  // sign.
  const Case cases[] = {
      {1.0, "1.0"},        {0.5, "0.5"},       {1e-05, "1e-05"},   {0.0001, "0.0001"},
      {1e16, "1e+16"},     {1e15, "1000000000000000.0"},           {123.456, "123.456"},
      {-2.5, "-2.5"},      {0.1 + 0.2, "0.30000000000000004"},     {1.5e300, "1.5e+300"},
      {-0.0, "-0.0"},      {2.5e-10, "2.5e-10"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(c.value), c.text) << c.text;
  EXPECT_EQ(to_json_text(boost::json::value(3)), "3");
  EXPECT_EQ(to_json_text(boost::json::value(-7)), "-7");
}

TEST(JsonWriter, SeparatorsAndEscapes) {
  auto v = boost::json::parse(R"({"a": [1, {"b": null}, []], "c": {}, "d": "q\"\\\n\t\u0001\u007f"})");
  EXPECT_EQ(to_json_text(v), R"({"a": [1, {"b": null}, []], "c": {}, "d": "q\"\\\n\t\u0001\u007f"})");
  // Non-ASCII as \u escapes, surrogate pairs above U+FFFF, lower-case hex.
  EXPECT_EQ(to_json_text(boost::json::string("é€😀")), R"("\u00e9\u20ac\ud83d\ude00")");
  // A malformed byte becomes U+FFFD rather than breaking the document.
  EXPECT_EQ(to_json_text(boost::json::string("a\xff")), R"("a\ufffd")");
}

namespace {
// The escaping rule written the plain way, one code point at a time.
std::string reference_escape(const std::u32string& text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  auto u = [&](unsigned v) {
    out += "\\u";
    // Takes four bits at a time from the top, so small values are padded with zeros: 0xE9 gives
    // 00e9.
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(v >> shift) & 0xF];
  };
  for (char32_t c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        // The upper bound leaves out DEL (0x7F), which is written as an escape like the control
        // characters.
        if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
        else if (c < 0x10000) u(c);
        else {
          // A surrogate pair carries the value less 0x10000 in two halves of ten bits. U+1F600
          // leaves 0xF600: the upper half 0x3D gives d83d, the lower half 0x200 gives de00.
          u(0xD800 + ((c - 0x10000) >> 10));
          u(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
  }
  return out + "\"";
}
}  // namespace

// Special bytes and multi-byte characters at every offset of the 16-byte
// blocks the writer scans, including sequences that straddle two blocks.
TEST(JsonWriter, EscapingMatchesThePlainRuleAtEveryOffset) {
  // Mixes characters of one to four UTF-8 bytes with ones that need escaping.
  const std::u32string alphabet = U"ab \"\\\n\t\x01\x7f/é€😀\U0001F600z";
  // The fixed seed makes a failing round repeat on the next run.
  std::mt19937 rng(42);
  for (int round = 0; round < 3000; ++round) {
    std::u32string text;
    std::size_t len = rng() % 70;
    // Two of three characters are a plain "x", which gives long unescaped runs. With up to 69
    // characters a text can span several blocks.
    for (std::size_t k = 0; k < len; ++k) text += rng() % 3 ? U'x' : alphabet[rng() % alphabet.size()];
    std::string utf8 = tavrel::encode_utf8(text);
    ASSERT_EQ(to_json_text(boost::json::string(utf8)), reference_escape(text)) << utf8;
  }
}

TEST(Utf8, ReplacesMaximalInvalidSubpartsAsPythonDoes) {
  struct Case {
    const char* given;
    const char* expected;
  };
  // One replacement stands for the longest start of a valid sequence: E2 82 could have become a
  // character, so it counts once. C0 can never begin one and A0 may not follow ED, so those bytes
  // are replaced singly.
  const Case cases[] = {
      {"ok \xC3\xA9", "ok \xC3\xA9"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                                // truncated sequence: one
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                   // overlong: two
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"a\xF0\x9F\x98" "b", "a\xEF\xBF\xBD" "b"},                    // cut emoji: one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tavrel::utf8_with_replacements(c.given), c.expected) << c.given;
    // A text is valid exactly when the replacement leaves it unchanged.
    EXPECT_EQ(tavrel::is_valid_utf8(c.given), std::string(c.given) == c.expected) << c.given;
  }
  EXPECT_EQ(tavrel::decode_utf8("\xC0\xAFx"), std::u32string(U"\uFFFD\uFFFDx"));
  // C0 and AF count as one replacement character each, and the "x" makes three.
  EXPECT_EQ(tavrel::cp_length("\xC0\xAFx"), 3u);
}
