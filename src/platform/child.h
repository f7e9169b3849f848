#pragma once
// A child process: program, arguments, explicit environment, working directory and up to three
// pipes. Each child starts in a process group of its own (a kill-on-close job object on
// Windows), so Kill ends the whole tree the command started, including grandchildren that keep
// the pipes open. A child bound to a context is killed, with its whole group, when that context
// ends. Every started child is reaped, whether or not anyone waits for it. The console window of
// a Windows child is hidden.
//
//   Child c(ctx, ChildSpec{.Path = "sh", .Args = {"-c", "echo hi"}});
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

struct ChildSpec {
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
};

// Identity of Wait's failure when the child ended unsuccessfully ("exit status 3",
// "signal: killed"); ExitCode then tells the code.
extern const util::ErrorKind kErrExitStatus;

class Child {
 public:
  // ctx may be null: the child is then bound to nothing.
  Child(util::ContextPtr ctx, ChildSpec opts);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  ChildSpec& Spec();
  const ChildSpec& Spec() const;

  // Pipes, requested before Start. A stream without a pipe is the null device.
  util::Result<std::shared_ptr<PipeWriter>> StdinPipe();
  util::Result<std::shared_ptr<PipeReader>> StdoutPipe();
  util::Result<std::shared_ptr<PipeReader>> StderrPipe();

  // Starts the child. Fails when already started, when the context has already ended, when the
  // program cannot be found or the working directory does not exist.
  util::Status Start();
  // Waits for the child to exit (safe to call from several threads and more than once). Ok for
  // exit status 0; otherwise an error of kind kErrExitStatus. The read ends of the pipes stay
  // open: readers see the end of their streams only when every process holding them has ended.
  util::Status Wait();
  // Kills the child's whole process group (job). Harmless when the child has already ended.
  util::Status Kill();

  bool Started() const;
  // Operating-system id of the started child; 0 before Start.
  int Pid() const;
  // After Wait: the exit status, or -1 when the child was ended by a signal. Absent before.
  std::optional<int> ExitCode() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// Looks a program name up on the server's PATH as the platform would when starting it
// (PATHEXT on Windows). A name with a path separator is only checked. Fails with
// exec: "<name>": executable file not found in $PATH (%PATH% on Windows).
util::Result<std::string> LookPath(const std::string& name);

}  // namespace quarvel::platform
