#pragma once
// The runner of mode "exec": runs one command line to completion through the shell, with no
// input, and turns both output streams into events through a GenericParser each, framed by
// the run's state changes and its execution log ("started", "finished" with the exit code).
//
// The run ends when the command has exited and its output is read to the end. Output that a
// process outside the command's group keeps open (setsid, a double-forked daemon) is read for
// a short grace after the exit; then whatever of the tree can still be found is killed and the
// rest of the output dropped, so the run never hangs on it.
//
// The readers hand what they read to an output pump, whose own thread calls the sink: a slow
// sink holds neither the readers nor the command up until the pump's byte bound is reached.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "engine/engine.h"
#include "engine/output_pump.h"
#include "platform/child.h"

namespace quarvel::engine {

struct ExecRunnerTimings {
  // How long the output may stay open once the command has exited or was killed.
  std::chrono::milliseconds outputGrace{1000};
};

class ExecRunner final : public Engine, public ProcessProvider, public OutputCoalescing {
 public:
  ExecRunner() = default;
  explicit ExecRunner(ExecRunnerTimings timings, OutputPumpLimits pumpLimits = {})
      : timings(timings), pumpLimits(pumpLimits) {}

  // Stops the run; a run that has not started its command yet never starts it. The exit that
  // follows is reported as a normal finish.
  util::Status Close() override;
  util::Status Run(util::ContextPtr ctx, ExecRequest req, EventSink sink) override;
  util::Status Write(util::ContextPtr ctx, std::string_view data) override;
  engine::ProcessRef ProcessRef() override;
  void SetLineCoalescing(LineCoalescingPolicy policy) override;

 private:
  void clear();

  const ExecRunnerTimings timings{};
  const OutputPumpLimits pumpLimits{};
  std::mutex mu;  // guards the fields below
  std::shared_ptr<platform::Child> cmd;
  std::string executionID;
  std::string command;
  std::string cwd;
  bool closed = false;  // Close was called
  LineCoalescingPolicy lineCoalescing;
};

}  // namespace quarvel::engine
