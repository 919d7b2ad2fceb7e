// The observation kinds: what each accepts, its JSON form, and reading back.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/observation.h"

using namespace tavrel;

TEST(Observation, KindsBuildFromTheirFieldsAndWriteTheirJsonForm) {
  struct Case {
    // A reference, since the loop below compares the address of the built record's kind with this
    // one.
    const KindInfo& kind;
    const char* given;
    const char* json;  // null: building fails
  };
  // Input is converted where it can be: "true" becomes true and lineno "3" becomes 3, while
  // "maybe" is refused. The undeclared key "other" is dropped without an error, and optional
  // fields left out, such as code and full_traceback, are written as null. A null is accepted for
  // text but refused for user_input.
  const Case cases[] = {
      {TextObservation::kind_info(), R"({"text": "out"})", R"({"text": "out"})"},
      {TextObservation::kind_info(), R"({"text": null})", R"({"text": ""})"},  // null becomes empty
      {TextObservation::kind_info(), R"({})", nullptr},
      {UserInputObservation::kind_info(), R"({"user_input": "hi", "other": 1})", R"({"user_input": "hi"})"},
      {UserInputObservation::kind_info(), R"({"user_input": null})", nullptr},
      {InternalErrorObservation::kind_info(), R"({"title": "Boom", "error": "trace"})",
       R"({"title": "Boom", "error": "trace"})"},
      {InternalErrorObservation::kind_info(), R"({"title": "Boom"})", nullptr},
      {ValidatorObservation::kind_info(), R"({"passed": "true"})", R"({"passed": true})"},
      {ValidatorObservation::kind_info(), R"({"passed": "maybe"})", nullptr},
      {DictObservation::kind_info(), R"({"values": {"a": [1, 2], "b": null}})", R"({"values": {"a": [1, 2], "b": null}})"},
      {DictObservation::kind_info(), R"({"values": [1]})", nullptr},
      {TracebackObservation::kind_info(),
       R"({"traceback": {"frames": [{"filepath": "a.py", "lineno": "3", "function": "f"}], "message": "m", "error_type": "E"}})",
       R"({"traceback": {"frames": [{"filepath": "a.py", "lineno": 3, "function": "f", "code": null}], "message": "m", )"
       R"("error_type": "E", "full_traceback": null}})"},
      {TracebackObservation::kind_info(), R"({"traceback": {"frames": []}})", nullptr},
      {Observation::kind_info(), R"({"x": 1})", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind.name + " " + c.given);
    if (!c.json) {
      EXPECT_THROW(c.kind.build_from_json(boost::json::parse(c.given)), ValidationError);
      continue;
    }
    RecordPtr built = c.kind.build_from_json(boost::json::parse(c.given));
    EXPECT_EQ(&built->kind(), &c.kind);
    // An exact text comparison, so field order and the spaces after colons and commas count too.
    EXPECT_EQ(built->to_json_text(), c.json);
  }
}

TEST(Observation, ValidatorKeepsTheValidatedResultOutOfItsJsonForm) {
  auto validated = make_record<TextObservation>("checked");
  auto v = ValidatorObservation::build({{"passed", true}});
  // Assigned as a plain member after build, as it has no place in the JSON form. copy still
  // carries it over, as the same shared object and not a duplicate.
  v->observation = validated;
  EXPECT_EQ(v->to_json_text(), R"({"passed": true})");
  EXPECT_EQ(v->copy()->observation, validated);
}

TEST(Observation, DictReadsItsValuesByKey) {
  auto d = DictObservation::build({{"values", Value::Object{{"answer", 42}, {"empty", Value()}}}});
  EXPECT_EQ((*d)["answer"], boost::json::value(42));
  // A key holding null is found and gives null; a key that is not there throws, so the two cases
  // stay distinct.
  EXPECT_TRUE((*d)["empty"].is_null());
  EXPECT_THROW((*d)["missing"], std::out_of_range);
}
