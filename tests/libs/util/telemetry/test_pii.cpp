#include "libs/util/telemetry/pii.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "libs/util/text/json_writer.h"
#include "libs/util/telemetry/pii_regex.h"

namespace tavrel {
namespace {

namespace json = boost::json;

struct Case {
  const char* input;
  const char* expected;
};

class CleanPiiFromStr : public ::testing::TestWithParam<Case> {};

TEST_P(CleanPiiFromStr, GivesPythonsResult) {
  EXPECT_EQ(clean_pii_from_str(GetParam().input), GetParam().expected) << GetParam().input;
}

// Expected texts are what Python's re gives with the same table.
INSTANTIATE_TEST_SUITE_P(
    Table, CleanPiiFromStr,
    ::testing::Values(
        Case{"/Users/me/project/main.c", "<FILEPATH>"},
        Case{"see /Users/me/project/main.c", "see /Users/me/project/main.c"},  // paths only at the start
        Case{"C:\\Users\\me\\file.txt rest", "<FILEPATH> rest"},
        Case{"edit main.py please", "edit <LINK> please"},
        Case{"write to john.doe@example.com", "write to <LINK>e@<LINK>"},  // 'do' is a listed domain
        Case{"mail x_y@host.example", "mail <EMAIL>"},  // no listed domain: the e-mail pattern applies
        Case{"4111 1111 1111 1111", "<PHONE> <PHONE>"},
        Case{"4111111111111111", "<CREDIT_CARD>"},
        Case{"on 3rd of March 2021", "on <DATE>ch 2021"},
        Case{"at 10:30 pm sharp", "at <TIME> sharp"},
        Case{"ip 192.168.1.1 and fe80::1 x", "ip <IP> and<IPV6>x"},
        Case{"std::vector<int> a::b", "std::<IPV6>vector<int><IPV6>"},
        Case{"costs $1,234.56", "costs <PRICE>"},
        Case{"color #ff00AA;", "color <HEX_COLOR>;"},
        Case{"12345", "<ZIP_CODE>"},
        Case{"PO Box 123", "<PO_BOX>"},
        Case{"ssn 123-45-6789", "ssn <SSN>"},
        Case{"live at 221 Baker Street now", "live at <STREET_ADDRESS> now"},
        Case{"btc 1BoatSLRHtKNngkdXEeobR76b53LETtpyT.", "btc <BTC_ADDRESS>."},
        // Python's case-insensitive i also takes U+0130 and U+0131.
        Case{"site.\xC4\xB0NFO", "<LINK>"},
        Case{"x.\xC4\xB1nfo", "<LINK>"},
        // Python's white space has U+001C..U+001F, not U+180E.
        Case{"5\x1cjan", "<DATE>"},
        Case{"5\xE1\xA0\x8Ejan", "5\xE1\xA0\x8Ejan"},
        // Invalid UTF-8 is replaced rather than refused.
        Case{"bad \xFF byte", "bad \xEF\xBF\xBD byte"}));

TEST(CleanPiiFromAny, CleansValuesNeverKeys) {
  json::value in = json::parse(R"({"main.py": "edit main.py", "n": 12345, "ok": true, "three": 3,
    "none": null, "f": 1.5, "list": ["a.com", 7, {"k": "12345"}]})");
  json::value out = clean_pii_from_any(in);
  EXPECT_EQ(to_json_text(out),
            R"({"main.py": "edit <LINK>", "n": "<ZIP_CODE>", "ok": true, "three": 3, "none": null, )"
            R"("f": 1.5, "list": ["<LINK>", 7, {"k": "<ZIP_CODE>"}]})");
  // Booleans stay booleans: str(True) is "True", which nothing matches.
  EXPECT_TRUE(out.as_object().at("ok").is_bool());
}

TEST(CommonRegex, FindsStrippedMatchesPerKey) {
  CommonRegex parser("call 555-123-4567 or (555) 765-4321 at 10:30");
  EXPECT_EQ(parser.held("phones"), (std::vector<std::string>{"555-123-4567", "(555) 765-4321"}));
  EXPECT_EQ(parser.held("times"), (std::vector<std::string>{"10:30"}));
  EXPECT_TRUE(parser.held("emails").empty());
  // ipv6s takes the white space around an address; matches come stripped.
  EXPECT_EQ(pii_parser.find("ipv6s", "a fe80::1 b"), (std::vector<std::string>{"fe80::1"}));
  EXPECT_THROW(pii_parser.find("nope", "x"), std::out_of_range);
  EXPECT_TRUE(CommonRegex().held("dates").empty());
}

TEST(PythonPatternTranslation, CarriesPythonSemanticsOver) {
  struct T {
    const char* pattern;
    bool ignore_case;
    const char* subject;
    std::vector<std::pair<std::size_t, std::size_t>> matches;
  };
  const T cases[] = {
      {R"(\s+)", false, "a\x1c\x1d b", {{1, 4}}},
      {R"(\s)", false, "\xE1\xA0\x8E", {}},       // U+180E is not space in Python
      {"[a-z]+", true, "\xC4\xB0x\xC4\xB1", {{0, 5}}},  // İxı
      {"[z-]+", true, "-z-", {{0, 3}}},             // a final '-' stays literal
      {"(?i)ab", false, "AB", {{0, 2}}},
      {"x*", false, "abx", {{0, 0}, {1, 1}, {2, 3}, {3, 3}}},  // Python's empty matches
      {R"(\u00e9)", false, "caf\xC3\xA9", {{3, 5}}},
  };
  for (const auto& c : cases) {
    pii::PyRegex re(c.pattern, pii::PyFlags{.ignore_case = c.ignore_case});
    EXPECT_EQ(re.find_all(c.subject), c.matches) << c.pattern << " on " << c.subject;
  }
  pii::PyFlags flags;
  EXPECT_THROW(pii::translate_python_pattern(R"([\S])", flags), std::invalid_argument);
  EXPECT_THROW(pii::translate_python_pattern("(?P<name>x)", flags), std::invalid_argument);
}


}  // namespace
}  // namespace tavrel
