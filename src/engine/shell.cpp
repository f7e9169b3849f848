/*
 * Finds the program that runs command text and builds the environment its child gets.
 * getShellConfig drives the search: it asks the detect functions for PowerShell, Claude's node
 * pair, git-bash and winpty, and they put their questions to the host probe through one candidate
 * search, detectWindowsShellPath. The resulting shellConfig is later handed to
 * shellEnvironmentWithPath, which edits a copy of the host's variables. The only shared state is
 * the atomic pointer to a replacement host; everything else depends on the arguments and the
 * probe's answers.
 */
#include "engine/shell.h"

#include <atomic>
#include <set>

#include "engine/command_line.h"
#include "util/text.h"

namespace quarvel::engine {

using platform::PathStyle;

namespace {

// Borrowed, not owned: a host set here must stay alive until it is replaced or reset to nullptr.
std::atomic<const ShellHost*> testHost{nullptr};

std::string join(const ShellHost& h, std::vector<std::string_view> parts) {
  return platform::JoinPath(h.style, parts);
}

bool hasSeparator(std::string_view s) {
  return s.find('\\') != std::string_view::npos || s.find('/') != std::string_view::npos;
}

// An unset variable and a blank one both come back empty, so callers need a single check.
std::string getenvTrimmed(const ShellHost& h, const std::string& name) {
  auto v = h.probe->Getenv(name);
  if (!v) return {};
  return std::string(util::TrimSpace(*v));
}

std::string lookPathOrEmpty(const ShellHost& h, const std::string& name) {
  auto found = h.probe->LookPath(name);
  if (!found) return {};
  return std::string(util::TrimSpace(*found));
}

}  // namespace

ShellHost defaultShellHost() {
  // Loaded once, so the null test and the copy use the same pointer even if another thread changes
  // it in between.
  if (const ShellHost* t = testHost.load()) return *t;
  return ShellHost{&platform::RealHostProbe(), platform::HostPathStyle()};
}

void setShellHostForTest(const ShellHost* host) {
  testHost.store(host);
}

// Returns the first candidate that resolves, so the order of the list is the order of preference.
// Names are trimmed, and blanks and repeats are skipped.
std::string detectWindowsShellPath(const ShellHost& h, const std::vector<std::string>& candidates) {
  std::set<std::string> tried;
  for (const auto& raw : candidates) {
    std::string c(util::TrimSpace(raw));
    if (c.empty() || !tried.insert(c).second) continue;
    // A candidate with a folder part must exist as a file exactly there; it is never searched for
    // on PATH. Only bare names reach LookPath.
    if (hasSeparator(c) || platform::IsAbsPath(h.style, c)) {
      if (h.probe->IsFile(c)) return c;
      continue;
    }
    if (auto found = lookPathOrEmpty(h, c); !found.empty()) return found;
  }
  return {};
}

std::string inferGitBashFromGitPath(const ShellHost& h, std::string_view gitPath) {
  if (gitPath.empty()) return {};
  std::string clean = platform::CleanPath(h.style, gitPath);
  std::string root = platform::DirPath(h.style, platform::DirPath(h.style, clean));
  std::string bash = join(h, {root, "usr", "bin", "bash.exe"});
  return h.probe->IsFile(bash) ? bash : std::string();
}

// Collects candidates from most to least specific: the bash of the git on PATH, any bash.exe on
// PATH, the ProgramFiles folders, then fixed paths. Nothing is chosen until the final call, which
// also checks that each path is a file.
std::string detectGitBashPath(const ShellHost& h) {
  std::vector<std::string> candidates;
  std::string git = detectWindowsShellPath(h, {"git.exe", "git"});
  if (!git.empty()) {
    if (auto b = inferGitBashFromGitPath(h, git); !b.empty()) candidates.push_back(b);
  }
  if (auto b = lookPathOrEmpty(h, "bash.exe"); !b.empty()) candidates.push_back(b);
  for (const char* var : {"ProgramFiles(x86)", "ProgramFiles"}) {
    std::string base = getenvTrimmed(h, var);
    if (base.empty()) continue;
    candidates.push_back(join(h, {base, "Git", "bin", "bash.exe"}));
    candidates.push_back(join(h, {base, "Git", "usr", "bin", "bash.exe"}));
  }
  for (const char* fixed :
       {"C:\\Program Files\\Git\\bin\\bash.exe", "C:\\Program Files\\Git\\usr\\bin\\bash.exe",
        "C:\\Program Files (x86)\\Git\\bin\\bash.exe",
        "C:\\Program Files (x86)\\Git\\usr\\bin\\bash.exe"}) {
    candidates.emplace_back(fixed);
  }
  return detectWindowsShellPath(h, candidates);
}

std::string detectWinPTYPath(const ShellHost& h, std::string_view gitBashPath) {
  std::string bash(util::TrimSpace(gitBashPath));
  if (bash.empty()) return {};
  std::string dir = platform::DirPath(h.style, bash);
  std::string up2 = platform::DirPath(h.style, dir);
  return detectWindowsShellPath(
      h, {join(h, {dir, "winpty.exe"}), join(h, {up2, "mingw64", "bin", "winpty.exe"}),
          join(h, {up2, "usr", "bin", "winpty.exe"}), "winpty.exe", "winpty"});
}

// The pair is returned whole or not at all, so a caller may test either half. A fixed folder
// lacking one of the two files is passed over for the launcher's folder.
std::pair<std::string, std::string> detectClaudeNodeCLI(const ShellHost& h) {
  const std::string fixedDir = "D:\\claude-nodejs";
  if (h.probe->IsDir(fixedDir)) {
    std::string cli = join(h, {fixedDir, "node_modules", "@anthropic-ai", "claude-code", "cli.js"});
    std::string node = join(h, {fixedDir, "node.exe"});
    if (h.probe->IsFile(cli) && h.probe->IsFile(node)) return {node, cli};
  }
  std::string launcher = detectWindowsShellPath(h, {"claude.cmd", "claude.ps1", "claude"});
  if (!launcher.empty()) {
    std::string dir = platform::DirPath(h.style, launcher);
    std::string cli = join(h, {dir, "node_modules", "@anthropic-ai", "claude-code", "cli.js"});
    if (h.probe->IsFile(cli)) {
      std::string node = join(h, {dir, "node.exe"});
      // The script must lie beside the launcher, but node may come from PATH when the launcher's
      // folder has none.
      if (!h.probe->IsFile(node)) node = detectWindowsShellPath(h, {"node.exe", "node"});
      if (!node.empty()) return {node, cli};
    }
  }
  return {};
}

// Leaves path and args filled on every route, with a bare or fixed shell name as the last resort.
// The other fields stay empty when nothing was found or looked for.
shellConfig getShellConfig(const ShellHost& h) {
  shellConfig shellCfg;
  if (h.style == PathStyle::Posix) {
    // No git-bash, winpty or node pair here: bash runs command text, else sh. Not a login
    // shell: a login shell reads /etc/profile, which on Debian and others replaces PATH, and
    // the command would lose the PATH (and tool folders) the server hands it.
    if (auto bash = lookPathOrEmpty(h, "bash"); !bash.empty()) {
      shellCfg.path = bash;
      shellCfg.args = {"-c"};
    } else {
      std::string sh = lookPathOrEmpty(h, "sh");
      shellCfg.path = sh.empty() ? "/bin/sh" : sh;
      shellCfg.args = {"-c"};
    }
    return shellCfg;
  }
  std::string systemRoot = getenvTrimmed(h, "SystemRoot");
  std::vector<std::string> psCandidates;
  if (!systemRoot.empty()) {
    psCandidates.push_back(
        join(h, {systemRoot, "System32", "WindowsPowerShell", "v1.0", "powershell.exe"}));
  }
  psCandidates.emplace_back("powershell.exe");
  std::string ps = detectWindowsShellPath(h, psCandidates);
  // The node pair is looked up only when PowerShell exists. Git-bash still takes precedence for
  // running commands; PowerShell runs them only if no git-bash is found.
  if (!ps.empty()) {
    auto [node, cli] = detectClaudeNodeCLI(h);
    shellCfg.claudeNode = node;
    shellCfg.claudeCLI = cli;
    shellCfg.gitBash = detectGitBashPath(h);
    if (!shellCfg.gitBash.empty()) {
      shellCfg.winpty = detectWinPTYPath(h, shellCfg.gitBash);
      shellCfg.path = shellCfg.gitBash;
      shellCfg.args = {"-lc"};
    } else {
      shellCfg.path = ps;
      shellCfg.args = {"-NoLogo", "-NoProfile", "-Command"};
    }
    return shellCfg;
  }
  shellCfg.gitBash = detectGitBashPath(h);
  if (!shellCfg.gitBash.empty()) {
    shellCfg.winpty = detectWinPTYPath(h, shellCfg.gitBash);
    shellCfg.path = shellCfg.gitBash;
    shellCfg.args = {"-lc"};
    return shellCfg;
  }
  std::vector<std::string> cmdCandidates;
  if (!systemRoot.empty()) cmdCandidates.push_back(join(h, {systemRoot, "System32", "cmd.exe"}));
  cmdCandidates.emplace_back("cmd.exe");
  std::string cmd = detectWindowsShellPath(h, cmdCandidates);
  shellCfg.path = cmd.empty() ? "cmd.exe" : cmd;
  shellCfg.args = {"/C"};
  return shellCfg;
}

std::string windowsPathForMSYS(std::string_view path) {
  std::string p = util::ReplaceAll(util::TrimSpace(path), "\\", "/");
  if (p.empty()) return p;
  // A drive letter becomes the first folder: "C:\x" turns into "C:/x" and then "/c/x". The slash
  // after the colon is dropped before one is added, and a bare "D:" stays "/d".
  if (p.size() >= 2 && p[1] == ':') {
    std::string out = "/";
    out += util::ToLower(p.substr(0, 1));
    std::string_view rest = std::string_view(p).substr(2);
    if (!rest.empty()) {
      if (rest.front() == '/') rest.remove_prefix(1);
      out += "/";
      out += rest;
    }
    return out;
  }
  return p;
}

std::string shellEscapeForBash(std::string_view text) {
  std::string s = util::ReplaceAll(text, "\\", "/");
  // A single-quoted word cannot contain a single quote, so each one closes the word, adds a
  // double-quoted quote and reopens it. The empty '' pairs this leaves add nothing.
  return "'" + util::ReplaceAll(s, "'", "'''\"'\"'''") + "'";
}

namespace {

// Names compare without regard to case, as Windows treats them. The "=" in the prefix keeps K from
// matching KEY=3.
bool envKeyMatches(std::string_view entry, std::string_view key) {
  std::string prefix = util::ToUpper(key) + "=";
  return util::HasPrefix(util::ToUpper(entry), prefix);
}

}  // namespace

// Overwrites the first match in place, taking the new spelling of the name, and appends if there
// is none. Later entries of the same name are left alone.
std::vector<std::string> upsertEnv(std::vector<std::string> env, std::string_view key,
                                   std::string_view value) {
  std::string entry = std::string(key) + "=" + std::string(value);
  for (auto& e : env) {
    if (envKeyMatches(e, key)) {
      e = entry;
      return env;
    }
  }
  env.push_back(entry);
  return env;
}

std::vector<std::string> removeEnv(std::vector<std::string> env, std::string_view key) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (auto& e : env) {
    if (!envKeyMatches(e, key)) out.push_back(std::move(e));
  }
  return out;
}

// Works on the list the probe returns. A blank pathEnv keeps the inherited PATH, the terminal flag
// needs both a Claude command and a known CLI script, and the color and TERM settings override
// inherited values for every child.
std::vector<std::string> shellEnvironmentWithPath(const ShellHost& h, std::string_view command,
                                                  std::string_view pathEnv,
                                                  const shellConfig& shellCfg) {
  std::vector<std::string> env = h.probe->Environ();
  const bool claude = isClaudeCommandName(command);
  if (claude) env = removeEnv(std::move(env), "CLAUDECODE");
  if (!util::TrimSpace(pathEnv).empty()) env = upsertEnv(std::move(env), "PATH", pathEnv);
  if (!shellCfg.gitBash.empty())
    env = upsertEnv(std::move(env), "CLAUDE_CODE_GIT_BASH_PATH", shellCfg.gitBash);
  if (!shellCfg.claudeCLI.empty() && claude)
    env = upsertEnv(std::move(env), "QUARVEL_FORCE_TTY", "1");
  env = upsertEnv(std::move(env), "FORCE_COLOR", "1");
  env = upsertEnv(std::move(env), "CLICOLOR_FORCE", "1");
  env = upsertEnv(std::move(env), "TERM", "xterm-256color");
  return env;
}

util::Result<std::string> windowsShortPath(const ShellHost& h, const std::string& path) {
  // An empty path succeeds without asking the host; otherwise the host's error is passed on to the
  // caller.
  if (path.empty()) return std::string();
  return h.probe->ShortPath(path);
}

}  // namespace quarvel::engine
