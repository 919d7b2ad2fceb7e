/*
 * Pins the exact text of to_json_text to what Python's json.dumps writes by default: floats in
 * their shortest form that reads back equal, a space after commas and colons, and non-ASCII
 * characters as escapes.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "libs/util/json_writer.h"

using tavrel::to_json_text;

TEST(JsonWriter, NumbersAsPythonWritesThem) {
  struct Case {
    double value;
    const char* text;
  };
  // Exponents start at 1e16 and below 0.0001, so 1e15 is still written out in full.
  const Case cases[] = {
      {1.0, "1.0"},        {0.5, "0.5"},       {1e-05, "1e-05"},   {0.0001, "0.0001"},
      {1e16, "1e+16"},     {1e15, "1000000000000000.0"},           {123.456, "123.456"},
      {-2.5, "-2.5"},      {0.1 + 0.2, "0.30000000000000004"},     {1.5e300, "1.5e+300"},
      {-0.0, "-0.0"},      {2.5e-10, "2.5e-10"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(c.value), c.text) << c.text;
  // Integers get no fraction, whereas the double 1.0 above keeps its ".0".
  EXPECT_EQ(to_json_text(boost::json::value(3)), "3");
  EXPECT_EQ(to_json_text(boost::json::value(-7)), "-7");
}

TEST(JsonWriter, SeparatorsAndEscapes) {
  // The input is already in the writer's own layout, so parsing and writing must return it
  // unchanged.
  auto v = boost::json::parse(R"({"a": [1, {"b": null}, []], "c": {}, "d": "q\"\\\n\t\u0001\u007f"})");
  EXPECT_EQ(to_json_text(v), R"({"a": [1, {"b": null}, []], "c": {}, "d": "q\"\\\n\t\u0001\u007f"})");
  // Non-ASCII as \u escapes, surrogate pairs above U+FFFF, lower-case hex.
  EXPECT_EQ(to_json_text(boost::json::string("é€😀")), R"("\u00e9\u20ac\ud83d\ude00")");
  // A malformed byte becomes U+FFFD rather than breaking the document.
  EXPECT_EQ(to_json_text(boost::json::string("a\xff")), R"("a\ufffd")");
}
