#pragma once
// Child-process descriptions for the commands the runners start: shell commands, Claude Code
// in stream-JSON mode and the Codex app-server. Every builder is a pure function of the
// command and the host (the ...Options forms, tested per platform row), plus a form that binds
// the child to the run's context: the child and its whole process group are killed when the
// context ends. No builder fails; a bad program shows up when the child starts. The caller sets
// the working directory and the pipes.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/mode.h"
#include "engine/shell.h"
#include "platform/child.h"
#include "util/context.h"

namespace quarvel::engine {

struct codexLaunch {
  std::string executable;
  std::string pathEnv;
};

// The words after the first one.
std::vector<std::string> claudeCommandArgs(std::string_view command);
// In "pty" mode, with git-bash and winpty found, an AI command runs inside winpty.
std::string prepareShellCommand(std::string_view command, const shellConfig& shellCfg,
                                const Mode& mode);
// The Claude command completed with the stream-JSON flags it lacks (substring tests).
std::string buildClaudeStreamJSONCommand(std::string_view command);
// The first word when it names Codex, else empty.
std::string codexExecutable(std::string_view command);
// The executable's folder put ahead of pathEnv unless already listed.
std::string prependExecutableDir(platform::PathStyle style, std::string_view pathEnv,
                                 std::string_view executable);
codexLaunch codexAppServerLaunch(const ShellHost& host, std::string_view command);

platform::ChildOptions shellCommandOptions(const ShellHost& host, std::string_view command,
                                           const Mode& mode);
// resumeSessionID is used only when it is a valid agent session id; on the shell route it is
// quoted for bash. permissionMode is used only when it is one of the permission modes.
platform::ChildOptions claudeStreamCommandOptions(const ShellHost& host, std::string_view command,
                                                  std::string_view resumeSessionID,
                                                  std::string_view permissionMode);
platform::ChildOptions codexAppServerCommandOptions(const ShellHost& host,
                                                    std::string_view command);

std::unique_ptr<platform::Child> newShellCommand(util::ContextPtr ctx, std::string_view command,
                                                 const Mode& mode);
std::unique_ptr<platform::Child> newClaudeStreamCommand(util::ContextPtr ctx,
                                                        std::string_view command,
                                                        std::string_view resumeSessionID,
                                                        std::string_view permissionMode);
std::unique_ptr<platform::Child> newCodexAppServerCommand(util::ContextPtr ctx,
                                                          std::string_view command);

}  // namespace quarvel::engine
