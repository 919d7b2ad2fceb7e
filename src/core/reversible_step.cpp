#include "core/reversible_step.h"

namespace tavrel {

// Listed with the concrete steps, where configurations import it from.
TAVREL_DEFINE_KIND(ReversibleStep, "plugins.steps")

boost::asio::awaitable<void> ReversibleStep::reverse(AbstractTavrelSDK&) {
  throw NotImplementedError(kind().name + " does not implement reverse");
  co_return;
}

}  // namespace tavrel
