/*
 * Checks how protocol messages are written and read: the envelope text with its type and data, the
 * parsers that turn a frame back into an Envelope, and the typed readers for members of the data.
 * Two parsers are run over the same tables, since they should agree on every frame that is valid
 * JSON and differ only in how they report text that is not. Further tables cover escaped lone
 * surrogates and the exact error texts of the member readers.
 */
#include <functional>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "libs/util/protocol/data_fields.h"
#include "libs/util/protocol/envelope.h"

namespace tavrel::testing {
namespace {

namespace json = boost::json;
using protocol::Envelope;

TEST(EnvelopeText, HasTheTwoMembersInOrder) {
  EXPECT_EQ(protocol::envelope_text("state_update", R"({"state": 1})"),
            R"({"messageType": "state_update", "data": {"state": 1}})");
  EXPECT_EQ(protocol::envelope_text("main_input", json::value(json::object{{"input", "é"}})),
            R"({"messageType": "main_input", "data": {"input": "\u00e9"}})");
}

TEST(ParseEnvelope, ReadsTheTypeAndDataOrDropsTheFrame) {
  struct Case {
    const char* frame;
    bool kept;
    const char* type;
    bool type_is_string;
  };
  // A type that is not a string is kept as its text, so 3 becomes "3" with type_is_string false,
  // and data may be any JSON value. A frame that lacks either member, or is not an object, is
  // dropped.
  const Case cases[] = {
      {R"({"messageType": "uniqueId", "data": {"uniqueId": "u"}})", true, "uniqueId", true},
      {R"({"messageType": 3, "data": {}})", true, "3", false},
      {R"({"messageType": "x", "data": 7})", true, "x", true},
      {R"({"messageType": "x"})", false, "", true},
      {R"({"data": {}})", false, "", true},
      {R"([1, 2])", false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    // Both parsers have the same signature, so a loop over function pointers puts each row through
    // both.
    for (auto parse : {&protocol::parse_envelope, &protocol::parse_envelope_or_drop}) {
      std::optional<Envelope> envelope = parse(c.frame);
      ASSERT_EQ(envelope.has_value(), c.kept);
      if (!envelope) continue;
      EXPECT_EQ(envelope->message_type, c.type);
      EXPECT_EQ(envelope->type_is_string, c.type_is_string);
    }
  }
  // On text that is not JSON the two parsers part ways: one throws, the other returns an empty
  // optional.
  EXPECT_THROW(protocol::parse_envelope("{not json"), boost::system::system_error);
  EXPECT_FALSE(protocol::parse_envelope_or_drop("{not json").has_value());
}

// JSON allows escaped lone surrogates, and JSON.stringify writes them for
// strings cut in the middle of a pair: each decodes as U+FFFD, while pairs,
// escaped backslashes and every other escape keep their meaning.
TEST(ParseEnvelope, AcceptsEscapedLoneSurrogatesAsReplacementCharacters) {
  struct Case {
    const char* escaped;   // the string's JSON text, without its quotes
    // Some literals are split after \xbd because a hex escape takes in every hex digit that
    // follows, and "b" and "A" are hex digits.
    const char* decoded;   // UTF-8
  };
  const Case cases[] = {
      {R"(\ud800)", "\xef\xbf\xbd"},
      {R"(\uDBFF)", "\xef\xbf\xbd"},
      {R"(\udc00)", "\xef\xbf\xbd"},
      {R"(a\ud800b)", "a\xef\xbf\xbd" "b"},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},                          // a pair
      {R"(\ud83D\uDE00)", "\xf0\x9f\x98\x80"},                          // in capitals
      {R"(\ude00\ud83d)", "\xef\xbf\xbd\xef\xbf\xbd"},                 // the wrong order
      {R"(\ud800\ud83d\ude00)", "\xef\xbf\xbd\xf0\x9f\x98\x80"},     // then a pair
      {R"(\ud800\n)", "\xef\xbf\xbd\n"},
      {R"(\ud800\u0041)", "\xef\xbf\xbd" "A"},
      {R"(\\ud800)", "\\ud800"},                                          // an escaped backslash
      {R"(\\\ud800)", "\\\xef\xbf\xbd"},
      {R"(\\\\ud800)", "\\\\ud800"},
      {R"(\"\ud800\")", "\"\xef\xbf\xbd\""},
      {R"(\u00e9)", "\xc3\xa9"},
      {R"(plain)", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    // The escaped text is pasted in unchanged, so the parser sees the backslashes themselves.
    const std::string frame =
        std::string(R"({"messageType": "readFile", "data": {"contents": ")") + c.escaped + R"("}})";
    for (auto parse : {&protocol::parse_envelope, &protocol::parse_envelope_or_drop}) {
      std::optional<Envelope> envelope = parse(frame);
      ASSERT_TRUE(envelope.has_value());
      EXPECT_EQ(envelope->data.as_object().at("contents").as_string(), c.decoded);
    }
  }
  // Nothing to rewrite: no copy is made.
  EXPECT_FALSE(protocol::replace_lone_surrogate_escapes(R"({"a": "\ud83d\ude00 \\ud800"})").has_value());
  // In a member name as well; text that is not JSON stays refused.
  EXPECT_EQ(protocol::parse_peer_json(R"({"\ud800": 1})").as_object().begin()->key(), "\xef\xbf\xbd");
  // Replacing surrogates must not hide broken JSON: this string is never closed, and the next
  // input is an escape outside any string.
  EXPECT_THROW(protocol::parse_peer_json(R"({"a": "\ud800)"), boost::system::system_error);
  EXPECT_THROW(protocol::parse_peer_json(R"(\ud800)"), boost::system::system_error);
  EXPECT_FALSE(protocol::parse_envelope_or_drop(R"({"messageType": "\ud8")").has_value());
}

TEST(DataFields, ReadTheirTypeOrNameTheMemberInTheError) {
  // The value of "u" is 2^64 - 1, which is valid JSON but does not fit a signed 64-bit integer, so
  // int_member has to refuse it just as it refuses 1.5.
  const json::object data = json::parse(R"({"s": "text", "b": true, "i": 4, "u": 18446744073709551615,
      "f": 1.5, "l": ["a", "b"], "mixed": ["a", 1]})").as_object();
  EXPECT_EQ(protocol::string_member(data, "s"), "text");
  EXPECT_TRUE(protocol::bool_member(data, "b"));
  EXPECT_EQ(protocol::int_member(data, "i"), 4);
  EXPECT_EQ(protocol::array_member(data, "l").size(), 2u);
  EXPECT_EQ(protocol::string_list(data, "l"), (std::vector<std::string>{"a", "b"}));

  struct Failure {
    // Each read is wrapped in a function so that it runs, and throws, inside the try block below
    // and not while the table is built.
    std::function<void()> read;
    const char* text;
  };
  const Failure failures[] = {
      {[&] { protocol::string_member(data, "missing"); }, "Missing member 'missing' in the message's data"},
      {[&] { protocol::string_member(data, "i"); }, "'i' must be a string"},
      {[&] { protocol::bool_member(data, "s"); }, "'s' must be a boolean"},
      {[&] { protocol::int_member(data, "f"); }, "'f' must be an integer"},
      {[&] { protocol::int_member(data, "u"); }, "'u' must be an integer"},
      {[&] { protocol::array_member(data, "s"); }, "'s' must be a list"},
      {[&] { protocol::string_list(data, "mixed"); }, "'mixed' must be a list of strings"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.text);
    try {
      f.read();
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      // The whole text is compared, so a change to the wording or to the quoted member name fails
      // here.
      EXPECT_EQ(std::string(e.what()), f.text);
    }
  }
}

}  // namespace
}  // namespace tavrel::testing
