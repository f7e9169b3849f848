#pragma once
// PtyRunner: the stateful runner of mode "pty", behind every agent session and every command
// the user runs interactively. Run looks at the command line and picks one of these ways:
//   1. Claude Code resumed in its text mode (claude --resume ID, no print flag): through the
//      shell, input typed on its standard input, output read as text with prompt detection;
//   2./3. Codex through its app-server, at once, with a first prompt or to resume a thread;
//   4. Codex started lazily: the runner announces it waits for input and the first non-blank
//      input starts the app-server with that input as its first turn;
//   5. Claude Code in stream-JSON mode as a one-shot resumed print run, on Run's task;
//   6. Claude Code in stream-JSON mode as an interactive session on a background task, while
//      Run waits until the agent can take input and announces it;
//   anything else: a plain interactive child through the shell, input unchanged on its
//   standard input, both output streams read as text.
// No pseudo-terminal is used: every child talks through three pipes.
//
// Every launch takes a new run generation; its clean-up changes the runner only while that
// launch is still the latest. A stall watchdog (stream-JSON, Codex and resumed text-mode runs)
// warns after a silence of the agent and closes the run after a longer one, and is paused while
// the agent waits for the user. Every wait runs on the injected clock.
//
// Locking: one mutex, mu, guards the runner's fields; the Claude Code stream state and the
// diff tracker have locks of their own that are taken after it. mu is never held while writing
// to a child, waiting, calling the sink or calling into the Codex session, except for the
// session's two permission queries (the runner's lock comes before the session's).
//
// Tasks: the caller's Run; one reader per output stream; the watchdog; in path 6 the background
// stream task; the lazy Codex exit waiter; one short task per write of input or of an answer.
// The runner joins every task it started before it goes, so no thread, child or pipe outlives
// it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/claude_stream_state.h"
#include "engine/codex_app_session.h"
#include "engine/engine.h"
#include "engine/file_diffs.h"
#include "engine/text_stream.h"
#include "platform/child.h"
#include "platform/stream.h"
#include "util/clock.h"
#include "util/context.h"

namespace quarvel::engine {

// Every duration of the runner, and the clock they run on.
struct PtyRunnerTimings {
  // nullptr: the real clock.
  const util::Clock* clock = nullptr;
  // The stream run waits this long after its child started before it takes input.
  std::chrono::nanoseconds settlePause = std::chrono::milliseconds(50);
  // The readiness poll of the interactive stream-JSON session.
  std::chrono::nanoseconds readinessPoll = std::chrono::milliseconds(50);
  // How long input waits for a starting agent, and how often it looks.
  std::chrono::nanoseconds readyWait = std::chrono::seconds(10);
  std::chrono::nanoseconds readyWaitTick = std::chrono::milliseconds(20);
  // The stall watchdog.
  std::chrono::nanoseconds stallWatchdogTickInterval = std::chrono::seconds(10);
  std::chrono::nanoseconds stallWatchdogWarn1 = std::chrono::seconds(60);
  std::chrono::nanoseconds stallWatchdogWarn2 = std::chrono::seconds(90);
  std::chrono::nanoseconds stallWatchdogAbort = std::chrono::seconds(120);
  std::chrono::nanoseconds stallWatchdogAbortToolUse = std::chrono::seconds(600);
  // The live-tail debounce of the text readers.
  liveTailTimings liveTail;
  // How long a run ended by its context waits for its process task to report the exit.
  std::chrono::nanoseconds runTaskEndWait = std::chrono::seconds(5);
  // The quiet time before a Codex ready prompt.
  std::chrono::nanoseconds codexReadyPromptDelay = std::chrono::milliseconds(350);
  // The home folder holding Claude Code's transcripts; empty: $HOME.
  std::string homeDir;
};

// The runner's flags and counters at one moment (for diagnostics and tests).
struct PtyRunnerFlags {
  bool lazyStart = false;
  bool interactive = false;
  bool awaitingReadyPrompt = false;
  bool closed = false;
  bool suppressExitError = false;
  bool hasWriter = false;
  bool hasChild = false;
  bool hasCodexSession = false;
  bool stallWatchdogPaused = false;
  bool stallWatchdogRunning = false;
  uint64_t runGeneration = 0;
  // How often a watchdog has set its next tick.
  uint64_t stallWatchdogArmed = 0;
};

class PtyRunner final : public Engine,
                        public ProcessProvider,
                        public InteractiveStateProvider,
                        public FirstInputStarter,
                        public TurnStateProvider,
                        public ClaudeSessionProvider,
                        public ContextCompactor,
                        public ContextWindowUsageProvider,
                        public PermissionResponseWriter,
                        public PermissionModeSetter,
                        public codexSessionRunner {
 public:
  explicit PtyRunner(PtyRunnerTimings timings = {});
  // Closes the run and joins every task the runner started.
  ~PtyRunner() override;
  PtyRunner(const PtyRunner&) = delete;
  PtyRunner& operator=(const PtyRunner&) = delete;

  util::Status Run(util::ContextPtr ctx, ExecRequest req, EventSink sink) override;
  util::Status Write(util::ContextPtr ctx, std::string_view data) override;
  // Stops the run without waiting for it; Run reports the end as a normal finish.
  util::Status Close() override;

  engine::ProcessRef ProcessRef() override;
  std::string ClaudeSessionID() override;
  util::Result<ContextWindowUsageAnswer> ContextWindowUsage(util::ContextPtr ctx) override;
  util::Status Compact(util::ContextPtr ctx) override;
  bool HasActiveTurn() override;
  bool CanAcceptInteractiveInput() override;
  bool StartsOnFirstInput() override;
  bool HasPendingPermissionRequest() override;
  std::string CurrentPermissionRequestID() override;
  util::Status WritePermissionResponse(util::ContextPtr ctx, std::string_view decision) override;
  void SetPermissionMode(std::string_view mode) override;

  // codexSessionRunner (and the text and stream readers' hooks)
  std::string currentPermissionMode() override;
  void markOutputSeen() override;
  void markInteractiveReady() override;
  util::ContextPtr commandContext() override;
  void setAgentSessionID(std::string_view threadID) override;
  void pauseStallWatchdog() override;
  void restartStallWatchdog() override;

  PtyRunnerFlags Flags();

  // The lazy Codex start: the first non-blank input starts the app-server with it as the first
  // turn. Used by Write and by the placeholder writer of a lazy run.
  util::Status startCodexAppServerOnFirstInput(const std::string& cwd, const EventSink& sink,
                                               std::string_view firstInput, const ExecRequest& req);

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;

  const util::Clock& clock() const;
  uint64_t nextRunGeneration();
  void clearGeneration(uint64_t generation);
  // Arms the runner for a launch path (paths 2 to 6).
  void arm(uint64_t generation, const ExecRequest& req, const std::string& cwd,
           const EventSink& sink, bool lazy);
  util::Status endedByContext(const util::ContextPtr& ctx, const util::ContextPtr& done,
                              const std::string& sid);
  bool shouldSuppressExitError();
  bool readyLocked() const;

  util::Status runClaudeStream(util::ContextPtr ctx, const std::string& cwd, const EventSink& sink,
                               ExecRequest req);
  util::Status runInteractiveClaude(util::ContextPtr ctx, const std::string& cwd,
                                    const EventSink& sink, const ExecRequest& req);
  util::Status runLazyCodex(util::ContextPtr ctx, const std::string& cwd, const EventSink& sink,
                            const ExecRequest& req);
  util::Status runCodexAppServer(util::ContextPtr ctx, const std::string& cwd,
                                 const EventSink& sink, std::string_view initialPrompt,
                                 const ExecRequest& req);
  util::Status runClaudeResumeInteractive(util::ContextPtr ctx, const std::string& cwd,
                                          const EventSink& sink, ExecRequest req);
  util::Status runPlainChild(util::ContextPtr ctx, const std::string& cwd, const EventSink& sink,
                             const ExecRequest& req);
  void finishLazyProcess(std::optional<util::Error> err);

  util::Status waitForInteractiveReady(const util::ContextPtr& ctx);
  void sendLazyReadyPrompt(const EventSink& sink, const ExecRequest& req);
  // Runs write on a task of its own and waits for it or the end of ctx (then nullopt; the task
  // finishes on its own).
  std::optional<util::Status> writeRace(const util::ContextPtr& ctx,
                                        std::function<util::Status()> write);

  void startStallWatchdog(util::ContextPtr parent, const std::string& sessionID,
                          const EventSink& sink);
  void runStallWatchdog(util::ContextPtr ctx, std::string sessionID, EventSink sink);
  void emitClaudeStartingPhase(const EventSink& sink, const std::string& sessionID,
                               std::string_view resumeSessionID);

  void readOutput(const util::ContextPtr& ctx, platform::Reader& reader,
                  const std::string& sessionID, const std::string& stream, bool detectPrompt,
                  const EventSink& sink);
  void cacheTextPermissionPrompt(std::string_view message, const std::vector<std::string>& options);
  void normalizeSessionJSONL(const std::string& cwd, const std::string& sessionID);

  // Starts a task the runner joins before it goes.
  void spawn(std::string name, std::function<void()> fn);

  const PtyRunnerTimings timings_;

  std::mutex mu;  // guards every field below
  util::ContextPtr runCtx;
  std::function<void()> runCancel;
  std::shared_ptr<platform::WriteCloser> writer;
  std::shared_ptr<platform::Closer> closer;
  std::shared_ptr<platform::Closer> outputCloser;
  std::shared_ptr<platform::Child> cmd;
  bool closed = false;
  bool suppressExitError = false;
  bool lazyStart = false;
  bool interactive = false;
  bool awaitingReadyPrompt = false;
  util::ContextPtr processDone;  // ends (once) when the background process of path 4 or 6 ended
  std::function<void()> closeProcessDone;
  std::optional<util::Error> processErr;
  ExecRequest pendingReq;
  std::string pendingCWD;
  std::string currentDir;
  EventSink sink;
  std::shared_ptr<codexAppSession> codexSession;
  std::string permissionMode;
  uint64_t runGeneration = 0;
  std::optional<SteadyTime> lastEngineOutputAt;
  std::function<void()> stallWatchdogCancel;
  bool stallWatchdogPaused = false;
  uint64_t stallWatchdogArmed = 0;
  // The Claude Code stream fields (agent session id, pending control requests and prompt
  // options, tool-use flag, first-line flag, result-text key, catalog buffer, context-window
  // caches) and the file-edit diff fields (last tool, its target, file snapshots).
  ClaudeStreamState claude;
  FileDiffTracker diffs;

  std::mutex tasksMu;  // guards tasks
  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<task> tasks;
};

// A new, empty runner on the real clock.
std::shared_ptr<PtyRunner> NewPtyRunner();

// One closer for several (those present, in order): closes all, returns the first failure;
// nullptr when none is present.
std::shared_ptr<platform::Closer> multiCloser(
    std::vector<std::shared_ptr<platform::Closer>> closers);

// Waits for the first of: one of ctxs ending (returns its index), or delay passing on clock
// (returns -1; no delay waits without a limit). armed, when set, is called once the timer is
// set.
int waitFirst(const util::Clock& clock, std::optional<std::chrono::nanoseconds> delay,
              std::initializer_list<util::ContextPtr> ctxs,
              const std::function<void()>& armed = nullptr);

}  // namespace quarvel::engine
