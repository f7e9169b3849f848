#pragma once
// Starting a plain interactive child with its three pipes (no pseudo-terminal).

#include <functional>
#include <memory>

#include "platform/child.h"
#include "platform/stream.h"

namespace quarvel::engine {

// Closes writer, then output, then reader, each when present; returns the error of closing
// reader (none when absent).
struct interactiveCloser final : platform::Closer {
  std::shared_ptr<platform::Closer> reader;
  std::shared_ptr<platform::Closer> writer;
  std::shared_ptr<platform::Closer> output;
  util::Status Close() override;
};

// A closer that calls a function.
struct closeFunc final : platform::Closer {
  std::function<util::Status()> fn;
  explicit closeFunc(std::function<util::Status()> f) : fn(std::move(f)) {}
  util::Status Close() override { return fn ? fn() : util::Ok(); }
};

struct interactiveSession {
  std::shared_ptr<platform::PipeReader> stdoutPipe;
  std::shared_ptr<platform::PipeReader> stderrPipe;
  std::shared_ptr<platform::PipeWriter> writer;  // the child's standard input
  std::shared_ptr<platform::Closer> closer;      // closes the child's input side
};

// Opens the child's three pipes and starts it. On failure the input pipe, when already open,
// is closed and the error returned.
util::Result<interactiveSession> startInteractiveCommand(platform::Child& child);

}  // namespace quarvel::engine
