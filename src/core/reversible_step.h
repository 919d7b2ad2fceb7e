#pragma once
// A step that can undo what its run did; the autopilot calls reverse() on
// every such step it steps back over when the history is rewound.

#include <boost/asio/awaitable.hpp>

#include "core/step.h"

namespace tavrel {

class ReversibleStep : public RecordBase<ReversibleStep, Step> {
 public:
  TAVREL_KIND(ReversibleStep)
  virtual boost::asio::awaitable<void> reverse(AbstractTavrelSDK& sdk);
};

}  // namespace tavrel
