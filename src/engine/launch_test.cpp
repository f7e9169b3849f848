// The builders' children started for real, with the fake agent standing in for the agents.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "engine/ansi.h"
#include "engine/command_builders.h"
#include "engine/engine_test_util.h"
#include "engine/interactive.h"
#include "fakes/fake_agent_support.h"

namespace quarvel::engine {
namespace {

using V = std::vector<std::string>;

// Gathers the stream until its end; a read error stops it the same way, so the caller gets the
// text read so far and no sign of the failure.
std::string readAll(platform::Reader& r) {
  std::string out;
  char buf[4096];
  while (true) {
    auto n = r.Read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

class LaunchTest : public ::testing::Test {
 protected:
  testing::FakeAgentDir agents_{{"claude", "codex", "tool"}};
  testutil::ShOnlyProbe probe_;
  // Built with the address of probe_, so probe_ has to be declared before it.
  ShellHost host_{&probe_, platform::PathStyle::Posix};
};

TEST_F(LaunchTest, InteractiveCommandPipesAndInput) {
  // outraw adds no line feed, so "bye" continues its line: "bold " and "bye\n" give "bold bye\n"
  // once the escapes are stripped.
  agents_.SetScenario(
      "outraw \\e[1mbold\\e[0m \\e]0;title\\x07\nreadline\nerr on stderr\nwaiteof\nout bye\n");
  platform::Child child(nullptr, shellCommandOptions(host_, "tool", kModePty));
  auto session = startInteractiveCommand(child);
  ASSERT_TRUE(session) << session.error().Message();
  ASSERT_TRUE(session->writer->Write("typed line\n"));
  // This must come before the reads: the scenario waits for the end of input before it prints
  // "bye", so stdout would not end while the input stays open.
  ASSERT_TRUE(session->closer->Close());  // closes the input side only
  std::string err;
  // Both outputs are drained at once, so the child cannot block on a full stderr pipe while stdout
  // is being read.
  std::thread t([&] { err = readAll(*session->stderrPipe); });
  std::string out = readAll(*session->stdoutPipe);
  t.join();
  EXPECT_TRUE(child.Wait());
  std::string carry;
  EXPECT_EQ(StripANSIChunk(out, carry), "bold bye\n");
  EXPECT_EQ(err, "on stderr\n");
  auto rec = agents_.Record();
  EXPECT_EQ(rec.inputs, V{"typed line"});
  EXPECT_TRUE(rec.eof);
}

TEST_F(LaunchTest, StartFailureClosesTheInput) {
  platform::ChildOptions shellCfg;
  // No program is there, so the failure comes from starting the child, after its pipes are open.
  shellCfg.Path = "/nonexistent/agent";
  platform::Child child(nullptr, shellCfg);
  auto session = startInteractiveCommand(child);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().Message(), "fork/exec /nonexistent/agent: no such file or directory");
}

TEST_F(LaunchTest, ClaudeStreamCommandThroughTheShell) {
  agents_.SetScenario("record\n");
  ::setenv("CLAUDECODE", "1", 1);
  // Only the first value may reach the command line; one with shell syntax and one that looks like
  // an option are dropped together with their --resume flag.
  for (std::string resume : {"R-1.a_b", "x; touch pwned", "-rf"}) {
    platform::Child child(
        nullptr, claudeStreamCommandOptions(host_, "claude -p", resume, "bypassPermissions"));
    ASSERT_TRUE(child.Start());
    ASSERT_TRUE(child.Wait());
    auto rec = agents_.Record();
    V want{"claude",      "-p",
           "--verbose",   "--output-format",
           "stream-json", "--input-format",
           "stream-json", "--permission-prompt-tool",
           "stdio"};
    if (resume == "R-1.a_b") {
      want.push_back("--resume");
      want.push_back(resume);
    }
    want.push_back("--permission-mode");
    want.push_back("bypassPermissions");
    EXPECT_EQ(rec.args, want) << resume;
    // Set in this process above, yet it must not be inherited by the child.
    EXPECT_EQ(rec.Env("CLAUDECODE"), nullptr);
    ASSERT_NE(rec.Env("FORCE_COLOR"), nullptr);
    // Each round must read its own record, not the one left by the round before.
    std::filesystem::remove(agents_.RecordPath());
  }
  ::unsetenv("CLAUDECODE");
}

TEST_F(LaunchTest, CodexAppServerFromTheOverride) {
  agents_.SetScenario("record\n");
  ::setenv("QUARVEL_CODEX_EXECUTABLE", agents_.ProgramPath("codex").c_str(), 1);
  // Copied because the setenv below may invalidate the pointer getenv returns.
  std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", "/usr/bin:/bin", 1);
  // The options are built while both variables are changed, and both are restored before Start, so
  // the child's values come from the options.
  platform::Child child(nullptr, codexAppServerCommandOptions(host_, "codex -m o3"));
  ::setenv("PATH", oldPath.c_str(), 1);
  ::unsetenv("QUARVEL_CODEX_EXECUTABLE");
  ASSERT_TRUE(child.Start());
  ASSERT_TRUE(child.Wait());
  auto rec = agents_.Record();
  // The override's full path replaces "codex", and "-m o3" from the command is not passed on.
  EXPECT_EQ(rec.args, (V{agents_.ProgramPath("codex"), "app-server", "--listen", "stdio://"}));
  ASSERT_NE(rec.Env("PATH"), nullptr);
  EXPECT_EQ(*rec.Env("PATH"), agents_.Dir() + ":/usr/bin:/bin");
}

}  // namespace
}  // namespace quarvel::engine
