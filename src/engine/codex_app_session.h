#pragma once
// The client of one Codex app-server child. Codex runs as "codex app-server --listen stdio://"
// and speaks JSON-RPC 2.0 over its standard input and output, one object per line. A session
// starts the child, performs the handshake, starts or resumes a Codex thread, sends turns,
// steering, compaction and context-window queries, answers the child's approval requests with
// the user's decision, and turns the child's notifications and standard-error lines into the
// run's events (assistant text in chunks, reasoning summaries, steps, diffs, token usage,
// compaction, hooks, errors and the ready prompt).
//
// Tasks: a standard-output task (responses, requests and notifications, handled one at a time in
// arrival order), a standard-error task, and one short timer per ready-prompt scheduling. The
// callers of the operations are the runner's tasks. The session's lock guards its state and is
// never held while writing to the child, waiting, calling the sink or calling the runner.
//
// Lifetime: made by newCodexAppSession as a shared object; Close (or the end of the process
// context) ends the child, fails every waiting call with the session's error, and lets the read
// tasks reach the end of their streams. The destructor closes the session and joins its tasks,
// so nothing outlives it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "engine/codex_config.h"
#include "engine/codex_rpc.h"
#include "engine/codex_text.h"
#include "engine/engine.h"
#include "platform/child.h"
#include "platform/pipe.h"
#include "util/context.h"
#include "util/timer_service.h"

namespace quarvel::engine {

// What a Codex session needs of the runner that owns it; the PTY runner implements it (and a
// fake in tests). The model catalog's session has no runner. The session never calls these
// while it holds its own lock, so an implementation may take the runner's lock inside them (the
// runner's lock comes before the session's). They are called from the session's read task, its
// ready-prompt timers and the callers of its operations, possibly at the same time.
class codexSessionRunner {
 public:
  virtual ~codexSessionRunner() = default;
  // The permission mode now ("default", "auto", "bypassPermissions" or "config"); read anew
  // for every thread, turn and approval answer.
  virtual std::string currentPermissionMode() = 0;
  // A line came from the child's standard output: the stall watchdog's silence clock restarts.
  virtual void markOutputSeen() = 0;
  // Codex waits for the user's next input (the ready prompt): the runner takes input and
  // pauses its stall watchdog.
  virtual void markInteractiveReady() = 0;
  // The run's command context: a ready prompt scheduled before it ends is dropped. Null when
  // the runner has none.
  virtual util::ContextPtr commandContext() = 0;
  // The Codex thread id became known: the runner reports it as its agent session id.
  virtual void setAgentSessionID(std::string_view threadID) = 0;
  // An approval request waits for the user: the stall watchdog must not end the run while the
  // user decides.
  virtual void pauseStallWatchdog() = 0;
  // The approval was answered: the watchdog watches again, its silence clock starting now.
  virtual void restartStallWatchdog() = 0;
};

struct codexSessionTimings {
  // Quiet time after a reply before the ready prompt goes out.
  std::chrono::nanoseconds readyPromptDelay = std::chrono::milliseconds(350);
  // Where the ready-prompt timers run; nullptr means the process-wide service.
  util::TimerService* timers = nullptr;
};

// The one approval request waiting for the user.
struct codexPendingApproval {
  std::string id;  // raw JSON text of the request's id
  std::string method;
  std::optional<boost::json::value> permissions;  // permission requests only
};

// An answer to a request: the message, or why none will come (end of stream, closed session).
struct codexRPCResponse {
  std::optional<util::Error> err;
  codexRPCMessage message;
};

class codexAppSession : public std::enable_shared_from_this<codexAppSession> {
 public:
  // Use newCodexAppSession (or the model catalog); public only for make_shared.
  codexAppSession(codexSessionRunner* runner, std::string sessionID, ExecRequest req,
                  std::string cwd, EventSink sink, codexConfigDefaults defaults,
                  codexSessionTimings timings);
  ~codexAppSession();
  codexAppSession(const codexAppSession&) = delete;
  codexAppSession& operator=(const codexAppSession&) = delete;

  // ---- the child and the link
  // Takes the started child and its pipes (stderr may be null) and starts the read tasks,
  // bound to processCtx.
  void attach(std::shared_ptr<platform::Child> child, std::shared_ptr<platform::PipeWriter> in,
              std::shared_ptr<platform::PipeReader> out, std::shared_ptr<platform::PipeReader> err,
              util::ContextPtr processCtx);
  std::shared_ptr<platform::Child> child() const { return child_; }
  std::shared_ptr<platform::PipeWriter> stdinPipe() const { return stdin_; }
  std::shared_ptr<platform::PipeReader> stdoutPipe() const { return stdout_; }
  std::shared_ptr<platform::PipeReader> stderrPipe() const { return stderr_; }

  // Sends one request and waits for its answer, the end of the stream, Close or ctx's end (no
  // time-out of its own). Returns the answer's `result` (null when it has none); an error
  // answer is "<method>: <message>" with identity kErrCodexRPCMethod.
  util::Result<boost::json::value> call(util::ContextPtr ctx, std::string_view method,
                                        const boost::json::value& params);
  // Answers a request of the app-server; id is its raw JSON text.
  util::Status respond(util::ContextPtr ctx, std::string_view id, const boost::json::value& result);
  util::Status writeMessage(const codexRPCMessage& message);
  // Fails every waiting call with "codex app-server session closed", closes the child's input
  // and kills it. Harmless more than once.
  void Close();
  // Blocks until both read tasks have finished (after the child's end or Close).
  void waitReaders();

  // "initialize" with the client's name.
  util::Status initialize(util::ContextPtr ctx);
  // "thread/resume" of resumeSessionID when it is not blank, else "thread/start".
  util::Status startOrResumeThread(util::ContextPtr ctx, std::string_view resumeSessionID);

  // The run context of the session's events: thread, active turn, lifecycle ("active" when
  // empty; "waiting_input" adds the blocking kind "ready").
  protocol::RuntimeMeta runtimeMeta(std::string_view lifecycle);
  std::string threadIDValue();
  void setThreadID(std::string_view id);

  // ---- turns, compaction, context window, approvals
  // Sends the trimmed text: steers the running turn, else starts one. Blank text sends nothing.
  util::Status SendUserInput(util::ContextPtr ctx, std::string_view data);
  bool HasActiveTurn();
  util::Status Compact(util::ContextPtr ctx);
  util::Result<ContextWindowUsageAnswer> ContextWindowUsage(util::ContextPtr ctx);
  bool HasPendingPermissionRequest();
  // The cached request's raw id text (a string id keeps its quotes), or empty.
  std::string CurrentPermissionRequestID();
  // Answers the cached approval request with "approve" or "deny", exactly once.
  util::Status WritePermissionResponse(util::ContextPtr ctx, std::string_view decision);

  // ---- state used by the handlers (exposed for the runner and tests)
  void setActiveTurnID(std::string_view id);
  void clearActiveTurnID(std::string_view id);
  // A turn id from the answer to turn/start, turn/steer or a compaction. The reader thread may
  // already have handled that turn's completion (the answer and the notifications behind it race
  // to this point), so a turn seen completing is never made active again.
  void adoptTurnIDFromAnswer(std::string_view id);
  std::string activeTurn();
  std::pair<std::string, std::string> threadAndTurn();

 private:
  struct pendingCall;

  void readLoop(util::ContextPtr ctx);
  void readStderr(util::ContextPtr ctx);
  void handleLine(const util::ContextPtr& ctx, std::string_view line);
  void resolvePending(codexRPCMessage message);
  void failPending(std::optional<util::Error> err);
  void removePending(const std::string& key);
  boost::json::object threadRuntimeParams(util::Status* err);
  util::Result<boost::json::object> turnStartParams(const std::string& threadID,
                                                    const boost::json::value& input);
  std::string permissionMode();
  void emit(protocol::EventPtr event, const protocol::RuntimeMeta& meta);

  // approvals and requests of the app-server
  void handleServerRequest(const util::ContextPtr& ctx, const codexRPCMessage& message);

  // compaction
  void resetCompactionLifecycle();
  void setCompactionID(std::string_view id);
  void ensureCompactionID(std::string_view fallback);
  void setCompactionTurnID(std::string_view id);
  void clearCompactionTurnID(std::string_view id);
  bool isCompactionTurn(std::string_view id);
  void emitCompactionEvent(std::string_view status, std::string_view trigger,
                           std::string_view message);

  // notifications
  void handleNotification(const codexRPCMessage& message);
  void handleTurnCompleted(const boost::json::value& raw);
  void handleItemEvent(const boost::json::value& raw, std::string_view status);
  void handleCompactionItem(const boost::json::value& item, std::string_view turnID,
                            std::string_view status);
  void handleRawResponseItemCompleted(const boost::json::value& raw);
  void handleHookEvent(const boost::json::value& raw, std::string_view status);
  void handleDiffUpdate(std::string_view turnID, std::string_view diff);
  void handleTokenUsageUpdated(const boost::json::value& tokenUsage);
  void handleErrorNotification(const boost::json::value& raw);

  // assistant text, reasoning summaries, the ready prompt
  std::vector<std::string> appendAssistantDelta(std::string_view delta);
  std::vector<std::string> flushAssistantDelta();
  std::vector<std::string> drainAssistantLocked(bool flushAll);
  void emitAssistantChunks(const std::vector<std::string>& chunks, std::string_view turnID);
  void emitAssistantChunk(std::string_view text, std::string_view turnID);
  void emitAssistantCompletedText(std::string_view text, std::string_view turnID);
  void handleAgentMessageDelta(const boost::json::value& raw);
  void handleReasoningSummaryPartAdded(const boost::json::value& raw);
  void handleReasoningSummaryDelta(const boost::json::value& raw);
  void handleCompletedReasoningItem(const boost::json::value& item, std::string_view turnID);
  codexReasoningSummaryState* ensureReasoningSummaryState(std::string_view turnID,
                                                          std::string_view itemID);
  void emitReasoningSummaryState(codexReasoningSummaryState& state, bool completed);
  void emitReadyPromptAfterReply();

  codexSessionRunner* const runner_;
  const std::string sessionID_;
  const ExecRequest req_;
  const std::string cwd_;
  const EventSink sink_;
  const codexConfigDefaults defaults_;
  const codexSessionTimings timings_;

  std::shared_ptr<platform::Child> child_;
  std::shared_ptr<platform::PipeWriter> stdin_;
  std::shared_ptr<platform::PipeReader> stdout_;
  std::shared_ptr<platform::PipeReader> stderr_;
  std::thread stdoutTask_;
  std::thread stderrTask_;

  std::mutex writeMu_;  // one whole line at a time on the child's input
  std::atomic<int64_t> nextID_{0};

  std::mutex mu_;  // guards every field below
  std::map<std::string, std::shared_ptr<pendingCall>> pending_;
  std::optional<util::Error> readErr_;
  std::string threadID_;
  std::string activeTurnID_;
  std::deque<std::string> completedTurnIDs_;  // the last few turns seen completing
  std::string assistantTurnID_;
  std::string assistantBuffer_;
  std::string assistantEmitted_;
  std::string assistantLastFlushed_;
  std::string lastDiff_;
  std::optional<codexPendingApproval> pendingApproval_;
  uint64_t readyPromptSeq_ = 0;
  std::set<util::TimerService::TimerId> readyTimers_;
  std::string compactionID_;
  std::string compactionTurnID_;
  std::string compactionStatus_;
  std::string compactionEventID_;
  bool contextWindowReadUnsupported_ = false;
  std::map<std::string, codexReasoningSummaryState> reasoningSummaries_;
};

// Starts the Codex app-server child for the run (working directory cwd), performs the
// handshake and starts the thread, or resumes resumeSessionID when it is not blank. processCtx
// bounds the child and the read tasks, rpcCtx the handshake and thread requests. On failure the
// child is killed and nothing is left running.
util::Result<std::shared_ptr<codexAppSession>> newCodexAppSession(
    util::ContextPtr processCtx, util::ContextPtr rpcCtx, codexSessionRunner* runner,
    const ExecRequest& req, std::string cwd, EventSink sink, std::string_view resumeSessionID,
    codexSessionTimings timings = {});

// Starts a Codex app-server child without a thread (no runner, no sink); the model catalog
// uses it. Start failures as for newCodexAppSession.
util::Result<std::shared_ptr<codexAppSession>> startCodexAppServer(util::ContextPtr processCtx,
                                                                   std::string_view command,
                                                                   std::string_view cwd);

// The run's input writer of a Codex session: text goes out through SendUserInput.
class codexAppWriter final : public platform::WriteCloser {
 public:
  explicit codexAppWriter(std::shared_ptr<codexAppSession> session)
      : session_(std::move(session)) {}
  // The byte count of data once sent; "codex app session is unavailable" without a session.
  util::Result<size_t> Write(std::string_view data) override;
  util::Status Close() override { return util::Ok(); }

 private:
  std::shared_ptr<codexAppSession> session_;
};

}  // namespace quarvel::engine
