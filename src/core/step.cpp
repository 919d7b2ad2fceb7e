#include "core/step.h"

#include "core/sdk.h"

namespace tavrel {

const std::vector<std::string> unincluded_parameters = {"system_message", "chat_context", "manage_own_chat_context",
                                                        "hide",           "name",         "description"};

void Step::declare_fields(KindBuilder<Step>& k) {
  k.field(&Step::name, "name").null_as_empty();
  k.field(&Step::hide, "hide");
  k.field(&Step::description, "description").null_written_as_empty();
  k.field(&Step::system_message, "system_message");
  k.field(&Step::chat_context, "chat_context").null_as_empty();
  k.field(&Step::manage_own_chat_context, "manage_own_chat_context");
}
TAVREL_DEFINE_KIND(Step, "core")

void Step::post_init() {
  if (name.empty()) name = kind().name;
}

boost::asio::awaitable<std::string> Step::describe(std::shared_ptr<Models>) {
  co_return description ? *description : "Running step: " + name;
}

boost::asio::awaitable<ObservationPtr> Step::run(AbstractTavrelSDK&) {
  throw NotImplementedError(kind().name + " does not implement run");
  // Never reached, but co_return makes this a coroutine, so the error is thrown when the result is
  // awaited and not at the call.
  co_return nullptr;
}

void SequentialStep::declare_fields(KindBuilder<SequentialStep>& k) {
  k.field(&SequentialStep::hide, "hide");
  k.field(&SequentialStep::steps, "steps").required();
}
TAVREL_DEFINE_KIND(SequentialStep, "core")

void SequentialStep::post_init() {
  Step::post_init();
  if (steps.empty())
    throw FieldError({{{"steps"}, "ensure this value has at least 1 items", "value_error.list.min_items"}});
}

boost::asio::awaitable<ObservationPtr> SequentialStep::run(AbstractTavrelSDK& sdk) {
  ObservationPtr last;
  // One at a time and in order; the observations before the last are dropped.
  for (const auto& step : steps) last = co_await sdk.run_step(step);
  co_return last;
}

std::shared_ptr<SequentialStep> operator>>(const StepPtr& a, const StepPtr& b) {
  std::vector<StepPtr> steps;
  // A sequence on either side gives up its members, so (a >> b) >> c holds a, b and c. Only one
  // level is opened, and the name and other fields of an opened sequence are not carried over.
  for (const auto& s : {a, b}) {
    if (auto seq = std::dynamic_pointer_cast<SequentialStep>(s)) steps.insert(steps.end(), seq->steps.begin(), seq->steps.end());
    else steps.push_back(s);
  }
  auto out = std::make_shared<SequentialStep>();
  out->steps = std::move(steps);
  // make_shared runs only the constructor, so the name is filled in and the list checked by this
  // call.
  out->post_init();
  return out;
}

TAVREL_DEFINE_KIND(Validator, "core")

boost::asio::awaitable<ObservationPtr> Validator::run(AbstractTavrelSDK&) {
  throw NotImplementedError(kind().name + " does not implement run");
  co_return nullptr;
}

TAVREL_DEFINE_KIND(Policy, "core")

StepPtr Policy::next(const TavrelConfig&, const History&) {
  throw NotImplementedError(kind().name + " does not implement next");
}

const std::string& Context::get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) throw std::out_of_range("no context value named " + key);
  return it->second;
}

}  // namespace tavrel
