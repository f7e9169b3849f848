/*
 * Checks the loaders against real files in a temporary home folder, and the path and front matter
 * helpers against tables of inputs. The fixture points LoaderEnv at that folder; a test writes
 * files below it, calls a loader and compares names, ids or whole records. Expected modification
 * times are read back from disk, as the loaders use the real file system unless a test sets
 * another. Each test starts with a fresh folder, but within a test the files pile up, and later
 * checks rely on those written earlier.
 */
#include "data/skills/external_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "data/skills/front_matter.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace quarvel::data::skills {
namespace {

using quarvel::testing::TempDir;

// A fixed sync time, so that LastSyncedAt can be compared exactly.
const util::Time kNow = util::Time::Unix(1'780'000'000);

// A temporary home folder the loaders are pointed at; the process's HOME is never touched.
class ExternalFilesTest : public ::testing::Test {
 protected:
  // The lambda keeps a pointer to the fixture, so env must not be used beyond its life. The other
  // members of env stay empty and fall back to the process's own.
  ExternalFilesTest() {
    env.UserHomeDir = [this]() -> util::Result<std::string> { return home(); };
  }
  const std::string& home() const { return dir.path(); }
  std::string write(const std::string& rel, const std::string& text) const {
    return dir.Write(rel, text);
  }
  // The file must exist, since the Stat result is used directly.
  int64_t mtime(const std::string& path) const { return platform::OsFS().Stat(path)->ModUnixNS; }
  // The result is relative to home, as write expects, while folder must be the absolute path the
  // loader will encode. The encoding itself is checked on its own in EncodesAndComparesPaths.
  std::string memoryDirOf(const std::string& folder) const {
    return ".claude/projects/" + encodeClaudeProjectPath(folder) + "/memory";
  }

  TempDir dir{"quarvel-skills-home"};
  LoaderEnv env;
};

std::vector<std::string> skillNames(const std::vector<SkillDefinition>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.Name);
  return out;
}

// emplace keeps the first of two equal ids, so a duplicate would not show here; the tests compare
// the list of ids separately.
std::map<std::string, MemoryItem> byID(const std::vector<MemoryItem>& v) {
  std::map<std::string, MemoryItem> out;
  for (const auto& m : v) out.emplace(m.ID, m);
  return out;
}

TEST(SkillFrontMatter, ParsesTable) {
  struct Case {
    const char* name;
    std::string content;
    std::map<std::string, std::string> values;
    std::string body;
  };
  // Front matter counts only with an opening marker, at least one line, even a blank one, and a
  // closing marker that ends in a line feed. Otherwise there are no values and the whole text,
  // untrimmed, is the body. With a valid block the body is trimmed, and a line is split at its
  // first colon, so "url: a:b" keeps "a:b".
  const std::vector<Case> cases = {
      {"no front matter", "  plain text \n", {}, "  plain text \n"},
      {"keys lower-cased, quotes stripped, later keys win",
       "---\r\nName: \"lint\"\r\nresultView: 'card'\r\n# comment\r\n\r\nno colon\r\nname: "
       "''lint2\"\r\n"
       "url: a:b\r\n---\r\n\r\n body \r\n",
       {{"name", "lint2"}, {"resultview", "card"}, {"url", "a:b"}},
       "body"},
      {"missing closing marker", "---\nname: x\nbody", {}, "---\nname: x\nbody"},
      {"closing marker without its line feed", "---\nname: x\n---", {}, "---\nname: x\n---"},
      {"empty block", "---\n\n---\nbody", {}, "body"},
      {"marker lines only", "---\n---\n", {}, "---\n---\n"},
      {"blank key", "---\n: v\n---\n", {{"", "v"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FrontMatter fm = parseMarkdownFrontMatter(c.content);
    EXPECT_EQ(fm.Values, c.values);
    EXPECT_EQ(fm.Body, c.body);
  }
}

TEST(SkillFrontMatter, TitlesAndBinaryContent) {
  // A heading of any level counts, indented or not, and the first one wins.
  EXPECT_EQ(extractMarkdownTitle("text\n  ## Build steps \n# Other"), "Build steps");
  // Headings without text are passed over, and "#x" needs no blank after its mark.
  EXPECT_EQ(extractMarkdownTitle("#\n###   \n#x"), "x");
  EXPECT_EQ(extractMarkdownTitle("no heading"), "");
  std::string text(2000, 'a');
  EXPECT_FALSE(hasBinaryContent(text));
  // Index 1023 is the last byte inspected and index 1024 the first one ignored, so these two
  // positions pin the limit from both sides.
  text[1023] = '\0';
  EXPECT_TRUE(hasBinaryContent(text));
  // Put back, so that the next check has a single NUL, beyond the limit.
  text[1023] = 'a';
  text[1024] = '\0';
  EXPECT_FALSE(hasBinaryContent(text));
  // The length is passed because a plain literal would end at the NUL.
  EXPECT_TRUE(hasBinaryContent(std::string("ab\0", 3)));
}

TEST(SkillPaths, EncodesAndComparesPaths) {
  // The Windows cases hold on any host, since backslashes are turned into slashes. "C:\a b\c:d"
  // yields "C--a-b-c-d" once colon, blank and slashes are dashes, and then gains the leading dash.
  const std::vector<std::pair<std::string, std::string>> encode = {
      {"", ""},
      {"  ", ""},
      {".", ""},
      {"/home/me/proj", "-home-me-proj"},
      {"C:\\a b\\c:d", "-C--a-b-c-d"},
      {"C:\\Users\\me\\proj", "-C--Users-me-proj"},
      {" /x//y/../z/ ", "-x-z"},
      {"rel/dir", "-rel-dir"},
  };
  for (const auto& [in, out] : encode) EXPECT_EQ(encodeClaudeProjectPath(in), out) << in;
  EXPECT_TRUE(sameFilePath(" /a/b/ ", "/a/./b"));
  EXPECT_FALSE(sameFilePath("/a/B", "/a/b"));
  EXPECT_FALSE(sameAnyPath(" ", {"."}));
  // "." is refused although the list contains it: it names no definite folder.
  EXPECT_FALSE(sameAnyPath(".", {"."}));
  EXPECT_TRUE(sameAnyPath("/a/b/..", {"/x", "/a"}));
}

TEST_F(ExternalFilesTest, PathVariantsAreAbsoluteResolvedAndUnique) {
  // Relative input now starts from the temporary home and not from wherever the test runs.
  env.WorkingDir = [this]() -> util::Result<std::string> { return home(); };
  EXPECT_TRUE(pathLookupVariants(env, "  ").empty());
  // "x" does not exist, so resolving links adds nothing and the cleaned absolute spelling stands
  // alone.
  EXPECT_EQ(pathLookupVariants(env, "sub/../x"), std::vector<std::string>{home() + "/x"});
  std::filesystem::create_directories(home() + "/real");
  std::filesystem::create_directory_symlink(home() + "/real", home() + "/link");
  // The trailing slash is cleaned away, and the spelling as given comes before the link's target.
  EXPECT_EQ(pathLookupVariants(env, home() + "/link/"),
            (std::vector<std::string>{home() + "/link", home() + "/real"}));
}

TEST_F(ExternalFilesTest, LoadsSkillsFromTheRootsInOrder) {
  // Nothing there at all: no skills and no error.
  auto none = loadExternalSkillDefinitions(env, "claude", kNow);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  // Without front matter the name comes from the folder, "lint".
  const std::string lint = write(".claude/skills/lint/SKILL.md", "\n  Run the linter.\n");
  // This name comes from front matter but equals the folder name above, so the earlier root wins.
  // The Codex load further down has no .claude root and must return this text instead.
  write(".agents/skills/lint/SKILL.md", "---\nname: lint\n---\nshadowed");
  // Mixed case in the file name and in the keys must make no difference.
  write(".agents/skills/fmt/Skill.md",
        "---\nname: \"fmt\"\nDescription: 'Formats'\nresultView: plain\nTargetType: "
        "diff\n---\nFormat it.");
  write(".agents/skills/fmt/README.md", "---\nname: readme\n---\nignored");
  // Directly in the root, so the skill is named after the root folder, "skills".
  write(".agent/skills/SKILL.md", "At the root.");
  // The block is never closed, so its name line is not read: the folder gives the name and the
  // whole text becomes the prompt.
  write(".agent/skills/open/SKILL.md", "---\nname: open\nbody without a closing marker");
  write(".agent/skills/blank/SKILL.md", "---\nname: \" \"\n---\nkeeps the folder name");
  // A folder reached through a symbolic link is not walked.
  write("elsewhere/linked/SKILL.md", "---\nname: linked\n---\nx");
  std::filesystem::create_directory_symlink(home() + "/elsewhere", home() + "/.agent/skills/via");

  auto skills = loadExternalSkillDefinitions(env, "claude", kNow);
  ASSERT_TRUE(skills) << skills.error().Message();
  EXPECT_EQ(skillNames(*skills),
            (std::vector<std::string>{"blank", "fmt", "lint", "open", "skills"}));
  // Looking up a name that is absent from this map gives an empty record, so a lost skill shows up
  // as a failed comparison.
  std::map<std::string, SkillDefinition> got;
  for (const auto& s : *skills) got.emplace(s.Name, s);

  SkillDefinition want;
  want.Name = "lint";
  want.Prompt = "Run the linter.";
  want.ResultView = "review-card";
  want.TargetType = "context";
  want.Source = "external";
  want.SourceOfTruth = "claude";
  want.SyncState = "synced";
  want.UpdatedAt = util::Time::UnixNano(mtime(lint)).UTC();
  want.LastSyncedAt = kNow;
  EXPECT_EQ(got["lint"], want);

  EXPECT_EQ(got["fmt"].Description, "Formats");
  EXPECT_EQ(got["fmt"].ResultView, "plain");
  EXPECT_EQ(got["fmt"].TargetType, "diff");
  EXPECT_EQ(got["fmt"].Prompt, "Format it.");
  EXPECT_EQ(got["skills"].Prompt, "At the root.");
  EXPECT_EQ(got["open"].Prompt, "---\nname: open\nbody without a closing marker");
  EXPECT_EQ(got["blank"].Prompt, "keeps the folder name");

  // A root that is itself a link to a folder is walked.
  write("dotfiles/codex-skills/cx/SKILL.md", "codex only");
  // Creating a link does not create its parent folder, so .codex has to exist first.
  std::filesystem::create_directories(home() + "/.codex");
  std::filesystem::create_directory_symlink(home() + "/dotfiles/codex-skills",
                                            home() + "/.codex/skills");
  auto codex = loadExternalSkillDefinitions(env, "codex", kNow);
  ASSERT_TRUE(codex);
  EXPECT_EQ(skillNames(*codex),
            (std::vector<std::string>{"blank", "cx", "fmt", "lint", "open", "skills"}));
  // Without the Claude folder, .agents gives lint.
  for (const auto& s : *codex) {
    EXPECT_EQ(s.SourceOfTruth, "codex");
    if (s.Name == "lint") {
      EXPECT_EQ(s.Prompt, "shadowed");
    }
  }
}

// Makes one step of the file system fail.
class FailingFS : public platform::ForwardingFileSystem {
 public:
  // Each holds the ending of the path that should fail; empty means no failure.
  std::string failReadOf, failReadDirOf;
  // Changed during the test, to tell an ordinary failure from one that says the file does not
  // exist.
  util::Error err = util::Errorf("boom");
  util::Result<std::string> ReadFile(const std::string& path) override {
    // Every path ends with the empty string, so without the second test an unset failReadOf would
    // fail every read.
    if (util::HasSuffix(path, failReadOf) && !failReadOf.empty()) return util::Fail(err);
    return ForwardingFileSystem::ReadFile(path);
  }
  util::Result<std::vector<platform::DirEntry>> ReadDir(const std::string& path) override {
    if (util::HasSuffix(path, failReadDirOf) && !failReadDirOf.empty()) return util::Fail(err);
    return ForwardingFileSystem::ReadDir(path);
  }
};

TEST_F(ExternalFilesTest, LoaderErrorsNameTheirStep) {
  write(".claude/skills/a/SKILL.md", "a");
  write(".codex/memories/n.md", "n");
  const std::string cwd = home() + "/proj";
  std::filesystem::create_directories(cwd);
  write(memoryDirOf(cwd) + "/m.md", "m");
  FailingFS fs;
  // env holds only the pointer, so fs must live until the last loader call of this test.
  env.FS = &fs;

  fs.failReadOf = "/a/SKILL.md";
  auto skills = loadClaudeSkillDefinitions(env, kNow);
  ASSERT_FALSE(skills);
  EXPECT_EQ(skills.error().Message(), "read claude skills dir: read skill file " + home() +
                                          "/.claude/skills/a/SKILL.md: boom");
  // Cleared first, so that the next error can come only from listing the folder.
  fs.failReadOf = "";
  fs.failReadDirOf = "/.claude/skills";
  skills = loadClaudeSkillDefinitions(env, kNow);
  ASSERT_FALSE(skills);
  // The walk passes a listing error on without a path, so just the outer step is named.
  EXPECT_EQ(skills.error().Message(), "read claude skills dir: boom");

  fs.failReadDirOf = "";
  fs.failReadOf = "/m.md";
  auto claude = loadClaudeProjectMemories(env, cwd, kNow);
  ASSERT_FALSE(claude);
  EXPECT_EQ(claude.error().Message(), "read claude memory m.md: boom");
  // A file that vanished from a memory folder is an error too, unlike in a skill walk.
  fs.err = util::Error("vanished", &util::kErrNotExist);
  claude = loadClaudeProjectMemories(env, cwd, kNow);
  ASSERT_FALSE(claude);
  EXPECT_TRUE(util::HasPrefix(claude.error().Message(), "read claude memory m.md: "));
  // The same not-exist error in the skill walk merely drops the file. It is the only skill, so the
  // load succeeds with an empty list.
  fs.failReadOf = "/a/SKILL.md";
  skills = loadClaudeSkillDefinitions(env, kNow);
  ASSERT_TRUE(skills);
  EXPECT_TRUE(skills->empty());

  // An ordinary error again, as the next check wants a failure that is reported.
  fs.err = util::Errorf("boom");
  fs.failReadOf = "/n.md";
  auto codex = loadCodexMemories(env, kNow);
  ASSERT_FALSE(codex);
  EXPECT_EQ(codex.error().Message(), "read codex memory dir: read codex memory n.md: boom");

  // Home is asked for before a file is touched, so the failure still set in fs does not affect
  // these messages.
  env.UserHomeDir = []() -> util::Result<std::string> { return util::Fail("no home"); };
  EXPECT_EQ(loadClaudeSkillDefinitions(env, kNow).error().Message(),
            "resolve home dir for skill sync: no home");
  EXPECT_EQ(loadCodexSkillDefinitions(env, kNow).error().Message(),
            "resolve home dir for codex skill sync: no home");
  EXPECT_EQ(loadCodexMemories(env, kNow).error().Message(),
            "resolve home dir for codex memory sync: no home");
  EXPECT_EQ(findClaudeProjectMemoryDir(env, cwd).error().Message(),
            "resolve home dir for memory sync: no home");
  // A blank working directory needs no home.
  auto blank = findClaudeProjectMemoryDir(env, " ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, "");
}

TEST_F(ExternalFilesTest, FindsTheProjectMemoryFolderBelowTheHomeDirectory) {
  const std::string app = home() + "/work/app";
  std::filesystem::create_directories(app + "/src");
  // Memory folders exist for home, home/work and home/work/app, so the cases show which level a
  // climb picks.
  write(memoryDirOf(app) + "/keep.md", "x");
  // Must never be returned, because the climb stops before it reaches home.
  write(memoryDirOf(home()) + "/home.md", "x");
  write(memoryDirOf(home() + "/work") + "/work.md", "x");

  struct Case {
    std::string cwd;
    std::string want;
  };
  // From app/src the climb finds nothing for src and takes the folder of app. home/work/other was
  // never created, yet its parent is found, since the climb works on the path's text. Home ends
  // the search at once, with or without a trailing slash.
  const std::vector<Case> cases = {
      {app + "/src", home() + "/" + memoryDirOf(app)},
      {" " + app + "/src/ ", home() + "/" + memoryDirOf(app)},
      {app, home() + "/" + memoryDirOf(app)},
      {home() + "/work/other", home() + "/" + memoryDirOf(home() + "/work")},
      {home(), ""},
      {home() + "/", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto found = findClaudeProjectMemoryDir(env, c.cwd);
    ASSERT_TRUE(found) << c.cwd;
    EXPECT_EQ(*found, c.want) << c.cwd;
  }
}

TEST_F(ExternalFilesTest, LoadsClaudeProjectMemories) {
  const std::string cwd = home() + "/work/app/src";
  std::filesystem::create_directories(cwd);
  // Belongs to the folder above cwd, so the load has to climb one level to find it.
  const std::string folder = memoryDirOf(home() + "/work/app");
  // The title is unquoted first and trimmed after that, and the upper-case extension still counts.
  const std::string notes =
      write(folder + "/Notes.MD", "---\ntitle: ' Notes title '\n---\n body \n");
  // "name" stands in for the missing title, and only the last extension is cut, leaving the id
  // "a.b".
  write(folder + "/a.b.md", "---\nname: named\n---\ncontent");
  write(folder + "/heading.md", "intro\n## Build steps\nmake");
  write(folder + "/plain.md", "no heading");
  write(folder + "/data.txt", "not markdown");
  write(folder + "/nested/inner.md", "not walked");
  // The NUL at index 2 marks this file as binary, so it is skipped without an error.
  write(folder + "/early.md", std::string("ab\0cd", 5));
  std::string late(1100, 'x');
  // Index 1030 lies past the 1024 bytes inspected, so this file loads, with its content complete.
  late[1030] = '\0';
  write(folder + "/late.md", late);

  // Started right before the load and read right after it, so exactly the loader's two lines are
  // expected.
  quarvel::testing::LogCapture log;
  auto items = loadExternalMemoryItems(env, "claude", cwd, kNow);
  const std::vector<std::string> logged = log.Lines();
  ASSERT_TRUE(items) << items.error().Message();
  ASSERT_EQ(logged.size(), 2u);
  const std::string where = "cwd=\"" + cwd + "\" memoryDir=\"" + home() + "/" + folder + "\"";
  EXPECT_TRUE(util::Contains(logged[0], "load claude project memories: " + where)) << logged[0];
  // Eight files were written; data.txt, nested/inner.md and early.md are left out, which makes
  // five.
  EXPECT_TRUE(util::Contains(logged[1], "loaded claude project memories: " + where +
                                            " count=5 ids=[Notes a.b heading late plain]"))
      << logged[1];
  std::vector<std::string> ids;
  for (const auto& m : *items) ids.push_back(m.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"Notes", "a.b", "heading", "late", "plain"}));
  auto got = byID(*items);
  MemoryItem want;
  want.ID = "Notes";
  want.Title = "Notes title";
  want.Content = "body";
  want.Source = "claude-project-memory";
  want.SourceOfTruth = "claude";
  want.SyncState = "synced";
  want.UpdatedAt = util::Time::UnixNano(mtime(notes)).UTC();
  want.LastSyncedAt = kNow;
  // Compares the whole record, so a field set wrongly or left out fails here too.
  EXPECT_EQ(got["Notes"], want);
  EXPECT_EQ(got["a.b"].Title, "named");
  EXPECT_EQ(got["heading"].Title, "Build steps");
  EXPECT_EQ(got["heading"].Content, "intro\n## Build steps\nmake");
  EXPECT_EQ(got["plain"].Title, "plain");
  EXPECT_EQ(got["late"].Content, late);

  // The home directory itself has no project folder of its own.
  write(memoryDirOf(home()) + "/home.md", "x");
  auto atHome = loadClaudeProjectMemories(env, home(), kNow);
  ASSERT_TRUE(atHome);
  EXPECT_TRUE(atHome->empty());
}

TEST_F(ExternalFilesTest, LoadsCodexMemoriesAtAnyDepth) {
  // The working folder plays no part for Codex, and the missing memories folder gives an empty
  // list.
  auto none = loadExternalMemoryItems(env, "codex", "/ignored", kNow);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  write(".codex/memories/project/notes.md", "---\ntitle: Project notes\n---\nn");
  write(".codex/memories/data.txt", "text memory");
  // Two levels down with an upper-case extension: the id becomes "deep-er-x.y", and the heading
  // gives the title "Deep".
  write(".codex/memories/deep/er/x.y.TXT", "# Deep\nd");
  write(".codex/memories/skip.json", "{}");
  // The explicit length makes a file of one NUL byte, which is skipped as binary.
  write(".codex/memories/bin.md", std::string("\0", 1));
  write("outside/o.md", "o");
  // The walk meets the link as an entry named "linked", which has no matching extension, so o.md
  // behind it is never reached.
  std::filesystem::create_directory_symlink(home() + "/outside",
                                            home() + "/.codex/memories/linked");

  auto items = loadExternalMemoryItems(env, "codex", "", kNow);
  ASSERT_TRUE(items) << items.error().Message();
  std::vector<std::string> ids;
  for (const auto& m : *items) ids.push_back(m.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"data", "deep-er-x.y", "project-notes"}));
  auto got = byID(*items);
  EXPECT_EQ(got["project-notes"].Title, "Project notes");
  // With neither front matter nor heading, the title falls back to the id.
  EXPECT_EQ(got["data"].Title, "data");
  EXPECT_EQ(got["data"].Content, "text memory");
  EXPECT_EQ(got["deep-er-x.y"].Title, "Deep");
  for (const auto& m : *items) {
    EXPECT_EQ(m.Source, "codex-memory");
    EXPECT_EQ(m.SourceOfTruth, "codex");
    EXPECT_EQ(m.SyncState, "synced");
    EXPECT_EQ(m.LastSyncedAt, kNow);
  }
}

}  // namespace
}  // namespace quarvel::data::skills
