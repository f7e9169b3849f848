#pragma once
// The reader of Claude Code's stream-JSON output. Each line is one JSON object; the reader turns
// it into changes of the run's state (ClaudeStreamState, FileDiffTracker) and protocol events
// handed to the run's sink, in a fixed order per message type:
//   every line     "engine_ready" phase on the run's first non-blank line; on a JSON failure a
//                  "log" of the line unless it looks like a stream object; "session_state"
//                  "active" when the session id changes; "context_window_usage" when the used
//                  count or window size changes
//   "assistant"    THINKING agent state, then per block: a "log" of its text (or a runtime
//                  phase for a marker), "thinking", or RUNNING_TOOL agent state and a "running"
//                  step for a tool use
//   "user"         "tool retry" steps or phases for failed tool results, then a "done" step and
//                  the file diffs of the tool's result
//   "result"       the final text unless it repeats the last assistant text, the "等待输入"
//                  ready prompt, the progress line
//   "control_request"  the request's texts, then the permission prompt
//
// The runner (PtyRunner) owns the state, the diff tracker and the reader of a run; it runs Read
// on a task of its own over the child's standard output. Events go to the sink on the reading
// task, without any lock held.

#include <functional>
#include <string>
#include <string_view>

#include "engine/claude_stream_envelope.h"
#include "engine/claude_stream_state.h"
#include "engine/engine.h"
#include "engine/file_diffs.h"
#include "platform/stream.h"
#include "util/context.h"
#include "util/time.h"

namespace quarvel::engine {

// What the reader asks of its runner.
struct ClaudeStreamHooks {
  std::function<void()> MarkOutputSeen;        // a line arrived (the stall watchdog's clock)
  std::function<void()> MarkInteractiveReady;  // the agent waits for the user
};

class ClaudeStreamReader {
 public:
  // sessionID is the system's session id, stamped on every event and log line; sink may be
  // empty (events are built and dropped). The run's request must be set in state (BeginRun)
  // before the reader is made.
  ClaudeStreamReader(ClaudeStreamState& state, FileDiffTracker& diffs, ClaudeStreamHooks hooks,
                     std::string sessionID, EventSink sink);

  // One line of output (its line end removed). Fails only with the context's error once ctx is
  // done, which ends the reading.
  util::Status HandleLine(const util::ContextPtr& ctx, std::string_view line);
  // Reads the stream to its end, one line at a time (at most 16 MiB each), and reports how it
  // ended: a clean end, the context, a closed pipe or end of file are logged; any other failure
  // (a line over the limit included) is logged and sent as the error "read claude stream: ...".
  void Read(const util::ContextPtr& ctx, platform::Reader& reader);

 private:
  void handleUser(const claudeStreamEnvelope& env);
  void handleAssistant(const claudeStreamEnvelope& env);
  void handleResult(const claudeStreamEnvelope& env);
  void handleControlRequest(std::string_view line, const claudeStreamEnvelope& env);
  void emitContextWindowUsage(const claudeStreamEnvelope& env);
  void tryEmitCatalogAuthoringResult(std::string_view text);
  void markInteractiveReady();
  void emit(const protocol::EventPtr& ev);

  ClaudeStreamState& state_;
  FileDiffTracker& diffs_;
  ClaudeStreamHooks hooks_;
  std::string sessionID_;
  EventSink sink_;
  std::string engine_;       // the run's engine
  bool catalogRun_ = false;  // the run authors a skill or memory
  int64_t thinkingSeq_ = 0;
  claudeLineDecoder decoder_;
  claudeStreamEnvelope env_;
};

// "claude-thinking:<id>:<seq>:<block>:<time>": the Claude session id trimmed, else the system
// session id trimmed, else "unknown"; the time in UTC, RFC 3339 with up to nine fractional
// digits.
std::string claudeThinkingContextID(std::string_view claudeSessionID, std::string_view sessionID,
                                    int64_t seq, size_t blockIndex, const util::Time& timestamp);
// A result line is followed by the ready prompt when it names a session and its subtype is not
// "error".
bool shouldEmitClaudeReadyPrompt(const claudeStreamEnvelope& env);
// A line that failed to decode is not shown when it is blank or a JSON object with one of the
// keys "type", "message", "tool_use_result" or "session_id".
bool shouldSuppressClaudeRawLine(std::string_view line);

}  // namespace quarvel::engine
