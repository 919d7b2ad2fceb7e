#pragma once
// The small step kinds the engine and the other steps rely on.

#include <memory>
#include <string>

#include "core/step.h"

namespace tavrel {

// Shows a message in the history; its description is the message.
class MessageStep : public RecordBase<MessageStep, Step> {
 public:
  TAVREL_KIND(MessageStep)
  MessageStep() { name = "Message"; }
  std::string message;

  static void declare_fields(KindBuilder<MessageStep>& k);
  boost::asio::awaitable<std::string> describe(std::shared_ptr<Models> models) override;
  boost::asio::awaitable<ObservationPtr> run(AbstractTavrelSDK& sdk) override;
};

}  // namespace tavrel
