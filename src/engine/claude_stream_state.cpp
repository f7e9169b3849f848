/*
 * Keeps what a Claude run's reader and runner share: the session id, the permission request
 * awaiting an answer, the run's settings and the text used to spot repeated replies. One mutex
 * guards it all, and getters return copies, so callers hold no reference into it. BeginRun sets
 * the run and re-arms the first-line flag, and EndRun drops requests and buffered text; the
 * session id and the last reply outlive both.
 */
#include "engine/claude_stream_state.h"

#include "util/text.h"

namespace quarvel::engine {

std::string normalizeClaudeResultText(std::string_view text) {
  return util::CollapseSpace(text);
}

void ClaudeStreamState::BeginRun(const ExecRequest& req, std::string cwd,
                                 std::string permissionMode) {
  std::lock_guard lk(mu_);
  run_.Command = req.Command;
  run_.CWD = std::move(cwd);
  run_.Engine = req.Meta().Engine;
  run_.PermissionMode = std::move(permissionMode);
  run_.Meta = req.Meta();
  firstLineSeen_ = false;
}

void ClaudeStreamState::EndRun() {
  std::lock_guard lk(mu_);
  pending_ = {};
  prev_ = {};
  toolUsePending_ = false;
  catalogBuffer_.clear();
}

void ClaudeStreamState::SetPermissionMode(std::string mode) {
  std::lock_guard lk(mu_);
  run_.PermissionMode = std::move(mode);
}

std::string ClaudeStreamState::ClaudeSessionID() const {
  std::lock_guard lk(mu_);
  return claudeSessionID_;
}

// An empty id is ignored and keeps the known one, as not every line names a session.
bool ClaudeStreamState::NoteSessionID(std::string_view id) {
  if (id.empty()) return false;
  std::lock_guard lk(mu_);
  bool changed = claudeSessionID_ != id;
  if (changed) claudeSessionID_.assign(id);
  return changed;
}

bool ClaudeStreamState::MarkFirstLine() {
  std::lock_guard lk(mu_);
  bool first = !firstLineSeen_;
  firstLineSeen_ = true;
  return first;
}

// Falls back to the previous request when the pending id is blank.
std::string ClaudeStreamState::CurrentPermissionRequestID() const {
  std::lock_guard lk(mu_);
  std::string_view id = util::TrimSpace(pending_.ID);
  if (!id.empty()) return std::string(id);
  return std::string(util::TrimSpace(prev_.ID));
}

claudePendingControl ClaudeStreamState::PendingControl() const {
  std::lock_guard lk(mu_);
  return pending_;
}

claudePendingControl ClaudeStreamState::PreviousControl() const {
  std::lock_guard lk(mu_);
  return prev_;
}

// A new id pushes the pending request's id and input into the previous slot; the same id only
// replaces the input.
void ClaudeStreamState::SetPendingControl(std::string_view id, std::string input) {
  std::lock_guard lk(mu_);
  if (!pending_.ID.empty() && pending_.ID != id) {
    prev_.ID = pending_.ID;
    prev_.Input = pending_.Input;
  }
  pending_.ID.assign(id);
  pending_.Input = std::move(input);
}

void ClaudeStreamState::SetPendingOptions(std::string_view id, std::vector<std::string> options) {
  std::lock_guard lk(mu_);
  // Options that arrive for a request no longer pending are dropped.
  if (pending_.ID == id) pending_.Options = std::move(options);
}

bool ClaudeStreamState::ClearPendingControl(std::string_view id) {
  std::lock_guard lk(mu_);
  // An empty id clears whatever is pending; any other id must match after trimming, or both slots
  // stay as they are.
  if (!id.empty() && util::TrimSpace(pending_.ID) != util::TrimSpace(id)) return false;
  pending_ = {};
  prev_ = {};
  return true;
}

bool ClaudeStreamState::CacheTextPermissionPrompt(std::vector<std::string> options) {
  std::lock_guard lk(mu_);
  // A request that is already pending is never replaced by a prompt found in text.
  if (!util::TrimSpace(pending_.ID).empty()) return false;
  pending_.ID = std::string(kTextPermissionPromptID);
  pending_.Options = std::move(options);
  return true;
}

bool ClaudeStreamState::ToolUsePending() const {
  std::lock_guard lk(mu_);
  return toolUsePending_;
}

void ClaudeStreamState::SetToolUsePending(bool pending) {
  std::lock_guard lk(mu_);
  toolUsePending_ = pending;
}

void ClaudeStreamState::RememberAssistantText(std::string_view text) {
  std::string key = normalizeClaudeResultText(text);
  std::lock_guard lk(mu_);
  lastAssistantTextKey_ = std::move(key);
}

bool ClaudeStreamState::ShouldEmitResultText(std::string_view text) {
  std::string key = normalizeClaudeResultText(text);
  if (key.empty()) return false;
  std::lock_guard lk(mu_);
  // The key is used up by one match, so a later identical result is shown.
  if (key == lastAssistantTextKey_) {
    lastAssistantTextKey_.clear();
    return false;
  }
  lastAssistantTextKey_ = std::move(key);
  return true;
}

std::string ClaudeStreamState::AppendCatalogText(std::string_view text) {
  std::lock_guard lk(mu_);
  // Pieces are joined by a newline and stay buffered until ClearCatalogText or EndRun.
  if (!catalogBuffer_.empty()) catalogBuffer_ += '\n';
  catalogBuffer_.append(util::TrimSpace(text));
  return std::string(util::TrimSpace(catalogBuffer_));
}

void ClaudeStreamState::ClearCatalogText() {
  std::lock_guard lk(mu_);
  catalogBuffer_.clear();
}

ClaudeStreamState::RunInfo ClaudeStreamState::Run() const {
  std::lock_guard lk(mu_);
  return run_;
}

}  // namespace quarvel::engine
