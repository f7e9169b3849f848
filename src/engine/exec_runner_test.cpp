#include "engine/exec_runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "engine/engine_test_util.h"
#include "engine/generic_parser.h"
#include "engine/shell.h"
#include "fakes/fake_agent_support.h"
#include "support/temp_dir.h"

namespace quarvel::engine {
namespace {

using testutil::Collector;
using testutil::Summary;
using V = std::vector<std::string>;

class ExecRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { setShellHostForTest(&host_); }
  void TearDown() override { setShellHostForTest(nullptr); }

  ExecRequest request(std::string command) {
    ExecRequest r;
    r.SessionID = "s1";
    r.Command = std::move(command);
    r.CWD = std::filesystem::temp_directory_path().string();
    r.Mode = kModeExec;
    return r;
  }

  testutil::ShOnlyProbe probe_;
  ShellHost host_{&probe_, platform::PathStyle::Posix};
};

bool processRuns(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Waits (bounded) until pred holds.
template <class F>
bool eventually(F pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

TEST_F(ExecRunnerTest, SuccessfulRun) {
  ExecRunner r;
  Collector c;
  auto req = request("printf 'one\\ntwo\\n'");
  ASSERT_TRUE(r.Run(nullptr, req, c.Sink()));
  EXPECT_EQ(c.Summaries(),
            (V{"session_state active command started", "log started||printf 'one\\ntwo\\n'",
               "log stdout|stdout|one", "log stdout|stdout|two", "log finished|||0",
               "session_state closed command finished"}));
  auto evs = c.Events();
  std::string execID = evs[0]->Meta().ExecutionID;
  EXPECT_TRUE(execID.starts_with("exec-")) << execID;
  for (const auto& ev : evs) {
    EXPECT_EQ(ev->Meta().ExecutionID, execID);
    EXPECT_EQ(ev->SessionID(), "s1");
  }
  // State events carry the command and directory; logs only the execution id.
  EXPECT_EQ(evs[0]->Meta().Command, req.Command);
  EXPECT_EQ(evs[0]->Meta().CWD, req.CWD);
  EXPECT_EQ(evs.back()->Meta().CWD, req.CWD);
  EXPECT_EQ(evs[1]->Meta().Command, "");
  EXPECT_EQ(evs[2]->Meta().CWD, "");
}

TEST_F(ExecRunnerTest, ExitStatusStderrAndParsedBlocks) {
  {
    ExecRunner r;
    Collector c;
    auto st = r.Run(nullptr, request("echo oops >&2; exit 3"), c.Sink());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "exit status 3");
    EXPECT_EQ(c.Summaries(),
              (V{"session_state active command started", "log started||echo oops >&2; exit 3",
                 "log stderr|stderr|oops", "log finished|||3", "error command exited with code 3",
                 "session_state closed command finished with error"}));
    auto evs = c.Events();
    EXPECT_EQ(evs[4]->Meta().Command, "echo oops >&2; exit 3");
  }
  {
    ExecRunner r;
    Collector c;
    ASSERT_TRUE(r.Run(nullptr,
                      request("printf 'Traceback (most recent call last):\\n  File \"x.py\", "
                              "line 1\\nKeyError: k\\n'"),
                      c.Sink()));
    auto s = c.Summaries();
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[2], "error KeyError: k");
    EXPECT_EQ(s[3], "log finished|||0");
  }
  {
    ExecRunner r;
    Collector c;
    ASSERT_TRUE(r.Run(nullptr,
                      request("printf 'diff --git a/a.c b/a.c\\n--- a/a.c\\n+++ b/a.c\\n@@ -1 +1 "
                              "@@\\n-x\\n+y\\n'; echo Done >&2"),
                      c.Sink()));
    auto s = c.Summaries();
    ASSERT_EQ(s.size(), 6u);
    // The two streams interleave freely; each keeps its own order.
    std::vector<std::string> middle{s[2], s[3]};
    std::sort(middle.begin(), middle.end());
    EXPECT_EQ(middle, (V{"diff a.c|Updating a.c|c", "step done|Done||done"}));
    for (const auto& ev : c.Events()) EXPECT_FALSE(ev->Meta().ExecutionID.empty());
  }
}

TEST_F(ExecRunnerTest, StartFailure) {
  probe_.shPath = "/nonexistent/sh";
  ExecRunner r;
  Collector c;
  auto st = r.Run(nullptr, request("true"), c.Sink());
  ASSERT_FALSE(st);
  const std::string cause = "fork/exec /nonexistent/sh: no such file or directory";
  EXPECT_EQ(st.error().Message(), "start command: " + cause);
  EXPECT_EQ(c.Summaries(), (V{"session_state active command started", "log started||true",
                              "log stderr|stderr|start command: " + cause, "log finished|||-1",
                              "error start command: " + cause}));

  // A NUL byte would cut the command short: it is refused instead of run shortened.
  probe_.shPath.clear();
  Collector nul;
  testing::TempDir tmp("quarvel-nul");
  const std::filesystem::path marker = tmp.File("marker");
  std::string command = std::string("true") + '\0' + "; touch " + marker.string();
  st = r.Run(nullptr, request(command), nul.Sink());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "start command: exec: argument 2 holds a NUL byte");
  EXPECT_EQ(nul.Summaries().back(), "error start command: exec: argument 2 holds a NUL byte");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// What the readers make of a command's output, read in big chunks and copied in stretches, is
// exactly what the line parser makes of each line: output of plain lines mixed with line ends
// of carriage returns, progress lines, blank lines, text in several scripts, a byte that is not
// UTF-8, a character cut by a read's end and a line longer than a read, over several reads.
TEST_F(ExecRunnerTest, EveryLineReachesTheSinkAsTheLineParserMakesIt) {
  std::string text;
  for (int i = 0; i < 6000; ++i) {
    text += "2026-12-17 11:30:00 INFO builder compiled unit " + std::to_string(i) + " ok\n";
    switch (i % 13) {
      case 1:
        text += "crlf line " + std::to_string(i) + "\r\n";
        break;
      case 2:
        text += "\r\rprogress " + std::to_string(i) + "%\r\n";
        break;
      case 3:
        text += "   \n\n";
        break;
      case 4:
        text += "编译 单元 " + std::to_string(i) + " 完成\n";
        break;
      case 5:
        text += "bad \xff byte " + std::to_string(i) + "\n";
        break;
      case 6:
        text += "é" + std::string(static_cast<size_t>(i % 97), 'x') + "é\n";
        break;
      default:
        break;
    }
    if (i == 3000) text += std::string(300000, 'y') + "\n";
  }
  text += "last line without a line feed";
  testing::TempDir tmp("quarvel-exec-lines");
  const std::filesystem::path file = tmp.File("lines.txt");
  std::ofstream(file, std::ios::binary) << text;

  // The reference: the output cut into lines as the line reader cuts it, each parsed.
  V want;
  {
    GenericParser parser("exec-1");
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      std::string_view line(text.data() + pos, nl - pos);
      pos = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      for (const auto& ev : parser.ParseLine(line, "s1", "stdout")) want.push_back(Summary(*ev));
    }
  }
  ExecRunner r;
  Collector c;
  ASSERT_TRUE(r.Run(nullptr, request("cat '" + file.string() + "'"), c.Sink()));
  V got;
  for (const auto& ev : c.Events()) {
    const auto* log = ev->Get<protocol::LogEvent>();
    if (!log || log->Phase == "started" || log->Phase == "finished") continue;
    if (ev->Kind() == protocol::EventKind::kSessionState) continue;
    got.push_back(Summary(*ev));
  }
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "line " << i;
}

// Runs the request on a task; when it is not over within the deadline the runner is closed so
// that a failing test still ends.
template <class Runner>
bool runEnds(Runner& r, std::future<util::Status>& done, std::chrono::seconds deadline) {
  if (done.wait_for(deadline) == std::future_status::ready) return true;
  (void)r.Close();
  done.wait();
  return false;
}

TEST_F(ExecRunnerTest, OverlongLineIsDrainedAndReported) {
  ExecRunner r;
  Collector c;
  // 20 MB without a line feed, then more lines: the command only exits once all of it is read.
  auto req = request("head -c 20000000 /dev/zero | tr '\\0' x; echo; echo after; exit 0");
  auto done = std::async(std::launch::async, [&] { return r.Run(nullptr, req, c.Sink()); });
  ASSERT_TRUE(runEnds(r, done, std::chrono::seconds(30)));
  EXPECT_TRUE(done.get());
  EXPECT_EQ(c.Summaries(), (V{"session_state active command started", "log started||" + req.Command,
                              "error read stdout: line too long: exceeded 16777216 bytes",
                              "log finished|||0", "session_state closed command finished"}));
}

// A sink that takes its time holds neither the readers nor the command: the command prints
// 170 kB (more than a pipe holds) and then leaves a marker, while the sink still holds the
// run's first event; every line still arrives, in order.
TEST_F(ExecRunnerTest, ASlowSinkHoldsNeitherTheReadersNorTheCommand) {
  testing::TempDir tmp("quarvel-slow-sink");
  const std::filesystem::path marker = tmp.File("marker");
  ExecRunner r;
  Collector c;
  std::atomic<bool> markerSeenWhileHeld{false};
  bool first = true;
  auto sink = c.Sink();
  auto req = request("seq 1 30000; touch '" + marker.string() + "'");
  EXPECT_TRUE(r.Run(nullptr, req, [&](const protocol::EventPtr& ev) {
    if (first) {
      first = false;
      markerSeenWhileHeld = eventually([&] { return std::filesystem::exists(marker); });
    }
    sink(ev);
  }));
  EXPECT_TRUE(markerSeenWhileHeld.load());
  std::string out;
  for (const auto& ev : c.Events()) {
    if (const auto* l = ev->Get<protocol::LogEvent>(); l && l->Phase == "stdout")
      out += l->Message + "\n";
  }
  std::string want;
  for (int i = 1; i <= 30000; ++i) want += std::to_string(i) + "\n";
  EXPECT_EQ(out, want);
}

TEST_F(ExecRunnerTest, CloseBeforeOrWhileStartingStopsTheRun) {
  testing::TempDir tmp("quarvel-close");
  const std::filesystem::path marker = tmp.File("marker");
  {
    ExecRunner r;
    Collector c;
    ASSERT_TRUE(r.Close());
    ASSERT_TRUE(r.Run(nullptr, request("touch " + marker.string()), c.Sink()));
    EXPECT_EQ(c.Summaries(),
              (V{"session_state active command started", "session_state closed command finished"}));
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  {
    // Close arrives while the child is being started (the sink runs on Run's task).
    ExecRunner r;
    Collector c;
    EventSink inner = c.Sink();
    EventSink sink = [&](const protocol::EventPtr& ev) {
      inner(ev);
      if (testutil::Summary(*ev).starts_with("log started")) (void)r.Close();
    };
    auto done =
        std::async(std::launch::async, [&] { return r.Run(nullptr, request("sleep 30"), sink); });
    ASSERT_TRUE(runEnds(r, done, std::chrono::seconds(10)));
    EXPECT_TRUE(done.get());
    EXPECT_EQ(c.Summaries().back(), "session_state closed command finished");
  }
}

// Processes that left the command's group keep the pipes open: the run still ends, at once on
// Close while the shell runs, within the grace once the command has exited, and they die.
TEST_F(ExecRunnerTest, OutputHeldOutsideTheGroupDoesNotHangTheRun) {
  auto pidLine = [](const Collector& c) {
    for (const auto& s : c.Summaries()) {
      if (s.starts_with("log stdout|stdout|pid ")) return std::stoi(s.substr(22));
    }
    return 0;
  };
  {
    ExecRunner r;
    Collector c;
    auto req = request("setsid sh -c 'echo pid $$; exec sleep 30' & wait");
    auto done = std::async(std::launch::async, [&] { return r.Run(nullptr, req, c.Sink()); });
    ASSERT_TRUE(eventually([&] { return pidLine(c) != 0; }));
    int escaped = pidLine(c);
    ASSERT_TRUE(r.Close());
    ASSERT_TRUE(runEnds(r, done, std::chrono::seconds(10)));
    EXPECT_TRUE(done.get());
    EXPECT_EQ(c.Summaries().back(), "session_state closed command finished");
    EXPECT_TRUE(eventually([&] { return !processRuns(escaped); }));
  }
  {
    ExecRunner r(ExecRunnerTimings{.outputGrace = std::chrono::milliseconds(500)});
    Collector c;
    // The shell exits once the daemon has printed its pid (the fifo tells it so).
    testing::TempDir tmp("quarvel-daemon");
    const std::filesystem::path fifo = tmp.File("daemon.fifo");
    auto req = request("mkfifo " + fifo.string() + "; (setsid sh -c 'echo pid $$; echo x > " +
                       fifo.string() + "; exec sleep 30' &); read x < " + fifo.string() + "; rm " +
                       fifo.string() + "; echo done");
    auto done = std::async(std::launch::async, [&] { return r.Run(nullptr, req, c.Sink()); });
    ASSERT_TRUE(runEnds(r, done, std::chrono::seconds(10)));
    EXPECT_TRUE(done.get());
    int daemon = pidLine(c);
    ASSERT_NE(daemon, 0);
    auto s = c.Summaries();
    EXPECT_NE(std::find(s.begin(), s.end(), "log stdout|stdout|done"), s.end());
    EXPECT_EQ(s.back(), "session_state closed command finished");
    EXPECT_TRUE(eventually([&] { return !processRuns(daemon); }));
  }
}

TEST_F(ExecRunnerTest, ValidationWriteAndAbsentSink) {
  ExecRunner r;
  Collector c;
  auto req = request("true");
  req.SessionID.clear();
  req.Command.clear();
  EXPECT_EQ(r.Run(nullptr, req, c.Sink()).error().Message(), "session id is required");
  req.SessionID = "s1";
  EXPECT_EQ(r.Run(nullptr, req, c.Sink()).error().Message(), "command is required");
  EXPECT_TRUE(c.Events().empty());
  EXPECT_TRUE(r.Write(nullptr, "x").error().Is(ErrInputNotSupported));
  EXPECT_TRUE(r.Close());
  EXPECT_TRUE(r.Run(nullptr, request("echo quiet"), nullptr));
  EXPECT_TRUE(r.Close());
  EXPECT_EQ(r.Write(nullptr, "x").error().Message(), "input not supported");
  EXPECT_NE(dynamic_cast<ProcessProvider*>(NewExecRunner().get()), nullptr);
  EXPECT_EQ(dynamic_cast<ClaudeSessionProvider*>(NewExecRunner().get()), nullptr);
}

// The command's program is the fake agent; it starts a child that sleeps and keeps the output
// pipes open. Stopping the run must end the whole tree so Run returns.
class ExecRunnerTreeTest : public ExecRunnerTest {
 protected:
  testing::FakeAgentDir agents_{{"fakeagent"}};
};

TEST_F(ExecRunnerTreeTest, CloseEndsGrandchildrenAndProcessRef) {
  agents_.SetScenario("record\nspawn 30\nout ready\nsleep 30000\n");
  auto runner = std::make_shared<ExecRunner>();
  Collector c;
  auto req = request("fakeagent one two; echo after");
  auto done = std::async(std::launch::async, [&] { return runner->Run(nullptr, req, c.Sink()); });
  ASSERT_TRUE(eventually([&] {
    for (const auto& s : c.Summaries()) {
      if (s == "log stdout|stdout|ready") return true;
    }
    return false;
  }));
  ProcessRef ref = runner->ProcessRef();
  EXPECT_GT(ref.RootPID, 0);
  EXPECT_TRUE(ref.ExecutionID.starts_with("exec-"));
  EXPECT_EQ(ref.Command, req.Command);
  EXPECT_EQ(ref.CWD, req.CWD);
  EXPECT_EQ(ref.Source, "exec");
  EXPECT_TRUE(runner->Write(nullptr, "x").error().Is(ErrInputNotSupported));
  auto rec = agents_.Record();
  ASSERT_EQ(rec.children.size(), 1u);
  EXPECT_TRUE(processRuns(rec.children[0]));
  EXPECT_EQ(rec.args, (V{"fakeagent", "one", "two"}));
  EXPECT_EQ(std::filesystem::path(rec.cwd), std::filesystem::canonical(req.CWD));
  ASSERT_NE(rec.Env("TERM"), nullptr);
  EXPECT_EQ(*rec.Env("TERM"), "xterm-256color");

  ASSERT_TRUE(runner->Close());
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Any exit after Close is a normal finish: no error event, no error returned.
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(eventually([&] { return !processRuns(rec.children[0]); }));
  auto s = c.Summaries();
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[s.size() - 2], "log finished|||-1");
  EXPECT_EQ(s.back(), "session_state closed command finished");
  for (const auto& line : s) EXPECT_FALSE(line.starts_with("error")) << line;
  EXPECT_EQ(runner->ProcessRef(), (ProcessRef{0, "", "", "", "exec"}));
}

TEST_F(ExecRunnerTreeTest, ContextEndStopsTheRun) {
  agents_.SetScenario("record\nspawn 30\nout ready\nexit 0\n");
  // The shell has exited with the fake; only the fake's sleeping child holds the pipes.
  auto [ctx, cancel] = util::WithCancel(util::Background());
  ExecRunner r;
  Collector c;
  auto done =
      std::async(std::launch::async, [&] { return r.Run(ctx, request("fakeagent"), c.Sink()); });
  ASSERT_TRUE(eventually([&] { return c.Summaries().size() >= 3; }));
  // Cancel only once the fake itself has exited (a zombie counts as exited).
  ASSERT_TRUE(eventually([&] {
    int pid = agents_.Record().pid;
    return pid != 0 && !processRuns(pid);
  }));
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  cancel();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get());  // the command itself ended with 0
  EXPECT_EQ(c.Summaries().back(), "session_state closed command finished");
}

}  // namespace
}  // namespace quarvel::engine
