#include "session/command_shell.h"

#include <gtest/gtest.h>

#include "platform/host_probe.h"

namespace quarvel::session {
namespace {

// The shell comes from the host: bash on POSIX, git-bash, else PowerShell, else cmd.exe.
TEST(CommandShell, ComesFromTheHost) {
  platform::FakeHostProbe posix;
  posix.lookPath["bash"] = "/bin/bash";
  EXPECT_EQ(CommandShellFor({&posix, platform::PathStyle::Posix}), CommandShell::Posix);
  platform::FakeHostProbe ps;
  ps.env["SystemRoot"] = "C:\\Windows";
  ps.files.insert("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(CommandShellFor({&ps, platform::PathStyle::Windows}), CommandShell::PowerShell);
  platform::FakeHostProbe bare;
  EXPECT_EQ(CommandShellFor({&bare, platform::PathStyle::Windows}), CommandShell::Cmd);
}

}  // namespace
}  // namespace quarvel::session
