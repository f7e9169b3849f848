#include "platform/child.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/lookpath.h"
#include "platform/windows_cmdline.h"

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

ChildSpec sh(std::string script) {
  ChildSpec s;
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

TEST(ChildTest, PipesExitCodeEnvironmentAndDirectory) {
  auto dir = std::filesystem::temp_directory_path();
  ChildSpec opts = sh("read line; echo \"got $line in $(pwd) as $QV_X\"; echo err >&2; exit 3");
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

TEST(ChildTest, StartFailures) {
  {
    Child c(nullptr,
            ChildSpec{.Path = "quarvel-no-such-program", .Args = {}, .Env = {}, .Dir = {}});
    auto st = c.Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "exec: \"quarvel-no-such-program\": executable file not found in $PATH");
  }
  {
    Child c(nullptr, ChildSpec{.Path = "/nonexistent/prog", .Args = {}, .Env = {}, .Dir = {}});
    auto st = c.Start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "fork/exec /nonexistent/prog: no such file or directory");
  }
  {
    ChildSpec s = sh("true");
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
TEST(ChildTest, KillEndsTheWholeProcessGroup) {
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

TEST(ChildTest, ContextEndKillsGrandchildrenAfterTheLeaderExited) {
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

TEST(ChildTest, WriteToClosedPipeIsBrokenPipe) {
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

TEST(ChildTest, UnwaitedChildIsReaped) {
  int pid;
  {
    Child c(nullptr, sh("exit 0"));
    ASSERT_TRUE(c.Start());
    pid = c.Pid();
  }
  // The background reaper collects it; no zombie stays behind.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !std::filesystem::exists("/proc/" + std::to_string(pid));
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(LookPathTest, Rules) {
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

TEST(WindowsCommandLineTest, Quoting) {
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
}

}  // namespace
}  // namespace quarvel::platform
