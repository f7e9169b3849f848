#pragma once
// What the runtime does to a run request before the run starts, and how it builds the request
// that resumes an agent session whose runner is gone. Pure functions; the slot's state comes in
// as a Snapshot.

#include <string>
#include <string_view>

#include "protocol/runtime_meta.h"
#include "session/requests.h"
#include "session/runner_slot.h"
#include "util/clock.h"
#include "util/error.h"

namespace quarvel::session {

// Completes a request: a default AI command, the permission mode normalised for the agent (pty
// runs of agents), the model and reasoning effort named on the command line, the lifecycle, an
// execution id (pty runs) and the resume id, with a fresh managed session id put on a new Claude
// Code command line.
ExecuteRequest prepareExecuteRequest(ExecuteRequest req,
                                     const util::Clock& clock = util::RealClock());

util::Result<ExecuteRequest> buildDetachedResumeRequest(
    ExecuteRequest req, std::string_view targetPermissionMode, const Snapshot& slot,
    const util::Clock& clock = util::RealClock());

// The command line that resumes the given session (an id that is not a valid agent session id
// counts as none).
std::string ensureResumeCommand(std::string_view command, std::string_view resumeSessionID);
// The command line without --session-id and --session options (and their values), blanks
// collapsed.
std::string stripClaudeSessionIDArg(std::string_view command);
// "codex" or "gemini" when the head or else the engine names it; otherwise "claude".
std::string defaultAICommandFromCommandOrEngine(std::string_view command, std::string_view engine);
// "<head> resume <id or --last> <rest>", dropping an earlier "resume <id>".
std::string ensureCodexResumeCommand(std::string_view command, std::string_view resumeSessionID);
// The word after the first "-m" or "--model", or empty.
std::string detectRuntimeModel(std::string_view command, std::string_view engine);
// Codex only: the value of the first "--config model_reasoning_effort=<value>", or empty.
std::string detectRuntimeReasoningEffort(std::string_view command, std::string_view engine);
// 36 characters in groups of 8-4-4-4-12 lower-case hex digits from 16 secure random bytes.
std::string newManagedClaudeSessionID();
// "exec-" and the Unix time in nanoseconds.
std::string newExecutionID(const util::Clock& clock = util::RealClock());
// The instruction written to the agent after a review decision; empty for a decision other than
// accept, revert and revise.
std::string reviewDecisionPayload(std::string_view decision, const protocol::RuntimeMeta& meta);

}  // namespace quarvel::session
