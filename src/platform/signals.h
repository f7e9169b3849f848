#pragma once
// Process-wide signal set-up for child processes and pipes.

namespace quarvel::platform {

// Ignores SIGPIPE for the whole process (once), so a write to a pipe whose reader has gone
// fails with "broken pipe" instead of ending the server. Children get the default back.
// Does nothing on Windows.
void IgnoreSigpipe();

}  // namespace quarvel::platform
