// Property test: on seeded random inputs our matcher's opcodes, ratios and
// ndiff listings equal what Python's difflib gives (run as a subprocess).
// Set TAVREL_PROPERTY_SEED to replay another seed.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "libs/util/diff/diff_ndiff.h"
#include "libs/util/text/unicode.h"
#include "libs/util/diff/sequence_matcher.h"

namespace tavrel {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Alphabets chosen to give many repeated elements (so ties and popular
// elements matter), whitespace junk, and characters beyond ASCII and the BMP.
const std::vector<std::u32string> kAlphabets = {
    U"ab",
    U"abcde \t\n",
    U"abcdefghij(){};= \n",
    U"a\u00e9\u4e2d\U0001F600 \u0301b",
    U"xxxxxxxxxyz \t",
};

// One engine feeds every draw, so the order of calls fixes the data: adding, removing or
// reordering a draw changes the later inputs for the same seed. The standard leaves the
// distributions' algorithms to the library, so a seed replays the same cases only with the same
// standard library.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  // Gives 0 to n - 1. For n == 0 it returns 0 without drawing, since n - 1 would wrap to the
  // largest size_t.
  std::size_t below(std::size_t n) { return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_) : 0; }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  std::u32string text(const std::u32string& alphabet, std::size_t len) {
    std::u32string s;
    for (std::size_t i = 0; i < len; ++i) s.push_back(alphabet[below(alphabet.size())]);
    return s;
  }

  // A quarter of the draws give 150 to 449 elements, the others 0 to 39, so empty inputs occur as
  // well.
  std::size_t length() {
    // Mostly short; a share long enough (200+) for the automatic junk rule.
    return chance(0.25) ? 150 + below(300) : below(40);
  }

  // Works on its own copy, so the caller's sequence stays as the other side of the pair. There are
  // 0 to 5 edits, and with none the two sides are equal.
  std::u32string mutate(std::u32string s, const std::u32string& alphabet) {
    const std::size_t edits = below(6);
    for (std::size_t k = 0; k < edits; ++k) {
      // The position may equal s.size(), which erase, insert and replace all accept, and a run
      // past the end is clipped. For "abc" and position 3, erase removes nothing and replace
      // appends.
      const std::size_t at = below(s.size() + 1);
      const std::size_t run = 1 + below(5);
      switch (below(3)) {
        case 0:
          s.erase(at, run);
          break;
        case 1:
          s.insert(at, text(alphabet, run));
          break;
        default:
          s.replace(at, run, text(alphabet, run));
          break;
      }
    }
    return s;
  }

  std::pair<std::u32string, std::u32string> text_pair() {
    const std::u32string& alphabet = kAlphabets[below(kAlphabets.size())];
    std::u32string a = text(alphabet, length());
    std::u32string b = chance(0.7) ? mutate(a, alphabet) : text(alphabet, length());
    return {a, b};
  }

  // The pool must not be empty, because below(0) is 0 and pool[0] would then be read out of
  // bounds.
  std::string line(const std::vector<std::string>& pool) {
    if (chance(0.7)) return pool[below(pool.size())];
    const std::u32string& alphabet = kAlphabets[below(kAlphabets.size())];
    std::u32string body = text(alphabet, chance(0.05) ? 200 + below(60) : below(30));
    // Two alphabets contain a line break. It is taken out here so that the one added at the end is
    // the only one in the line.
    std::erase(body, U'\n');
    if (chance(0.3)) body.insert(0, chance(0.5) ? U"\t" : U"    ");
    return encode_utf8(body) + "\n";
  }

  std::pair<std::vector<std::string>, std::vector<std::string>> lines_pair() {
    // A small pool of repeated lines ("}", blank) makes popular lines when a
    // list reaches 200 lines.
    std::vector<std::string> pool = {"\n", "}\n", "  return x;\n", "\tpass\n"};
    for (int k = 0; k < 4; ++k) pool.push_back(line({"\n"}));
    // A fifth of the lists have 200 to 299 lines, the others 0 to 24.
    const std::size_t n = chance(0.2) ? 200 + below(100) : below(25);
    std::vector<std::string> a, b;
    for (std::size_t i = 0; i < n; ++i) a.push_back(line(pool));
    for (const std::string& l : a) {
      // A value of 1 also passes the test for <= 3 below, so it adds a new line and then a changed
      // copy of l. 2 and 3 give just the changed copy, and 4 to 9 keep the line as it is.
      const std::size_t what = below(10);
      if (what == 0) continue;                    // deleted
      if (what == 1) b.push_back(line(pool));     // inserted before
      if (what <= 3) {                            // changed a little: hint lines
        const std::u32string& alphabet = kAlphabets[below(kAlphabets.size())];
        std::u32string body = decode_utf8(l);
        // The line break comes off before the edits and goes back on after them, so mutate touches
        // only the text of the line.
        if (!body.empty() && body.back() == U'\n') body.pop_back();
        body = mutate(body, alphabet);
        std::erase(body, U'\n');
        b.push_back(encode_utf8(body) + "\n");
      } else {
        b.push_back(l);
      }
    }
    // Every line in b ends in a line break, so this removes just that character. A blank last line
    // becomes an empty string.
    if (chance(0.2) && !b.empty()) b.back().pop_back();  // no final line break
    return {a, b};
  }

 private:
  std::mt19937 rng_;
};

json::array lines_json(const std::vector<std::string>& lines) {
  json::array out;
  for (const std::string& l : lines) out.emplace_back(json::string(l));
  return out;
}

json::array opcodes_json(const std::vector<Opcode>& ops) {
  json::array out;
  for (const Opcode& op : ops) {
    out.push_back(json::array{json::string(tag_name(op.tag)), static_cast<std::int64_t>(op.i1),
                              static_cast<std::int64_t>(op.i2), static_cast<std::int64_t>(op.j1),
                              static_cast<std::int64_t>(op.j2)});
  }
  return out;
}

// Pairs a question for the reference with the answer already computed here. Answers are matched to
// cases by position alone, so the order must not change between the two.
struct Case {
  json::object question;
  json::value ours;
};

// Runs the reference over every question at once; one answer per line.
std::vector<json::value> ask_difflib(const std::vector<Case>& cases) {
  // The process id keeps test processes that run at the same time out of each other's files.
  const fs::path dir = fs::path(testing::TempDir()) / ("difflib-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path in = dir / "questions.jsonl", out = dir / "answers.jsonl";
  {
    // The inner scope closes the file before the subprocess starts. Otherwise the last questions
    // could still sit in the stream's buffer.
    std::ofstream f(in, std::ios::binary);
    for (const Case& c : cases) f << json::serialize(c.question) << '\n';
  }
  const std::string cmd = "/usr/bin/python3 '" DIFFLIB_REFERENCE_SCRIPT "' < '" + in.string() + "' > '" +
                          out.string() + "'";
  const int rc = std::system(cmd.c_str());
  // An ASSERT needs a function that returns void, so a failed run is only recorded here, and the
  // caller's check on the number of answers ends the test.
  EXPECT_EQ(rc, 0) << cmd;
  std::vector<json::value> answers;
  std::ifstream f(out, std::ios::binary);
  for (std::string line; std::getline(f, line);) answers.push_back(json::parse(line));
  fs::remove_all(dir);
  return answers;
}

unsigned seed() {
  const char* s = std::getenv("TAVREL_PROPERTY_SEED");
  return s ? static_cast<unsigned>(std::strtoul(s, nullptr, 10)) : 20240611u;
}

TEST(SequenceMatcherReference, AgreesWithDifflib) {
  Generator gen(seed());
  std::vector<Case> cases;
  SequenceMatcher matcher;
  for (int k = 0; k < 300; ++k) {
    const auto [a, b] = gen.text_pair();
    json::object q{{"cmd", "opcodes"}, {"a", encode_utf8(a)}, {"b", encode_utf8(b)}};
    cases.push_back({q, opcodes_json(opcodes_of(a, b))});
    // The earlier push_back copied q, so it can be changed and used again.
    q["cmd"] = "ratio";
    char hex[64];
    // "%a" writes the double exactly in hexadecimal, so reading it back with strtod loses nothing.
    std::snprintf(hex, sizeof hex, "%a", ratio_of(a, b));
    cases.push_back({q, json::string(hex)});
  }
  for (int k = 0; k < 150; ++k) {
    const auto [a, b] = gen.lines_pair();
    json::object q{{"cmd", "ndiff"}, {"a", lines_json(a)}, {"b", lines_json(b)}};
    cases.push_back({q, lines_json(ndiff(a, b))});
    // Both lists share one interner so that equal lines in a and b become the same element, which
    // lets opcodes_of compare whole lines as if they were characters.
    LineInterner interner;
    std::u32string ia, ib;
    for (const std::string& l : a) ia.push_back(interner.intern(l));
    for (const std::string& l : b) ib.push_back(interner.intern(l));
    q["cmd"] = "line_opcodes";
    cases.push_back({q, opcodes_json(opcodes_of(ia, ib))});
  }

  const std::vector<json::value> answers = ask_difflib(cases);
  // The loop below indexes answers by case number, so a short list has to stop the test here.
  ASSERT_EQ(answers.size(), cases.size());
  int failures = 0;
  for (std::size_t k = 0; k < cases.size() && failures < 5; ++k) {
    json::value expected = answers[k];
    // Ratios are compared as numbers because the two texts can differ: for 0.75 Python writes
    // 0x1.8000000000000p-1 where "%a" may print 0x1.8p-1.
    if (cases[k].question.at("cmd") == "ratio") {
      // Python writes float.hex() ("0x1.8p-1"); compare the numbers bit for bit.
      const double want = std::strtod(expected.as_string().c_str(), nullptr);
      const double got = std::strtod(cases[k].ours.as_string().c_str(), nullptr);
      if (want == got) continue;
    } else if (expected == cases[k].ours) {
      continue;
    }
    ++failures;
    ADD_FAILURE() << "seed " << seed() << ", case " << k << "\nquestion: " << json::serialize(cases[k].question)
                  << "\ndifflib:  " << json::serialize(expected) << "\nours:     " << json::serialize(cases[k].ours);
  }
}

}  // namespace
}  // namespace tavrel
