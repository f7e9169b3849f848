/*
 * Builds test data for code that reads native agent histories. Free functions produce transcript
 * lines, log rows and runtimes, while NativeHome writes transcripts and Codex threads under a
 * single temporary home. Its natives member points both readers at that home, so a test fills the
 * home first and then passes natives to the code under test.
 */
#pragma once
// A temporary home with Claude Code transcripts and a Codex thread database, and the native
// readers pointed at it, for the tests of the mirror loads and the session list.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/claudesync/env.h"
#include "data/claudesync/test_home.h"
#include "data/codexsync/test_home.h"
#include "gateway/mirror_records.h"

namespace quarvel::gateway::nativetest {

// The arguments are pasted in without JSON escaping, so a quote, backslash or line break in them
// must already be escaped by the caller. An empty cwd leaves the key out altogether instead of
// writing an empty value.
inline std::string claudeUserLine(const std::string& sid, const std::string& text,
                                  const std::string& ts, const std::string& cwd = "") {
  std::string l = "{\"type\":\"user\",\"sessionId\":\"" + sid + "\"";
  if (!cwd.empty()) l += ",\"cwd\":\"" + cwd + "\"";
  return l + ",\"timestamp\":\"" + ts + "\",\"message\":{\"role\":\"user\",\"content\":\"" + text +
         "\"}}";
}
// Here the content is an array holding one text block, unlike the plain string of a user line. The
// arguments need the same escaping by the caller.
inline std::string claudeAssistantLine(const std::string& sid, const std::string& text,
                                       const std::string& ts) {
  return "{\"type\":\"assistant\",\"sessionId\":\"" + sid + "\",\"timestamp\":\"" + ts +
         "\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"" +
         text + "\"}]}}";
}

inline data::SnapshotLogEntry logRow(std::string kind, std::string message) {
  data::SnapshotLogEntry e;
  e.Kind = std::move(kind);
  e.Message = std::move(message);
  return e;
}

// All four parameters are strings, so swapped arguments still compile; the resume ID comes before
// the command.
inline data::SessionRuntime runtimeOf(std::string resumeID, std::string command,
                                      std::string source = "", std::string engine = "") {
  data::SessionRuntime r;
  r.ResumeSessionID = std::move(resumeID);
  r.Command = std::move(command);
  r.Source = std::move(source);
  r.Engine = std::move(engine);
  return r;
}

using data::codexsync::testing::CodexThreadRow;

class NativeHome {
 public:
  // The lambda keeps its own copy of the path, so natives can be copied elsewhere without
  // referring back to this object.
  NativeHome() {
    natives.Claude = claude.env;
    const std::string home = claude.home.path();
    natives.Codex.UserHomeDir = [home]() -> util::Result<std::string> { return home; };
  }

  // projects/<folder of cwd>/<sid>.jsonl with the lines, modified at the Unix second mtime.
  std::string Transcript(const std::string& cwd, const std::string& sid,
                         const std::vector<std::string>& lines, int64_t mtime = 0) {
    return claude.Transcript(data::claudesync::EncodeCWDToProjectDir(cwd), sid + ".jsonl", lines,
                             mtime);
  }

  // The default update time is fixed, so threads added without one tie; a test of ordering has to
  // pass its own values.
  void AddCodexThread(std::string id, std::string cwd, int64_t updated = 1'772'000'100,
                      std::string source = "cli", std::string threadSource = "",
                      std::string title = "thread") {
    CodexThreadRow r;
    r.id = std::move(id);
    r.cwd = std::move(cwd);
    r.updated = updated;
    r.source = std::move(source);
    r.threadSource = std::move(threadSource);
    r.title = std::move(title);
    addCodexThread(r);
  }
  // Takes a full row, for tests that set it up themselves. It writes under the same path that the
  // Codex home lambda returns, which is how the reader finds the thread.
  void addCodexThread(const CodexThreadRow& r) {
    data::codexsync::testing::WriteCodexThread(claude.home.path(), r);
  }

  // Reads the test home's clock, not the system's, so expected times should be derived from here.
  util::Time Now() const { return claude.clock.Now(); }

  data::claudesync::testing::TestHome claude;
  NativeHistories natives;
};

}  // namespace quarvel::gateway::nativetest
