/*
 * Turns a backend event into a short AI status: a label while the agent is busy, otherwise an
 * empty label with a phase such as "idle", "waiting_input" or "settled".
 * AIStatusEventForBackendEvent gathers state, step, tool, command and meta according to the
 * event's kind; buildAIStatusEvent then picks the phase and takes the text from
 * aiStatusLabelFromState. Task snapshots and session states are combined with the normalised
 * projection, so that a busy controller can stand in for an event that reports no work. The
 * functions keep no state between calls, and an empty result means the event yields no status.
 */
#include "projection/ai_status.h"

#include <array>

#include "projection/assistant_replies.h"
#include "projection/command_rules.h"
#include "projection/normalizer.h"
#include "util/text.h"

namespace quarvel::projection {

namespace {

using util::TrimSpace;

// A middle dot between spaces, as in "正在读取 · a.txt".
constexpr std::string_view kSep = " \u00b7 ";

// The status reads only the controller and the runtime of the normalised projection. Both are
// normalised from the kept keys alone, so a projection of those keys gives the same values
// without copying the timeline's rows and terminal text on every event.
data::ProjectionSnapshot normalizedStatusKeys(const data::ProjectionSnapshot& projection) {
  // Everything outside the kept keys stays at its default, so callers must not read timeline rows
  // from the result.
  data::ProjectionSnapshot p;
  p.Kept() = projection.Kept();
  return NormalizeProjectionSnapshot(std::move(p));
}

}  // namespace

// Backslashes count as separators, so "C:\src\a.txt" gives "a.txt" on every platform. A path
// ending in a separator gives an empty string, which the label code treats as having no target.
std::string pathBase(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  std::string_view t = TrimSpace(p);
  if (t.empty()) return {};
  size_t slash = t.rfind('/');
  return std::string(slash == std::string_view::npos ? t : t.substr(slash + 1));
}

std::string normalizeToolLabel(std::string_view tool) {
  return std::string(TrimSpace(tool));
}

// Lower-cases the name and keeps only the letters a to z, so "WebSearch", "web_search" and
// "web-search" all find the same verb. An unknown tool gives an empty string, and the caller goes
// on to the state.
std::string aiStatusVerbForTool(std::string_view tool) {
  std::string key;
  for (char c : TrimSpace(tool)) {
    // The converted letter is pushed but c itself stays upper-case, so the next test cannot push
    // it twice.
    if (c >= 'A' && c <= 'Z') key.push_back(static_cast<char>(c - 'A' + 'a'));
    if (c >= 'a' && c <= 'z') key.push_back(c);
  }
  // Names must be lower-case letters only: key never holds anything else, so an entry with an
  // underscore or a digit could not match.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kVerbs = {{
      {"glob", "正在查找文件"},
      {"grep", "正在搜索"},
      {"read", "正在读取"},
      {"bash", "正在执行命令"},
      {"edit", "正在修改"},
      {"agent", "正在派发子代理"},
      {"skill", "正在调用 skill"},
      {"write", "正在写入"},
      {"webfetch", "正在抓取网页"},
      {"websearch", "正在联网搜索"},
  }};
  for (const auto& [name, verb] : kVerbs)
    if (key == name) return std::string(verb);
  return {};
}

// Tries the most specific text first: the step, then the tool's verb with its target, then the
// state. The state is compared exactly, so it must arrive trimmed and upper-cased, as
// buildAIStatusEvent passes it.
std::string aiStatusLabelFromState(std::string_view state, std::string_view step,
                                   std::string_view tool, std::string_view command,
                                   const protocol::RuntimeMeta& meta,
                                   const data::ProjectionSnapshot& projection) {
  std::string_view s = TrimSpace(step);
  // A step that isTerminalStepMessage recognises is skipped in favour of the tool or the state.
  if (!s.empty() && !isTerminalStepMessage(s)) return std::string(s);
  std::string verb = aiStatusVerbForTool(tool);
  if (!verb.empty()) {
    std::string target = pathBase(firstNonEmptyString(
        {meta.TargetPath, meta.Target, projection.Controller.ActiveMeta.TargetPath}));
    if (target.empty()) return verb;
    return verb + std::string(kSep) + target;
  }
  // Reached when the tool has no verb: its raw name is shown, or else the head of the command. If
  // both are blank, the plain "执行中" below applies.
  if (state == "RUNNING_TOOL") {
    std::string label = normalizeToolLabel(tool);
    if (!label.empty()) return "执行中" + std::string(kSep) + label;
    std::string head = commandHead(command);
    if (!head.empty()) return "执行中" + std::string(kSep) + head;
  }
  if (state == "RUNNING") return "运行中";
  if (state == "RECOVERING") return "恢复中";
  if (state == "RUNNING_TOOL") return "执行中";
  // Covers "THINKING" and whatever other busy state has no text above.
  return "思考中";
}

protocol::AIStatusEvent buildAIStatusEvent(const std::string& sessionID, std::string_view state,
                                           bool awaitInput, std::string_view step,
                                           std::string_view tool, std::string_view command,
                                           const protocol::RuntimeMeta& meta,
                                           const data::ProjectionSnapshot& projection) {
  std::string s = util::ToUpper(TrimSpace(state));
  // Waiting is tested before busy, so awaitInput wins even when the state says "RUNNING".
  if (awaitInput || s == "WAIT_INPUT")
    return protocol::NewAIStatusEvent(sessionID, false, "", "waiting_input", meta);
  // The phase is the state in lower case, for example "running_tool" for " RUNNING_TOOL ", and
  // "idle" for a blank state.
  std::string phase = s.empty() ? std::string("idle") : util::ToLower(s);
  if (IsBusyRuntimeState(s))
    return protocol::NewAIStatusEvent(
        sessionID, true, aiStatusLabelFromState(s, step, tool, command, meta, projection), phase,
        meta);
  return protocol::NewAIStatusEvent(sessionID, false, "", phase, meta);
}

// One AI command among the four is enough. Failing that, only the first non-empty engine counts:
// another engine in meta hides a "claude" in the projection.
bool isAIStatusContext(std::string_view command, const protocol::RuntimeMeta& meta,
                       const data::ProjectionSnapshot& projection) {
  for (std::string_view c : {command, std::string_view(meta.Command),
                             std::string_view(projection.Controller.CurrentCommand),
                             std::string_view(projection.Runtime.Command)})
    if (isAICommand(c)) return true;
  std::string engine = util::ToLower(firstNonEmptyString(
      {meta.Engine, projection.Controller.ActiveMeta.Engine, projection.Runtime.Engine}));
  return engine == "codex" || engine == "claude" || engine == "gemini";
}

protocol::AIStatusEvent buildAIStatusEventFromSnapshot(const std::string& sessionID,
                                                       const protocol::TaskSnapshotEvent& snap,
                                                       const data::ProjectionSnapshot& projection) {
  data::ProjectionSnapshot p = normalizedStatusKeys(projection);
  std::string state = util::ToUpper(TrimSpace(snap.State));
  std::string step = snap.Step, tool = snap.Tool, command = snap.Command;
  protocol::RuntimeMeta meta = snap.Base.Meta;
  const auto& ctl = p.Controller;
  std::string projected = util::ToUpper(TrimSpace(ctl.State));
  // The controller takes over only when the snapshot neither waits nor is busy. With a snapshot of
  // "IDLE" and a controller of "THINKING" whose last step is "Reading a.txt", the status becomes
  // busy with that step.
  if (!snap.AwaitInput && !IsBusyRuntimeState(state) && IsBusyRuntimeState(projected)) {
    // The controller's values go first because they belong to the state being adopted; the
    // snapshot's fill the gaps.
    step = firstNonEmptyString({ctl.LastStep, step});
    tool = firstNonEmptyString({ctl.LastTool, tool});
    command = firstNonEmptyString({ctl.CurrentCommand, command});
    meta = protocol::MergeRuntimeMeta(meta, ctl.ActiveMeta);
    state = projected;
  }
  return buildAIStatusEvent(sessionID, state, snap.AwaitInput, step, tool, command, meta, p);
}

std::optional<protocol::AIStatusEvent> AIStatusEventForBackendEvent(
    const std::string& sessionID, const data::ControllerSnapshot* live,
    const data::ProjectionSnapshot& projection, const protocol::EventValue* event) {
  if (!event) return std::nullopt;
  using protocol::EventKind;
  switch (event->Kind()) {
    case EventKind::kTaskSnapshot: {
      const auto& e = *event->Get<protocol::TaskSnapshotEvent>();
      if (!isAIStatusContext(e.Command, e.Base.Meta, projection)) return std::nullopt;
      return buildAIStatusEventFromSnapshot(sessionID, e, projection);
    }
    case EventKind::kAgentState: {
      const auto& e = *event->Get<protocol::AgentStateEvent>();
      if (!isAIStatusContext(e.Command, e.Base.Meta, projection)) return std::nullopt;
      return buildAIStatusEvent(sessionID, e.State, e.AwaitInput, e.Step, e.Tool, e.Command,
                                e.Base.Meta, projection);
    }
    case EventKind::kSessionState: {
      const auto& e = *event->Get<protocol::SessionStateEvent>();
      data::ProjectionSnapshot p = normalizedStatusKeys(projection);
      const auto& ctl = p.Controller;
      protocol::RuntimeMeta meta = ctl.ActiveMeta;
      std::string state = util::ToUpper(TrimSpace(ctl.State));
      std::string step = ctl.LastStep, tool = ctl.LastTool, command = ctl.CurrentCommand;
      // The live meta is merged in whatever the live state is, but the step, tool and command
      // change only along with a busy live state, so an idle controller cannot replace the stored
      // ones.
      if (live) {
        meta = protocol::MergeRuntimeMeta(meta, live->ActiveMeta);
        std::string liveState = util::ToUpper(TrimSpace(live->State));
        if (IsBusyRuntimeState(liveState)) {
          state = liveState;
          step = firstNonEmptyString({live->LastStep, step});
          tool = firstNonEmptyString({live->LastTool, tool});
          command = firstNonEmptyString({live->CurrentCommand, command});
        }
      }
      // The event's own state decides only when neither controller is busy.
      if (state.empty() || !IsBusyRuntimeState(state)) state = e.State;
      // Checked after the merge, so that a command or engine known only to the live controller
      // counts too.
      if (!isAIStatusContext(command, meta, p)) return std::nullopt;
      return buildAIStatusEvent(sessionID, state, false, step, tool, command, meta, p);
    }
    case EventKind::kPromptRequest:
    case EventKind::kInteractionRequest:
      // Sent without the context check and with an empty meta: a request for input ends the busy
      // label whatever is running.
      return protocol::NewAIStatusEvent(sessionID, false, "", "waiting_input", {});
    case EventKind::kLog: {
      const auto& e = *event->Get<protocol::LogEvent>();
      const auto& meta = e.Base.Meta;
      if (!isAIStatusContext(meta.Command, meta, projection)) return std::nullopt;
      // "settled" needs a visible assistant reply and no busy controller, stored or live; a reply
      // logged in the middle of a turn must not clear the busy label.
      if (!IsVisibleAssistantReplyLog(e)) return std::nullopt;
      if (IsBusyRuntimeState(projection.Controller.State)) return std::nullopt;
      if (live && IsBusyRuntimeState(live->State)) return std::nullopt;
      return protocol::NewAIStatusEvent(sessionID, false, "", "settled", meta);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace quarvel::projection
