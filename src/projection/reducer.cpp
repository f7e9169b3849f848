/*
 * Folds one runtime event into a session's projection. The snapshot is normalised first, then a
 * switch on the event's kind picks one helper, which edits the snapshot in place and usually
 * appends a row to the timeline. Thinking and log events may also touch rows that are already
 * there, so those two branches receive KeptRows and lower it; a new branch that edits or removes a
 * row has to do the same, or callers refresh too little of their copy. Diffs, review groups,
 * controller and runtime are updated beside the rows.
 */
#include "projection/reducer.h"

#include <algorithm>

#include "projection/assistant_replies.h"
#include "projection/command_rules.h"
#include "projection/normalizer.h"
#include "util/text.h"

namespace quarvel::projection {

namespace {

using util::TrimSpace;

// Drops the fraction of the second, so it suits the timestamps of rows but not ids: two events
// within one second would get the same text.
std::string secondsForm(const protocol::Event& e) {
  return e.Timestamp.UTC().FormatRFC3339();
}
// Keeps the fraction down to the nanosecond, which lets the fallback ids such as "step:" plus this
// text tell apart events of the same second.
std::string nanoForm(const protocol::Event& e) {
  return e.Timestamp.UTC().FormatRFC3339Nano();
}

// Writes kept just when an older row was replaced; after an append the caller's value, the row
// count before the event, is already right.
bool applyThinking(data::ProjectionSnapshot& p, const protocol::ThinkingEvent& e, size_t& kept) {
  std::string content(TrimSpace(e.Content));
  if (content.empty()) return false;
  data::SnapshotLogEntry row;
  row.Kind = "thinking";
  row.Message = content;
  row.Text = content;
  row.Timestamp = nanoForm(e.Base);
  row.ExecutionID = e.Base.Meta.ExecutionID;
  row.Context = thinkingSnapshotContextFromEvent(e);
  size_t at = 0;
  // The row goes in as a copy because the else branch still needs it when no row has its context
  // id.
  if (upsertThinkingLogEntry(p.LogEntries, row, &at)) {
    kept = at;
  } else {
    p.LogEntries.push_back(std::move(row));
  }
  return true;
}

void applyError(data::ProjectionSnapshot& p, const protocol::ErrorEvent& e) {
  const auto& meta = e.Base.Meta;
  data::SnapshotContext ctx;
  ctx.ID = firstNonEmptyString({meta.ContextID, "error:" + nanoForm(e.Base)});
  ctx.Message = e.Message;
  ctx.Stack = e.Stack;
  ctx.Code = e.Code;
  ctx.TargetPath = firstNonEmptyString({e.TargetPath, meta.TargetPath});
  ctx.RelatedStep = e.Step;
  ctx.Command = e.Command;
  ctx.Timestamp = secondsForm(e.Base);
  ctx.Title = firstNonEmptyString({meta.ContextTitle, e.Message});
  // Copied before the context is moved into the row below; the other order would store a
  // moved-from context here.
  p.LatestError = ctx;
  data::SnapshotLogEntry row;
  row.Kind = "error";
  row.Context = std::move(ctx);
  p.LogEntries.push_back(std::move(row));
}

void applyCompaction(data::ProjectionSnapshot& p, const protocol::CompactionEvent& e) {
  const auto& meta = e.Base.Meta;
  data::SnapshotContext ctx;
  // The id comes from the event's own ContextID here, while the error, step and thinking helpers
  // take it from the metadata.
  ctx.ID = firstNonEmptyString({e.ContextID, "compaction:" + nanoForm(e.Base)});
  ctx.Type = "compaction";
  ctx.Message = e.Message;
  ctx.Status = e.Status;
  ctx.Trigger = e.Trigger;
  // An event without a command takes the runtime's, and failing that the controller's current one.
  ctx.Command = firstNonEmptyString({meta.Command, p.Runtime.Command, p.Controller.CurrentCommand});
  ctx.Timestamp = secondsForm(e.Base);
  ctx.Title = "Context compaction";
  ctx.Source = meta.Source;
  data::SnapshotLogEntry row;
  row.Kind = "compaction";
  row.Message = e.Message;
  row.Timestamp = secondsForm(e.Base);
  row.Context = std::move(ctx);
  p.LogEntries.push_back(std::move(row));
}

void applyStep(data::ProjectionSnapshot& p, const protocol::StepUpdateEvent& e) {
  const auto& meta = e.Base.Meta;
  data::SnapshotContext ctx;
  ctx.ID = firstNonEmptyString({meta.ContextID, "step:" + nanoForm(e.Base)});
  ctx.Type = "step";
  ctx.Message = e.Message;
  ctx.Status = e.Status;
  ctx.Target = e.Target;
  ctx.Tool = e.Tool;
  // Without a path in the metadata the step's target stands in: Target "/a.ts" gives TargetPath
  // "/a.ts".
  ctx.TargetPath = firstNonEmptyString({meta.TargetPath, e.Target});
  ctx.Command = e.Command;
  ctx.Timestamp = secondsForm(e.Base);
  ctx.Title = firstNonEmptyString({meta.ContextTitle, e.Message, "当前步骤"});
  // A finished step leaves the current step as it was.
  if (!isTerminalStepStatus(e.Status) && !isTerminalStepMessage(e.Message)) p.CurrentStep = ctx;
  // Finished steps get a row too, so the timeline shows the end of a step although CurrentStep is
  // not touched by it.
  data::SnapshotLogEntry row;
  row.Kind = "step";
  row.Context = std::move(ctx);
  p.LogEntries.push_back(std::move(row));
}

void applyFileDiff(data::ProjectionSnapshot& p, const protocol::FileDiffEvent& e) {
  const auto& meta = e.Base.Meta;
  // The event's own mode is listed first, then the controller's active one, then the runtime's;
  // the answer sets both PendingReview and ReviewStatus, which must agree.
  const bool autoAccept = shouldAutoAcceptReviewForPermissionMode(
      {meta.PermissionMode, p.Controller.ActiveMeta.PermissionMode, p.Runtime.PermissionMode});
  data::DiffContext diff;
  diff.ContextID = firstNonEmptyString({meta.ContextID, e.Path, e.Title});
  diff.Title = firstNonEmptyString({e.Title, meta.ContextTitle, "最近改动"});
  diff.Path = firstNonEmptyString({e.Path, meta.TargetPath});
  diff.Diff = e.Diff;
  diff.Lang = e.Lang;
  diff.PendingReview = !autoAccept;
  diff.ExecutionID = meta.ExecutionID;
  // Without a group id the execution id is used, so the diffs of one run fall into one group.
  diff.GroupID = firstNonEmptyString({meta.GroupID, meta.ExecutionID, meta.ContextID, e.Path});
  diff.GroupTitle = firstNonEmptyString({meta.GroupTitle, meta.ContextTitle, e.Title});
  diff.ReviewStatus = autoAccept ? "accepted" : "pending";

  // The row's context is filled from the diff while it is still whole; the upsert below moves it
  // away.
  data::SnapshotContext ctx;
  ctx.ID = diff.ContextID;
  ctx.Path = diff.Path;
  ctx.Title = diff.Title;
  ctx.Diff = diff.Diff;
  ctx.Lang = diff.Lang;
  ctx.PendingReview = diff.PendingReview;
  ctx.ExecutionID = diff.ExecutionID;
  ctx.GroupID = diff.GroupID;
  ctx.GroupTitle = diff.GroupTitle;
  ctx.ReviewStatus = diff.ReviewStatus;
  ctx.Timestamp = secondsForm(e.Base);
  ctx.Source = meta.Source;
  ctx.SkillName = meta.SkillName;

  upsertSnapshotDiff(p.Diffs, std::move(diff));
  // Groups and active picks are derived from p.Diffs, so they are recomputed after the upsert, and
  // the active group after the groups.
  p.ReviewGroups = RebuildReviewGroups(p.Diffs);
  p.ActiveReviewGroup = PickActiveReviewGroup(p.ReviewGroups);
  data::DiffContext active = PickActiveSnapshotDiff(p.Diffs);
  // When the picked diff names nothing, the previous CurrentDiff stays.
  if (diffNamesSomething(active)) p.CurrentDiff = std::move(active);

  data::SnapshotLogEntry row;
  row.Kind = "diff";
  row.Context = std::move(ctx);
  p.LogEntries.push_back(std::move(row));
}

// Fields that the metadata leaves empty keep their old value. The controller's current command is
// the last resort for rt.Command, so a caller that changes it must do so before this call.
void updateRuntime(data::ProjectionSnapshot& p, const protocol::RuntimeMeta& meta,
                   bool promptRequest) {
  auto& ctl = p.Controller;
  auto& rt = p.Runtime;
  ctl.ActiveMeta = protocol::MergeRuntimeMeta(ctl.ActiveMeta, meta);
  rt.ResumeSessionID = firstNonEmptyString({meta.ResumeSessionID, rt.ResumeSessionID});
  rt.Command = firstNonEmptyString({meta.Command, rt.Command, ctl.CurrentCommand});
  rt.Engine = firstNonEmptyString({meta.Engine, rt.Engine});
  rt.CWD = firstNonEmptyString({meta.CWD, rt.CWD});
  rt.PermissionMode = firstNonEmptyString({meta.PermissionMode, rt.PermissionMode});
  std::string lifecycle =
      promptRequest
          ? firstNonEmptyString({meta.ClaudeLifecycle, "waiting_input", rt.ClaudeLifecycle})
          : firstNonEmptyString({meta.ClaudeLifecycle, rt.ClaudeLifecycle});
  // The lifecycle is judged together with the resume id: "starting" with a resume id of "rid" ends
  // as "resumable".
  rt.ClaudeLifecycle = NormalizeProjectionLifecycle(
      lifecycle, firstNonEmptyString({meta.ResumeSessionID, rt.ResumeSessionID}));
}

void applyAgentState(data::ProjectionSnapshot& p, const protocol::AgentStateEvent& e) {
  auto& ctl = p.Controller;
  // The state is overwritten even by an empty one, unlike the command, step and tool below.
  ctl.State = e.State;
  ctl.CurrentCommand = firstNonEmptyString({e.Command, ctl.CurrentCommand});
  ctl.LastStep = firstNonEmptyString({e.Step, ctl.LastStep});
  ctl.LastTool = firstNonEmptyString({e.Tool, ctl.LastTool});
  updateRuntime(p, e.Base.Meta, false);
}

}  // namespace

data::SnapshotContext thinkingSnapshotContextFromEvent(const protocol::ThinkingEvent& e) {
  const auto& meta = e.Base.Meta;
  data::SnapshotContext ctx;
  ctx.ID = firstNonEmptyString({meta.ContextID, "thinking:" + nanoForm(e.Base)});
  ctx.Type = "thinking";
  ctx.Message = TrimSpace(e.Content);
  ctx.Title = firstNonEmptyString({meta.ContextTitle, "思考过程"});
  ctx.Timestamp = nanoForm(e.Base);
  ctx.Source = TrimSpace(meta.Source);
  ctx.SkillName = TrimSpace(meta.SkillName);
  ctx.ExecutionID = meta.ExecutionID;
  return ctx;
}

namespace {

// Trimmed equality of an id with an already trimmed one, without trimming ids that cannot
// carry white space at their ends (the common case on long timelines).
bool sameTrimmedID(const std::string& raw, std::string_view trimmedID) {
  // Equal bytes settle the usual case at once. Otherwise trimming is tried just when an end byte
  // could belong to white space, where bytes from 0x80 up count because white space can be
  // multi-byte: "ctx1" is refused at once, " ctx " is trimmed.
  if (raw == trimmedID) return true;
  auto mayBeSpace = [](unsigned char c) { return c <= 0x20 || c >= 0x80; };
  if (raw.empty() || (!mayBeSpace(raw.front()) && !mayBeSpace(raw.back()))) return false;
  return TrimSpace(raw) == trimmedID;
}

}  // namespace

bool upsertThinkingLogEntry(std::vector<data::SnapshotLogEntry>& entries,
                            data::SnapshotLogEntry entry, size_t* replacedAt) {
  // This view points into the entry itself, so it must not be read once the entry has been moved
  // into the list.
  std::string_view id = entry.Context ? TrimSpace(entry.Context->ID) : std::string_view();
  if (id.empty()) return false;
  constexpr std::string_view kThinking = "thinking";
  // The test comes before the decrement, so index 0 is visited and the unsigned counter does not
  // wrap inside the loop. Rows of other kinds are passed over, which lets a thinking row behind a
  // later reply still be found.
  for (size_t i = entries.size(); i-- > 0;) {
    const auto& row = entries[i];
    if (std::string_view(row.Kind) != kThinking || !row.Context) continue;
    if (!sameTrimmedID(row.Context->ID, id)) continue;
    // The snapshot is this reducer's own value: the row is replaced in place.
    entries[i] = std::move(entry);
    if (replacedAt) *replacedAt = i;
    return true;
  }
  return false;
}

void upsertSnapshotDiff(std::vector<data::DiffContext>& diffs, data::DiffContext diff) {
  std::string_view id = TrimSpace(diff.ContextID);
  std::string_view path = TrimSpace(diff.Path);
  for (auto& d : diffs) {
    // Id and path are both tried on one diff before the next is looked at, so an earlier diff with
    // the same path is taken before a later one with the same id. Empty keys match nothing, and
    // such a diff is appended.
    bool match = !id.empty() ? TrimSpace(d.ContextID) == id : false;
    if (!match && !path.empty()) match = TrimSpace(d.Path) == path;
    if (match) {
      d = std::move(diff);
      return;
    }
  }
  diffs.push_back(std::move(diff));
}

ProjectionUpdate ApplyEventToProjection(data::ProjectionSnapshot snapshot,
                                        const protocol::EventValue* event,
                                        const AttachmentHost& host) {
  ProjectionUpdate out{NormalizeProjectionSnapshot(std::move(snapshot)), false};
  auto& p = out.Snapshot;
  // Every branch below either leaves the rows, appends to them or says where it changed them.
  out.KeptRows = p.LogEntries.size();
  if (!event) return out;
  using protocol::EventKind;
  // Each case asks Get for the event type that belongs to its kind and dereferences the result, so
  // the two must be kept in step.
  switch (event->Kind()) {
    case EventKind::kThinking:
      out.Changed = applyThinking(p, *event->Get<protocol::ThinkingEvent>(), out.KeptRows);
      break;
    case EventKind::kError:
      applyError(p, *event->Get<protocol::ErrorEvent>());
      out.Changed = true;
      break;
    case EventKind::kSessionState: {
      const auto& e = *event->Get<protocol::SessionStateEvent>();
      // Tested without trimming, so a message of blanks still makes a row; without a message the
      // event counts as a change but adds none.
      if (!e.Message.empty()) {
        data::SnapshotLogEntry row;
        row.Kind = "system";
        row.Message = e.Message;
        row.Timestamp = secondsForm(e.Base);
        p.LogEntries.push_back(std::move(row));
      }
      out.Changed = true;
      break;
    }
    case EventKind::kPromptRequest:
      p.Controller.State = "WAIT_INPUT";
      updateRuntime(p, event->Meta(), true);
      out.Changed = true;
      break;
    case EventKind::kCompaction:
      applyCompaction(p, *event->Get<protocol::CompactionEvent>());
      out.Changed = true;
      break;
    case EventKind::kStepUpdate:
      applyStep(p, *event->Get<protocol::StepUpdateEvent>());
      out.Changed = true;
      break;
    case EventKind::kFileDiff:
      applyFileDiff(p, *event->Get<protocol::FileDiffEvent>());
      out.Changed = true;
      break;
    case EventKind::kContextWindowUsage: {
      const auto& u = event->Get<protocol::ContextWindowUsageEvent>()->Usage;
      p.ContextWindowUsage.TokensUsed = u.TokensUsed;
      p.ContextWindowUsage.TokenLimit = u.TokenLimit;
      out.Changed = true;
      break;
    }
    case EventKind::kAgentState:
      applyAgentState(p, *event->Get<protocol::AgentStateEvent>());
      out.Changed = true;
      break;
    case EventKind::kLog:
      out.Changed =
          applyLogEventToProjection(p, *event->Get<protocol::LogEvent>(), host, &out.KeptRows);
      break;
    default:
      break;
  }
  // Replies can remove rows, which may leave fewer than were counted before the event.
  out.KeptRows = std::min(out.KeptRows, p.LogEntries.size());
  return out;
}

}  // namespace quarvel::projection
