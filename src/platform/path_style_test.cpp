/*
 * Runs the path functions on fixed texts and compares exact results. The style is passed to each
 * call, so the Windows cases run on any host.
 */
#include "platform/path_style.h"

#include <gtest/gtest.h>

namespace quarvel::platform {
namespace {

TEST(PathStyle, CleanJoinDirExt) {
  const auto W = PathStyle::Windows, P = PathStyle::Posix;
  EXPECT_EQ(CleanPath(P, "/a/b/../c/./d/"), "/a/c/d");
  EXPECT_EQ(CleanPath(P, ""), ".");
  EXPECT_EQ(CleanPath(P, "../a/.."), "..");
  EXPECT_EQ(CleanPath(W, "C:/Program Files/Git/cmd/../usr/bin"),
            "C:\\Program Files\\Git\\usr\\bin");
  // The dot keeps this relative to the drive; "C:\" would be its root.
  EXPECT_EQ(CleanPath(W, "C:"), "C:.");
  EXPECT_EQ(JoinPath(W, {"C:\\Windows", "System32", "cmd.exe"}), "C:\\Windows\\System32\\cmd.exe");
  EXPECT_EQ(JoinPath(W, {"", "x"}), "x");
  EXPECT_EQ(JoinPath(P, {}), "");
  EXPECT_EQ(DirPath(W, "C:\\Program Files\\Git\\cmd\\git.exe"), "C:\\Program Files\\Git\\cmd");
  EXPECT_EQ(DirPath(W, "C:\\git.exe"), "C:\\");
  EXPECT_EQ(DirPath(W, "git.exe"), ".");
  EXPECT_EQ(DirPath(P, "/usr/bin/codex"), "/usr/bin");
  // Unlike the plain folder above, a share's root keeps its trailing separator, as "C:\" does.
  EXPECT_EQ(DirPath(W, "\\\\srv\\share\\x.exe"), "\\\\srv\\share\\");
  EXPECT_EQ(BasePath(W, "C:\\a\\b.cmd"), "b.cmd");
  // The dot belongs to the folder, so the file has no extension.
  EXPECT_EQ(ExtPath(W, "C:\\a.b\\codex"), "");
  EXPECT_EQ(ExtPath(W, "C:\\a\\codex.CMD"), ".CMD");
  EXPECT_TRUE(IsAbsPath(W, "C:\\x"));
  EXPECT_TRUE(IsAbsPath(W, "\\\\srv\\share\\x"));
  EXPECT_FALSE(IsAbsPath(W, "C:x"));
  EXPECT_FALSE(IsAbsPath(W, "\\x"));
  EXPECT_TRUE(IsAbsPath(P, "/x"));
  EXPECT_EQ(SplitPathList(W, "a;;b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(SplitPathList(P, "a:b"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace quarvel::platform
