#pragma once
// Permission decisions against a session's runner, and the automatic answer of a permission
// prompt by a stored rule (the session's rules first, then the persistent ones).

#include <functional>
#include <string>

#include "data/records.h"
#include "data/store.h"
#include "gateway/permission_rule_sets.h"
#include "gateway/runtime_service.h"
#include "protocol/event.h"
#include "protocol/requests.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"

namespace quarvel::gateway {

using PermissionEmit = std::function<void(const protocol::EventPtr&)>;

// Carries the decision out: the runner's pending request is answered, or, for a Claude denial
// that cannot be delivered, the follow-up instruction is typed as input. A runner that no
// longer waits on the request gives "permission request expired"; no service, or one without
// runners, gives "no active runner".
util::Status executePermissionDecision(const util::ContextPtr& ctx, const std::string& sessionID,
                                       RuntimeService* service,
                                       const PermissionEmit& emitAndPersist,
                                       const protocol::PermissionDecisionRequestEvent& req,
                                       const data::ProjectionSnapshot& projection,
                                       const data::ControllerSnapshot& controller);

// Answers a qualifying prompt by the first matching enabled rule; true when it was answered.
// Once the answer reached the runner the prompt is consumed: a failed save of the rule's match
// counter is logged and the notice and rule list are still sent through emit. The runner's own
// events take emitAndPersist.
util::Result<bool> maybeAutoApplyPermissionEvent(
    const util::ContextPtr& ctx, data::Store* store, PermissionRuleSets& sets,
    const std::string& sessionID, const protocol::EventPtr& event, RuntimeService* service,
    const PermissionEmit& emit, const PermissionEmit& emitAndPersist, const util::Clock& clock);

}  // namespace quarvel::gateway
