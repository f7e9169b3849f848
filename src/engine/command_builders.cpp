/*
 * Turns a command line and a host description into the program, arguments and environment of a
 * child process. The three ...Options functions read the shell configuration first, then pick a
 * route: start a program directly with separate arguments, or hand one text to a command
 * interpreter, where quoting matters. The helpers before them complete flags, locate the Codex
 * executable and extend PATH. The new... functions apply the same builders to the default host and
 * give the result, with the caller's context, to a platform::Child.
 */
#include "engine/command_builders.h"

#include <algorithm>

#include "engine/command_line.h"
#include "engine/permission_mode.h"
#include "platform/windows_cmdline.h"
#include "util/text.h"

namespace quarvel::engine {

namespace {

// The short path is only a preference: when the lookup yields nothing or an empty string, the
// given path is used, so a configured program is never replaced by an empty one.
std::string shortOrLong(const ShellHost& h, const std::string& path) {
  auto s = windowsShortPath(h, path);
  if (s && !s->empty()) return *s;
  return path;
}

bool hasWord(const std::vector<std::string>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

}  // namespace

std::vector<std::string> claudeCommandArgs(std::string_view command) {
  auto w = util::Fields(util::TrimSpace(command));
  std::vector<std::string> out;
  // Starts at 1 to drop the program name: "claude --model x" gives {"--model", "x"}, and an empty
  // or one-word command gives an empty list.
  for (size_t i = 1; i < w.size(); ++i) out.emplace_back(w[i]);
  return out;
}

std::string prepareShellCommand(std::string_view command, const shellConfig& shellCfg,
                                const Mode& mode) {
  if (mode == kModePty && !shellCfg.gitBash.empty() && !shellCfg.winpty.empty() &&
      isAICommandName(command)) {
    // Bash receives the whole command as one quoted word after -lc. Unquoted, the outer shell
    // would split it and -lc would take only its first word as the command text.
    return shellEscapeForBash(shellCfg.winpty) + " -Xallow-non-tty " +
           shellEscapeForBash(shellCfg.gitBash) + " -lc " + shellEscapeForBash(command);
  }
  return std::string(command);
}

std::string buildClaudeStreamJSONCommand(std::string_view command) {
  std::string text(util::TrimSpace(command));
  if (text.empty()) text = "claude";
  // The lower-cased copy serves only the tests below; the command itself keeps its case.
  std::string lower = util::ToLower(text);
  std::vector<std::string> parts{text};
  // The leading space matters: a bare "-p" would also be found inside "--permission-mode", and
  // --print would then be left out.
  if (!util::Contains(lower, " --print") && !util::Contains(lower, " -p"))
    parts.emplace_back("--print");
  if (!util::Contains(lower, " --verbose")) parts.emplace_back("--verbose");
  // Flag and value can share one part because the parts end up in a single text that the shell
  // splits again.
  if (!util::Contains(lower, "--output-format")) parts.emplace_back("--output-format stream-json");
  if (!util::Contains(lower, "--input-format")) parts.emplace_back("--input-format stream-json");
  if (!util::Contains(lower, "--permission-prompt-tool")) {
    parts.emplace_back("--permission-prompt-tool stdio");
  }
  return util::Join(parts, " ");
}

std::string codexExecutable(std::string_view command) {
  // This test also guards w[0] below, since a command without words names no program.
  if (!isCodexCommandName(command)) return {};
  auto w = util::Fields(util::TrimSpace(command));
  return std::string(util::TrimSpace(w[0]));
}

std::string prependExecutableDir(platform::PathStyle style, std::string_view pathEnv,
                                 std::string_view executable) {
  std::string dir = platform::DirPath(style, util::TrimSpace(executable));
  if (dir.empty() || dir == ".") return std::string(pathEnv);
  // Returns the folder alone, because joining it to an empty list would leave a trailing separator
  // and with it an empty entry.
  if (pathEnv.empty()) return dir;
  for (const auto& entry : platform::SplitPathList(style, pathEnv)) {
    // An entry that equals the folder exactly keeps its place in the list; it is not moved to the
    // front.
    if (entry == dir) return std::string(pathEnv);
  }
  return dir + platform::ListSeparator(style) + std::string(pathEnv);
}

// Tries three sources in order: the QUARVEL_CODEX_EXECUTABLE variable, a path written in the
// command, then a PATH lookup of the bare name. The returned pathEnv belongs to the chosen
// executable, so both must be used together.
codexLaunch codexAppServerLaunch(const ShellHost& h, std::string_view command) {
  std::string path = h.probe->Getenv("PATH").value_or("");
  std::string override(util::TrimSpace(h.probe->Getenv("QUARVEL_CODEX_EXECUTABLE").value_or("")));
  if (!override.empty()) return {override, prependExecutableDir(h.style, path, override)};
  std::string name = codexExecutable(command);
  if (name.empty()) name = "codex";
  // Either slash marks a path on every platform style. Such a name is used as written, without a
  // lookup, and its folder joins PATH.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      platform::IsAbsPath(h.style, name)) {
    return {name, prependExecutableDir(h.style, path, name)};
  }
  auto found = h.probe->LookPath(name);
  if (found && !util::TrimSpace(*found).empty()) return {*found, path};
  // A failed lookup still returns the bare name, which leaves the error to the start of the child.
  return {name, path};
}

platform::ChildOptions shellCommandOptions(const ShellHost& h, std::string_view command,
                                           const Mode& mode) {
  shellConfig shellCfg = getShellConfig(h);
  platform::ChildOptions child;
  // With Node and the CLI script both known, a Claude command outside pty mode starts them
  // directly in place of its first word. Other commands take the shell route below.
  if (isClaudeCommandName(command) && !shellCfg.claudeNode.empty() && !shellCfg.claudeCLI.empty() &&
      mode != kModePty) {
    std::string node = shortOrLong(h, shellCfg.claudeNode);
    std::string cli = shortOrLong(h, shellCfg.claudeCLI);
    auto args = claudeCommandArgs(command);
    if (!shellCfg.winpty.empty() && !shellCfg.gitBash.empty()) {
      // These words become one bash text, so both paths are converted to MSYS form first and
      // quoted afterwards, and each argument is quoted on its own to survive bash's splitting.
      std::vector<std::string> words{"winpty", "-Xallow-non-tty",
                                     shellEscapeForBash(windowsPathForMSYS(node)),
                                     shellEscapeForBash(windowsPathForMSYS(cli))};
      for (const auto& a : args) words.push_back(shellEscapeForBash(a));
      child.Path = shellCfg.gitBash;
      child.Args = {"-lc", util::Join(words, " ")};
    } else {
      child.Path = node;
      // Node takes the script as its first argument; what follows belongs to the script.
      child.Args = {cli};
      child.Args.insert(child.Args.end(), args.begin(), args.end());
    }
  } else {
    child.Path = shellCfg.path;
    child.Args = shellCfg.args;
    // The command goes last, as a single argument after the shell's own ones.
    child.Args.push_back(prepareShellCommand(command, shellCfg, mode));
  }
  child.Env = shellEnvironmentWithPath(h, command, "", shellCfg);
  child.HideWindow = true;
  return child;
}

platform::ChildOptions claudeStreamCommandOptions(const ShellHost& h, std::string_view command,
                                                  std::string_view resumeSessionID,
                                                  std::string_view permissionMode) {
  shellConfig shellCfg = getShellConfig(h);
  // An invalid id becomes empty here, and both routes below then leave out --resume.
  std::string resume = validAgentSessionID(util::TrimSpace(resumeSessionID));
  // Only a known mode reaches the command line.
  std::string mode(util::TrimSpace(permissionMode));
  if (!isPermissionMode(mode)) mode.clear();
  platform::ChildOptions child;
  if (!shellCfg.claudeNode.empty() && !shellCfg.claudeCLI.empty()) {
    auto args = claudeCommandArgs(command);
    auto add = [&](std::initializer_list<std::string> words) {
      args.insert(args.end(), words.begin(), words.end());
    };
    // The tests look at this copy, so they ask what the command itself brought, not what add has
    // appended meanwhile.
    const auto given = args;
    if (!resume.empty() && !hasWord(given, "--resume")) add({"--resume", resume});
    if (!hasWord(given, "--print") && !hasWord(given, "-p")) add({"--print"});
    if (!hasWord(given, "--verbose")) add({"--verbose"});
    // Here flag and value are separate arguments, unlike in buildClaudeStreamJSONCommand, because
    // no shell splits them on this route.
    if (!hasWord(given, "--output-format")) add({"--output-format", "stream-json"});
    if (!hasWord(given, "--input-format")) add({"--input-format", "stream-json"});
    if (!hasWord(given, "--permission-prompt-tool")) add({"--permission-prompt-tool", "stdio"});
    if (!mode.empty() && !hasWord(given, "--permission-mode")) add({"--permission-mode", mode});
    child.Path = shortOrLong(h, shellCfg.claudeNode);
    child.Args = {shortOrLong(h, shellCfg.claudeCLI)};
    child.Args.insert(child.Args.end(), args.begin(), args.end());
  } else {
    std::string text = buildClaudeStreamJSONCommand(command);
    if (!resume.empty() && !util::Contains(util::ToLower(text), " --resume")) {
      text += " --resume " + shellEscapeForBash(resume);
    }
    // An empty mode leaves the text unchanged, so no check is needed here.
    text = appendPermissionModeToCommand(text, mode);
    child.Path = shellCfg.path;
    child.Args = shellCfg.args;
    child.Args.push_back(text);
  }
  child.Env = shellEnvironmentWithPath(h, command, "", shellCfg);
  child.HideWindow = true;
  return child;
}

platform::ChildOptions codexAppServerCommandOptions(const ShellHost& h, std::string_view command) {
  shellConfig shellCfg = getShellConfig(h);
  codexLaunch launch = codexAppServerLaunch(h, command);
  std::string ext;
  if (size_t dot = launch.executable.rfind('.'); dot != std::string::npos) {
    std::string_view tail = std::string_view(launch.executable).substr(dot);
    // The last dot counts only when no slash follows it: "C:\v1.2\codex" has the tail ".2\codex"
    // and so no extension, while "codex.CMD" gives ".cmd".
    if (tail.find('/') == std::string_view::npos && tail.find('\\') == std::string_view::npos) {
      ext = util::ToLower(tail);
    }
  }
  platform::ChildOptions child;
  // Batch files are scripts for cmd.exe, so it is started as the program and the file is named in
  // its text.
  if (ext == ".cmd" || ext == ".bat") {
    // cmd.exe reads its /C text by its own rules, so the text goes as it stands, quoted for cmd.
    child.Path = "cmd.exe";
    child.Args = {"/C", platform::CmdExeCommandText(shortOrLong(h, launch.executable),
                                                    "app-server --listen stdio://")};
    child.RawArgs = true;
  } else {
    child.Path = launch.executable;
    // The arguments are fixed; words after the first one in the command do not reach them.
    child.Args = {"app-server", "--listen", "stdio://"};
  }
  // Passes the PATH chosen together with the executable, where the other two builders pass an
  // empty string.
  child.Env = shellEnvironmentWithPath(h, command, launch.pathEnv, shellCfg);
  child.HideWindow = true;
  return child;
}

std::unique_ptr<platform::Child> newShellCommand(util::ContextPtr ctx, std::string_view command,
                                                 const Mode& mode) {
  return std::make_unique<platform::Child>(std::move(ctx),
                                           shellCommandOptions(defaultShellHost(), command, mode));
}

std::unique_ptr<platform::Child> newClaudeStreamCommand(util::ContextPtr ctx,
                                                        std::string_view command,
                                                        std::string_view resumeSessionID,
                                                        std::string_view permissionMode) {
  return std::make_unique<platform::Child>(
      std::move(ctx),
      claudeStreamCommandOptions(defaultShellHost(), command, resumeSessionID, permissionMode));
}

std::unique_ptr<platform::Child> newCodexAppServerCommand(util::ContextPtr ctx,
                                                          std::string_view command) {
  return std::make_unique<platform::Child>(
      std::move(ctx), codexAppServerCommandOptions(defaultShellHost(), command));
}

}  // namespace quarvel::engine
