#pragma once
// The requests the gateway hands to a session's runtime service.

#include <string>

#include "engine/mode.h"
#include "protocol/runtime_meta.h"

namespace quarvel::session {

// One request to run a command. Command, CWD and PermissionMode hide the embedded run
// metadata's fields of the same name; Meta() reaches those.
struct ExecuteRequest : protocol::RuntimeMeta {
  std::string Command;         // the command line
  std::string CWD;             // working directory
  engine::Mode Mode;           // "exec" for a one-shot command, "pty" for the stateful runner
  std::string PermissionMode;  //
  std::string InitialInput;    //

  const protocol::RuntimeMeta& Meta() const { return *this; }
  protocol::RuntimeMeta& Meta() { return *this; }
};

// Text for the running agent, written as given (no newline is added).
struct InputRequest : protocol::RuntimeMeta {
  std::string Data;

  const protocol::RuntimeMeta& Meta() const { return *this; }
  protocol::RuntimeMeta& Meta() { return *this; }
};

struct ReviewDecisionRequest : protocol::RuntimeMeta {
  std::string Decision;
  bool IsReviewOnly = false;

  const protocol::RuntimeMeta& Meta() const { return *this; }
  protocol::RuntimeMeta& Meta() { return *this; }
};

struct PlanDecisionRequest : protocol::RuntimeMeta {
  std::string Decision;

  const protocol::RuntimeMeta& Meta() const { return *this; }
  protocol::RuntimeMeta& Meta() { return *this; }
};

}  // namespace quarvel::session
