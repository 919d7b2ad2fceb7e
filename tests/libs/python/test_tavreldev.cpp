// The generated `tavreldev` package, exercised through small scripts.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>


#include "libs/python/interpreter.h"
#include "libs/util/text/json_writer.h"
#include "models/position.h"
#include "models/range.h"
#include "models/record.h"
#include "plugins/kind_catalogue.h"

using namespace tavrel;
using tavrel::python::run_source;
using tavrel::python::ScriptError;

namespace {

// Runs short Python scripts in the embedded interpreter and compares what they produce, as JSON
// text or error text, with fixed strings. Three C++ record kinds (an abstract base, a concrete
// kind derived from it, and one whose fields hold records, a class and plain values) join the
// server's own kinds in one registry, which a global environment hands to the interpreter before
// the first test. Most tests go through two helpers: one turns the script's `result` into JSON,
// the other catches the ScriptError and returns its message. The tests share that one interpreter,
// so what a script changes must be undone before the next runs.
class Animal : public RecordBase<Animal, TavrelBaseModel> {
 public:
  TAVREL_KIND(Animal)
  virtual ~Animal() = default;
  // Being pure virtual, this makes the kind abstract: scripts can use the class in issubclass and
  // isinstance, but Animal(name='x') must fail with type_error.abstract.
  virtual std::string sound() const = 0;
  std::string name;
  static void declare_fields(KindBuilder<Animal>& k) { k.field(&Animal::name, "name").required(); }
};

class Dog : public RecordBase<Dog, Animal> {
 public:
  TAVREL_KIND(Dog)
  std::string sound() const override { return "woof"; }
  // The default shows up in the JSON of a Dog built without an age, so the expected strings below
  // depend on this 3.
  std::int64_t age = 3;
  std::vector<std::string> tricks;
  // Declares just the fields Dog adds. The inherited one comes first, so Dog.__fields__ reads
  // name, age, tricks.
  static void declare_fields(KindBuilder<Dog>& k) {
    k.field(&Dog::age, "age");
    // Lets a script pass None for the list: Dog(name='rex', tricks=None) holds [] instead of being
    // refused.
    k.field(&Dog::tricks, "tricks").null_as_empty();
  }
};

class Kennel : public RecordBase<Kennel, TavrelBaseModel> {
 public:
  TAVREL_KIND(Kennel)
  std::shared_ptr<Animal> resident;
  // Elements are held through the base pointer, so a Dog fits, while a Position is refused with
  // its index in the path, "guests -> 0".
  std::vector<std::shared_ptr<Animal>> guests;
  // Holds a class, not a record. Kennel(breed=Dog) is accepted, but an instance such as
  // Dog(name='rex'), or a class outside Animal's line such as Position, is refused.
  KindRef<Animal> breed;
  boost::json::object notes;
  // The default and an explicit None must stay distinct: Kennel().rate reads 1.5,
  // Kennel(rate=None).rate reads null.
  std::optional<double> rate = 1.5;
  // The field wins over the method: k.copy reads the number 0 here, whereas d.copy() on a Dog
  // still makes a copy.
  std::int64_t copy = 0;  // named like a method of every record
  static void declare_fields(KindBuilder<Kennel>& k) {
    k.field(&Kennel::resident, "resident").nullable();
    k.field(&Kennel::guests, "guests");
    k.field(&Kennel::breed, "breed");
    k.field(&Kennel::notes, "notes");
    k.field(&Kennel::rate, "rate");
    k.field(&Kennel::copy, "copy");
  }
};

}  // namespace

// The second argument decides the submodule: "tests" puts the class into tavreldev.tests, and
// "tests.kennels" into tavreldev.tests.kennels. The same class is also reachable from tavreldev
// itself.
TAVREL_DEFINE_KIND(Animal, "tests")
TAVREL_DEFINE_KIND(Dog, "tests")
TAVREL_DEFINE_KIND(Kennel, "tests.kennels")

namespace {

// The server's catalogue and this file's kinds, handed to the interpreter
// before any test runs.
class TestKinds : public ::testing::Environment {
 public:
  void SetUp() override {
    KindRegistry kinds = make_kind_registry();
    // A kind has to be added before the registry is moved away below; a new test kind needs an
    // entry here as well as its TAVREL_DEFINE_KIND.
    for (KindInfoFn k : {&Animal::kind_info, &Dog::kind_info, &Kennel::kind_info}) kinds.add(k);
    python::start_interpreter(std::move(kinds));
  }
};

// The initializer runs before main, which is early enough for the environment to be set up ahead
// of the tests. GoogleTest owns the object and deletes it, so nothing here may. The pointer exists
// just to give the call a place to run.
[[maybe_unused]] ::testing::Environment* const test_kinds = ::testing::AddGlobalTestEnvironment(new TestKinds);

// Runs `source` and gives `result` as JSON text (records by their JSON form).
std::string eval(const std::string& source) {
  std::string out;
  {
    // The inner scope ends the writer before `out` is returned, so the writer no longer refers to
    // the string when it is handed back.
    JsonWriter w(out);
    // A ScriptError is not caught here. A script that fails unexpectedly therefore fails the test
    // through the exception instead of yielding some text to compare.
    w.value(run_source(source, "result").to_json());
  }
  return out;
}

// Returns the message of the script's failure. A script that succeeds gives "(no failure)", which
// no case expects. Several scripts set no `result`; if their refusal did not happen, the message
// about the missing variable would come back instead and also fail the comparison.
std::string failure_of(const std::string& source) {
  try {
    run_source(source, "result");
  } catch (const ScriptError& e) {
    return e.what();
  }
  return "(no failure)";
}

}  // namespace

// Values are converted on the way in: character='2' is stored as the number 2, a plain dict
// becomes a Position, and d.age = '7' reads back as 7. An unknown keyword such as color='brown' is
// dropped by the constructor, and a name starting with an underscore can be set on a record
// without being a field.
TEST(Tavreldev, BuildsAndReadsRecordsWithKeywordArguments) {
  struct Case {
    const char* script;
    const char* expected;
  } cases[] = {
      {"from tavreldev import Position\nresult = Position(line=1, character='2')", R"({"line": 1, "character": 2})"},
      {"from tavreldev import Position\nresult = Position(line=4, character=5).character", "5"},
      {"from tavreldev import Position, Range\n"
       "r = Range(start=Position(line=0, character=1), end={'line': 2, 'character': 3})\n"
       "result = [r.start.character, r.end.line]",
       "[1, 2]"},
      {"from tavreldev import Dog\nresult = Dog(name='rex', tricks=None, color='brown')",
       R"({"name": "rex", "age": 3, "tricks": []})"},
      {"from tavreldev import Kennel\nresult = Kennel(notes={'a': [1, 2.5, None, True]}).notes",
       R"({"a": [1, 2.5, null, true]})"},
      {"from tavreldev import Kennel\nresult = [Kennel().rate, Kennel(rate=None).rate, Kennel(copy=2).copy]",
       "[1.5, null, 2]"},
      {"from tavreldev import Dog\nd = Dog(name='a')\nd.age = '7'\nd._mine = [1]\nresult = [d.age, d._mine]",
       "[7, [1]]"},
      {"from tavreldev import Dog\nd = Dog(name='a')\nresult = [d == Dog(name='a'), d == Dog(name='b'), d.dict()]",
       R"([true, false, {"name": "a", "age": 3, "tricks": []}])"},
      {"from tavreldev import Position\nresult = repr(Position(line=1, character=2))",
       R"x("Position(line=1, character=2)")x"},
  };
  // The script is streamed into the message because the line number alone would not tell which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(eval(c.script), c.expected) << c.script;
}

// A validation message has a count line, then the path of the field, then the reason with its
// type; a fault of the whole record is listed under __root__. Misuse that concerns no field's
// value, such as positional arguments, an unknown attribute, subclassing or changing a class,
// gives a plain one-line message. Assigning an unknown attribute is refused here, although the
// constructor ignores an unknown keyword.
TEST(Tavreldev, RefusesInvalidValuesNamingTheField) {
  struct Case {
    const char* script;
    const char* expected;
  } cases[] = {
      {"from tavreldev import Position\nresult = Position(line=1)",
       "1 validation error for Position\ncharacter\n  field required (type=value_error.missing)"},
      {"from tavreldev import Dog\nresult = Dog(name='a', age='old')",
       "1 validation error for Dog\nage\n  value is not a valid integer (type=type_error.integer)"},
      {"from tavreldev import Dog\nd = Dog(name='a')\nd.tricks = [1, object()]",
       "1 validation error for Dog\ntricks\n  a value of type 'object' cannot be held by a record (type=type_error)"},
      {"from tavreldev import Dog\nd = Dog(name='a')\nd.colour = 'red'", "\"Dog\" object has no field \"colour\""},
      {"from tavreldev import Position\nresult = Position(1, 2)", "Position() takes keyword arguments only"},
      {"from tavreldev import Animal\nresult = Animal(name='x')",
       "1 validation error for Animal\n__root__\n  cannot build Animal: it is an abstract kind (type=type_error.abstract)"},
      {"from tavreldev import Kennel, Position\nresult = Kennel(breed=Position)",
       "1 validation error for Kennel\nbreed\n  subclass of Animal expected (type=type_error.subclass)"},
      {"from tavreldev import Kennel, Dog\nresult = Kennel(breed=Dog(name='rex'))",
       "1 validation error for Kennel\nbreed\n  subclass of Animal expected (type=type_error.subclass)"},
      {"from tavreldev import Kennel, Position\nresult = Kennel(guests=[Position(line=0, character=0)])",
       "1 validation error for Kennel\nguests -> 0\n  value is not a valid Animal (got Position) (type=type_error.arbitrary_type)"},
      {"from tavreldev import Kennel\nresult = Kennel(breed=int)",
       "1 validation error for Kennel\nbreed\n  class int is not a tavreldev kind (type=type_error)"},
      {"from tavreldev import Dog\nclass Puppy(Dog): pass", "class Puppy: Dog cannot be subclassed in a script (steps, policies and context providers can)"},
      {"from tavreldev import Dog\nDog.speak = lambda self: 'hi'", "tavreldev kinds cannot be changed (Dog.speak)"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.script), c.expected) << c.script;
}

TEST(Tavreldev, ValidationErrorsAreValueErrorsWithTheScriptsTrace) {
  try {
    run_source("from tavreldev import Position\n\np = Position(line='x', character=0)\n", "p");
    FAIL() << "no failure";
  } catch (const ScriptError& e) {
    EXPECT_EQ(e.traceback(),
              "Traceback (most recent call last):\n"
              "  File \"<string>\", line 3, in <module>\n"
              "tavreldev.ValidationError: 1 validation error for Position\n"
              "line\n"
              "  value is not a valid integer (type=type_error.integer)");
  }
  // Being a ValueError, the error can be caught by scripts that know nothing of tavreldev's own
  // class.
  EXPECT_EQ(eval("import tavreldev\nresult = issubclass(tavreldev.ValidationError, ValueError)"), "true");
}

// Reading a kind back gives the same class object, and reading a record back gives the same
// wrapper. Since `resident` and `guests` refer to d itself, d.age = 9 set after placing it is
// visible through k.
TEST(Tavreldev, KindsAreClassesAndRecordsKeepTheirIdentity) {
  EXPECT_EQ(eval("from tavreldev import Kennel, Dog, Animal\n"
                 "k = Kennel(breed=Dog)\n"
                 "result = [k.breed is Dog, issubclass(Dog, Animal), isinstance(Dog(name='a'), Animal)]"),
            "[true, true, true]");
  // The record placed into another is the very object, read back as the same wrapper.
  EXPECT_EQ(eval("from tavreldev import Kennel, Dog\n"
                 "d = Dog(name='rex')\n"
                 "k = Kennel(resident=d, guests=[d])\n"
                 "d.age = 9\n"
                 "result = [k.resident is d, k.guests[0] is d, k.resident.age, k.copy, k.copy is not d]"),
            "[true, true, 9, 0, true]");
  // A copy is a record of its own: renaming c leaves d as "a", while the values not touched, here
  // tricks, come along.
  EXPECT_EQ(eval("from tavreldev import Dog\nd = Dog(name='a', tricks=['sit'])\nc = d.copy()\nc.name = 'b'\n"
                 "result = [d.name, c.name, c.tricks]"),
            R"(["a", "b", ["sit"]])");
}

// A list field gives a live view, so t and d.tricks are one list: append 'sit', append 'roll',
// then t[0] = 'beg' gives ["beg", "roll"] through both. In the second script [a, b, c] becomes [b,
// c], [z, b, c], [z, c], [z, c, d] and, sorted, [c, d, z]. Its result is evaluated from left to
// right, so the entries after pop() see just [c, d]. An extend with one bad element adds none of
// them.
TEST(Tavreldev, ListFieldsReadLive) {
  struct Case {
    const char* script;
    const char* expected;
  } cases[] = {
      {"from tavreldev import Dog\nd = Dog(name='a')\nd.tricks.append('sit')\nt = d.tricks\nt.append('roll')\n"
       "t[0] = 'beg'\nresult = [d.tricks, len(t), 'roll' in t, d.tricks == ['beg', 'roll']]",
       R"([["beg", "roll"], 2, true, true])"},
      {"from tavreldev import Dog\nd = Dog(name='a', tricks=['a', 'b', 'c'])\ndel d.tricks[0]\n"
       "d.tricks.insert(0, 'z')\nd.tricks.remove('b')\nd.tricks += ['d']\nd.tricks.sort()\n"
       "result = [list(d.tricks), d.tricks.pop(), d.tricks + ['e'], list(reversed(d.tricks)), d.tricks.copy()]",
       R"([["c", "d", "z"], "z", ["c", "d", "e"], ["d", "c"], ["c", "d"]])"},
      // A change the field refuses leaves it as it was.
      {"from tavreldev import Dog, ValidationError\nd = Dog(name='a', tricks=['sit'])\n"
       "try:\n    d.tricks.append(object())\nexcept ValidationError:\n    pass\n"
       "try:\n    d.tricks.extend(['roll', object()])\nexcept ValidationError:\n    pass\nresult = d.tricks",
       R"(["sit"])"},
      // Records in a list stay the objects placed there.
      {"from tavreldev import Kennel, Dog\nk = Kennel()\nd = Dog(name='rex')\nk.guests.append(d)\nd.age = 5\n"
       "result = [k.guests[0] is d, k.guests[0].age, [g.name for g in k.guests]]",
       R"([true, 5, ["rex"]])"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.script), c.expected) << c.script;
}

TEST(Tavreldev, ModulesFollowTheSourceLayout) {
  // The class found in the submodule and at the top level must be one object, or `is` and
  // issubclass would differ with the import a script chose. __module__ names the submodule, even
  // for a class imported from the top.
  EXPECT_EQ(eval("from tavreldev.models import Position, Range, TavrelBaseModel, BaseModel\n"
                 "from tavreldev.tests import Dog\n"
                 "import tavreldev.tests.kennels\n"
                 "import tavreldev\n"
                 "result = [tavreldev.tests.kennels.Kennel is tavreldev.Kennel, Position.__module__,\n"
                 "          tavreldev.Dog is Dog, issubclass(Position, BaseModel), 'Kennel' in tavreldev.__all__,\n"
                 "          Dog.__fields__]"),
            R"([true, "tavreldev.models", true, true, true, ["name", "age", "tricks"]])");
}

TEST(Tavreldev, AScriptLeavesNothingBehind) {
  namespace fs = std::filesystem;
  fs::path folder = fs::path(TAVREL_BINARY_DIR) / "test-python-leaks";
  // Clears what an interrupted earlier run may have left, so the folder holds just the helper
  // module written below.
  fs::remove_all(folder);
  fs::create_directories(folder);
  auto write_module = [&](const std::string& value) {
    // The stream is a temporary, closed at the end of this statement. The module is therefore
    // complete on disk before a script imports it, and a second call replaces the text.
    std::ofstream(folder / "helper_module.py") << "VALUE = " << value << "\n";
  };
  write_module("1");
  // Puts the folder first on sys.path, so this helper is found ahead of any module of the same
  // name.
  std::string import_helper = "import sys\nsys.path.insert(0, " + ("'" + folder.string() + "'") +
                              ")\nimport helper_module\nresult = helper_module.VALUE\n";
  EXPECT_EQ(eval(import_helper), "1");

  // A failing script that changes the shared state on its way down.
  EXPECT_EQ(failure_of("import sys, builtins, tavreldev, tavreldev.models, json\n"
                       "sys.path.append('/nowhere')\n"
                       "tavreldev.Position = None\n"
                       "tavreldev.models.Range = None\n"
                       "builtins.len = None\n"
                       "sys.modules['json'] = None\n"
                       "leaked = 1\n"
                       "raise RuntimeError('boom')\n"),
            "boom");

  write_module("2");
  EXPECT_EQ(eval(import_helper), "2");  // read afresh: the first import was forgotten
  // Two entries prove a repair by working at all: len([1]) would raise if builtins.len were still
  // None, and a None left in sys.modules would make `import json` fail. The final 0 shows that the
  // path inserted by the helper scripts is gone as well.
  EXPECT_EQ(eval("import sys, tavreldev, tavreldev.models, json\n"
                 "result = ['/nowhere' in sys.path, tavreldev.Position is None, tavreldev.models.Range is None,\n"
                 "          len([1]), 'leaked' in globals(), 'helper_module' in sys.modules,\n"
                 "          json.dumps(1), str(sys.path).count('test-python-leaks')]"),
            R"([false, false, false, 1, false, false, "1", 0])");
  fs::remove_all(folder);
}

// The text is str() of the exception, which for KeyError includes the quotes around the key; when
// str() is empty, as for ValueError(), the class name stands in. A missing or unsuitable `result`
// is found after the script has ended, so its trace has no frames. sys.exit(3) also arrives as a
// ScriptError and does not end the process.
TEST(Tavreldev, FailuresCarryTheErrorTextAndTrace) {
  struct Case {
    const char* script;
    const char* text;
    const char* trace;
  } cases[] = {
      {"def f():\n    raise KeyError('k')\nf()\n", "'k'",
       "Traceback (most recent call last):\n"
       "  File \"<string>\", line 3, in <module>\n"
       "  File \"<string>\", line 2, in f\n"
       "KeyError: 'k'"},
      {"x = 1\n", "the script defines no variable named 'result'",
       "NameError: the script defines no variable named 'result'"},
      {"import sys\nsys.exit(3)\n", "3",
       "Traceback (most recent call last):\n  File \"<string>\", line 2, in <module>\nSystemExit: 3"},
      {"raise ValueError()\n", "ValueError",
       "Traceback (most recent call last):\n  File \"<string>\", line 1, in <module>\nValueError"},
      {"result = object()\n", "a value of type 'object' cannot be held by a record",
       "TypeError: a value of type 'object' cannot be held by a record"},
  };
  for (const auto& c : cases) {
    try {
      run_source(c.script, "result");
      ADD_FAILURE() << "no failure: " << c.script;
    } catch (const ScriptError& e) {
      // Wrapping the expected text in a std::string makes this compare characters and not
      // addresses.
      EXPECT_EQ(e.what(), std::string(c.text)) << c.script;
      EXPECT_EQ(e.traceback(), c.trace) << c.script;
    }
  }
  try {
    run_source("x = (\n", "result");
    ADD_FAILURE() << "no failure";
  } catch (const ScriptError& e) {
    // Python words its syntax errors differently from version to version, so just the class name
    // is looked for.
    EXPECT_NE(e.traceback().find("SyntaxError"), std::string::npos) << e.traceback();
  }
}

TEST(Tavreldev, RunsAFileAndGivesTheRecordItBuilt) {
  namespace fs = std::filesystem;
  fs::path file = fs::path(TAVREL_BINARY_DIR) / "test-python-file.py";
  // Both variables are records, so the second call below is refused for its kind and not for being
  // something else.
  std::ofstream(file) << "from tavreldev import Dog, Position\nconfig = Dog(name='rex', age=4)\nother = Position(line=0, character=0)\n";
  // The third argument names the variable to read, and the last the kind it must have. A derived
  // kind passes: a Dog is accepted where an Animal is asked for.
  RecordPtr r = python::run_file_for_record(file.string(), "config", "config", Animal::kind_info());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind().name, "Dog");
  // The static cast checks nothing at run time; it relies on the kind compared just above being
  // Dog.
  EXPECT_EQ(std::static_pointer_cast<Dog>(r)->age, 4);
  try {
    python::run_file_for_record(file.string(), "config", "other", Animal::kind_info());
    ADD_FAILURE() << "no failure";
  } catch (const ScriptError& e) {
    EXPECT_EQ(std::string(e.what()), "'other' must be a Animal, not Position");
  }
  // With the file gone, the same call that succeeded above must now fail on opening it.
  fs::remove(file);
  try {
    python::run_file_for_record(file.string(), "config", "config", Animal::kind_info());
    ADD_FAILURE() << "no failure";
  } catch (const ScriptError& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
    // rfind with position 0 matches just at the start. The trace thus begins with the error
    // itself, without a "Traceback" header or frames, as no script line had run.
    EXPECT_EQ(e.traceback().rfind("FileNotFoundError: ", 0), 0u) << e.traceback();
  }
}
