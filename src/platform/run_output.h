#pragma once
// Runs a program to its end and hands back what it printed: the child is bound to the given
// context (killed with its whole tree when the context ends) and its console window is hidden.

#include <string>

#include "platform/child.h"
#include "util/context.h"
#include "util/error.h"

namespace quarvel::platform {

struct OutputOptions {
  // Standard error is appended to standard output in the result (after it: the two pipes are
  // read apart, so their lines are not interleaved by time).
  bool IncludeStderr = false;
  // At most this many bytes of each stream are kept; the rest is read and dropped, so a child
  // that prints without end cannot exhaust memory.
  size_t MaxBytes = 16 << 20;
};

// The output of the program. Fails when it cannot start ("exec: ..."), when the context ended
// first (the context's error) or when it exits unsuccessfully ("exit status N", kErrExitStatus).
util::Result<std::string> RunForOutput(util::ContextPtr ctx, ChildOptions opts,
                                       OutputOptions options = {});

}  // namespace quarvel::platform
