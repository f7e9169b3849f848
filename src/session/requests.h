#pragma once
// The requests the gateway hands to a session's runtime service.

#include <cstdint>
#include <string>
#include <utility>

#include "engine/mode.h"
#include "protocol/runtime_meta.h"

namespace quarvel::session {

// The state of a session's runtime service that its controller and runner-slot snapshots show,
// as one comparable value, read before the snapshots: while it stays the same, so do they.
struct LiveServiceKey {
  uint64_t service = 0;  // which service: each one counts its changes from the start
  uint64_t controller = 0;
  uint64_t slot = 0;
  bool acceptsInput = false;
  bool activeTurn = false;
  bool operator==(const LiveServiceKey&) const = default;
};

// One request to run a command: the line to run, its folder and modes, and the run's metadata.
// Meta's Command, CWD and PermissionMode are what the run records of the session (a resume
// rebuilds its line from them), so they may differ from the line that runs.
struct ExecuteRequest {
  std::string Command;         // the command line
  std::string CWD;             // working directory
  engine::Mode Mode;           // "exec" for a one-shot command, "pty" for the stateful runner
  std::string PermissionMode;  //
  std::string InitialInput;    //
  protocol::RuntimeMeta Meta;  // stamped on the run's events
};

// The request to run command in cwd with the given modes and metadata.
inline ExecuteRequest NewExecuteRequest(std::string command, std::string cwd, engine::Mode mode,
                                        std::string permissionMode, protocol::RuntimeMeta meta) {
  ExecuteRequest r;
  r.Command = std::move(command);
  r.CWD = std::move(cwd);
  r.Mode = std::move(mode);
  r.PermissionMode = std::move(permissionMode);
  r.Meta = std::move(meta);
  return r;
}

// Text for the running agent, written as given (no newline is added).
struct InputRequest {
  std::string Data;
  protocol::RuntimeMeta Meta;  // stamped on the input's events
};

// The answer to a review: the decision, whether the review only looks, and the run's metadata.
struct ReviewDecisionRequest {
  std::string Decision;
  bool IsReviewOnly = false;
  protocol::RuntimeMeta Meta;  // stamped on the decision's events
};

// The answer to a plan: the decision and the run's metadata.
struct PlanDecisionRequest {
  std::string Decision;
  protocol::RuntimeMeta Meta;  // stamped on the decision's events
};

}  // namespace quarvel::session
