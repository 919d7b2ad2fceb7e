/*
 * Checks how records are built, converted, validated, copied and written as JSON. Each small
 * record below lists its members in declare_fields, and that list drives the rest: build and set
 * convert given values by it, errors name fields from it, and the JSON follows its order. A member
 * left out of the list is ignored in input and output, though copy still carries it. The kind
 * objects hold the lists and the links between base and derived kinds.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "models/position.h"
#include "models/record.h"

using namespace tavrel;

namespace {

class Shape : public RecordBase<Shape, TavrelBaseModel> {
 public:
  TAVREL_KIND(Shape)
  std::string label;
  std::optional<std::string> note;
  std::vector<std::string> _seen;  // private state: not a field
  static void declare_fields(KindBuilder<Shape>& k) {
    k.field(&Shape::label, "label").required();
    k.field(&Shape::note, "note");
  }
};

// Inherits label and note. Since label gets a default in the constructor and is declared again
// without required, a Circle can be built from a radius alone or from nothing.
class Circle : public RecordBase<Circle, Shape> {
 public:
  TAVREL_KIND(Circle)
  Circle() { label = "circle"; }
  double radius = 1.0;
  static void declare_fields(KindBuilder<Circle>& k) {
    k.field(&Circle::label, "label");  // redeclared with a default: keeps its place
    k.field(&Circle::radius, "radius");
  }
};

class Holder : public RecordBase<Holder, TavrelBaseModel> {
 public:
  TAVREL_KIND(Holder)
  std::shared_ptr<Shape> shape;
  std::vector<Position> points;
  std::int64_t count = 0;
  bool flag = false;
  std::string role = "user";
  static void declare_fields(KindBuilder<Holder>& k) {
    k.field(&Holder::shape, "shape").required();
    // A null given for this list counts as an empty list, where a null shape is an error.
    k.field(&Holder::points, "points").null_as_empty();
    k.field(&Holder::count, "count");
    k.field(&Holder::flag, "flag");
    k.field(&Holder::role, "role").literals({"user", "assistant"});
  }
};

// The pure virtual read makes this kind abstract, so it has no instances of its own and serves
// only as a base.
class Reader : public RecordBase<Reader, AbstractModel> {
 public:
  TAVREL_KIND(Reader)
  virtual std::string read() const = 0;
};

class FixedReader : public RecordBase<FixedReader, Reader> {
 public:
  TAVREL_KIND(FixedReader)
  std::string read() const override { return "fixed"; }
};

}  // namespace

TAVREL_DEFINE_KIND(Reader, "tests")
TAVREL_DEFINE_KIND(FixedReader, "tests")
TAVREL_DEFINE_KIND(Shape, "tests")
TAVREL_DEFINE_KIND(Circle, "tests")
TAVREL_DEFINE_KIND(Holder, "tests")

TEST(Record, ConvertsValuesAsDeclared) {
  struct Case {
    Value given;
    std::int64_t count;
    bool flag;
  };
  // Text may have blanks around the number, a fraction is dropped (4.9 gives 4), and true counts
  // as 1.
  const Case cases[] = {
      {Value("3"), 3, false}, {Value(" -12 "), -12, false}, {Value(4.9), 4, false}, {Value(true), 1, false},
  };
  for (const auto& c : cases) {
    auto h = Holder::build({{"shape", Value::Object{{"label", "x"}}}, {"count", c.given}, {"flag", "yes"}});
    EXPECT_EQ(h->count, c.count);
    EXPECT_TRUE(h->flag);
  }
}

TEST(Record, ErrorsNameTheFields) {
  struct Case {
    Value::Object given;
    std::string message;
  };
  // All failures are gathered into one error, in the order of the declared fields, with their
  // number in the first line. The path leads through nested records and list positions, counted
  // from 0: "points -> 0 -> character" is the missing member of the first point. A field given as
  // null is reported differently from one left out.
  const Case cases[] = {
      {{}, "1 validation error for Holder\nshape\n  field required (type=value_error.missing)"},
      {{{"shape", Value::Object{}}, {"count", "three"}},
       "2 validation errors for Holder\nshape -> label\n  field required (type=value_error.missing)\n"
       "count\n  value is not a valid integer (type=type_error.integer)"},
      {{{"shape", Value::Object{{"label", "x"}}}, {"points", Value::Array{Value::Object{{"line", 1}}}}},
       "1 validation error for Holder\npoints -> 0 -> character\n  field required (type=value_error.missing)"},
      {{{"shape", Value::Object{{"label", "x"}}}, {"role", "robot"}},
       "1 validation error for Holder\nrole\n  unexpected value; permitted: 'user', 'assistant' (type=value_error.const)"},
      {{{"shape", nullptr}},
       "1 validation error for Holder\nshape\n  none is not an allowed value (type=type_error.none.not_allowed)"},
      {{{"shape", Value::Object{{"label", "x"}}}, {"flag", "maybe"}},
       "1 validation error for Holder\nflag\n  value could not be parsed to a boolean (type=type_error.bool)"},
  };
  for (const auto& c : cases) {
    try {
      Holder::build(c.given);
      // Marks the case as failed but lets the loop go on, so one case that builds does not hide
      // the others.
      ADD_FAILURE() << "expected a failure: " << c.message;
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(Record, UnknownAndPrivateMembersAreIgnored) {
  auto s = Shape::build({{"label", "a"}, {"_seen", Value::Array{"x"}}, {"other", 1}});
  EXPECT_TRUE(s->_seen.empty());
  EXPECT_EQ(s->to_json_text(), R"({"label": "a", "note": null})");
}

TEST(Record, PrivateStateIsFreshPerRecordAndCopied) {
  auto a = Shape::build({{"label", "a"}});
  auto b = Shape::build({{"label", "b"}});
  a->_seen.push_back("x");
  EXPECT_TRUE(b->_seen.empty());
  auto c = a->copy();
  EXPECT_EQ(c->_seen, a->_seen);
  EXPECT_EQ(c->to_json_text(), a->to_json_text());
}

TEST(Record, DerivedRecordInBaseFieldKeepsItsKindAndMembers) {
  auto circle = std::make_shared<Circle>();
  circle->radius = 2.5;
  auto h = Holder::build({{"shape", circle}, {"points", nullptr}});
  // No copy is made: a later change to circle would show in the holder as well.
  EXPECT_EQ(h->shape.get(), circle.get());  // held as the same object
  EXPECT_TRUE(h->points.empty());
  const std::string json = h->to_json_text();
  // The JSON follows the kind the object really has, not the declared one, so radius is written
  // although the field is declared as Shape.
  EXPECT_EQ(json,
            R"({"shape": {"label": "circle", "note": null, "radius": 2.5}, "points": [], "count": 0, "flag": false, "role": "user"})");
  // Read back, the declared kind is built and the extra members are dropped.
  auto back = Holder::from_json(boost::json::parse(json));
  // Each kind has a single kind object, so comparing addresses is enough. The JSON carries no kind
  // name, so reading it back can only give the declared Shape, without the radius.
  EXPECT_EQ(&back->shape->kind(), &Shape::kind_info());
  EXPECT_EQ(back->shape->to_json_text(), R"({"label": "circle", "note": null})");
}

TEST(Record, FieldsByNameAndRegistry) {
  auto h = Holder::build({{"shape", Value::Object{{"label", "x"}}}});
  // Setting by name converts as build does: the text "7" becomes 7, while "x" is refused with the
  // same kind of error.
  h->set("count", Value("7"));
  EXPECT_EQ(h->count, 7);
  EXPECT_EQ(h->get("count").as_int(), 7);
  EXPECT_TRUE(h->get("shape").is_record());
  EXPECT_THROW(h->set("count", Value("x")), ValidationError);
  EXPECT_THROW(h->get("nope"), std::out_of_range);
  // A kind linked to its base is found by name among the base's kinds.
  Circle::kind_info().link_to_base();
  // The pointer is used in the lines below, so the test has to stop here if nothing was found.
  ASSERT_NE(Shape::kind_info().find_derived("Circle"), nullptr);
  EXPECT_TRUE(Shape::kind_info().find_derived("Circle")->is_subkind_of(Shape::kind_info()));
  auto built = Shape::kind_info().find_derived("Circle")->build(Value::Object{{"radius", "3"}});
  EXPECT_EQ(static_cast<Circle&>(*built).radius, 3.0);
  // Base fields first, a redeclared field keeps its place.
  const auto& fields = Circle::kind_info().fields;
  // The three are label, note and radius: declaring label again replaces the entry in place
  // instead of adding a fourth, and it is no longer required.
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].name, "label");
  EXPECT_FALSE(fields[0].required);
  EXPECT_EQ(fields[2].name, "radius");
}

TEST(Record, AbstractKindsCannotBeBuilt) {
  EXPECT_TRUE(Reader::kind_info().is_abstract());
  // Even without any field to fill, an abstract kind gives a ValidationError; the derived kind
  // that implements read is built from the same empty object.
  EXPECT_THROW(Reader::kind_info().build(Value::Object{}), ValidationError);
  auto r = FixedReader::build(Value::Object{});
  EXPECT_EQ(r->read(), "fixed");
  EXPECT_TRUE(r->kind().is_subkind_of(AbstractModel::kind_info()));
}
