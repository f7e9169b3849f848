/*
 * Defines the fixed error kinds and passes an event on only if sink and event both exist.
 */
#include "engine/engine.h"

namespace quarvel::engine {

const util::ErrorKind ErrInputNotSupported{"input not supported"};
const util::ErrorKind ErrNoPendingControlRequest{"no pending control request"};

void sendEvent(const EventSink& sink, const protocol::EventPtr& event) {
  if (sink && event) sink(event);
}

}  // namespace quarvel::engine
