/*
 * Lays one run context over another, field by field, and returns the result as a new value. Each
 * field passes through one of two small helpers, which leave the copied base value alone when the
 * overlay's is unset, so no field depends on another or on the order of the lines.
 */
#include "protocol/runtime_meta.h"

namespace quarvel::protocol {

namespace {

void overlayText(std::string& base, const std::string& overlay) {
  if (!overlay.empty()) base = overlay;
}
void overlayInt(int64_t& base, int64_t overlay) {
  if (overlay != 0) base = overlay;
}

}  // namespace

RuntimeMeta MergeRuntimeMeta(const RuntimeMeta& base, const RuntimeMeta& overlay) {
  // Work on a copy, so both arguments stay unchanged. With Model "a" and CWD "/x" in base and only
  // Model "b" in overlay, the result has Model "b" and CWD "/x".
  RuntimeMeta out = base;
  // The fields are listed by hand: one added to RuntimeMeta without a line here would keep the
  // base's value and silently drop the overlay's.
  overlayText(out.Source, overlay.Source);
  overlayText(out.SkillName, overlay.SkillName);
  overlayText(out.Target, overlay.Target);
  overlayText(out.TargetType, overlay.TargetType);
  overlayText(out.TargetPath, overlay.TargetPath);
  overlayText(out.ResultView, overlay.ResultView);
  overlayText(out.ResumeSessionID, overlay.ResumeSessionID);
  overlayText(out.ExecutionID, overlay.ExecutionID);
  overlayText(out.GroupID, overlay.GroupID);
  overlayText(out.GroupTitle, overlay.GroupTitle);
  overlayText(out.ContextID, overlay.ContextID);
  overlayText(out.ContextTitle, overlay.ContextTitle);
  overlayText(out.TargetText, overlay.TargetText);
  overlayText(out.Command, overlay.Command);
  overlayText(out.Engine, overlay.Engine);
  overlayText(out.Model, overlay.Model);
  overlayText(out.ReasoningEffort, overlay.ReasoningEffort);
  overlayText(out.CodexSandboxMode, overlay.CodexSandboxMode);
  overlayText(out.CWD, overlay.CWD);
  overlayText(out.PermissionMode, overlay.PermissionMode);
  overlayText(out.PermissionRequestID, overlay.PermissionRequestID);
  overlayText(out.ClaudeSessionUUID, overlay.ClaudeSessionUUID);
  overlayText(out.ClaudeLifecycle, overlay.ClaudeLifecycle);
  overlayText(out.BlockingKind, overlay.BlockingKind);
  overlayText(out.SourcePath, overlay.SourcePath);
  overlayInt(out.SourceSize, overlay.SourceSize);
  overlayInt(out.SourceModUnixNS, overlay.SourceModUnixNS);
  overlayInt(out.SourceEntryCount, overlay.SourceEntryCount);
  return out;
}

}  // namespace quarvel::protocol
