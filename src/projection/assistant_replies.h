#pragma once
// Log events in the timeline: what a printed line is (start-up chatter of the agent, a reply of
// the assistant, or terminal output), how streamed replies grow one "markdown" row and remove
// the partial rows they supersede, and how terminal output gathers into "terminal" rows, the
// raw text per stream and the records of terminal executions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/records.h"
#include "projection/attachments.h"
#include "protocol/events.h"
#include "util/text.h"

namespace quarvel::projection {

inline constexpr std::string_view kSourceSystemBootstrap = "system/bootstrap";
inline constexpr std::string_view kSourceClaudeAssistant = "claude/assistant";
inline constexpr std::string_view kSourceCodexAssistant = "codex/assistant";

// A log event whose text is Codex start-up chatter comes back with the source
// "system/bootstrap"; every other event is returned as it is.
protocol::EventPtr MarkSystemBootstrapEvent(const protocol::EventPtr& event);
bool isSystemBootstrapLog(const protocol::LogEvent& event);
bool IsVisibleAssistantReplyLog(const protocol::LogEvent& event);
bool looksLikeTerminalLikeLogLine(std::string_view message);
bool looksLikeMarkdownMessage(std::string_view message);
// "claude", "codex" or empty.
std::string runtimeEngineFromMeta(const protocol::RuntimeMeta& meta);
// The trimmed, lowered command line is tool, or tool and a blank and more.
bool commandLineNamesTool(std::string_view command, std::string_view tool);
std::optional<data::SnapshotContext> logSnapshotContextFromEvent(const protocol::LogEvent& event);

// Grows the newest row when it is a reply of the same run; false when nothing merged.
bool mergeAssistantReplyLogEntry(std::vector<data::SnapshotLogEntry>& entries,
                                 const protocol::LogEvent& event,
                                 const std::optional<data::SnapshotContext>& context,
                                 std::string_view phase, const AttachmentHost& host);
bool sameAssistantReplyRun(const data::SnapshotLogEntry& entry, const protocol::LogEvent& event);
std::string mergeAssistantReplyText(const std::string& existing, const std::string& incoming);
// Removes the newest rows of the reply's run whose texts the reply contains. The walk never
// passes a "user" row: replies of earlier turns stay. Returns the index of the first row
// removed, or the list's size when none was.
size_t removeSupersededAssistantLogEntry(std::vector<data::SnapshotLogEntry>& entries,
                                         const protocol::LogEvent& event);
std::string normalizeAssistantReplyForDedupe(std::string_view text);

void upsertTerminalExecution(std::vector<data::TerminalExecution>& items,
                             data::TerminalExecution next);
template <class Step>
void updateTerminalExecution(std::vector<data::TerminalExecution>& items,
                             const std::string& executionID, Step&& step);
void appendExecutionStream(util::SharedText& current, const util::SharedText& chunk);

// The log-event branch of the reducer; true when the timeline changed. keptRows, when given,
// receives how many leading rows the event left as they were.
bool applyLogEventToProjection(data::ProjectionSnapshot& snapshot, const protocol::LogEvent& event,
                               const AttachmentHost& host, size_t* keptRows = nullptr);

// ---- inline

template <class Step>
void updateTerminalExecution(std::vector<data::TerminalExecution>& items,
                             const std::string& executionID, Step&& step) {
  if (util::TrimSpace(executionID).empty()) return;
  for (auto& item : items) {
    if (item.ExecutionID == executionID) {
      step(item);
      return;
    }
  }
  data::TerminalExecution fresh;
  fresh.ExecutionID = executionID;
  step(fresh);
  items.push_back(std::move(fresh));
}

}  // namespace quarvel::projection
