#include "platform/child.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/child_records.h"
#include "platform/child_state.h"
#include "platform/lookpath.h"
#include "platform/windows_cmdline.h"
#include "support/temp_dir.h"

namespace quarvel::platform {
namespace {

std::string readAll(Reader& r) {
  std::string out;
  char buf[4096];
  while (true) {
    auto n = r.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

ChildOptions sh(std::string script) {
  ChildOptions s;
  s.Path = "sh";
  s.Args = {"-c", std::move(script)};
  return s;
}

// Running (not gone and not a zombie).
bool processAlive(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(Child, PipesExitCodeEnvironmentAndDirectory) {
  auto dir = std::filesystem::temp_directory_path();
  ChildOptions opts = sh("read line; echo \"got $line in $(pwd) as $QV_X\"; echo err >&2; exit 3");
  opts.Env = std::vector<std::string>{"QV_X=explicit", "PATH=/usr/bin:/bin"};
  opts.Dir = dir.string();
  Child c(nullptr, opts);
  auto in = c.StdinPipe();
  auto out = c.StdoutPipe();
  auto err = c.StderrPipe();
  ASSERT_TRUE(in && out && err);
  ASSERT_TRUE(c.Start());
  EXPECT_GT(c.Pid(), 0);
  ASSERT_TRUE((*in)->Write("hello\n"));
  ASSERT_TRUE((*in)->Close());
  std::string errText;
  std::thread t([&] { errText = readAll(**err); });
  std::string text = readAll(**out);
  t.join();
  auto st = c.Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "exit status 3");
  EXPECT_TRUE(st.error().Is(kErrExitStatus));
  EXPECT_EQ(c.ExitCode(), 3);
  EXPECT_EQ(text, "got hello in " + std::filesystem::canonical(dir).string() + " as explicit\n");
  EXPECT_EQ(errText, "err\n");
  // A second Wait gives the same answer.
  EXPECT_EQ(c.Wait().error().Message(), "exit status 3");
}

TEST(Child, StartFailures) {
  {
    Child c(nullptr,
            ChildOptions{.Path = "quarvel-no-such-program", .Args = {}, .Env = {}, .Dir = {}});
    auto st = c.Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "exec: \"quarvel-no-such-program\": executable file not found in $PATH");
  }
  {
    Child c(nullptr, ChildOptions{.Path = "/nonexistent/prog", .Args = {}, .Env = {}, .Dir = {}});
    auto st = c.Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "fork/exec /nonexistent/prog: no such file or directory");
  }
  {
    ChildOptions s = sh("true");
    s.Dir = "/nonexistent-dir";
    Child c(nullptr, s);
    auto st = c.Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "chdir /nonexistent-dir: no such file or directory");
  }
  {
    auto [ctx, cancel] = util::WithCancel(util::Background());
    cancel();
    Child c(ctx, sh("true"));
    EXPECT_EQ(c.Start().error().Message(), "context canceled");
  }
}

// A shell that leaves a grandchild holding the output pipe: killing the child must end the
// grandchild too, so the reader reaches the end of the stream.
TEST(Child, KillEndsTheWholeProcessGroup) {
  Child c(nullptr, sh("sleep 30 & echo $!; wait"));
  auto out = c.StdoutPipe();
  ASSERT_TRUE(out && c.Start());
  char buf[64];
  auto n = (*out)->Read(buf, sizeof buf);
  ASSERT_TRUE(n && *n > 0);
  int grandchild = std::stoi(std::string(buf, *n));
  ASSERT_TRUE(processAlive(grandchild));
  ASSERT_TRUE(c.Kill());
  EXPECT_EQ(readAll(**out), "");
  auto st = c.Wait();
  EXPECT_EQ(st.error().Message(), "signal: killed");
  EXPECT_EQ(c.ExitCode(), -1);
  for (int i = 0; i < 100 && processAlive(grandchild); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(processAlive(grandchild));
}

TEST(Child, ContextEndKillsGrandchildrenAfterTheLeaderExited) {
  auto [ctx, cancel] = util::WithCancel(util::Background());
  // The shell exits at once; its background child keeps the pipe open.
  Child c(ctx, sh("sleep 30 & exit 0"));
  auto out = c.StdoutPipe();
  ASSERT_TRUE(out && c.Start());
  EXPECT_TRUE(c.Wait());
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  EXPECT_EQ(readAll(**out), "");  // returns only once the group is gone
  killer.join();
}

TEST(Child, WriteToClosedPipeIsBrokenPipe) {
  Child c(nullptr, sh("exec 0<&-; exit 0"));
  auto in = c.StdinPipe();
  ASSERT_TRUE(in && c.Start());
  ASSERT_TRUE(c.Wait());
  std::string big(1 << 20, 'x');
  auto w = (*in)->Write(big);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(util::kErrBrokenPipe));
  EXPECT_NE(w.error().Message().find("broken pipe"), std::string::npos);
}

bool processExists(int pid) {
  return std::filesystem::exists("/proc/" + std::to_string(pid));
}

// Waits (bounded) until pred holds.
template <class F>
bool eventually(F pred) {
  for (int i = 0; i < 1000 && !pred(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

std::string readLine(Reader& r) {
  std::string out;
  char c;
  while (true) {
    auto n = r.Read(&c, 1);
    if (!n || *n == 0 || c == '\n') return out;
    out.push_back(c);
  }
}

// Close and the destructor are one stop path: the whole group is killed and the child reaped
// before they return; no process is left running behind a Child that is gone.
TEST(Child, CloseDestructorAndMoveStopTheGroupAndReap) {
  for (const char* how : {"close", "destructor", "move assignment"}) {
    SCOPED_TRACE(how);
    int pid = 0, grandchild = 0;
    {
      Child c(nullptr, sh("sleep 30 & echo $!; wait"));
      auto out = c.StdoutPipe();
      ASSERT_TRUE(out && c.Start());
      grandchild = std::stoi(readLine(**out));
      pid = c.Pid();
      ASSERT_TRUE(processAlive(grandchild));
      if (std::string(how) == "close") {
        c.Close();
        EXPECT_FALSE(processExists(pid));  // reaped, not only killed
        EXPECT_EQ(c.ExitCode(), -1);
        c.Close();  // once is enough
      } else if (std::string(how) == "move assignment") {
        c = Child(nullptr, sh("true"));
        EXPECT_FALSE(processExists(pid));
      }
    }
    EXPECT_FALSE(processExists(pid));
    EXPECT_TRUE(eventually([&] { return !processAlive(grandchild); }));
  }
  // A moved-to child is the same process; the moved-from one owns nothing.
  Child a(nullptr, sh("exit 4"));
  ASSERT_TRUE(a.Start());
  Child b(std::move(a));
  EXPECT_EQ(b.Wait().error().Message(), "exit status 4");
  EXPECT_EQ(b.ExitCode(), 4);
}

TEST(Child, NulBytesAreRefusedAtStart) {
  using namespace std::string_literals;
  struct Case {
    ChildOptions opts;
    std::string want;
  } cases[] = {
      {{.Path = "s\0h"s, .Args = {"-c", "true"}, .Env = {}, .Dir = {}},
       "exec: the program name holds a NUL byte"},
      {{.Path = "sh", .Args = {"-c", "echo safe\0; touch cut"s}, .Env = {}, .Dir = {}},
       "exec: argument 2 holds a NUL byte"},
      {{.Path = "sh",
        .Args = {"-c", "true"},
        .Env = std::vector<std::string>{"A=1", "B=x\0y"s},
        .Dir = {}},
       "exec: environment entry 2 holds a NUL byte"},
      {{.Path = "sh", .Args = {"-c", "true"}, .Env = {}, .Dir = "/tmp\0/x"s},
       "exec: the working directory holds a NUL byte"},
  };
  for (auto& c : cases) {
    Child child(nullptr, c.opts);
    auto out = child.StdoutPipe();
    ASSERT_TRUE(out);
    auto st = child.Start();
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_FALSE(child.Started());
    EXPECT_EQ(readAll(**out), "");  // the child's end is closed: no one holds the pipe
  }
}

// A descendant that left the process group keeps the output open: Kill finds it by its parent
// while the shell still runs; once it hangs from init, only KillTree (the pipe holders) does.
TEST(Child, KillEndsDescendantsThatLeftTheGroup) {
  {
    Child c(nullptr, sh("setsid sh -c 'echo $$; exec sleep 30' & wait"));
    auto out = c.StdoutPipe();
    ASSERT_TRUE(out && c.Start());
    int escaped = std::stoi(readLine(**out));
    ASSERT_TRUE(processAlive(escaped));
    ASSERT_TRUE(c.Kill());
    EXPECT_EQ(readAll(**out), "");
    EXPECT_TRUE(eventually([&] { return !processAlive(escaped); }));
  }
  {
    Child c(nullptr, sh("(setsid sh -c 'echo $$; exec sleep 30' &); exit 0"));
    auto out = c.StdoutPipe();
    ASSERT_TRUE(out && c.Start());
    int daemon = std::stoi(readLine(**out));
    EXPECT_TRUE(c.Wait());
    ASSERT_TRUE(c.Kill());
    EXPECT_TRUE(processAlive(daemon));  // not in the group, not below the child any more
    ASSERT_TRUE(c.KillTree());
    EXPECT_EQ(readAll(**out), "");
    EXPECT_TRUE(eventually([&] { return !processAlive(daemon); }));
  }
}

// StopWaiting hands out what the pipe holds, then the end, although a writer keeps it open;
// Close ends a read blocked on it.
TEST(Child, PipeReadsThatStopWaiting) {
  Child c(nullptr, sh("printf abc; printf x >&2; exec sleep 30"));
  auto out = c.StdoutPipe();
  auto err = c.StderrPipe();
  ASSERT_TRUE(out && err && c.Start());
  char b;
  ASSERT_EQ(*(*err)->Read(&b, 1), 1u);  // stdout was written before
  (*out)->StopWaiting();
  EXPECT_EQ(readAll(**out), "abc");
  EXPECT_EQ(*(*out)->Read(&b, 1), 0u);

  std::promise<util::Result<size_t>> blocked;
  auto got = blocked.get_future();
  std::thread reader([&] { blocked.set_value((*err)->Read(&b, 1)); });
  EXPECT_EQ(got.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  ASSERT_TRUE((*err)->Close());
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  reader.join();
  auto r = got.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrClosed));
}

// A child started from a thread that ends at once keeps running: it ends with the process that
// started it, not with the thread.
TEST(Child, OutlivesTheThreadThatStartedIt) {
  std::unique_ptr<Child> c;
  std::thread([&] {
    c = std::make_unique<Child>(nullptr, sh("sleep 30"));
    EXPECT_TRUE(c->Start());
  }).join();
  ASSERT_TRUE(c->Started());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(processAlive(c->Pid()));
  c->Close();
}

// ---- Records of running children

unsigned long long startTicks(int pid) {
  auto st = native::ReadProcStat(pid);
  return st ? st->start : 0;
}

std::string bootID() {
  std::ifstream f("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(f, id);
  return id;
}

bool goneSoon(int pid) {
  for (int i = 0; i < 200 && processAlive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !processAlive(pid);
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// Start-up ends the children, and what is left in their groups, that a server that no longer
// runs recorded; it leaves alone the records of a server that runs, pids taken by other
// processes since, and records from before the last boot.
TEST(ChildRecords, EndWhatAServerThatIsGoneLeftRunning) {
  testing::TempDir tmp;
  const std::string dir = tmp.File("children");
  std::filesystem::create_directories(dir);
  // A server that ended and was not reaped yet: a zombie, whose start time still reads.
  Child gone(nullptr, sh("exit 0"));
  ASSERT_TRUE(gone.Start());
  (void)gone.Wait();
  const int deadServer = gone.Pid();
  const unsigned long long deadStart = startTicks(deadServer);
  ASSERT_GT(deadStart, 0u);

  // A leftover agent whose own child stays in its group.
  Child left(nullptr, sh("sleep 30 & echo $!; exec sleep 31"));
  auto out = left.StdoutPipe();
  ASSERT_TRUE(out && left.Start());
  char buf[64];
  auto n = (*out)->Read(buf, sizeof buf);
  ASSERT_TRUE(n && *n > 0);
  const int grandchild = std::stoi(std::string(buf, *n));
  Child liveServer(nullptr, sh("sleep 30")), ofLiveServer(nullptr, sh("sleep 30")),
      reused(nullptr, sh("sleep 30")), beforeBoot(nullptr, sh("sleep 30"));
  for (Child* c : {&liveServer, &ofLiveServer, &reused, &beforeBoot}) ASSERT_TRUE(c->Start());
  auto childLine = [](const Child& c, unsigned long long start) {
    return "child " + std::to_string(c.Pid()) + " " + std::to_string(c.Pid()) + " " +
           std::to_string(start) + "\n";
  };
  const std::string boot = bootID();
  const std::string dead =
      "server " + std::to_string(deadServer) + " " + std::to_string(deadStart) + " " + boot + "\n";
  writeFile(dir + "/" + std::to_string(deadServer) + ".txt",
            dead + childLine(left, startTicks(left.Pid())) +
                childLine(reused, startTicks(reused.Pid()) + 1));
  const std::string live = dir + "/" + std::to_string(liveServer.Pid()) + ".txt";
  writeFile(live, "server " + std::to_string(liveServer.Pid()) + " " +
                      std::to_string(startTicks(liveServer.Pid())) + " " + boot + "\n" +
                      childLine(ofLiveServer, startTicks(ofLiveServer.Pid())));
  writeFile(dir + "/7.txt",
            "server 7 1 another-boot\n" + childLine(beforeBoot, startTicks(beforeBoot.Pid())));
  writeFile(dir + "/8.txt", "not a record\n");
  writeFile(dir + "/notes.md", "kept\n");

  auto ended = EndLeftoverChildren(dir);
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_EQ(*ended, (std::vector<LeftoverChild>{{left.Pid(), left.Pid()}}));
  EXPECT_TRUE(goneSoon(left.Pid()));
  EXPECT_TRUE(goneSoon(grandchild));
  for (Child* c : {&liveServer, &ofLiveServer, &reused, &beforeBoot}) {
    EXPECT_TRUE(processAlive(c->Pid())) << c->Pid();
  }
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{std::to_string(liveServer.Pid()) + ".txt", "notes.md"}));
  // Nothing to do in a folder that does not exist.
  auto none = EndLeftoverChildren(tmp.File("missing"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ChildRecords, RecordNamesTheRunningChildrenAndGoesWithTheLast) {
  testing::TempDir tmp;
  const std::string dir = tmp.File("children");
  const std::string file = dir + "/" + std::to_string(::getpid()) + ".txt";
  auto read = [&] {
    std::ifstream f(file);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  };
  Child before(nullptr, sh("sleep 30"));
  ASSERT_TRUE(before.Start());
  ASSERT_TRUE(RecordChildrenIn(dir));
  Child after(nullptr, sh("sleep 30"));
  ASSERT_TRUE(after.Start());
  const std::string head = "server " + std::to_string(::getpid()) + " " +
                           std::to_string(startTicks(::getpid())) + " " + bootID() + "\n";
  auto line = [](const Child& c) {
    return "child " + std::to_string(c.Pid()) + " " + std::to_string(c.Pid()) + " " +
           std::to_string(startTicks(c.Pid())) + "\n";
  };
  EXPECT_EQ(read(), head + line(before) + line(after));
  // This process still runs: its own record is not a leftover.
  auto ended = EndLeftoverChildren(dir);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->empty());
  EXPECT_TRUE(processAlive(before.Pid()));
  before.Close();
  EXPECT_EQ(read(), head + line(after));
  after.Close();
  EXPECT_FALSE(std::filesystem::exists(file));
  ASSERT_TRUE(RecordChildrenIn(""));
  Child unrecorded(nullptr, sh("sleep 30"));
  ASSERT_TRUE(unrecorded.Start());
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(LookPath, Rules) {
  auto exec = [](std::set<std::string> files) {
    return [files](const std::string& f) { return files.count(f) > 0; };
  };
  EXPECT_EQ(*LookPathIn("git", "/a:/b", PathStyle::Posix, "", exec({"/b/git"})), "/b/git");
  EXPECT_FALSE(LookPathIn("git", ":.:rel", PathStyle::Posix, "", exec({"./git", "rel/git"})));
  EXPECT_EQ(*LookPathIn("./x", "", PathStyle::Posix, "", exec({"./x"})), "./x");
  EXPECT_EQ(*LookPathIn("codex", "C:\\a;C:\\Tools", PathStyle::Windows, ".COM;.EXE;.CMD",
                        exec({"C:\\Tools\\codex.cmd"})),
            "C:\\Tools\\codex.cmd");
  EXPECT_EQ(
      *LookPathIn("codex.exe", "C:\\Tools", PathStyle::Windows, "", exec({"C:\\Tools\\codex.exe"})),
      "C:\\Tools\\codex.exe");
  EXPECT_EQ(*LookPathIn("C:\\x\\bash", "", PathStyle::Windows, "", exec({"C:\\x\\bash.exe"})),
            "C:\\x\\bash.exe");
  EXPECT_EQ(LookPathIn("nope", "C:\\a", PathStyle::Windows, "", exec({})).error().Message(),
            "exec: \"nope\": executable file not found in %PATH%");
}

TEST(WindowsCommandLine, Quoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"two words", "\"two words\""},
      {"a\\b", "a\\b"},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"trail\\ dir\\", "\"trail\\ dir\\\\\""},
      {"q\\\"x", "q\\\\\\\"x"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeWindowsArg(c.in), c.want) << c.in;
  EXPECT_EQ(WindowsCommandLine("cmd.exe", {"/C", "C:\\x y\\codex.cmd app-server"}),
            "cmd.exe /C \"C:\\x y\\codex.cmd app-server\"");
  // cmd.exe reads its own command line: the /C text goes raw, the program quoted by its rules.
  EXPECT_EQ(CmdExeCommandText("C:\\npm\\codex.cmd", "app-server"), "C:\\npm\\codex.cmd app-server");
  EXPECT_EQ(CmdExeCommandText("C:\\Program Files\\codex.cmd", "app-server"),
            "\"\"C:\\Program Files\\codex.cmd\" app-server\"");
  EXPECT_EQ(CmdExeCommandText("C:\\a&b\\codex.cmd", ""), "\"\"C:\\a&b\\codex.cmd\"\"");
  EXPECT_EQ(WindowsRawCommandLine("cmd.exe", {"/C", CmdExeCommandText("C:\\x y\\c.cmd", "a")}),
            "cmd.exe /C \"\"C:\\x y\\c.cmd\" a\"");
}

}  // namespace
}  // namespace quarvel::platform
