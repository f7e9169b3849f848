/*
 * Builds the error answer and the trimmed session id on the virtual Emit and SelectedSessionID, so
 * that every implementation shares them.
 */
#include "gateway/action_context.h"

#include "protocol/run_events.h"
#include "util/text.h"

namespace quarvel::gateway {

void ActionContext::EmitError(std::string sessionID, std::string msg, std::string code) {
  auto e = protocol::NewErrorEvent(std::move(sessionID), std::move(msg), "");
  e.Code = std::move(code);
  EmitEvent(std::move(e));
}

std::string ActionContext::SelectedTrimmed() const {
  return std::string(util::TrimSpace(SelectedSessionID()));
}

}  // namespace quarvel::gateway
