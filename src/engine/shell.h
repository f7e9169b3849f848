#pragma once
// Shell and tool discovery: which program runs command text (git-bash, else PowerShell, else
// cmd.exe on Windows; bash -c, else sh -c elsewhere), winpty next to git-bash, Claude Code's
// node program and CLI script; the environment of every child; bash quoting; git-bash paths;
// short paths. Every rule is a pure function over a host probe and a path style, so the
// Windows rules run in tests on any machine. Nothing is cached: each command built asks again.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/host_probe.h"
#include "platform/path_style.h"
#include "util/error.h"

namespace quarvel::engine {

// The machine a command is built for.
struct ShellHost {
  const platform::HostProbe* probe;
  platform::PathStyle style;
};

// The real machine, unless a test replaced it.
ShellHost defaultShellHost();
// Replaces the host of defaultShellHost (nullptr restores the real one). For tests.
void setShellHostForTest(const ShellHost* host);

struct shellConfig {
  std::string path;               // runs command text
  std::vector<std::string> args;  // arguments before the command text
  std::string gitBash;
  std::string winpty;
  std::string claudeNode;
  std::string claudeCLI;  // set exactly when claudeNode is set
};

shellConfig getShellConfig(const ShellHost& host);
std::string detectWindowsShellPath(const ShellHost& host,
                                   const std::vector<std::string>& candidates);
std::string detectGitBashPath(const ShellHost& host);
std::string inferGitBashFromGitPath(const ShellHost& host, std::string_view gitPath);
std::string detectWinPTYPath(const ShellHost& host, std::string_view gitBashPath);
// Node program and CLI script, or both empty.
std::pair<std::string, std::string> detectClaudeNodeCLI(const ShellHost& host);

// "C:\x\y" -> "/c/x/y"; other paths only get forward slashes.
std::string windowsPathForMSYS(std::string_view path);
// One single-quoted bash word (backslashes become slashes).
std::string shellEscapeForBash(std::string_view text);

// The server's environment, prepared for a child running command.
std::vector<std::string> shellEnvironmentWithPath(const ShellHost& host, std::string_view command,
                                                  std::string_view pathEnv,
                                                  const shellConfig& shellCfg);
std::vector<std::string> upsertEnv(std::vector<std::string> env, std::string_view key,
                                   std::string_view value);
std::vector<std::string> removeEnv(std::vector<std::string> env, std::string_view key);

// The 8.3 short form of path through the host; empty path, empty result.
util::Result<std::string> windowsShortPath(const ShellHost& host, const std::string& path);

}  // namespace quarvel::engine
