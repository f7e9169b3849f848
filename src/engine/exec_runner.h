#pragma once
// The runner of mode "exec": runs one command line to completion through the shell, with no
// input, and turns both output streams into events through a GenericParser each, framed by
// the run's state changes and its execution log ("started", "finished" with the exit code).

#include <memory>
#include <mutex>
#include <string>

#include "engine/engine.h"
#include "platform/child.h"

namespace quarvel::engine {

class ExecRunner final : public Engine, public ProcessProvider {
 public:
  util::Status Close() override;
  util::Status Run(util::ContextPtr ctx, ExecRequest req, EventSink sink) override;
  util::Status Write(util::ContextPtr ctx, std::string_view data) override;
  engine::ProcessRef ProcessRef() override;

 private:
  void clear();

  std::mutex mu;
  std::shared_ptr<platform::Child> cmd;
  std::string executionID;
  std::string command;
  std::string cwd;
};

}  // namespace quarvel::engine
