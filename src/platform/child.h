#pragma once
// A child process: program, arguments, explicit environment, working directory and up to three
// pipes. Each child starts in a process group of its own (a kill-on-close job object on
// Windows), so Kill ends the whole tree the command started, including grandchildren that keep
// the pipes open. A child bound to a context is killed, with its whole group, when that context
// ends. A Child owns its process: it can be moved, not copied, and Close or the destructor
// stops it for good (the whole group killed, then the child reaped on the calling thread). The
// console window of a Windows child is hidden.
//
//   Child c(ctx, ChildOptions{.Path = "sh", .Args = {"-c", "echo hi"}});
//   auto out = c.StdoutPipe();   // before Start
//   c.Start();  ... read *out until the end ...  c.Wait();

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pipe.h"
#include "util/context.h"
#include "util/error.h"

namespace quarvel::platform {

struct ChildOptions {
  // The program: a path, or a bare name looked up on the server's PATH when the child starts.
  std::string Path;
  // The arguments after the program name.
  std::vector<std::string> Args;
  // "NAME=value" entries; absent means the server's own environment.
  std::optional<std::vector<std::string>> Env;
  // Working directory; empty means the server's current directory.
  std::string Dir;
  // Hide the child's console window (Windows only).
  bool HideWindow = true;
  // Windows only: the arguments go onto the command line as they stand, joined by blanks,
  // instead of quoted for the C runtime's parser; for programs that read their command line by
  // rules of their own (cmd.exe /C).
  bool RawArgs = false;
};

// Identity of Wait's failure when the child ended unsuccessfully ("exit status 3",
// "signal: killed"); ExitCode then tells the code.
extern const util::ErrorKind kErrExitStatus;

class Child {
 public:
  // ctx may be null: the child is then bound to nothing.
  Child(util::ContextPtr ctx, ChildOptions opts);
  // Stops the child as Close does.
  ~Child();
  Child(Child&& other) noexcept;
  // Stops the child this one held, then takes over other's.
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  ChildOptions& Options();
  const ChildOptions& Options() const;

  // Pipes, requested before Start. A stream without a pipe is the null device.
  util::Result<std::shared_ptr<PipeWriter>> StdinPipe();
  util::Result<std::shared_ptr<PipeReader>> StdoutPipe();
  util::Result<std::shared_ptr<PipeReader>> StderrPipe();

  // Starts the child. Fails when already started, when the context has already ended, when the
  // program, an argument, an environment entry or the working directory holds a NUL byte (the
  // system would cut the text there), when the program cannot be found or the working directory
  // does not exist.
  util::Status Start();
  // Waits for the child to exit (safe to call from several threads and more than once). Ok for
  // exit status 0; otherwise an error of kind kErrExitStatus. The read ends of the pipes stay
  // open: readers see the end of their streams only when every process holding them has ended.
  util::Status Wait();
  // Kills the child's whole process group (job) and, while the child itself runs, the processes
  // it started that left the group (found by their parents on Linux). Harmless when the child
  // has already ended.
  util::Status Kill();
  // Kill, and on top of it every other process that still holds one of the child's pipes,
  // wherever it went in the process tree (a double-forked daemon; found in /proc on Linux).
  // Scans every process of the machine: for when Kill was not enough.
  util::Status KillTree();
  // Stops the child for good: kills its whole group, waits for it and reaps it. Does nothing
  // before Start or when already closed; the destructor does the same.
  void Close();

  bool Started() const;
  // Operating-system id of the started child; 0 before Start.
  int Pid() const;
  // After Wait: the exit status, or -1 when the child was ended by a signal. Absent before.
  std::optional<int> ExitCode() const;

  struct State;

 private:
  std::shared_ptr<State> st_;  // null once moved from
};

// Looks a program name up on the server's PATH as the platform would when starting it
// (PATHEXT on Windows). A name with a path separator is only checked. Fails with
// exec: "<name>": executable file not found in $PATH (%PATH% on Windows).
util::Result<std::string> LookPath(const std::string& name);

}  // namespace quarvel::platform
