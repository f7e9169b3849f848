#pragma once
// The shell that runs a session's command text on a host: bash or sh (also git-bash on Windows),
// PowerShell, or cmd.exe. Command lines built for the session are quoted for it.

#include "engine/shell.h"

namespace quarvel::session {

enum class CommandShell { Posix, PowerShell, Cmd };

// The shell that runs command text on that host.
CommandShell CommandShellFor(const engine::ShellHost& host);
// The shell that runs command text on this machine.
CommandShell HostCommandShell();

}  // namespace quarvel::session
