/*
 * Compiles the regular expressions once, checks that each of them compiled, and hands out one
 * shared instance. A broken expression thus shows up at the first call of patterns(), not as a
 * match that silently fails later.
 */
#include "engine/patterns.h"

#include <stdexcept>

namespace quarvel::engine {

namespace {

RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  // The constructor below checks ok() itself and puts the pattern into its exception, so RE2's own
  // error log is turned off.
  o.set_log_errors(false);
  return o;
}

RE2::Options utf8() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

}  // namespace

EnginePatterns::EnginePatterns()
    : ansiPattern(
          R"((?:\x1B\[[0-?]*[ -/]*[@-~]|\x1B\][^\x07\x1B]*(?:\x07|\x1B\\)|\x1B[@-_]|[\x00-\x08\x0B\x0C\x0E-\x1F\x7F]))",
          latin1()),
      codexDiffPathPattern(R"(^diff --git a/(.+) b/(.+)$)", utf8()),
      codexStructuredStderrPattern(
          R"(^\d{4}-\d{2}-\d{2}T[^\s]+\s+(TRACE|DEBUG|INFO|WARN|ERROR)\s+[A-Za-z0-9_.:-]+:)",
          utf8()),
      pythonTracebackStartPattern(R"(^Traceback \(most recent call last\):$)", utf8()),
      javaExceptionStartPattern(R"(^Exception in thread )", utf8()),
      javaStackLinePattern(R"(^\s+at\s+)", utf8()),
      pythonExceptionLinePattern(
          R"(^[A-Za-z_][A-Za-z0-9_\.]*Error: .+|^[A-Za-z_][A-Za-z0-9_\.]*Exception: .+)", utf8()),
      javaCauseLinePattern(R"(^Caused by: )", utf8()),
      stepLinePattern(
          R"(^(?:[•*\-]\s*)?(Installing|Reading|Updating|Creating|Running|Thinking|Analyzing|Writing|Editing|Checking|Loading|Searching|Inspecting|Planning|Applying|Resolving|Building|Compiling|Testing|Reviewing|Opening|Exploring)\b.*$)",
          utf8()),
      stepDonePattern(R"(^(?:[•*\-]\s*)?(Done|Completed|Finished|Resolved)\b.*$)", utf8()),
      pathTailPattern(R"(([A-Za-z0-9_./\\-]+\.[A-Za-z0-9_+-]+)$)", utf8()),
      diffGitStartPattern(R"(^diff --git a/(.+) b/(.+)$)", utf8()),
      diffHunkPattern(R"(^@@ .+ @@)", utf8()),
      patchFilePattern(R"(^\*\*\* (Update|Add|Delete) File:\s+(.+)$)", utf8()) {
  // RE2 does not throw on a bad expression but keeps an error state, so each one has to be asked.
  // A new pattern must be added to this list as well as to the initialisers, or it goes unchecked.
  for (const RE2* re :
       {&ansiPattern, &codexDiffPathPattern, &codexStructuredStderrPattern,
        &pythonTracebackStartPattern, &javaExceptionStartPattern, &javaStackLinePattern,
        &pythonExceptionLinePattern, &javaCauseLinePattern, &stepLinePattern, &stepDonePattern,
        &pathTailPattern, &diffGitStartPattern, &diffHunkPattern, &patchFilePattern}) {
    if (!re->ok()) throw std::logic_error("engine pattern does not compile: " + re->pattern());
  }
}

const EnginePatterns& patterns() {
  // Built on the first call; C++ makes concurrent first callers wait for it. If the constructor
  // throws, the next call tries again.
  static const EnginePatterns p;
  return p;
}

}  // namespace quarvel::engine
