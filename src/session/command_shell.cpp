/*
 * Finds a host's shell by looking for its switch in the engine's shell arguments: "-Command" means
 * PowerShell, "/C" means cmd.exe, and a host with neither, such as one with bash, counts as Posix.
 */
#include "session/command_shell.h"

#include <algorithm>
#include <string_view>

namespace quarvel::session {

CommandShell CommandShellFor(const engine::ShellHost& host) {
  const engine::shellConfig shellCfg = engine::getShellConfig(host);
  const auto has = [&](std::string_view arg) {
    return std::find(shellCfg.args.begin(), shellCfg.args.end(), arg) != shellCfg.args.end();
  };
  if (has("-Command")) return CommandShell::PowerShell;
  if (has("/C")) return CommandShell::Cmd;
  return CommandShell::Posix;
}

CommandShell HostCommandShell() {
  return CommandShellFor(engine::defaultShellHost());
}

}  // namespace quarvel::session
