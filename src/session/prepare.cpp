/*
 * Turns a run request into one that is ready to start, and builds the request that continues an
 * agent session after its runner has gone. Both entry points go through prepare, which settles the
 * command first because the permission mode, model, effort, lifecycle and ids are all worked out
 * from it. The request and its metadata each hold the command and the permission mode, so later
 * steps that change one copy change the other. Command lines are edited as lists of words, and a
 * resume id is checked with validAgentSessionID before it is written into one.
 */
#include "session/prepare.h"

#include <fmt/format.h>

#include <stdexcept>
#include <vector>

#include "engine/command_line.h"
#include "session/command_heads.h"
#include "session/errors.h"
#include "util/random.h"
#include "util/text.h"

namespace quarvel::session {

namespace {

std::string joinWords(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Passes null first, so the two command lines alone decide. Despite the name of the function
// called, a Codex command counts as well as a Claude one.
bool isAISessionOver(std::string_view command, std::string_view metaCommand) {
  return runnerIsClaudeSession(nullptr, {command, metaCommand});
}

}  // namespace

// Cuts 32 hex digits at offsets 0, 8, 12, 16 and 20. A failing random source surfaces as a
// runtime_error, not as a Result, and prepare lets it pass through to its caller.
std::string newManagedClaudeSessionID() {
  std::string hex;
  try {
    hex = util::RandomHex(16);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("generate managed claude session id: {}", e.what()));
  }
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20, 12));
}

std::string newExecutionID(const util::Clock& clock) {
  return fmt::format("exec-{}", clock.Now().UnixNanos());
}

std::string detectRuntimeModel(std::string_view command, std::string_view /*engine*/) {
  auto words = util::Fields(command);
  // Testing i + 1 skips an option that is the last word and so has no value. It also copes with an
  // empty list, where size() - 1 would wrap around.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "-m" || words[i] == "--model")
      return std::string(util::TrimSpace(words[i + 1]));
  }
  return {};
}

std::string detectRuntimeReasoningEffort(std::string_view command, std::string_view engine) {
  if (util::ToLower(util::TrimSpace(engine)) != "codex" && !isCodexCommandHead(command)) return {};
  constexpr std::string_view kKey = "model_reasoning_effort=";
  auto words = util::Fields(command);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] != "--config") continue;
    // The key is matched in lower case but the value is cut from the original text, so
    // "Model_Reasoning_Effort=High" yields "High". A --config with another key does not end the
    // search.
    std::string_view value = util::TrimSpace(words[i + 1]);
    if (util::HasPrefix(util::ToLower(value), kKey))
      return std::string(util::TrimSpace(value.substr(kKey.size())));
  }
  return {};
}

std::string stripClaudeSessionIDArg(std::string_view command) {
  auto words = util::Fields(command);
  std::vector<std::string_view> kept;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--session-id" || words[i] == "--session") {
      // Together with the loop's own step this moves on two words. If the option is the last word,
      // the index passes the end and the loop stops.
      ++i;  // drop the value too
      continue;
    }
    kept.push_back(words[i]);
  }
  return joinWords(kept);
}

std::string defaultAICommandFromCommandOrEngine(std::string_view command, std::string_view engine) {
  // The command's head outranks the engine: "/bin/gemini" with engine "codex" gives "gemini".
  if (projection::commandHeadNames(command, "codex")) return "codex";
  if (projection::commandHeadNames(command, "gemini")) return "gemini";
  std::string e = util::ToLower(util::TrimSpace(engine));
  if (e == "codex" || e == "gemini") return e;
  return "claude";
}

std::string ensureCodexResumeCommand(std::string_view command, std::string_view resumeSessionID) {
  std::string target = engine::validAgentSessionID(util::TrimSpace(resumeSessionID));
  if (target.empty()) target = "--last";
  auto words = util::Fields(command);
  if (words.empty()) return "codex resume " + target;
  // Index of the first old word to carry over. "codex --model m" keeps from 1, "codex resume
  // --model m" from 2, and "codex resume OLD --model m" from 3, which drops OLD.
  size_t rest = 1;
  if (words.size() > 1 && util::EqualFold(util::TrimSpace(words[1]), "resume")) {
    rest = 2;
    if (words.size() > 2 && !util::HasPrefix(words[2], "-")) rest = 3;
  }
  // These are views into target and words, so both must outlive the join.
  std::vector<std::string_view> out{words[0], "resume", target};
  out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(rest), words.end());
  return joinWords(out);
}

std::string ensureResumeCommand(std::string_view command, std::string_view resumeSessionID) {
  std::string base = stripClaudeSessionIDArg(util::TrimSpace(command));
  if (base.empty()) base = defaultAICommandFromCommandOrEngine(command, "");
  // Codex takes resume as a subcommand right after the head, so it must branch off before the
  // --resume option is appended.
  if (isCodexCommandHead(base)) return ensureCodexResumeCommand(base, resumeSessionID);
  // Only a valid agent session id reaches the command line: it is one plain word that no shell
  // or argument parser reads as anything else.
  std::string id = engine::validAgentSessionID(util::TrimSpace(resumeSessionID));
  // A resume option already present, in any letter case, stays with its own value.
  if (!id.empty() && !util::Contains(util::ToLower(base), " --resume"))
    return base + " --resume " + id;
  return base;
}

namespace {

// newSessionID says whether a Claude run without an id may be given a fresh one. meta refers into
// req, so writes to it are part of the returned request.
ExecuteRequest prepare(ExecuteRequest req, const util::Clock& clock, bool newSessionID) {
  protocol::RuntimeMeta& meta = req.Meta;
  bool pty = req.Mode == engine::kModePty;
  req.Command = std::string(util::TrimSpace(req.Command));
  if (req.Command.empty()) {
    std::string e = util::ToLower(util::TrimSpace(meta.Engine));
    req.Command = e == "codex" ? "codex" : e == "gemini" ? "gemini" : "claude";
  }
  if (pty && isAISessionOver(req.Command, meta.Command)) {
    // The metadata's own command may still be blank or different here, as the merge comes later,
    // so the request's command is passed as a second source.
    protocol::RuntimeMeta commandOnly;
    commandOnly.Command = req.Command;
    req.PermissionMode =
        normalizePermissionModeForRuntime(req.PermissionMode, {&meta, &commandOnly});
  }
  std::string model = detectRuntimeModel(req.Command, meta.Engine);
  std::string effort = detectRuntimeReasoningEffort(req.Command, meta.Engine);
  std::string lifecycle(util::TrimSpace(meta.ClaudeLifecycle));
  // A lifecycle supplied by the caller wins in either mode.
  if (lifecycle.empty())
    lifecycle = pty && isAISessionOver(req.Command, meta.Command) ? "starting" : "inactive";

  protocol::RuntimeMeta overlay;
  overlay.Command = req.Command;
  overlay.CWD = req.CWD;
  overlay.Model = model;
  overlay.ReasoningEffort = effort;
  overlay.PermissionMode = req.PermissionMode;
  overlay.ClaudeLifecycle = lifecycle;
  meta = protocol::MergeRuntimeMeta(meta, overlay);

  // Keeping an id already present lets a request be prepared twice and remain the same execution.
  if (pty && util::TrimSpace(meta.ExecutionID).empty()) meta.ExecutionID = newExecutionID(clock);

  if (pty && isAISessionOver(req.Command, meta.Command)) {
    // A resume id that could not safely reach a command line counts as none.
    meta.ResumeSessionID = engine::validAgentSessionID(util::TrimSpace(meta.ResumeSessionID));
    // Sources in order: a valid id in the metadata, the resume argument, the session id on the
    // command line, then a new id.
    if (std::string arg = extractResumeArg(req.Command); !arg.empty()) {
      if (meta.ResumeSessionID.empty()) meta.ResumeSessionID = arg;
    } else if (meta.ResumeSessionID.empty()) {
      if (std::string managed = extractManagedClaudeSessionID(req.Command, ""); !managed.empty()) {
        meta.ResumeSessionID = managed;
      } else if (newSessionID && isClaudeCommandHead(req.Command)) {
        std::string id = newManagedClaudeSessionID();
        req.Command = req.Command + " --session-id " + id;
        // The merge copied the command before the option was added, so the metadata needs the
        // longer one too.
        meta.Command = req.Command;
        meta.ResumeSessionID = id;
      }
    }
  }
  return req;
}

}  // namespace

ExecuteRequest prepareExecuteRequest(ExecuteRequest req, const util::Clock& clock) {
  return prepare(std::move(req), clock, true);
}

util::Result<ExecuteRequest> buildDetachedResumeRequest(ExecuteRequest req,
                                                        std::string_view targetPermissionMode,
                                                        const Snapshot& slot,
                                                        const util::Clock& clock) {
  // No new id may be made here: it would name a session that does not exist and hide the failure
  // below.
  ExecuteRequest p = prepare(std::move(req), clock, false);
  if (p.Mode != engine::kModePty) return util::Fail(ErrNoActiveRunner);
  if (!runnerIsClaudeSession(nullptr, {p.Command, p.Meta.Command, slot.ActiveMeta.Command}))
    return util::Fail(ErrNoActiveRunner);
  protocol::RuntimeMeta slotResume;
  slotResume.ResumeSessionID = slot.ResumeSessionID;
  // The slot's bare id is wrapped in metadata so that it can stand last, behind the request and
  // the active run.
  std::string resumeID =
      resolveResumeSessionID(nullptr, {&p.Meta, &slot.ActiveMeta, &slotResume});
  // Must come before the command is built, since ensureCodexResumeCommand turns an empty id into
  // "--last" and would continue whichever session that picks.
  if (resumeID.empty()) return util::Fail(ErrResumeSessionUnavailable);

  std::string base(util::TrimSpace(p.Meta.Command));
  if (base.empty()) base = std::string(util::TrimSpace(p.Command));
  std::string resumed = ensureResumeCommand(base, resumeID);
  p.Meta.ResumeSessionID = resumeID;
  if (isClaudeCommandHead(resumed)) {
    std::string lower = util::ToLower(resumed);
    // The leading blank ties the match to the start of a word. Each option is added only when
    // absent, so the request's own choice stands.
    if (!util::Contains(lower, " --print") && !util::Contains(lower, " -p")) {
      resumed += " --print";
      lower = util::ToLower(resumed);
    }
    if (!util::Contains(lower, " --verbose")) resumed += " --verbose";
    if (!util::Contains(lower, "--output-format")) resumed += " --output-format stream-json";
    if (!util::Contains(lower, "--input-format")) resumed += " --input-format stream-json";
    if (!util::Contains(lower, "--permission-prompt-tool"))
      resumed += " --permission-prompt-tool stdio";
  }
  // The target mode replaces the one prepare settled from the request.
  std::string mode = normalizePermissionModeForRuntime(targetPermissionMode, {&p.Meta});
  p.Command = resumed;
  p.Meta.Command = resumed;
  p.PermissionMode = mode;
  p.Meta.PermissionMode = mode;
  return p;
}

std::string reviewDecisionPayload(std::string_view decision, const protocol::RuntimeMeta& meta) {
  std::string d = util::ToLower(util::TrimSpace(decision));
  std::string_view label, instruction;
  if (d == "accept") {
    label = "ACCEPT";
    instruction = "Please land the change and continue; no further review is required.";
  } else if (d == "revert") {
    label = "REVERT";
    instruction = "Please drop the change and restore the previous state before proceeding.";
  } else if (d == "revise") {
    label = "REVISE";
    instruction =
        "Please update the change according to the review feedback, then request another review.";
  } else {
    return {};
  }
  // The path is preferred, then the title. With all three blank the target line is left out.
  std::string target = firstNonEmptyString({meta.TargetPath, meta.ContextTitle, meta.Target});
  std::string out = fmt::format("Review decision: {}.\n", label);
  if (!target.empty()) out += fmt::format("Target: {}.\n", target);
  out += instruction;
  out += '\n';
  return out;
}

}  // namespace quarvel::session
