#pragma once
// Claude Code stream-JSON steps of the fake agent program (see fake_claude.cpp).

#include <string>

namespace quarvel::fakeagent {

// What the steps need of the program around them.
struct StepIO {
  void (*record)(const std::string& kind, const std::string& value);
  void (*writeOut)(const std::string& text);  // standard output, unbuffered
  void (*writeErr)(const std::string& text);
  bool (*readLine)(std::string* line);  // one line of standard input
  int argc;
  char** argv;
};

// Runs op when it is one of the "claude-" steps. Returns false for any other op; otherwise true,
// with *exitCode set to the code to exit with, or -1 to go on with the scenario.
bool RunClaudeStep(const std::string& op, const std::string& arg, const StepIO& io, int* exitCode);

}  // namespace quarvel::fakeagent
