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
  ChildOptions opts;

  std::mutex mu;
  std::condition_variable cv;
  NativeHandle childEnd[3] = {kInvalidHandle, kInvalidHandle, kInvalidHandle};  // pipe ends
  uint64_t pipeID[3] = {0, 0, 0};  // identity of each pipe (Linux: its inode), 0 when none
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

  // Releases every handle. Never blocks: Child stops and reaps its process before letting go.
  ~State();
  // Kills the whole process group (job), and the processes the running child started that left
  // it; with pipeHolders also every other process holding one of the pipes. Nothing once the
  // child is gone for good.
  void killTree(bool pipeHolders);
  // After the exit is known: collects the POSIX zombie kept for killTree (nothing on Windows).
  void reap();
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

// The record of running children (child_records.h): a child was started, a child was reaped.
void RecordChildStarted(int pid);
void RecordChildReaped(int pid);

#ifdef __linux__
struct ProcStat {
  char state = '?';  // R, S, D, Z (zombie), X (dead), ...
  int ppid = 0;
  int group = 0;                 // process group
  unsigned long long start = 0;  // start time since boot, in clock ticks
};
// The parent, group and start time of a process from /proc/<pid>/stat.
std::optional<ProcStat> ReadProcStat(int pid);
#endif

}  // namespace native
}  // namespace quarvel::platform
