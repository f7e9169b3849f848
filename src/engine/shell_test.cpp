/*
 * Checks shell discovery, quoting, child environments and the command builders against made-up
 * machines. Machine fills a fake probe with variables, files and PATH hits, and host() wraps it as
 * a Windows host, so the tests control every answer discovery gets. The first tests exercise the
 * shell functions directly; the CommandBuilder tests then check the program, arguments and
 * environment that come out of them. One quoting test leaves the fakes and runs a real bash
 * through popen.
 */
#include "engine/shell.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "engine/command_builders.h"

namespace quarvel::engine {
namespace {

using platform::FakeHostProbe;
using platform::PathStyle;
using V = std::vector<std::string>;

// Equals SystemRoot C:\Windows plus the fixed tail that getShellConfig appends, so powershell()
// must set both the variable and this file.
const std::string kPS = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
// Where inferGitBashFromGitPath arrives from cmd\git.exe: two folders up, then usr\bin.
const std::string kGitBash = "C:\\Program Files\\Git\\usr\\bin\\bash.exe";
const std::string kWinpty = "C:\\Program Files\\Git\\usr\\bin\\winpty.exe";
// The launcher's folder; the script and node paths below are built from it just as
// detectClaudeNodeCLI builds them.
const std::string kNpm = "C:\\Users\\u\\AppData\\Roaming\\npm";
const std::string kCLI = kNpm + "\\node_modules\\@anthropic-ai\\claude-code\\cli.js";
const std::string kNode = kNpm + "\\node.exe";

// A fake Windows machine put together by chained calls. A fresh one has none of these programs, so
// each test names just what it needs.
struct Machine {
  FakeHostProbe probe;
  // Points at this object's own probe, so the Machine must outlive the host, and later changes to
  // the probe show through it.
  ShellHost host() const { return ShellHost{&probe, PathStyle::Windows}; }
  Machine& powershell() {
    probe.env["SystemRoot"] = "C:\\Windows";
    probe.files.insert(kPS);
    return *this;
  }
  // git in the installation's "cmd" folder; bash and winpty under "usr\bin".
  Machine& git() {
    probe.lookPath["git.exe"] = "C:\\Program Files\\Git\\cmd\\git.exe";
    probe.files.insert(kGitBash);
    probe.files.insert(kWinpty);
    return *this;
  }
  // With nodeBeside false the script exists but node does not lie next to it, which forces the
  // PATH search for node.
  Machine& claudeLauncher(bool nodeBeside = true) {
    probe.lookPath["claude.cmd"] = kNpm + "\\claude.cmd";
    probe.files.insert(kCLI);
    if (nodeBeside) probe.files.insert(kNode);
    return *this;
  }
};

// One block per outcome of getShellConfig: git-bash with everything, PowerShell alone, git-bash
// without PowerShell, cmd.exe, and git-bash at a fixed path.
TEST(ShellConfig, WindowsRows) {
  {
    Machine m;
    m.powershell().git().claudeLauncher();
    m.probe.lookPath["bash.exe"] = "C:\\other\\bash.exe";  // loses to git's own bash
    m.probe.files.insert("C:\\other\\bash.exe");
    shellConfig s = getShellConfig(m.host());
    EXPECT_EQ(s.path, kGitBash);
    EXPECT_EQ(s.args, V{"-lc"});
    EXPECT_EQ(s.gitBash, kGitBash);
    EXPECT_EQ(s.winpty, kWinpty);
    EXPECT_EQ(s.claudeNode, kNode);
    EXPECT_EQ(s.claudeCLI, kCLI);
  }
  {
    Machine m;
    m.powershell();
    shellConfig s = getShellConfig(m.host());
    EXPECT_EQ(s.path, kPS);
    EXPECT_EQ(s.args, (V{"-NoLogo", "-NoProfile", "-Command"}));
    EXPECT_EQ(s.gitBash, "");
    EXPECT_EQ(s.claudeNode, "");
  }
  {
    // No PowerShell: git-bash from the ProgramFiles folder, and the node pair is not looked for.
    Machine m;
    m.claudeLauncher();
    // The blanks check that the variable is trimmed before it is joined into a path.
    m.probe.env["ProgramFiles"] = " D:\\Apps ";
    m.probe.files.insert("D:\\Apps\\Git\\usr\\bin\\bash.exe");
    shellConfig s = getShellConfig(m.host());
    EXPECT_EQ(s.path, "D:\\Apps\\Git\\usr\\bin\\bash.exe");
    EXPECT_EQ(s.args, V{"-lc"});
    // No winpty lies beside this bash or on PATH, and git-bash is still used without it.
    EXPECT_EQ(s.winpty, "");
    EXPECT_EQ(s.claudeNode, "");
    EXPECT_EQ(s.claudeCLI, "");
  }
  {
    Machine m;
    shellConfig s = getShellConfig(m.host());
    // Nothing resolves here, so the bare name is the fallback; once SystemRoot and the file exist,
    // the full path is found instead.
    EXPECT_EQ(s.path, "cmd.exe");
    EXPECT_EQ(s.args, V{"/C"});
    m.probe.env["SystemRoot"] = "C:\\Windows";
    m.probe.files.insert("C:\\Windows\\System32\\cmd.exe");
    EXPECT_EQ(getShellConfig(m.host()).path, "C:\\Windows\\System32\\cmd.exe");
  }
  {
    // The fixed git paths are the last resort; winpty may come from PATH.
    Machine m;
    // ProgramFiles is unset and no git is on PATH, so only the fixed list can supply this path.
    m.probe.files.insert("C:\\Program Files (x86)\\Git\\bin\\bash.exe");
    m.probe.lookPath["winpty"] = "C:\\bin\\winpty";
    shellConfig s = getShellConfig(m.host());
    EXPECT_EQ(s.gitBash, "C:\\Program Files (x86)\\Git\\bin\\bash.exe");
    EXPECT_EQ(s.winpty, "C:\\bin\\winpty");
  }
}

// Covers the order of sources for the node pair and the rule that half a pair counts as none.
TEST(ShellConfig, ClaudeNodeEntry) {
  const std::string fixed = "D:\\claude-nodejs";
  const std::string fixedCLI = fixed + "\\node_modules\\@anthropic-ai\\claude-code\\cli.js";
  {
    Machine m;
    m.claudeLauncher();
    // Both sources are complete, so this shows that the fixed folder comes before the launcher.
    m.probe.dirs.insert(fixed);
    m.probe.files.insert(fixedCLI);
    m.probe.files.insert(fixed + "\\node.exe");
    EXPECT_EQ(detectClaudeNodeCLI(m.host()),
              (std::pair<std::string, std::string>{fixed + "\\node.exe", fixedCLI}));
  }
  {
    Machine m;
    m.claudeLauncher();
    m.probe.dirs.insert(fixed);
    m.probe.files.insert(fixed + "\\node.exe");  // script missing: the launcher wins
    EXPECT_EQ(detectClaudeNodeCLI(m.host()).second, kCLI);
  }
  {
    Machine m;
    m.claudeLauncher(false);
    // Registered as "node" without the extension, so the lookup of "node.exe" has to miss first.
    m.probe.lookPath["node"] = "C:\\node\\node.exe";
    EXPECT_EQ(detectClaudeNodeCLI(m.host()).first, "C:\\node\\node.exe");
    m.probe.lookPath.erase("node");
    // The script is still there, but without a node program both halves must be empty.
    EXPECT_EQ(detectClaudeNodeCLI(m.host()), (std::pair<std::string, std::string>{}));
  }
}

TEST(ShellConfig, DetectShellPathCandidates) {
  Machine m;
  m.probe.dirs.insert("C:\\dir.exe");
  m.probe.files.insert("C:\\real.exe");
  m.probe.lookPath["tool"] = "C:\\bin\\tool.exe";
  // The first three candidates fail for different reasons: blank after trimming, a folder rather
  // than a file, and a path that does not exist. The fourth is the first real file.
  EXPECT_EQ(
      detectWindowsShellPath(m.host(), {" ", "C:\\dir.exe", "C:/missing.exe", "C:\\real.exe"}),
      "C:\\real.exe");
  // The name is trimmed before the PATH lookup, and a miss moves on to the next candidate.
  EXPECT_EQ(detectWindowsShellPath(m.host(), {"nothing", " tool "}), "C:\\bin\\tool.exe");
  EXPECT_EQ(detectWindowsShellPath(m.host(), {}), "");
  // Blank input must give an empty result, not a path built from nothing.
  EXPECT_EQ(inferGitBashFromGitPath(m.host(), ""), "");
  EXPECT_EQ(detectWinPTYPath(m.host(), "  "), "");
}

TEST(ShellConfig, Posix) {
  FakeHostProbe p;
  ShellHost h{&p, PathStyle::Posix};
  p.lookPath["sh"] = "/bin/sh";
  // With no bash registered, sh is the fallback; adding bash below changes the choice.
  EXPECT_EQ(getShellConfig(h).path, "/bin/sh");
  EXPECT_EQ(getShellConfig(h).args, V{"-c"});
  p.lookPath["bash"] = "/usr/bin/bash";
  p.lookPath["claude.cmd"] = "/x/claude.cmd";  // never looked at here
  shellConfig s = getShellConfig(h);
  EXPECT_EQ(s.path, "/usr/bin/bash");
  EXPECT_EQ(s.args, V{"-c"});
  // The joined text is empty only if all four Windows fields are.
  EXPECT_EQ(s.gitBash + s.winpty + s.claudeNode + s.claudeCLI, "");
}

TEST(ShellText, MSYSPathsAndBashQuoting) {
  EXPECT_EQ(windowsPathForMSYS("C:\\Program Files\\nodejs\\node.exe"),
            "/c/Program Files/nodejs/node.exe");
  // A drive with nothing after it gets no trailing slash, while "D:\" keeps its own as "/d/".
  EXPECT_EQ(windowsPathForMSYS(" D: "), "/d");
  EXPECT_EQ(windowsPathForMSYS("D:\\"), "/d/");
  EXPECT_EQ(windowsPathForMSYS("rel\\x"), "rel/x");
  EXPECT_EQ(windowsPathForMSYS(""), "");
  // The quote in it's closes the word, appears inside double quotes and reopens the word; the
  // backslash becomes a slash.
  EXPECT_EQ(shellEscapeForBash("it's C:\\x"), "'it'''\"'\"'''s C:/x'");
  // bash reads the word back as the text (backslashes turned into slashes).
  std::string text = "a 'quoted' $(word) \\ and \"more\"";
  // The quoted word arrives as $0 of the inner bash. printf %s adds no newline, so the output can
  // be compared exactly, and $(word) would show up changed if the quoting let it run.
  std::string cmd = "bash -c 'printf %s \"$0\"' " + shellEscapeForBash(text);
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[256];
  size_t n = fread(buf, 1, sizeof buf, f);
  ::pclose(f);
  EXPECT_EQ(std::string(buf, n), "a 'quoted' $(word) / and \"more\"");
}

TEST(ShellEnv, EnvironmentOfAChild) {
  FakeHostProbe p;
  ShellHost h{&p, PathStyle::Windows};
  // Mixed-case duplicates are deliberate: both spellings of CLAUDECODE must go for a Claude
  // command, while only the first Path entry is replaced.
  p.environ = {"A=1", "ClaudeCode=1", "Path=C:\\old", "path=second", "TERM=dumb", "CLAUDECODE=x"};
  shellConfig shellCfg;
  shellCfg.gitBash = "C:\\Git\\usr\\bin\\bash.exe";
  shellCfg.claudeCLI = "C:\\cli.js";
  // Replaced entries keep their position and new ones follow in the order they are set, so TERM
  // stays in fourth place while FORCE_COLOR is appended.
  EXPECT_EQ(shellEnvironmentWithPath(h, "claude -p", "C:\\new", shellCfg),
            (V{"A=1", "PATH=C:\\new", "path=second", "TERM=xterm-256color",
               "CLAUDE_CODE_GIT_BASH_PATH=C:\\Git\\usr\\bin\\bash.exe", "QUARVEL_FORCE_TTY=1",
               "FORCE_COLOR=1", "CLICOLOR_FORCE=1"}));
  // Not a Claude command, so both CLAUDECODE entries stay, and the blank path leaves Path as it
  // was. The color and TERM settings apply all the same.
  EXPECT_EQ(shellEnvironmentWithPath(h, "ls", " ", shellConfig{}),
            (V{"A=1", "ClaudeCode=1", "Path=C:\\old", "path=second", "TERM=xterm-256color",
               "CLAUDECODE=x", "FORCE_COLOR=1", "CLICOLOR_FORCE=1"}));
  EXPECT_EQ(upsertEnv({"x=1"}, "Y", "2"), (V{"x=1", "Y=2"}));
  // Removal, unlike upsertEnv, takes out every match; KEY survives because the whole name has to
  // match.
  EXPECT_EQ(removeEnv({"k=1", "K=2", "KEY=3"}, "k"), V{"KEY=3"});
  EXPECT_EQ(*windowsShortPath(h, ""), "");
  // The fake has no short form for this path, so the host's failure has to come through.
  EXPECT_FALSE(windowsShortPath(h, "C:\\missing"));
}

// Builders over the machines above.
TEST(CommandBuilder, ClaudeStreamRoutes) {
  // PowerShell is present and git-bash is not, yet the node pair is enough to start Claude without
  // a shell.
  Machine m;
  m.powershell().claudeLauncher();
  platform::ChildOptions node =
      claudeStreamCommandOptions(m.host(), "claude -p", "R1", "bypassPermissions");
  EXPECT_EQ(node.Path, kNode);
  // The script comes first, then the caller's own words, then the added options. Because -p is
  // already given, no --print is added.
  EXPECT_EQ(node.Args,
            (V{kCLI, "-p", "--resume", "R1", "--verbose", "--output-format", "stream-json",
               "--input-format", "stream-json", "--permission-prompt-tool", "stdio",
               "--permission-mode", "bypassPermissions"}));
  EXPECT_TRUE(node.HideWindow);

  // Short forms are used when the system gives them.
  m.probe.shortPaths[kNode] = "C:\\Users\\u\\AppData\\Roaming\\npm\\NODE~1.EXE";
  // Only node has a short form here. An empty command after "claude" and empty id and mode must
  // add no --resume or --permission-mode.
  EXPECT_EQ(claudeStreamCommandOptions(m.host(), "claude", "", "").Path,
            "C:\\Users\\u\\AppData\\Roaming\\npm\\NODE~1.EXE");

  // A value joined with "=" is not the word "--output-format" on the node route.
  auto withFormat = claudeStreamCommandOptions(m.host(), "claude --output-format=json", "", "");
  EXPECT_EQ(withFormat.Args, (V{kCLI, "--output-format=json", "--print", "--verbose",
                                "--output-format", "stream-json", "--input-format", "stream-json",
                                "--permission-prompt-tool", "stdio"}));

  // Without a node pair the whole command becomes one text for PowerShell.
  Machine ps;
  ps.powershell();
  auto shell = claudeStreamCommandOptions(ps.host(), "claude -p", "R1", "bypassPermissions");
  EXPECT_EQ(shell.Path, kPS);
  // The id is quoted here because a shell reads the text, and it follows the stream options; on
  // the node route it is a separate, unquoted argument ahead of them.
  EXPECT_EQ(
      shell.Args,
      (V{"-NoLogo", "-NoProfile", "-Command",
         "claude -p --verbose --output-format stream-json --input-format stream-json "
         "--permission-prompt-tool stdio --resume 'R1' --permission-mode bypassPermissions"}));
  auto shellFormat = claudeStreamCommandOptions(ps.host(), "claude --output-format=json", "", "");
  // On the shell route the same "=" form does count as a given format, so no second
  // --output-format is added.
  EXPECT_EQ(shellFormat.Args.back(),
            "claude --output-format=json --print --verbose --input-format stream-json "
            "--permission-prompt-tool stdio");
  // An empty command stands for plain "claude".
  EXPECT_EQ(claudeStreamCommandOptions(ps.host(), "", "", "").Args.back(),
            "claude --print --verbose --output-format stream-json --input-format stream-json "
            "--permission-prompt-tool stdio");
  // An id that is not a plain agent session id is treated as absent on both routes.
  for (std::string bad : {"x; rm -rf ~", "-rf", "$(id)", "a'b"}) {
    // Args.back() is the complete command text on this route, so a substring search covers all of
    // it.
    EXPECT_EQ(claudeStreamCommandOptions(ps.host(), "claude", bad, "").Args.back().find("--resume"),
              std::string::npos)
        << bad;
    // On the node route each option is an argument of its own, so an exact match is enough.
    auto n = claudeStreamCommandOptions(m.host(), "claude", bad, "").Args;
    EXPECT_EQ(std::find(n.begin(), n.end(), "--resume"), n.end()) << bad;
  }
}

TEST(CommandBuilder, ShellCommands) {
  Machine full;
  full.powershell().git().claudeLauncher();
  // exec mode: Claude runs through node, inside winpty under git-bash.
  auto exec = shellCommandOptions(full.host(), "claude -p it's", kModeExec);
  EXPECT_EQ(exec.Path, kGitBash);
  // The node and script paths take the /c/ form and each word is quoted separately. The lone quote
  // in it's is part of the word, not the start of a quoted section.
  EXPECT_EQ(exec.Args, (V{"-lc",
                          "winpty -Xallow-non-tty '/c/Users/u/AppData/Roaming/npm/node.exe' "
                          "'/c/Users/u/AppData/Roaming/npm/node_modules/@anthropic-ai/claude-code/"
                          "cli.js' '-p' 'it'''\"'\"'''s'"}));
  // pty mode: through the shell, wrapped in winpty.
  auto pty = shellCommandOptions(full.host(), "claude -p", kModePty);
  // The command is quoted once more as a single word for the inner bash. These paths go through
  // shellEscapeForBash only, so they keep C: and just change their slashes.
  EXPECT_EQ(pty.Args, (V{"-lc",
                         "'C:/Program Files/Git/usr/bin/winpty.exe' -Xallow-non-tty "
                         "'C:/Program Files/Git/usr/bin/bash.exe' -lc 'claude -p'"}));
  // winpty is available, but a command other than Claude is passed on without it.
  auto plain = shellCommandOptions(full.host(), "ls -la", kModePty);
  EXPECT_EQ(plain.Args, (V{"-lc", "ls -la"}));
  const auto& env = *plain.Env;
  // The git-bash variable depends on the shell that was found, not on the command, so ls gets it
  // too.
  EXPECT_NE(std::find(env.begin(), env.end(), "CLAUDE_CODE_GIT_BASH_PATH=" + kGitBash), env.end());

  Machine nodeOnly;
  nodeOnly.powershell().claudeLauncher();
  // Claude with a node pair but no git-bash starts node directly, so the words need no quoting.
  auto direct = shellCommandOptions(nodeOnly.host(), "claude -p hi", "");
  EXPECT_EQ(direct.Path, kNode);
  EXPECT_EQ(direct.Args, (V{kCLI, "-p", "hi"}));
  // The same machine uses PowerShell for a command that is not Claude.
  auto viaPS = shellCommandOptions(nodeOnly.host(), "echo hi", kModeExec);
  EXPECT_EQ(viaPS.Args, (V{"-NoLogo", "-NoProfile", "-Command", "echo hi"}));

  Machine bare;
  EXPECT_EQ(shellCommandOptions(bare.host(), "dir", kModeExec).Args, (V{"/C", "dir"}));
}

TEST(CommandBuilder, CodexAppServer) {
  {
    Machine m;
    m.probe.env["PATH"] = "C:\\Windows;C:\\bin";
    // The surrounding blanks must be trimmed, and the upper-case extension must still be
    // recognized as a batch file that needs cmd.exe.
    m.probe.env["QUARVEL_CODEX_EXECUTABLE"] = " C:\\tools\\codex.CMD ";
    m.probe.shortPaths["C:\\tools\\codex.CMD"] = "C:\\tools\\CODEX~1.CMD";
    auto launch = codexAppServerLaunch(m.host(), "codex");
    // The launch description keeps the long path; the short form appears only in the command text
    // built from it.
    EXPECT_EQ(launch.executable, "C:\\tools\\codex.CMD");
    // The program's folder goes to the front of PATH.
    EXPECT_EQ(launch.pathEnv, "C:\\tools;C:\\Windows;C:\\bin");
    auto c = codexAppServerCommandOptions(m.host(), "codex");
    EXPECT_EQ(c.Path, "cmd.exe");
    EXPECT_EQ(c.Args, (V{"/C", "C:\\tools\\CODEX~1.CMD app-server --listen stdio://"}));
    EXPECT_TRUE(c.RawArgs);
    // No 8.3 form and a blank in the path: quoted by cmd's rules, the /C text passed raw.
    m.probe.env["QUARVEL_CODEX_EXECUTABLE"] = "C:\\Program Files\\npm\\codex.cmd";
    auto spaced = codexAppServerCommandOptions(m.host(), "codex");
    // cmd /C drops the outermost pair of quotes, which leaves the inner pair around the path with
    // the blank.
    EXPECT_EQ(spaced.Args,
              (V{"/C", "\"\"C:\\Program Files\\npm\\codex.cmd\" app-server --listen stdio://\""}));
    EXPECT_TRUE(spaced.RawArgs);
    // c was built before the variable changed to the second path, so its PATH still begins with
    // C:\tools.
    const auto& env = *c.Env;
    EXPECT_NE(std::find(env.begin(), env.end(), "PATH=C:\\tools;C:\\Windows;C:\\bin"), env.end());
  }
  {
    Machine m;
    // The program's folder is already on PATH and must not be added twice.
    m.probe.env["PATH"] = "C:\\tools;C:\\bin";
    m.probe.env["QUARVEL_CODEX_EXECUTABLE"] = "C:\\tools\\codex.exe";
    auto c = codexAppServerCommandOptions(m.host(), "codex");
    // An .exe is started directly, with its arguments as separate entries and no cmd.exe in
    // between.
    EXPECT_EQ(c.Path, "C:\\tools\\codex.exe");
    EXPECT_EQ(c.Args, (V{"app-server", "--listen", "stdio://"}));
    EXPECT_EQ(codexAppServerLaunch(m.host(), "").pathEnv, "C:\\tools;C:\\bin");
  }
  {
    Machine m;
    m.probe.env["PATH"] = "C:\\bin";
    m.probe.lookPath["codex"] = "C:\\npm\\codex.cmd";
    auto c = codexAppServerCommandOptions(m.host(), "codex -m o3");
    // The caller's own options are not carried over; only the program is taken from the command.
    EXPECT_EQ(c.Args, (V{"/C", "C:\\npm\\codex.cmd app-server --listen stdio://"}));
    // A program found through PATH leaves PATH as it was, even though it lies in another folder.
    EXPECT_EQ(codexAppServerLaunch(m.host(), "codex").pathEnv, "C:\\bin");
    m.probe.lookPath.erase("codex");
    // If nothing is found, the bare name is kept for the system to resolve.
    EXPECT_EQ(codexAppServerCommandOptions(m.host(), "codex").Path, "codex");
    // A path written in the command is used as it stands, without a file being registered for it,
    // and its folder joins PATH.
    auto byPath = codexAppServerLaunch(m.host(), "D:\\x\\codex resume t");
    EXPECT_EQ(byPath.executable, "D:\\x\\codex");
    EXPECT_EQ(byPath.pathEnv, "D:\\x;C:\\bin");
    // A command that does not name codex falls back to the default program.
    EXPECT_EQ(codexAppServerLaunch(m.host(), "ls").executable, "codex");
  }
  {
    FakeHostProbe p;
    ShellHost h{&p, PathStyle::Posix};
    p.env["PATH"] = "/usr/bin";
    p.env["QUARVEL_CODEX_EXECUTABLE"] = "/opt/codex/bin/codex";
    auto launch = codexAppServerLaunch(h, "codex");
    EXPECT_EQ(launch.pathEnv, "/opt/codex/bin:/usr/bin");
    // Being anywhere in the list is enough; the folder is not moved to the front.
    EXPECT_EQ(
        prependExecutableDir(PathStyle::Posix, "/usr/bin:/opt/codex/bin", "/opt/codex/bin/codex"),
        "/usr/bin:/opt/codex/bin");
    // An empty PATH gives the folder alone, with no separator left over, and a bare program name
    // has no folder to add.
    EXPECT_EQ(prependExecutableDir(PathStyle::Posix, "", "/a/codex"), "/a");
    EXPECT_EQ(prependExecutableDir(PathStyle::Posix, "/x", "codex"), "/x");
  }
}

}  // namespace
}  // namespace quarvel::engine
