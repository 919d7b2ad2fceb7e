/*
 * Checks how steps are named, described, composed and copied, and how a step's declared fields
 * turn into the JSON schema and arguments of a function call. The small step kinds defined first
 * list their fields in declare_fields; build fills those fields from keyed values, and
 * step_to_json_schema writes titles, defaults and the required list from the same declarations.
 * Steps joined with >> run through a stub SDK that notes the names it ran. The last two tests
 * cover resolving references inside a schema and the key-value Context.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/function_schema.h"
#include "core/history.h"
#include "core/sdk.h"
#include "core/step.h"
#include "models/range.h"
#include "support/run_async.h"
#include "support/stub_sdk.h"

using namespace tavrel;
namespace asio = boost::asio;
using tavrel::testing::PermissiveSdk;
using tavrel::testing::run_async_value;

namespace {

class EditFileStep : public RecordBase<EditFileStep, Step> {
 public:
  TAVREL_KIND(EditFileStep)
  EditFileStep() { name = "Edit File"; }
  std::string filename;
  std::string instructions;
  // Lists the fields that build reads and the schema shows. A required field goes into the
  // schema's required list, and its description is written beside its type.
  static void declare_fields(KindBuilder<EditFileStep>& k) {
    k.field(&EditFileStep::filename, "filename").required().description("The file to edit");
    k.field(&EditFileStep::instructions, "instructions").required().description("What to change");
  }
};

class ViewDirectoryTreeStep : public RecordBase<ViewDirectoryTreeStep, Step> {
 public:
  TAVREL_KIND(ViewDirectoryTreeStep)
  ViewDirectoryTreeStep() { name = "View Directory Tree"; }
};

// Mixes a nested record, a number with a default, a list and an optional, so that one schema
// covers these four field shapes.
class RangeStep : public RecordBase<RangeStep, Step> {
 public:
  TAVREL_KIND(RangeStep)
  Range range;
  std::int64_t max_tokens = 100;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  static void declare_fields(KindBuilder<RangeStep>& k) {
    k.field(&RangeStep::range, "range").required();
    k.field(&RangeStep::max_tokens, "max_tokens");
    k.field(&RangeStep::tags, "tags");
    k.field(&RangeStep::note, "note");
  }
};

// A record-typed field with its own title, description and default.
class CursorStep : public RecordBase<CursorStep, Step> {
 public:
  TAVREL_KIND(CursorStep)
  Position cursor{2, 3};
  // Not marked required: the member initializer {2, 3} serves as the default, so the step can be
  // built from an empty object.
  static void declare_fields(KindBuilder<CursorStep>& k) {
    k.field(&CursorStep::cursor, "cursor").title("Cursor Position").description("Where the cursor is");
  }
};

// Answers with a text observation naming the step.
class EchoStep : public RecordBase<EchoStep, Step> {
 public:
  TAVREL_KIND(EchoStep)
  asio::awaitable<ObservationPtr> run(AbstractTavrelSDK&) override {
    // The text is the step's name, so a sequence's result tells which step ran last.
    co_return make_record<TextObservation>(name);
  }
};

StepPtr echo(const std::string& name) { return EchoStep::build({{"name", name}}); }

}  // namespace

TAVREL_DEFINE_KIND(EditFileStep, "tests")
TAVREL_DEFINE_KIND(ViewDirectoryTreeStep, "tests")
TAVREL_DEFINE_KIND(RangeStep, "tests")
TAVREL_DEFINE_KIND(CursorStep, "tests")
TAVREL_DEFINE_KIND(EchoStep, "tests")

TEST(Step, Naming) {
  EXPECT_EQ(Step::build(Value::Object{})->name, "Step");
  EXPECT_EQ(EchoStep::build(Value::Object{})->name, "EchoStep");
  EXPECT_EQ(EditFileStep::build({{"filename", "a"}, {"instructions", "b"}})->name, "Edit File");
  // An explicit null name falls back to the kind's name, whereas leaving the name out keeps the
  // "Edit File" set by the constructor.
  EXPECT_EQ(EditFileStep::build({{"name", nullptr}, {"filename", "a"}, {"instructions", "b"}})->name, "EditFileStep");
  EXPECT_EQ(EditFileStep::build({{"name", "Mine"}, {"filename", "a"}, {"instructions", "b"}})->name, "Mine");
}

TEST(Step, DescribeAndJsonForm) {
  auto s = make_record<Step>();
  // With an empty description, describe makes a sentence from the name; once a description is set,
  // it is returned as it stands.
  EXPECT_EQ(run_async_value(s->describe(nullptr)), "Running step: Step");
  EXPECT_EQ(s->to_json_text(),
            R"({"name": "Step", "hide": false, "description": "", "system_message": null, "chat_context": [], "manage_own_chat_context": false})");
  s->description = "done";
  EXPECT_EQ(run_async_value(s->describe(nullptr)), "done");
  // The temporary SDK lives until the end of the full expression, by which time the coroutine has
  // finished.
  EXPECT_THROW(run_async_value(s->run(*std::make_unique<PermissiveSdk>())), NotImplementedError);
}

TEST(Step, CompositionIsFlat) {
  auto a = echo("a"), b = echo("b"), c = echo("c");
  // Both groupings must give one sequence of three steps, not a sequence nested in another,
  // whichever side of >> already is a sequence.
  auto left = (a >> b) >> c;
  auto right = a >> (b >> c);
  for (const auto& seq : {left, right}) {
    ASSERT_EQ(seq->steps.size(), 3u);
    EXPECT_EQ(seq->steps[0], a);
    EXPECT_EQ(seq->steps[2], c);
    EXPECT_TRUE(seq->hide);
  }
  PermissiveSdk sdk;
  auto obs = run_async_value(left->run(sdk));
  // The result of a sequence is the observation of its last step, while sdk.ran shows that the
  // earlier ones ran too, in order.
  EXPECT_EQ(std::static_pointer_cast<TextObservation>(obs)->text, "c");
  EXPECT_EQ(sdk.ran, (std::vector<std::string>{"a", "b", "c"}));
  // An empty list is refused at build, so a sequence has at least one step to take its result
  // from.
  EXPECT_THROW(SequentialStep::build({{"steps", Value::Array{}}}), ValidationError);
}

TEST(Step, CopySharesNestedRecords) {
  auto a = echo("a"), b = echo("b");
  auto sequence = a >> b;
  sequence->description = "both";
  auto copy = sequence->copy();
  // A new step of the same kind with the same values...
  ASSERT_NE(copy, sequence);
  EXPECT_EQ(&copy->kind(), &SequentialStep::kind_info());
  EXPECT_EQ(copy->to_json_text(), sequence->to_json_text());
  // ...holding the very same nested steps, not duplicates of them.
  ASSERT_EQ(copy->steps.size(), 2u);
  EXPECT_EQ(copy->steps[0], a);
  EXPECT_EQ(copy->steps[1], b);
  // A change to a nested step through the copy shows up in the original, so code that wants
  // independent steps must copy them itself.
  copy->steps[0]->name = "renamed";
  EXPECT_EQ(sequence->steps[0]->name, "renamed");
  // Its own fields are its own.
  copy->description = "changed";
  EXPECT_EQ(sequence->description, "both");
}

TEST(FunctionSchema, StepWithDescribedTextFields) {
  auto step = EditFileStep::build({{"filename", "a.py"}, {"instructions", "fix"}, {"description", "Edit a file"}});
  // The trailing "Step" is cut from the function name, while the parameters keep the full kind
  // name as their title. Name, hide and the other base fields are left out of the properties and
  // of the call arguments; the description moves up beside the function name.
  auto schema = step_to_json_schema(*step);
  EXPECT_EQ(boost::json::serialize(schema),
            R"({"name":"EditFile","description":"Edit a file","parameters":{"title":"EditFileStep","type":"object",)"
            R"("properties":{"filename":{"title":"Filename","description":"The file to edit","type":"string"},)"
            R"("instructions":{"title":"Instructions","description":"What to change","type":"string"}},)"
            R"("required":["filename","instructions"]}})");
  EXPECT_EQ(step_to_fn_call_arguments(*step), R"({"filename": "a.py", "instructions": "fix"})");
}

TEST(FunctionSchema, StepWithoutOwnFields) {
  auto schema = step_to_json_schema(*ViewDirectoryTreeStep::build(Value::Object{}));
  EXPECT_EQ(boost::json::serialize(schema),
            R"({"name":"ViewDirectoryTree","description":"","parameters":{"title":"ViewDirectoryTreeStep","type":"object","properties":{}}})");
}

TEST(FunctionSchema, NestedRecordsDefaultsAndLists) {
  auto step = RangeStep::build({{"range", Value::Object{{"start", Value::Object{{"line", 0}, {"character", 0}}},
                                                         {"end", Value::Object{{"line", 1}, {"character", 0}}}}}});
  auto schema = step_to_json_schema(*step);
  const auto& props = schema.at("parameters").at("properties").as_object();
  EXPECT_EQ(boost::json::serialize(props.at("range").at("properties").at("start")),
            R"({"title":"Start","type":"object","properties":{"line":{"title":"Line","type":"integer"},)"
            R"("character":{"title":"Character","type":"integer"}},"required":["line","character"]})");
  EXPECT_EQ(boost::json::serialize(props.at("max_tokens")), R"({"title":"Max Tokens","default":100,"type":"integer"})");
  EXPECT_EQ(boost::json::serialize(props.at("tags")),
            R"({"title":"Tags","default":[],"type":"array","items":{"type":"string"}})");
  // An empty optional shows neither a default nor null, just the type it would hold; max_tokens
  // and tags do show their defaults, 100 and the empty list.
  EXPECT_EQ(boost::json::serialize(props.at("note")), R"({"title":"Note","type":"string"})");
}

TEST(FunctionSchema, RecordFieldKeepsItsOwnTitleDescriptionAndDefault) {
  auto schema = step_to_json_schema(*CursorStep::build(Value::Object{}));
  // The default is written as an object of the record's own fields, next to the title and
  // description from declare_fields.
  EXPECT_EQ(boost::json::serialize(schema.at("parameters").at("properties").at("cursor")),
            R"({"title":"Cursor Position","description":"Where the cursor is","default":{"line":2,"character":3},)"
            R"("type":"object","properties":{"line":{"title":"Line","type":"integer"},)"
            R"("character":{"title":"Character","type":"integer"}},"required":["line","character"]})");
}

TEST(FunctionSchema, ResolveRefsFollowsPaths) {
  boost::json::value schema = boost::json::parse(
      R"({"a": {"$ref": "#/definitions/X"}, "b": [{"$ref": "#/definitions/Y"}],
          "definitions": {"X": {"inner": {"$ref": "#/definitions/Y"}}, "Y": {"type": "integer"}}})");
  // Works in place and reaches into lists and into definitions: a points to X, whose inner member
  // points to Y, so two levels have to be replaced before a ends as {"inner": {"type":
  // "integer"}}.
  resolve_refs(schema);
  EXPECT_EQ(boost::json::serialize(schema.at("a")), R"({"inner":{"type":"integer"}})");
  EXPECT_EQ(boost::json::serialize(schema.at("b")), R"([{"type":"integer"}])");
}

TEST(Context, SetAndGet) {
  Context c;
  c.set("k", "v");
  EXPECT_EQ(c.get("k"), "v");
  EXPECT_THROW(c.get("missing"), std::out_of_range);
}
