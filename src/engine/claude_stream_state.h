#pragma once
// What a runner knows of its Claude Code stream-JSON run, shared between the output reader, the
// input and permission-answer path and the runner's capability queries. Every member takes the
// object's own lock for a moment and never calls out while holding it, so it may be used from
// any task, also while the runner holds its own lock (the runner's lock comes first).

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/claude_usage.h"
#include "engine/engine.h"

namespace quarvel::engine {

// The control request the agent waits on (the one before it in Prev*).
struct claudePendingControl {
  std::string ID;
  std::string Input;  // the request's "input" as received, byte for byte; empty when absent
  std::vector<std::string> Options;
};

class ClaudeStreamState {
 public:
  // A new run: remembers its request, working directory and permission mode and clears the
  // first-line flag. The Claude session id and the usage caches outlive runs.
  void BeginRun(const ExecRequest& req, std::string cwd, std::string permissionMode);
  // The end-of-run clean-up: pending control requests, options, the tool-use flag and the
  // catalog-authoring buffer are cleared.
  void EndRun();
  void SetPermissionMode(std::string mode);

  // The agent's session id as last seen on a line (empty while unknown).
  std::string ClaudeSessionID() const;
  // Stores a non-empty id; true when it differs from the one stored before.
  bool NoteSessionID(std::string_view id);
  // True for the first call of a run.
  bool MarkFirstLine();

  // The pending request id, trimmed, else the previous one, trimmed.
  std::string CurrentPermissionRequestID() const;
  claudePendingControl PendingControl() const;
  claudePendingControl PreviousControl() const;
  // A new control request: the pending one moves to Prev when it has another id.
  void SetPendingControl(std::string_view id, std::string input);
  // Stores the prompt's options when id is still the pending request.
  void SetPendingOptions(std::string_view id, std::vector<std::string> options);
  // Clears the pending and previous requests and options (all of them when id is empty, else
  // only when id is still the pending one). True when something was cleared.
  bool ClearPendingControl(std::string_view id = {});
  // A text permission prompt found in plain output takes the pseudo id
  // "__text_permission_prompt__" when no request is pending.
  bool CacheTextPermissionPrompt(std::vector<std::string> options);

  bool ToolUsePending() const;
  void SetToolUsePending(bool pending);

  // Result de-duplication against the last assistant text (white space collapsed).
  void RememberAssistantText(std::string_view text);
  bool ShouldEmitResultText(std::string_view text);

  // The catalog-authoring buffer: appends text (LF between texts) and returns the whole buffer
  // trimmed; Clear empties it.
  std::string AppendCatalogText(std::string_view text);
  void ClearCatalogText();

  // The run's request fields the reader stamps on events.
  struct RunInfo {
    std::string Command;
    std::string CWD;
    std::string Engine;
    std::string PermissionMode;
    protocol::RuntimeMeta Meta;  // the request's whole run context
  };
  RunInfo Run() const;

  claudeContextUsage& Usage() { return usage_; }
  ContextWindowUsageAnswer ContextWindowUsage() const { return usage_.Answer(); }

 private:
  mutable std::mutex mu_;
  RunInfo run_;
  bool firstLineSeen_ = false;
  std::string claudeSessionID_;
  claudePendingControl pending_, prev_;
  bool toolUsePending_ = false;
  std::string lastAssistantTextKey_;
  std::string catalogBuffer_;
  claudeContextUsage usage_;
};

// The pseudo request id of a permission prompt found in plain text output.
inline constexpr std::string_view kTextPermissionPromptID = "__text_permission_prompt__";

// Text trimmed with every run of white space turned into one blank.
std::string normalizeClaudeResultText(std::string_view text);

}  // namespace quarvel::engine
