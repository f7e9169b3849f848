#pragma once
// What the fake agent's step files share: recording, unbuffered output and line input.

#include <string>

namespace quarvel::fake {

// Appends one "kind<TAB>value" line to the record file.
void record(const std::string& kind, const std::string& value);
// Writes all of s to the descriptor (exits when the reader is gone).
void writeAll(int fd, const std::string& s);
// One line of standard input without its line feed; false at the end of input.
bool readLine(std::string* line);
// Ends the fake with a message on standard error and exit status 3: a scenario expectation
// failed.
[[noreturn]] void fail(const std::string& message);

// Steps that play a Codex app-server (fake_app_server.cpp). True when op is one of them.
bool runAppServerStep(const std::string& op, const std::string& arg);

}  // namespace quarvel::fake
