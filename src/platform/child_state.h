#pragma once
// The shared state of a Child and the OS calls behind it, one implementation per platform
// (child_posix.cpp, child_windows.cpp). Private to the platform layer.

#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/child.h"

namespace quarvel::platform {

struct Child::State {
  util::ContextPtr ctx;
  ChildSpec opts;

  std::mutex mu;
  std::condition_variable cv;
  NativeHandle childEnd[3] = {kInvalidHandle, kInvalidHandle, kInvalidHandle};  // pipe ends
  bool started = false;
  int pid = 0;
  NativeHandle process = kInvalidHandle;  // Windows: the process handle
  NativeHandle job = kInvalidHandle;      // Windows: the job object
  bool waiting = false;                   // a thread waits for the exit
  bool exited = false;                    // the exit status is known
  bool reaped = false;                    // POSIX: the zombie has been collected
  int exitCode = 0;
  std::optional<util::Error> waitErr;
  uint64_t ctxCallback = 0;

  // Releases every handle; reaps a POSIX child (in the background when it still runs).
  ~State();
  // Kills the whole process group (job); nothing once the child is gone for good.
  void killGroup();
  // Closes the parent's copies of the child's pipe ends (after a spawn, whatever its result).
  void closeChildEnds();
};

namespace native {

// Starts the child described by s.opts with s.mu held; on success sets pid (and process, job)
// and started. The child's pipe ends are closed either way.
util::Status Spawn(Child::State& s, const std::string& program);

struct ExitResult {
  int code = -1;  // -1 when ended by a signal or unknown
  std::optional<util::Error> err;
};
// Waits for the started child's exit without holding s.mu.
ExitResult AwaitExit(Child::State& s);

}  // namespace native
}  // namespace quarvel::platform
