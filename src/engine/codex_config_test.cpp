/*
 * Checks the config reader and the two mappings against real files, a fake environment and tables
 * of cases. The fixture gives each file test its own temporary folder, and the path test swaps the
 * environment's answers between steps. The line and mapping tests need no files and call the
 * functions directly.
 */
#include "engine/codex_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace quarvel::engine {
namespace {

namespace fs = std::filesystem;

class CodexConfigFileTest : public ::testing::Test {
 protected:
  // Truncates the same config.toml on each call, so a later write replaces the earlier text. The
  // temporary stream closes at the end of the statement, so the content is on disk before the path
  // is returned.
  std::string write(const std::string& text) {
    std::string path = (dir_ / "config.toml").string();
    std::ofstream(path, std::ios::trunc) << text;
    return path;
  }
  // Must stay declared before dir_, whose initializer reads it; members are initialized in
  // declaration order.
  quarvel::testing::TempDir tmp_{"codex-config"};
  fs::path dir_ = tmp_.path();
};

// One file mixes the accepted forms with lines that must be skipped: mixed-case keys, single
// quotes, no quotes, a carriage return, an unknown key, a missing "=" and a missing key.
TEST_F(CodexConfigFileTest, ReadsTheFourTopLevelSettings) {
  auto d = readCodexConfigDefaults(
      write("# Codex settings\n"
            "Model = \"gpt-5.5\"   # the # inside \"quotes # stays\" is no comment\n"
            "model_reasoning_effort = 'HIGH'\n"
            "approval_policy=On-Request\n"
            "sandbox_mode = \"read-only\"\r\n"
            "unknown_key = 1\n"
            "no equals sign here\n"
            "= value without key\n"
            "model = \"gpt-5.6\"\n"
            "[model_providers.fake]\n"
            "model = \"below a table\"\n"
            "sandbox_mode = \"danger-full-access\"\n"));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->model, "gpt-5.6");  // a later assignment wins; nothing below the table counts
  EXPECT_EQ(d->reasoningEffort, "high");
  // The policy keeps its case, while the reasoning effort above is lower-cased.
  EXPECT_EQ(d->approvalPolicy, "On-Request");
  EXPECT_EQ(d->sandboxMode, "read-only");
}

TEST_F(CodexConfigFileTest, HeaderFirstMissingFileAndUnreadableFile) {
  // The table header is the first line, so reading stops before the model below it is seen.
  auto d = readCodexConfigDefaults(write("[profiles.x]\nmodel = \"m\"\n"));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, codexConfigDefaults{});

  auto missing = readCodexConfigDefaults((dir_ / "absent.toml").string());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, codexConfigDefaults{});

  // A folder in place of the file is an error naming the path.
  fs::create_directories(dir_ / "folder.toml");
  auto broken = readCodexConfigDefaults((dir_ / "folder.toml").string());
  ASSERT_FALSE(broken);
  // rfind with position 0 matches only at the start, so this is a prefix check; the rest of the
  // message comes from the platform and is left open.
  EXPECT_EQ(broken.error().Message().rfind(
                "read Codex config " + (dir_ / "folder.toml").string() + ": ", 0),
            0u)
      << broken.error().Message();

  // With key, quotes and line feed the line has 70,011 bytes, above the 65,536 limit.
  auto longLine = readCodexConfigDefaults(write("model = \"" + std::string(70000, 'x') + "\"\n"));
  ASSERT_FALSE(longLine);
  EXPECT_NE(longLine.error().Message().find("scan Codex config "), std::string::npos);
}

TEST_F(CodexConfigFileTest, PathFromCodexHomeOrHome) {
  config::Environment env;
  std::string codexHome = "  " + dir_.string() + "/sub/../  ";
  std::string home = "/home/someone";
  bool homeFails = false;
  // Both lambdas capture by reference, so assigning codexHome, home or homeFails below changes
  // what the next call sees.
  env.Getenv = [&](std::string_view key) {
    return key == "CODEX_HOME" ? codexHome : std::string();
  };
  env.UserHomeDir = [&]() -> util::Result<std::string> {
    if (homeFails) return util::Fail("$HOME is not defined");
    return home;
  };
  auto p = codexConfigPath(env);
  ASSERT_TRUE(p && *p);
  // The surrounding spaces are trimmed and "sub/.." is folded away when the path is joined, though
  // no such folder exists.
  EXPECT_EQ(**p, dir_.string() + "/config.toml");

  codexHome = "   ";
  p = codexConfigPath(env);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ(**p, "/home/someone/.codex/config.toml");

  home = " ";
  p = codexConfigPath(env);
  ASSERT_TRUE(p);
  // Success with no path: the outer result holds, the inner optional is empty.
  EXPECT_FALSE(*p);
  auto d = loadCodexConfigDefaults(env);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, codexConfigDefaults{});

  homeFails = true;
  p = codexConfigPath(env);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "resolve Codex config home: $HOME is not defined");
  EXPECT_FALSE(loadCodexConfigDefaults(env));

  // homeFails is still true here, which proves that CODEX_HOME is used without asking for the home
  // folder.
  codexHome = dir_.string();
  write("model = 'from-codex-home'\n");
  d = loadCodexConfigDefaults(env);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->model, "from-codex-home");
}

TEST(CodexConfigLines, CommentsAndAssignments) {
  EXPECT_EQ(stripTomlComment("a = 1 # c"), "a = 1 ");
  EXPECT_EQ(stripTomlComment("a = \"x # y\" # c"), "a = \"x # y\" ");
  EXPECT_EQ(stripTomlComment("a = 'x # y' # c"), "a = 'x # y' ");
  // The escaped quote does not close the string, so the first "#" stays and the second one starts
  // the comment.
  EXPECT_EQ(stripTomlComment(R"(a = "q\" # still quoted" # c)"), R"(a = "q\" # still quoted" )");
  // An apostrophe inside double quotes must not open a single-quoted string.
  EXPECT_EQ(stripTomlComment("a = \"it's # here\""), "a = \"it's # here\"");
  EXPECT_EQ(stripTomlComment("# all comment"), "");

  // Mixed quote characters are peeled from both ends until none is left, so "'Hi"' becomes Hi.
  auto a = parseCodexConfigAssignment("  MODEL_Reasoning_Effort = \"'Hi\"'  ");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->key, "model_reasoning_effort");
  EXPECT_EQ(a->value, "Hi");
  a = parseCodexConfigAssignment(R"(model = "a\"b")");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value, R"(a\"b)");  // not unescaped
  EXPECT_FALSE(parseCodexConfigAssignment("= x"));
  EXPECT_FALSE(parseCodexConfigAssignment("model"));
  EXPECT_FALSE(parseCodexConfigAssignment("model = \"\""));
  EXPECT_FALSE(parseCodexConfigAssignment("[table]"));
  EXPECT_FALSE(parseCodexConfigAssignment("   "));
}

TEST(CodexConfigMappings, ApprovalPolicy) {
  codexConfigDefaults none;
  codexConfigDefaults withPolicy;
  withPolicy.approvalPolicy = "  untrusted ";
  // Defaults are held by pointer, so the rows share the structs above, which must outlive the
  // loop.
  struct Row {
    std::string mode;
    const codexConfigDefaults* defaults;
    std::string want;
  } rows[] = {
      {"bypassPermissions", &withPolicy, "never"}, {" bypassPermissions ", &none, "never"},
      {"bypasspermissions", &none, "on-request"},  {"config", &none, "on-request"},
      {"config", &withPolicy, "untrusted"},        {"default", &withPolicy, "on-request"},
      {"auto", &withPolicy, "on-request"},         {"", &none, "on-request"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(codexApprovalPolicy(r.mode, *r.defaults), r.want) << r.mode;
  }
}

// Covers the three modes, blank input, and "config" with an unset, valid, self-referring and
// invalid configured mode. Matching is case-sensitive, and the error quotes the value untrimmed,
// as the " nope " row shows.
TEST(CodexConfigMappings, SandboxMode) {
  codexConfigDefaults none, full, nested, bad;
  full.sandboxMode = " danger-full-access ";
  nested.sandboxMode = "config";
  bad.sandboxMode = "everything";
  struct Row {
    std::string value;
    const codexConfigDefaults* defaults;
    std::string want;  // "!" + message for an error
  } rows[] = {
      {"", &none, "workspace-write"},
      {"  ", &full, "workspace-write"},
      {" read-only ", &none, "read-only"},
      {"workspace-write", &none, "workspace-write"},
      {"danger-full-access", &none, "danger-full-access"},
      {"config", &none, "workspace-write"},
      {"config", &full, "danger-full-access"},
      {"config", &nested, "workspace-write"},
      {"config", &bad, "!invalid Codex sandbox mode: everything"},
      {"Read-Only", &none, "!invalid Codex sandbox mode: Read-Only"},
      {" nope ", &none, "!invalid Codex sandbox mode:  nope "},
  };
  for (const auto& r : rows) {
    auto got = normalizeCodexSandboxMode(r.value, *r.defaults);
    // The leading "!" only marks an expected error, so it is cut off before the messages are
    // compared.
    if (r.want[0] == '!') {
      ASSERT_FALSE(got) << r.value;
      EXPECT_EQ(got.error().Message(), r.want.substr(1));
    } else {
      ASSERT_TRUE(got) << r.value << ": " << got.error().Message();
      EXPECT_EQ(*got, r.want) << r.value;
    }
  }
}

}  // namespace
}  // namespace quarvel::engine
