#pragma once
// Every regular expression of the engine, compiled once and shared read-only by all tasks.
// ansiPattern works byte by byte (Latin-1), so it also matches across invalid UTF-8 inside an
// escape sequence; the others work on UTF-8 text.

#include <re2/re2.h>

namespace quarvel::engine {

struct EnginePatterns {
  RE2 ansiPattern;
  RE2 codexDiffPathPattern;
  RE2 codexStructuredStderrPattern;
  RE2 pythonTracebackStartPattern;
  RE2 javaExceptionStartPattern;
  RE2 javaStackLinePattern;
  RE2 pythonExceptionLinePattern;
  RE2 javaCauseLinePattern;
  RE2 stepLinePattern;
  RE2 stepDonePattern;
  RE2 pathTailPattern;
  RE2 diffGitStartPattern;
  RE2 diffHunkPattern;
  RE2 patchFilePattern;

  EnginePatterns();
};

const EnginePatterns& patterns();

}  // namespace quarvel::engine
