#pragma once
// Permission prompts and the blocking of typed input: while an agent waits on a permission
// request the phone must see that request's prompt and must not type ordinary text into the
// agent in its place. Stateless: every helper reads snapshots and returns a fresh value.

#include <optional>
#include <string>
#include <string_view>

#include "data/records.h"
#include "engine/engine.h"
#include "protocol/requests.h"
#include "protocol/run_events.h"
#include "session/service_view.h"

namespace quarvel::session {

// The request id a runner reports for a permission prompt found in plain text output; it never
// names a structured request.
inline constexpr std::string_view kTextPermissionPromptID = "__text_permission_prompt__";

// The prompts a runtime session retains for replay, newest first.
class PendingPermissionPromptLookup {
 public:
  virtual ~PendingPermissionPromptLookup() = default;
  // The newest retained prompt_request whose trimmed blocking kind is "permission" and whose
  // trimmed request id equals the trimmed requestID; none for a blank id.
  virtual std::optional<protocol::PromptRequestEvent> LatestPendingPermissionPrompt(
      std::string_view requestID) = 0;
  // The newest retained prompt_request of any kind.
  virtual std::optional<protocol::PromptRequestEvent> LatestPendingPrompt() = 0;
};

// The prompt of the request the session's runner waits on, rebuilt from the live state; none
// without a service or when the runner waits on nothing (for this session).
std::optional<protocol::PromptRequestEvent> RefreshedPermissionPromptEvent(
    std::string_view sessionID, const protocol::PermissionDecisionRequestEvent& req,
    ServiceView* service);

// The prompt for the given request id (none when it is blank): the request's fields fill what
// the live run's metadata lacks; source "permission-refresh", options "y" and "n".
std::optional<protocol::PromptRequestEvent> RefreshedPermissionPromptEventWithID(
    std::string_view sessionID, const protocol::PermissionDecisionRequestEvent& req,
    ServiceView* service, std::string_view requestID);

// Whether typed text must be refused because a permission request is pending.
bool ShouldBlockInputForPendingPermission(engine::PermissionResponseWriter* responder,
                                          ServiceView* service,
                                          const data::ProjectionSnapshot& projection,
                                          PendingPermissionPromptLookup* pending);
// The same for the runner in the service's slot: a runner that takes no permission answers never
// blocks typed text.
bool ShouldBlockInputForPendingPermission(ServiceView& service,
                                          const data::ProjectionSnapshot& projection,
                                          PendingPermissionPromptLookup* pending);

// Whether one run context marks a permission wait that concerns requestID.
bool runtimeMetaBlocksInputForPermission(const protocol::RuntimeMeta& meta,
                                         std::string_view requestID);

// Whether the prompt's message plainly asks for permission.
bool PromptHasExplicitPermissionIntent(const protocol::PromptRequestEvent& prompt);

}  // namespace quarvel::session
