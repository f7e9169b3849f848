#pragma once
// The runner contract. Every command a session runs (a one-shot shell command, Claude Code,
// Codex or a plain interactive program) is driven through Engine: Run blocks for the whole
// run and emits its events through the sink, Write delivers input, Close stops the run. The
// optional capabilities are separate interfaces that the session runtime finds on a runner with
// dynamic_cast; a runner without one counts as answering false, empty or ErrInputNotSupported.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/mode.h"
#include "protocol/event.h"
#include "protocol/records.h"
#include "protocol/runtime_meta.h"
#include "util/context.h"
#include "util/error.h"

namespace quarvel::engine {

// Fixed error values, compared by identity.
extern const util::ErrorKind ErrInputNotSupported;        // "input not supported"
extern const util::ErrorKind ErrNoPendingControlRequest;  // "no pending control request"

// One run. A value: a runner copies it and never writes back. The embedded run metadata's
// fields are the request's own (ExecutionID, ResumeSessionID, Engine, ...); Command, CWD and
// PermissionMode here hide the metadata's fields of the same name.
struct ExecRequest : protocol::RuntimeMeta {
  std::string Command;         // required
  std::string CWD;             // empty: the server's current directory
  std::string SessionID;       // required; every event carries it
  engine::Mode Mode;           // "exec" or "pty"
  std::string PermissionMode;  // empty: none
  std::string InitialInput;    // delivered once the agent is ready; empty: none

  const protocol::RuntimeMeta& Meta() const { return *this; }
  protocol::RuntimeMeta& Meta() { return *this; }
};

// Receives every event of a run. Called from several tasks at once; may be empty, and then
// every event is dropped.
using EventSink = std::function<void(const protocol::EventPtr&)>;

// Hands the event to the sink when there is one.
void sendEvent(const EventSink& sink, const protocol::EventPtr& event);

struct ProcessRef {
  int RootPID = 0;  // 0 when no process runs
  std::string ExecutionID;
  std::string Command;
  std::string CWD;
  std::string Source;  // "exec", "pty", "codex" or "claude"

  bool operator==(const ProcessRef&) const = default;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Stops whatever runs; callable from any task, before, during or after Run, more than once.
  virtual util::Status Close() = 0;
  // Performs one run and blocks until it is over; the context bounds it.
  virtual util::Status Run(util::ContextPtr ctx, ExecRequest req, EventSink sink) = 0;
  // Delivers user input; the context bounds the wait for the write.
  virtual util::Status Write(util::ContextPtr ctx, std::string_view data) = 0;
};

using EngineFactory = std::function<std::shared_ptr<Engine>()>;

class ProcessProvider {
 public:
  virtual ~ProcessProvider() = default;
  virtual engine::ProcessRef ProcessRef() = 0;
};

class InteractiveStateProvider {
 public:
  virtual ~InteractiveStateProvider() = default;
  virtual bool CanAcceptInteractiveInput() = 0;
};

// A runner that starts its agent with the first input it is given: until then it takes input
// although it reports none as accepted.
class FirstInputStarter {
 public:
  virtual ~FirstInputStarter() = default;
  virtual bool StartsOnFirstInput() = 0;
};

class TurnStateProvider {
 public:
  virtual ~TurnStateProvider() = default;
  virtual bool HasActiveTurn() = 0;
};

class ClaudeSessionProvider {
 public:
  virtual ~ClaudeSessionProvider() = default;
  virtual std::string ClaudeSessionID() = 0;
};

class ContextCompactor {
 public:
  virtual ~ContextCompactor() = default;
  virtual util::Status Compact(util::ContextPtr ctx) = 0;
};

// The agent's token use and whether it is known.
struct ContextWindowUsageAnswer {
  protocol::ContextWindowUsage Usage;
  bool Known = false;
};

class ContextWindowUsageProvider {
 public:
  virtual ~ContextWindowUsageProvider() = default;
  virtual util::Result<ContextWindowUsageAnswer> ContextWindowUsage(util::ContextPtr ctx) = 0;
};

class PermissionResponseWriter {
 public:
  virtual ~PermissionResponseWriter() = default;
  virtual std::string CurrentPermissionRequestID() = 0;
  virtual bool HasPendingPermissionRequest() = 0;
  virtual util::Status WritePermissionResponse(util::ContextPtr ctx, std::string_view decision) = 0;
};

class PermissionModeSetter {
 public:
  virtual ~PermissionModeSetter() = default;
  virtual void SetPermissionMode(std::string_view mode) = 0;
};

// A new, empty one-shot runner.
std::shared_ptr<Engine> NewExecRunner();

}  // namespace quarvel::engine
