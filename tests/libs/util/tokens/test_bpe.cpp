// Our tokenizer against the tokens OpenAI's own tokenizer gave for the corpus
// of tests/data/tokens (see make_counts.js there).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "libs/util/tokens/bpe.h"
#include "libs/util/tokens/bpe_registry.h"

namespace tavrel {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A file that cannot
// be opened is reported by its path, and the test goes on with an empty text.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Parsed on the first call and kept until the program ends, so the references that tests take into
// it stay valid.
const boost::json::object& fixture() {
  static const boost::json::value v = boost::json::parse(read(TAVREL_TEST_DATA_DIR "/tokens/counts.json"));
  return v.as_object();
}

// Converts the fixture's numbers to the tokenizer's type so that whole token lists can be
// compared.
std::vector<Rank> as_ranks(const boost::json::array& a) {
  std::vector<Rank> out;
  for (const auto& x : a) out.push_back(static_cast<Rank>(x.to_number<std::int64_t>()));
  return out;
}

TEST(Bpe, TokensEqualTiktokenOnTheCorpus) {
  // The fixture maps each corpus file to its encodings, and each encoding to the expected tokens
  // and count.
  for (const auto& [file, per_encoding] : fixture().at("files").as_object()) {
    std::string text = read(std::string(TAVREL_TEST_DATA_DIR "/tokens/corpus/") + std::string(file));
    for (const auto& [name, expected] : per_encoding.as_object()) {
      SCOPED_TRACE(std::string(file) + " / " + std::string(name));
      const BpeEncoding& enc = get_encoding(std::string(name));
      std::vector<Rank> tokens = enc.encode(text);
      EXPECT_EQ(tokens, as_ranks(expected.at("tokens").as_array()));
      // count is a call of its own, so it is held to the fixture separately from encode.
      EXPECT_EQ(enc.count(text), static_cast<std::size_t>(expected.at("count").to_number<std::int64_t>()));
      // Decoding has to restore the exact bytes, so nothing may be lost or normalised on the way.
      EXPECT_EQ(enc.decode_bytes(tokens), text);
    }
  }
}

TEST(Bpe, EncodingChoiceByModelName) {
  for (const auto& [model, encoding] : fixture().at("models").as_object()) {
    EXPECT_EQ(encoding_name_for_model(model), std::string(encoding.as_string())) << model;
  }
  // Names the exact table lacks go by prefix, as OpenAI's tokenizer does.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"gpt-4-0314", "cl100k_base"},          {"gpt-4-1234-preview", "cl100k_base"},
      {"gpt-3.5-turbo-9999", "cl100k_base"},  {"gpt-35-turbo-16k", "cl100k_base"},
      {"gpt-4o-2099-01-01", "o200k_base"},    {"ft:gpt-4o:acme::abc", "o200k_base"},
      {"ft:gpt-4:acme::abc", "cl100k_base"},  {"ft:gpt-3.5-turbo:acme", "cl100k_base"},
      {"o1-2099", "o200k_base"},              {"text-davinci-edit-001", "p50k_edit"},
      {"ggml", std::nullopt},                 {"claude-2", std::nullopt},
      {"", std::nullopt},                     {"GPT-4", std::nullopt},
  };
  // "ft:gpt-4o:acme::abc" also begins with "ft:gpt-4" but must get o200k_base, so the shorter
  // prefix may not win. Case matters, as "GPT-4" has no encoding, and an unknown name gives no
  // value instead of a default.
  for (const auto& [model, expected] : cases) EXPECT_EQ(encoding_name_for_model(model), expected) << model;
}

TEST(Bpe, InvalidUtf8CountsAsReplacementCharacters) {
  const BpeEncoding& enc = get_encoding("cl100k_base");
  const std::pair<std::string, std::string> cases[] = {
      {"abc\xff"
       "def",
       "abc\xEF\xBF\xBD"
       "def"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                                     // truncated at the end
      {"x\x82\xACy", "x\xEF\xBF\xBD\xEF\xBF\xBDy"},                     // lone continuation bytes
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},         // a UTF-16 surrogate
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                                 // cut emoji
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                         // overlong
  };
  for (const auto& [bad, repaired] : cases) {
    EXPECT_EQ(utf8_with_replacements(bad), repaired);
    EXPECT_FALSE(is_valid_utf8(bad));
    // Malformed text is not refused: it must give the same tokens as the text with its bad bytes
    // already replaced.
    EXPECT_EQ(enc.encode(bad), enc.encode(repaired));
  }
  EXPECT_TRUE(is_valid_utf8("plain ascii text, then é, 中, 😀"));
}

TEST(Bpe, EmptyTextHasNoTokens) {
  // Goes through every registered name, so an encoding added to kEncodingNames is covered without
  // a change here.
  for (const char* name : kEncodingNames) {
    EXPECT_EQ(get_encoding(name).count(""), 0u) << name;
    EXPECT_TRUE(get_encoding(name).encode("").empty()) << name;
  }
}

TEST(Bpe, MalformedEncodingFilesAreRejected) {
  // In order: no JSON at all, no ranks, a word where the number belongs, the same token listed
  // twice, too few tokens to cover every byte, and a pattern with an unclosed parenthesis.
  const char* cases[] = {
      "not json",
      R"({"pat_str": "\\s+"})",
      R"({"pat_str": "\\s+", "bpe_ranks": "! x QQ=="})",
      R"({"pat_str": "\\s+", "bpe_ranks": "! 0 QQ== QQ=="})",
      R"({"pat_str": "\\s+", "bpe_ranks": "! 0 QQ=="})",  // lacks most single bytes
      R"({"pat_str": "(", "bpe_ranks": ""})",
  };
  // Loading itself has to throw, so that a bad file never yields an encoding that fails later on
  // some text.
  for (const char* json : cases) EXPECT_THROW(BpeEncoding::from_json_text("test", json), std::runtime_error) << json;
  // An unknown name is an error too, not a silent fallback to another encoding.
  EXPECT_THROW(get_encoding("no_such_encoding"), std::runtime_error);
}

}  // namespace
}  // namespace tavrel
