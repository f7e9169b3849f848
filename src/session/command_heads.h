#pragma once
// Small stateless rules of the session runtime: which agent a command line names, whether a run
// is a resumable agent session, where its resume id is found, how permission modes are
// normalised per engine, and the value normalisers of the agent-state controller.
//
// Command words: a command line is trimmed and cut at runs of white space; word comparisons are
// exact unless said otherwise. The head is the first word in lower case; it names a tool T when
// it equals T, ends in "/T" or "\T", or is exactly "T.exe".
//
// Resume and session ids end up on agent command lines, so only ids of the form
// [A-Za-z0-9][A-Za-z0-9._-]* are ever returned by the searches here; any other id counts as
// unavailable.

#include <initializer_list>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "engine/mode.h"
#include "projection/command_rules.h"
#include "protocol/runtime_meta.h"
#include "util/error.h"

namespace quarvel::session {

using projection::commandHead;
using projection::firstNonEmptyString;
using projection::isAICommand;
using projection::isTerminalStepMessage;
using projection::isTerminalStepStatus;
using projection::shouldAutoAcceptReviewForPermissionMode;

// The controller's twin of firstNonEmptyString.
inline std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  return firstNonEmptyString(values);
}

bool isClaudeCommandHead(std::string_view command);
bool isCodexCommandHead(std::string_view command);
// The head names Claude Code or Codex.
bool isSupportedAISessionCommand(std::string_view command);
// The controller's "Claude-style" command: its head names Claude Code or Codex.
bool isClaudeCommand(std::string_view command);

// A run is a resumable agent session: the runner reports an agent session id (every stateful
// runner does), or one of the commands names Claude Code or Codex.
bool runnerIsClaudeSession(engine::Engine* runner,
                           std::initializer_list<std::string_view> commands);

// The id the agent session is resumed with: per record the value of its command's
// --session-id/--session option, else its ResumeSessionID (an earlier record wins); then the
// runner's agent session id. Empty when none is a valid id.
std::string resolveResumeSessionID(engine::Engine* runner,
                                   std::initializer_list<const protocol::RuntimeMeta*> metas);
// The word after the first "--session-id" or "--session" when it is a valid id, else the
// trimmed fallback when that is valid, else empty.
std::string extractManagedClaudeSessionID(std::string_view command, std::string_view fallback);
// The id the command line itself resumes: "codex resume <id>", else the word after the first
// "--resume"; empty when there is none or it is not a valid id.
std::string extractResumeArg(std::string_view command);
// The word after the first "--resume" word, else the fallback unchanged.
std::string extractResumeSessionID(std::string_view command, std::string_view fallback);

// "default" and "bypassPermissions" (exact, after trimming) stay; anything else is "auto".
std::string NormalizeClaudePermissionMode(std::string_view mode);
// As NormalizeClaudePermissionMode; a Codex engine also keeps "config".
std::string NormalizePermissionModeForEngine(std::string_view mode, std::string_view engine);
// The mode normalised for the engine the records name: a record whose engine is Codex or whose
// command names Codex decides Codex; otherwise the first non-blank engine.
std::string normalizePermissionModeForRuntime(
    std::string_view mode, std::initializer_list<const protocol::RuntimeMeta*> metas);

// One of the six lifecycle values ("inactive", "starting", "active", "waiting_input",
// "resumable", "unknown") after trimming, case-sensitive; else empty.
std::string normalizeClaudeLifecycle(std::string_view value);
// One of "permission", "review", "plan", "reply", "ready" after trimming and lower-casing; else
// empty.
std::string normalizeBlockingKind(std::string_view value);
// A line of output that looks like an agent's input prompt.
bool isAIPrompt(std::string_view message);

// The execution mode of a request: blank is "exec"; "exec" and "pty" (exact, after trimming)
// pass; anything else fails with "unknown mode: <raw text>".
util::Result<engine::Mode> ParseMode(std::string_view raw);

}  // namespace quarvel::session
