#include "plugins/steps/core_steps.h"

namespace tavrel {

void MessageStep::declare_fields(KindBuilder<MessageStep>& k) {
  k.field(&MessageStep::name, "name").null_as_empty();
  k.field(&MessageStep::message, "message").required();
}
TAVREL_DEFINE_KIND(MessageStep, "plugins.steps")

boost::asio::awaitable<std::string> MessageStep::describe(std::shared_ptr<Models>) { co_return message; }

boost::asio::awaitable<ObservationPtr> MessageStep::run(AbstractTavrelSDK&) {
  co_return std::make_shared<TextObservation>(message);
}

}  // namespace tavrel
