// The records a script's classes make: steps, policies and context
// providers whose overridden methods run the script's code and whose other
// methods are those of the kind the class derives from.

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/context_provider.h"
#include "core/history.h"
#include "core/reversible_step.h"
#include "core/scripting/conversions.h"
#include "core/scripting/driver.h"
#include "core/scripting/script_support.h"
#include "core/scripting/sdk_bindings.h"
#include "core/step.h"
#include "libs/python/script_kinds.h"
#include "libs/util/text/errors.h"

namespace tavrel {

using namespace scripting;
namespace asio = boost::asio;

namespace {

// Goes from Python object to Value and from there through the codec, so the codec checks the list
// and its elements. Only a FieldError is reworded, with the owner in front so the user can tell
// which provider returned the wrong thing; other exceptions pass through unchanged.
std::vector<ContextItem> items_of(const py::object& result, const std::string& owner) {
  try {
    return Codec<std::vector<ContextItem>>::from(python::from_python(result));
  } catch (const FieldError& e) {
    throw std::runtime_error(owner + ": provide_context_items must return a list of ContextItem: " + e.what());
  }
}

// None is a valid answer here and becomes nullopt before the codec sees it; anything else must
// decode as a ContextItem.
std::optional<ContextItem> item_of(const py::object& result, const std::string& owner) {
  if (result.is_none()) return std::nullopt;
  try {
    return Codec<ContextItem>::from(python::from_python(result));
  } catch (const FieldError& e) {
    throw std::runtime_error(owner + ": get_item must return a ContextItem or None: " + e.what());
  }
}


// Labels a record in error messages and for the driver: kind CommitStep with name "Commit" gives
// CommitStep "Commit". The name is passed in because Record itself is only asked for its kind
// here.
std::string owner_of(const Record& r, const std::string& name) {
  return r.kind().name + " \"" + name + "\"";
}

// The fields every step has, which a script's record and the built-in step
// running on its behalf share.
constexpr auto kCommonFields = std::make_tuple(&Step::name, &Step::hide, &Step::description, &Step::system_message,
                                               &Step::chat_context, &Step::manage_own_chat_context);

// Unpacks the tuple of member pointers and calls `each` once per field, in tuple order. The
// pointers have different types, so `each` must be a generic callable. A field added to
// kCommonFields is picked up by the copying and the syncing alike.
template <class Each>
void for_common_fields(Each&& each) {
  std::apply([&](auto... field) { (each(field), ...); }, kCommonFields);
}

// Overwrites the common fields of `to` and leaves its other members alone. The direction matters:
// running copies from the script's record to the built-in step, creating a record copies the other
// way.
void copy_common_fields(const Step& from, Step& to) {
  for_common_fields([&](auto field) { to.*field = from.*field; });
}

// Covers the fields that have their own ==; chat messages go to the overload below, which overload
// resolution prefers as a non-template.
template <class T>
bool same_value(const T& a, const T& b) {
  return a == b;
}

// Compares messages by their JSON text, in order. The size check comes first because the loop
// indexes `b` by the length of `a`: two messages against three is false without serialising any.
bool same_value(const ChatMessages& a, const ChatMessages& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].to_json_text() != b[i].to_json_text()) return false;
  return true;
}

// Carries what a built-in step changes of its common fields over to the
// script's record while it runs, so the history shows the script's record
// streaming. Only fields the built-in step changed are carried: the engine
// changes the script's record meanwhile (a deletion hides it).
class CommonFieldsSync {
 public:
  // The inner step takes the script record's values first and the snapshot is taken from it
  // afterwards, so right after construction inner_ and last_ agree and carry_over() writes
  // nothing. Taken in the other order, the snapshot would hold the inner step's old values and the
  // first carry-over would report changes it never made.
  CommonFieldsSync(Step& outer, Step& inner) : outer_(outer), inner_(inner) {
    copy_common_fields(outer_, inner_);
    // What the built-in step last set is kept in a step of its own kind.
    copy_common_fields(inner_, last_);
  }

  // Compares the inner step with the snapshot, not with the outer record. If the engine sets outer
  // hide to true while inner and last_ both hold false, nothing is written and the record stays
  // hidden. If the inner description goes from "" to "Edited", both the outer record and last_ get
  // it, so a second call does nothing. When both sides changed one field, the inner value wins.
  void carry_over() {
    for_common_fields([&](auto field) {
      if (same_value(inner_.*field, last_.*field)) return;
      outer_.*field = inner_.*field;
      last_.*field = inner_.*field;
    });
  }

 private:
  // Both steps are borrowed and must outlive this object; inherited_run() holds a shared_ptr to
  // each in its coroutine frame.
  Step& outer_;
  Step& inner_;
  Step last_;
};

// The SDK a built-in step runs with on behalf of a script's record: the
// session's, except that the step's changes reach the script's record before
// anything can show or read them, and a deletion of the script's record is
// a deletion of the running step.
class OnBehalfSdk : public AbstractTavrelSDK {
 public:
  // Constructing sync_ already overwrites the inner step's common fields with the outer's, so this
  // object has to exist before the inner step runs.
  OnBehalfSdk(AbstractTavrelSDK& sdk, Step& outer, Step& inner) : sdk_(sdk), outer_(outer), inner_(inner), sync_(outer, inner) {}

  // Lets inherited_run() pass on changes made after the inner step's last SDK call, which no
  // forwarded call would pick up.
  void carry_over() { sync_.carry_over(); }

  std::shared_ptr<History> history() const override { return sdk_.history(); }
  asio::awaitable<std::string> _ensure_absolute_path(std::string path) override {
    return sdk_._ensure_absolute_path(std::move(path));
  }
  // The forwarding methods that carry over are coroutines, so the carry-over happens when the call
  // is awaited, just before the session's SDK takes over.
  asio::awaitable<ObservationPtr> run_step(StepPtr step) override {
    carry_over();
    return sdk_.run_step(std::move(step));
  }
  asio::awaitable<ObservationPtr> apply_filesystem_edit(RecordPtr edit, std::optional<std::string> name,
                                                        std::optional<std::string> description) override {
    carry_over();
    return sdk_.apply_filesystem_edit(std::move(edit), std::move(name), std::move(description));
  }
  asio::awaitable<std::string> wait_for_user_input() override {
    carry_over();
    return sdk_.wait_for_user_input();
  }
  asio::awaitable<ObservationPtr> wait_for_user_confirmation(std::string prompt) override {
    carry_over();
    return sdk_.wait_for_user_confirmation(std::move(prompt));
  }
  using AbstractTavrelSDK::run;
  asio::awaitable<std::string> run(std::vector<std::string> commands, std::optional<std::string> cwd,
                                   std::optional<std::string> name, std::optional<std::string> description,
                                   bool handle_error) override {
    carry_over();
    return sdk_.run(std::move(commands), std::move(cwd), std::move(name), std::move(description), handle_error);
  }
  asio::awaitable<ObservationPtr> edit_file(std::string filename, std::string prompt, std::optional<std::string> name,
                                            std::optional<std::string> description,
                                            std::optional<Range> range) override {
    carry_over();
    return sdk_.edit_file(std::move(filename), std::move(prompt), std::move(name), std::move(description),
                          std::move(range));
  }
  asio::awaitable<void> append_to_file(std::string filename, std::string content) override {
    return sdk_.append_to_file(std::move(filename), std::move(content));
  }
  asio::awaitable<ObservationPtr> add_file(std::string filename, std::optional<std::string> content) override {
    carry_over();
    return sdk_.add_file(std::move(filename), std::move(content));
  }
  asio::awaitable<ObservationPtr> delete_file(std::string filename) override {
    carry_over();
    return sdk_.delete_file(std::move(filename));
  }
  asio::awaitable<ObservationPtr> add_directory(std::string path) override {
    carry_over();
    return sdk_.add_directory(std::move(path));
  }
  asio::awaitable<ObservationPtr> delete_directory(std::string path) override {
    carry_over();
    return sdk_.delete_directory(std::move(path));
  }
  asio::awaitable<std::string> get_user_secret(std::string env_var) override {
    return sdk_.get_user_secret(std::move(env_var));
  }
  std::shared_ptr<TavrelConfig> config() const override { return sdk_.config(); }
  void set_loading_message(const std::string& message) override { sdk_.set_loading_message(message); }
  asio::awaitable<ChatMessages> get_chat_context() override {
    // The running step's own messages are part of the context.
    carry_over();
    return sdk_.get_chat_context();
  }
  std::shared_ptr<AbstractIdeProtocolServer> ide() const override { return sdk_.ide(); }
  std::shared_ptr<Models> models() const override { return sdk_.models(); }
  Context& context() override { return sdk_.context(); }
  // Hands back the session's awaitable itself; with nothing to do beforehand, no coroutine of its
  // own is needed.
  asio::awaitable<void> start_model(std::shared_ptr<LLM> llm) override { return sdk_.start_model(std::move(llm)); }
  void write_log(const std::string& message) override { sdk_.write_log(message); }
  std::vector<RangeInFileWithContents> get_code_context(bool only_editing) const override {
    return sdk_.get_code_context(only_editing);
  }
  asio::awaitable<void> update_ui() override {
    carry_over();
    return sdk_.update_ui();
  }
  asio::awaitable<void> clear_history() override { return sdk_.clear_history(); }
  bool current_step_was_deleted() const override { return sdk_.current_step_was_deleted(); }
  // The history's node holds the script's record, not the inner step, so a question about the
  // inner step is asked about the outer one. The test is by address: a sub-step passed here is
  // looked up as itself.
  bool step_was_deleted(const Step& step) const override {
    return sdk_.step_was_deleted(&step == &inner_ ? outer_ : step);
  }

 private:
  AbstractTavrelSDK& sdk_;
  Step& outer_;
  Step& inner_;
  CommonFieldsSync sync_;
};

// A step whose class is written in a script. Each of run, describe and reverse asks the kind
// whether the script overrides it: if so, the Python method is driven as a coroutine, otherwise
// the call goes to the delegate, a built-in record of the kind the class derives from, or to a
// default when there is no fitting delegate.
class ScriptStep : public ReversibleStep, public python::ScriptRecord, public std::enable_shared_from_this<ScriptStep> {
 public:
  python::ScriptState state;

  // Dereferences state.kind, so the state must be initialised before anything asks for the kind;
  // make_script_record() does that right after creating the record.
  const KindInfo& kind() const override { return *state.kind; }
  // Copying does not carry over the owner kept by enable_shared_from_this, so shared_from_this()
  // on the clone yields the clone. The state copied along with the members is then replaced by the
  // result of state.copy().
  RecordPtr clone() const override {
    auto copy = std::make_shared<ScriptStep>(*this);
    copy->state = state.copy();
    return copy;
  }
  python::ScriptState& script_state() override { return state; }
  void post_init() override {
    ReversibleStep::post_init();
    // The delegate is a separate record and needs its own initialisation; it is null when there is
    // no built-in record behind the class.
    if (state.delegate) state.delegate->post_init();
  }

  asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override {
    // Keeps this step alive in the coroutine frame across suspensions. It requires that the step
    // is owned by a shared_ptr, else shared_from_this() throws.
    auto self = shared_from_this();
    if (!state.kind->overrides("run")) co_return co_await inherited_run(sdk);
    // Its destructor clears the alive flag when the coroutine ends, also by an exception, so a
    // script that stored the SDK gets an error from PySdk::get() instead of a dangling pointer.
    SdkHandle handle(sdk);
    py::object wrapper = python::to_python(Value(RecordPtr(self)));
    const std::string owner = owner_of(*this, name);
    // Named, not temporaries: g++ 12 may destroy temporaries of a co_await
    // expression twice.
    DriveContext ctx{owner, [this, &sdk] { return deleted(sdk); }};
    py::object method = wrapper.attr("run");
    py::tuple args = py::make_tuple(handle.object);
    py::object result = co_await call_script(std::move(method), std::move(args), std::move(ctx));
    co_return observation_of(result, owner);
  }

  // The run of the kind the script's class derives from.
  asio::awaitable<ObservationPtr> inherited_run(AbstractTavrelSDK& sdk) {
    auto self = shared_from_this();
    auto inner = std::dynamic_pointer_cast<Step>(state.delegate);
    if (!inner) co_return co_await Step::run(sdk);
    OnBehalfSdk on_behalf(sdk, *this, *inner);
    ObservationPtr observation;
    try {
      observation = co_await inner->run(on_behalf);
    } catch (...) {
      // What it streamed before it failed stays shown.
      on_behalf.carry_over();
      throw;
    }
    // Catches what the inner step changed after its last SDK call, such as a final description,
    // before the observation is returned.
    on_behalf.carry_over();
    co_return observation;
  }

  asio::awaitable<std::string> describe(std::shared_ptr<Models> models) override {
    auto self = shared_from_this();
    if (!state.kind->overrides("describe")) {
      if (auto inner = std::dynamic_pointer_cast<Step>(state.delegate)) {
        // The delegate describes itself from the script record's current values, for instance a
        // name or description set since the delegate was made.
        copy_common_fields(*this, *inner);
        co_return co_await inner->describe(models);
      }
      co_return co_await Step::describe(models);
    }
    py::object wrapper = python::to_python(Value(RecordPtr(self)));
    // A null models pointer reaches the script as None rather than as a wrapper around nothing.
    py::object py_models = models ? py::cast(PyModels{models}) : py::none();
    // The second member stays empty: unlike run(), describe() gives the driver no deletion check.
    DriveContext ctx{owner_of(*this, name), {}};
    py::object method = wrapper.attr("describe");
    py::tuple args = py::make_tuple(py_models);
    py::object result = co_await call_script(std::move(method), std::move(args), std::move(ctx));
    // A script that returns None has no description to offer, which becomes an empty string.
    co_return result.is_none() ? std::string() : text(result);
  }

  // Without an override the delegate undoes its own work, if it is reversible; with any other
  // delegate, or none, the call completes without doing anything.
  asio::awaitable<void> reverse(AbstractTavrelSDK& sdk) override {
    auto self = shared_from_this();
    if (!state.kind->overrides("reverse")) {
      if (auto inner = std::dynamic_pointer_cast<ReversibleStep>(state.delegate)) co_await inner->reverse(sdk);
      co_return;
    }
    SdkHandle handle(sdk);
    py::object wrapper = python::to_python(Value(RecordPtr(self)));
    DriveContext ctx{owner_of(*this, name), {}};
    py::object method = wrapper.attr("reverse");
    py::tuple args = py::make_tuple(handle.object);
    // The result has no use, but the await still matters: it runs the script to its end and lets
    // its exception reach the caller.
    py::object ignored = co_await call_script(std::move(method), std::move(args), std::move(ctx));
  }

 private:
  // Whether this step's own node was deleted (sub-steps do not count).
  bool deleted(AbstractTavrelSDK& sdk) const {
    // A null history, a standard exception while reading it and a step that is not in the timeline
    // all give false, so a failed lookup counts as not deleted.
    try {
      auto history = sdk.history();
      if (!history) return false;
      // Searches from the newest node backwards and stops at the first that holds this very
      // object. Matching by address keeps a deleted sub-step, or another step with equal fields,
      // from being taken for this one.
      for (auto it = history->timeline.rbegin(); it != history->timeline.rend(); ++it) {
        if ((*it)->step.get() == this) return (*it)->deleted;
      }
    } catch (const std::exception&) {
    }
    return false;
  }
};

// A policy whose class is written in a script. Choosing the next step is an ordinary function and
// cannot suspend, so the script's method goes through call_plain instead of the coroutine driver
// the steps use.
class ScriptPolicy : public Policy, public python::ScriptRecord, public std::enable_shared_from_this<ScriptPolicy> {
 public:
  python::ScriptState state;

  const KindInfo& kind() const override { return *state.kind; }
  RecordPtr clone() const override {
    auto copy = std::make_shared<ScriptPolicy>(*this);
    copy->state = state.copy();
    return copy;
  }
  python::ScriptState& script_state() override { return state; }

  // Kept apart from next() so that the `next` bound on the policy class can reach the built-in
  // choice without entering the script's override again.
  StepPtr inherited_next(const TavrelConfig& config, const History& history) {
    if (auto inner = std::dynamic_pointer_cast<Policy>(state.delegate)) return inner->next(config, history);
    return Policy::next(config, history);
  }

  StepPtr next(const TavrelConfig& config, const History& history) override {
    if (!state.kind->overrides("next")) return inherited_next(config, history);
    auto self = shared_from_this();
    py::object wrapper = python::to_python(Value(RecordPtr(self)));
    // The engine lends both, read-only; a script that keeps them finds them
    // detached.
    py::object py_config = python::borrow_record(const_cast<TavrelConfig&>(config));
    py::object py_history = python::borrow_record(const_cast<History&>(history));
    py::object result;
    // The borrowed config and history must be released whether the call returns or throws, since
    // the references behind them are only lent for this call; hence the release in the handler and
    // again after it.
    try {
      DriveContext ctx{kind().name, {}};
      result = call_plain(wrapper.attr("next"), py::make_tuple(py_config, py_history), ctx);
    } catch (...) {
      python::release_borrowed(py_config);
      python::release_borrowed(py_history);
      throw;
    }
    python::release_borrowed(py_config);
    python::release_borrowed(py_history);
    // None means the policy has no next step and becomes a null pointer.
    if (result.is_none()) return nullptr;
    Value v = python::from_python(result);
    // Accepts only a record that is a Step. A string, or a record of some other kind, falls
    // through to the error, which names the type that was returned.
    if (v.is_record()) {
      if (auto step = std::dynamic_pointer_cast<Step>(v.as_record())) return step;
    }
    throw std::runtime_error(kind().name + ".next must return a step or None, not " + v.type_name());
  }
};

// A context provider whose class is written in a script. Results of overridden methods are checked
// by items_of() and item_of(), so a wrong return type is reported with the provider's kind and
// title.
class ScriptContextProvider : public ContextProvider,
                              public python::ScriptRecord,
                              public std::enable_shared_from_this<ScriptContextProvider> {
 public:
  python::ScriptState state;

  const KindInfo& kind() const override { return *state.kind; }
  RecordPtr clone() const override {
    auto copy = std::make_shared<ScriptContextProvider>(*this);
    copy->state = state.copy();
    return copy;
  }
  python::ScriptState& script_state() override { return state; }

  asio::awaitable<std::vector<ContextItem>> provide_context_items(std::string workspace_dir) override {
    auto self = shared_from_this();
    if (!state.kind->overrides("provide_context_items")) {
      auto inner = std::dynamic_pointer_cast<ContextProvider>(state.delegate);
      // With neither an override nor a built-in provider behind the class there is nothing to
      // produce items, so the call fails with the kind's name instead of returning an empty list.
      if (!inner) throw NotImplementedError(kind().name + " does not implement provide_context_items");
      // The script record's title may have changed since the delegate was made, so it is passed on
      // before the delegate builds its items.
      inner->title = title;
      co_return co_await inner->provide_context_items(workspace_dir);
    }
    py::object wrapper = python::to_python(Value(RecordPtr(self)));
    // Kept as a local because it is needed again after the await, to label a result of the wrong
    // type, when ctx has already been moved from.
    const std::string owner = kind().name + " \"" + title + "\"";
    DriveContext ctx{owner, {}};
    py::object method = wrapper.attr("provide_context_items");
    py::tuple args = py::make_tuple(python::to_py_str(workspace_dir));
    py::object result = co_await call_script(std::move(method), std::move(args), std::move(ctx));
    co_return items_of(result, owner);
  }

  asio::awaitable<std::optional<ContextItem>> get_item(ContextItemId id, std::string query) override {
    auto self = shared_from_this();
    if (!state.kind->overrides("get_item")) co_return co_await ContextProvider::get_item(std::move(id), std::move(query));
    py::object wrapper = python::to_python(Value(RecordPtr(self)));
    const std::string owner = kind().name + " \"" + title + "\"";
    DriveContext ctx{owner, {}};
    py::object method = wrapper.attr("get_item");
    py::tuple args = py::make_tuple(record_copy(id), python::to_py_str(query));
    py::object result = co_await call_script(std::move(method), std::move(args), std::move(ctx));
    co_return item_of(result, owner);
  }
};

// The factory behind all three script bases. The state is initialised first because the steps
// below read its delegate. Each `if constexpr` compiles only for the record type that has the
// fields it touches; a policy takes neither branch.
template <class R>
RecordPtr make_script_record(const std::shared_ptr<const python::ScriptKind>& kind) {
  auto r = std::make_shared<R>();
  r->state.init(kind);
  // A step derived from a step kind starts with that kind's defaults (its
  // name, hide, ...), as its own record would.
  if constexpr (std::is_same_v<R, ScriptStep>) {
    if (auto inner = std::dynamic_pointer_cast<Step>(r->state.delegate)) copy_common_fields(*inner, *r);
  }
  // A provider derived from a built-in one starts with that provider's title; later the title
  // flows the other way, in provide_context_items().
  if constexpr (std::is_same_v<R, ScriptContextProvider>) {
    if (auto inner = std::dynamic_pointer_cast<ContextProvider>(r->state.delegate)) r->title = inner->title;
  }
  return r;
}

}  // namespace

// The behaviour of the server's kinds, offered to scripts: a script calls
// `super().run(sdk)` or asks the built-in policy (`DefaultPolicy().next(...)`).
void define_kind_methods(py::module_&, py::module_&) {
  py::object step_class = python::class_of(Step::kind_info());
  step_class.attr("run") = py::cpp_function(
      [](py::handle self, const PySdk& s) {
        // Resolves `self` to a shared_ptr and captures it by value, so the step outlives this call
        // even if the script awaits the operation later.
        StepPtr step = record_argument<Step>(self, "self");
        AbstractTavrelSDK* sdk = &s.get();
        auto alive = s.alive;
        return operation([=]() -> asio::awaitable<py::object> {
          // The check in s.get() above covers only the moment of the call. A script may keep the
          // operation and await it after its step has ended, so the alive flag is tested again
          // before the raw SDK pointer is used.
          PySdk{sdk, alive}.get();
          ObservationPtr observation;
          // For a script's step the virtual run() would start the script's override again, and
          // super().run(sdk) inside it would recurse without end. Other steps have no such
          // override and are run directly.
          if (auto script = std::dynamic_pointer_cast<ScriptStep>(step)) observation = co_await script->inherited_run(*sdk);
          else observation = co_await step->run(*sdk);
          co_return record_result(observation);
        });
      },
      py::name("run"), py::is_method(step_class), py::arg("sdk"));
  py::object policy_class = python::class_of(Policy::kind_info());
  policy_class.attr("next") = py::cpp_function(
      [](py::handle self, py::handle config, py::handle history) -> py::object {
        auto policy = record_argument<Policy>(self, "self");
        auto cfg = record_argument<TavrelConfig>(config, "config");
        auto hist = record_argument<History>(history, "history");
        StepPtr next;
        // Same reason as for `run`: calling the virtual next() on a script's policy would lead
        // back into the override that is asking.
        if (auto script = std::dynamic_pointer_cast<ScriptPolicy>(policy)) next = script->inherited_next(*cfg, *hist);
        else next = policy->next(*cfg, *hist);
        return record_result(next);
      },
      py::name("next"), py::is_method(policy_class), py::arg("config"), py::arg("history"));
}

// The listed names are the ones ScriptStep asks about through overrides(), so the list and those
// strings have to be changed together.
python::ScriptBase script_step_base() {
  return {&Step::kind_info, &make_script_record<ScriptStep>, {"run", "describe", "reverse"}, {}};
}

python::ScriptBase script_policy_base() { return {&Policy::kind_info, &make_script_record<ScriptPolicy>, {"next"}, {}}; }

// The first list holds the methods ScriptContextProvider forwards to a script. Those in the second
// have no forwarding override in that class.
python::ScriptBase script_context_provider_base() {
  return {&ContextProvider::kind_info,
          &make_script_record<ScriptContextProvider>,
          {"provide_context_items", "get_item"},
          {"get_chat_messages", "delete_context_with_ids", "add_context_item"}};
}

}  // namespace tavrel
