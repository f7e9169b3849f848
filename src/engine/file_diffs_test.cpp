/*
 * Checks how file edits made by tools become diff events, from picking the path out of a tool's
 * input to the text of the diff. The pure helpers are tested with tables of cases. The tracker
 * tests follow one order: SetRun, then NoteToolUse while the file still has its old content, then
 * a change to the file, then a result or a flush that sends events to a sink. Most tracker tests
 * use an in-memory file map with Windows path rules, so they don't depend on the host. The last
 * tests use real files and the small string helpers for terminal output.
 */
#include "engine/file_diffs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "engine/pty_helpers.h"
#include "platform/path_style.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quarvel::engine {
namespace {

using platform::PathStyle;

// An in-memory file system for the tracker.
struct FakeFiles {
  // Keyed by the resolved absolute path, as in "C:\\proj\\a.go", because that is the string the
  // tracker hands to the reader.
  std::map<std::string, std::string> files;
  // Checked before the map, so a path can keep its content and still fail to read.
  std::set<std::string> failing;
  FileReadFunc Reader() {
    // Holds a pointer to this object and looks at the maps on each call. Tests can therefore
    // change a file between two reads, but the object must outlive the tracker and stay at its
    // address.
    return [this](const std::string& p) {
      fileReadResult r;
      if (failing.count(p)) return r;
      auto it = files.find(p);
      if (it == files.end()) {
        r.status = fileReadStatus::Missing;
        return r;
      }
      // The limit itself is still allowed; only a file of at least kMaxDiffFileBytes + 1 bytes is
      // too large.
      if (it->second.size() > kMaxDiffFileBytes) {
        r.status = fileReadStatus::TooLarge;
        return r;
      }
      r.status = fileReadStatus::Ok;
      r.content = it->second;
      return r;
    };
  }
};

// The sink points back at this object, so it must stay alive and in place while a sink is in use.
// Titles expects nothing but file diff events in the list.
struct Collected {
  std::vector<protocol::EventPtr> events;
  EventSink Sink() {
    return [this](const protocol::EventPtr& e) { events.push_back(e); };
  }
  std::vector<std::string> Titles() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e->Get<protocol::FileDiffEvent>()->Title);
    // Sorted, so the expectations don't depend on the order in which the tracker goes through its
    // snapshots.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A snapshot of a file that exists with that content.
fileSnapshot present(std::string content) {
  fileSnapshot s;
  s.exists = true;
  s.content = std::move(content);
  return s;
}

TEST(FileDiffs, UnifiedDiffGoldens) {
  // A missing file and an empty one are different: the missing side prints /dev/null and a 0,0
  // range, while the empty file keeps its name and counts as 1,0.
  const fileSnapshot none, empty = present("");
  struct Case {
    fileSnapshot before, after;
    std::string want;
  };
  // The diff is one hunk that removes the whole old text and adds the whole new one. In the third
  // case the unchanged line a therefore appears under both signs. A carriage return stays part of
  // its line, a missing final newline isn't marked, and the diff itself ends without a newline.
  const Case cases[] = {
      {none,
       present("a\nb\n"),
       "diff --git a/f.txt b/f.txt\nnew file mode 100644\n--- /dev/null\n+++ b/f.txt\n"
       "@@ -0,0 +1,2 @@\n+a\n+b"},
      {present("a\nb"),
       none,
       "diff --git a/f.txt b/f.txt\ndeleted file mode 100644\n--- a/f.txt\n+++ /dev/null\n"
       "@@ -1,2 +0,0 @@\n-a\n-b"},
      {present("a\r\nb\r\n"),
       present("a\r\nc\r\n"),
       "diff --git a/f.txt b/f.txt\n--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,2 @@\n-a\r\n-b\r\n"
       "+a\r\n+c\r"},
      {empty,
       present("x\ny\n"),
       "diff --git a/f.txt b/f.txt\n--- a/f.txt\n+++ b/f.txt\n@@ -1,0 +1,2 @@\n+x\n+y"},
      {present("a\n\nb\n"),
       present("a\n\n\n"),
       "diff --git a/f.txt b/f.txt\n--- a/f.txt\n+++ b/f.txt\n@@ -1,3 +1,3 "
       "@@\n-a\n-\n-b\n+a\n+\n+"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(buildUnifiedDiff("f.txt", cases[i].before, cases[i].after), cases[i].want) << i;
  }
  using V = std::vector<std::string_view>;
  // A final newline closes the last line instead of opening another, so "a\n\nb\n" has three lines
  // and "\n" has one empty line. The counts in the hunk headers above agree with this.
  EXPECT_EQ(splitLinesPreserveEmpty("a\n\nb\n"), (V{"a", "", "b"}));
  EXPECT_EQ(splitLinesPreserveEmpty(""), V{});
  EXPECT_EQ(splitLinesPreserveEmpty("\n"), (V{""}));
  EXPECT_EQ(splitLinesPreserveEmpty("a"), (V{"a"}));
}

TEST(FileDiffs, ToolTargets) {
  struct Case {
    std::string tool, input, want;
  };
  // For Edit, a file_path that is a blank string ends the search with no target, whereas one that
  // isn't a string is passed over, so the Read case falls back to path. In a shell command,
  // options are skipped and the first operand is taken, but only after a known command in lower
  // case: RM falls through to query. Input that is empty, malformed or not an object gives an
  // empty target.
  const Case cases[] = {
      {"Edit", R"({"file_path":" /p/a.go ","path":"/x"})", "/p/a.go"},
      {"Edit", R"({"file_path":"   ","path":"/x"})", ""},
      {"Read", R"({"file_path":5,"path":"src"})", "src"},
      {"NotebookEdit", R"({"cell_id":"c1"})", "c1"},
      {"Read", R"({"cell_id":"c1","pattern":"*.go"})", "*.go"},
      {"Bash", R"({"command":"rm -rf build"})", "build"},
      {"Bash", R"({"command":"mv a b"})", "a"},
      {"Bash", R"({"command":"echo hi > x"})", ""},
      {"Bash", R"({"command":"RM -rf build","query":"q"})", "q"},
      {"Bash", R"({"command":"ls -la"})", ""},
      {"WebFetch", R"({"url":" https://x.test "})", "https://x.test"},
      {"Grep", R"({"pattern":"  ","query":"needle"})", "needle"},
      {"Edit", "[1]", ""},
      {"Edit", "", ""},
      {"Edit", "{bad", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractToolTarget(c.tool, c.input), c.want) << c.input;
  EXPECT_EQ(extractPathFromCommand("  pwd "), "");
  EXPECT_EQ(extractPathFromCommand("cat -n file.txt"), "file.txt");
  EXPECT_TRUE(isFileMutationTool(" MultiEdit "));
  EXPECT_FALSE(isFileMutationTool("Bash"));
}

TEST(FileDiffs, PathRulesPerStyle) {
  struct Case {
    PathStyle style;
    std::string cwd, target, resolved, display;
  };
  const Case cases[] = {
      {PathStyle::Posix, "/p", "src/a.go", "/p/src/a.go", "src/a.go"},
      {PathStyle::Posix, "/p", "/q/b.txt", "/q/b.txt", "../q/b.txt"},
      {PathStyle::Posix, "/p", "./x/../y.txt", "/p/y.txt", "y.txt"},
      {PathStyle::Posix, "", "rel/z.txt", "rel/z.txt", "rel/z.txt"},
      {PathStyle::Windows, "C:\\proj", "src\\App.TSX", "C:\\proj\\src\\App.TSX", "src/App.TSX"},
      {PathStyle::Windows, "C:\\proj", "src/x.txt", "C:\\proj\\src\\x.txt", "src/x.txt"},
      // Another drive: no relative path, shown absolute with forward slashes.
      {PathStyle::Windows, "C:\\proj", "D:\\data\\x.txt", "D:\\data\\x.txt", "D:/data/x.txt"},
      // Windows compares case-insensitively when forming the relative path.
      {PathStyle::Windows, "C:\\Proj", "c:\\proj\\Sub\\f.md", "c:\\proj\\Sub\\f.md", "Sub/f.md"},
      {PathStyle::Windows, "C:\\proj\\a", "C:\\proj\\b\\f", "C:\\proj\\b\\f", "../b/f"},
      {PathStyle::Windows, "\\\\srv\\share\\p", "q.txt", "\\\\srv\\share\\p\\q.txt", "q.txt"},
  };
  for (const auto& c : cases) {
    // The resolved path, not the raw target, goes on to displayPath, so each row checks the two
    // steps as a chain.
    std::string r = resolveToolPath(c.style, c.cwd, c.target);
    EXPECT_EQ(r, c.resolved) << c.target;
    EXPECT_EQ(displayPath(c.style, c.cwd, r), c.display) << c.target;
  }
  // A blank target resolves to nothing rather than to the working directory, and the working
  // directory itself is shown in full instead of as a dot.
  EXPECT_EQ(resolveToolPath(PathStyle::Posix, "/p", "  "), "");
  EXPECT_EQ(displayPath(PathStyle::Posix, "/p", "/p"), "/p");
  // No relative path exists between an absolute and a relative path. "a/.." reduces to the current
  // directory, so b is reached directly, but leaving "../x" for y would need the name of the
  // current directory.
  EXPECT_EQ(platform::RelPath(PathStyle::Posix, "/a", "b"), std::nullopt);
  EXPECT_EQ(platform::RelPath(PathStyle::Posix, "a/..", "b"), std::optional<std::string>("b"));
  EXPECT_EQ(platform::RelPath(PathStyle::Posix, "../x", "y"), std::nullopt);
}

struct FileDiffTrackerTest : ::testing::Test {
  FakeFiles fs;
  // Must come after fs, since members are built in declaration order and the reader refers to fs;
  // destruction then runs the other way round.
  FileDiffTracker tracker{FileDiffTracker::Options{PathStyle::Windows, fs.Reader()}};
  Collected got;
  // Runs before each test body, so relative targets such as a.go already have a directory to
  // resolve against when the first tool is noted.
  void SetUp() override {
    protocol::RuntimeMeta meta;
    meta.ExecutionID = "exec-1";
    meta.ContextTitle = "ctx title";
    tracker.SetRun("C:\\proj", meta);
  }
};

TEST_F(FileDiffTrackerTest, EditCreateAndUnchanged) {
  fs.files["C:\\proj\\a.go"] = "old\n";
  // The before text is read at this moment, so "old" must already be in place and "new" may only
  // be written afterwards.
  tracker.NoteToolUse("Edit", "a.go");
  fs.files["C:\\proj\\a.go"] = "new\n";
  tracker.EmitFileDiffIfNeeded("s1", "C:\\proj\\a.go", got.Sink());
  ASSERT_EQ(got.events.size(), 1u);
  const auto* d = got.events[0]->Get<protocol::FileDiffEvent>();
  EXPECT_EQ(d->Title, "Updating a.go");
  EXPECT_EQ(d->Path, "a.go");
  EXPECT_EQ(d->Lang, "go");
  EXPECT_EQ(d->Diff,
            "diff --git a/a.go b/a.go\n--- a/a.go\n+++ b/a.go\n@@ -1,1 +1,1 @@\n-old\n+new");
  EXPECT_EQ(got.events[0]->Meta().ExecutionID, "exec-1");
  // Only the execution id and the context title were set in SetUp; the group id and group title
  // are filled from those two.
  EXPECT_EQ(got.events[0]->Meta().GroupID, "exec-1");
  EXPECT_EQ(got.events[0]->Meta().GroupTitle, "ctx title");
  EXPECT_EQ(got.events[0]->SessionID(), "s1");
  EXPECT_TRUE(tracker.PendingSnapshotPaths().empty());
  EXPECT_EQ(tracker.LastToolName(), "");

  got.events.clear();
  // Makefile doesn't exist yet, so the snapshot records its absence, and the later content counts
  // as a creation.
  tracker.NoteToolUse("Write", "C:\\proj\\Makefile");
  fs.files["C:\\proj\\Makefile"] = "all:\n";
  tracker.NoteToolUse("Edit", "a.go");  // unchanged afterwards
  tracker.EmitFileDiffIfNeeded("s1", "", got.Sink());
  ASSERT_EQ(got.events.size(), 1u);
  d = got.events[0]->Get<protocol::FileDiffEvent>();
  EXPECT_EQ(d->Title, "Creating Makefile");
  EXPECT_EQ(d->Lang, "");
  EXPECT_NE(d->Diff.find("new file mode 100644\n--- /dev/null\n+++ b/Makefile\n@@ -0,0 +1,1 @@"),
            std::string::npos);

  // A second result after the snapshots were used produces nothing; a Bash tool takes none.
  got.events.clear();
  tracker.EmitFileDiffIfNeeded("s1", "", got.Sink());
  tracker.NoteToolUse("Bash", "a.go");
  // The unchanged a.go snapshot from the step before must be gone by now, or this change would be
  // reported as an edit.
  fs.files["C:\\proj\\a.go"] = "changed by bash\n";
  tracker.EmitFileDiffIfNeeded("s1", "C:\\proj\\a.go", got.Sink());
  EXPECT_TRUE(got.events.empty());

  // Deleting, and a file that fails to read after the tool gives no diff.
  tracker.NoteToolUse("Edit", "a.go");
  // The snapshot already holds the old text, so a file missing at the second read is reported as
  // deleted.
  fs.files.erase("C:\\proj\\a.go");
  fs.files["C:\\proj\\b.txt"] = "b";
  tracker.NoteToolUse("Edit", "b.txt");
  // The content stays in the map but the second read now fails. A failed read must not pass for a
  // deletion, so only a.go is reported.
  fs.failing.insert("C:\\proj\\b.txt");
  tracker.EmitFileDiffIfNeeded("s1", "", got.Sink());
  EXPECT_EQ(got.Titles(), std::vector<std::string>{"Deleting a.go"});
}

TEST_F(FileDiffTrackerTest, TwoEditsInOneMessage) {
  fs.files["C:\\proj\\a.txt"] = "a";
  fs.files["C:\\proj\\b.txt"] = "b";
  tracker.NoteToolUse("Edit", "a.txt");
  tracker.NoteToolUse("Edit", "b.txt");
  fs.files["C:\\proj\\a.txt"] = "a2";
  fs.files["C:\\proj\\b.txt"] = "b2";
  // The result names a.txt, yet b.txt is reported too because it has already changed. Its own
  // result further down then finds no snapshot left.
  tracker.EmitFileDiffIfNeeded("s", "C:\\proj\\a.txt", got.Sink());
  EXPECT_EQ(got.Titles(), (std::vector<std::string>{"Updating a.txt", "Updating b.txt"}));
  got.events.clear();
  tracker.EmitFileDiffIfNeeded("s", "C:\\proj\\b.txt", got.Sink());
  EXPECT_TRUE(got.events.empty());
}

// [Edit a, Read b] in one message: Edit's result arrives while Read is the last tool noted. The
// edit is still shown, a read file never appears as created, and a snapshot whose file has not
// changed yet waits for a later result or the end of the run.
TEST_F(FileDiffTrackerTest, ParallelToolCallsKeepEditsForReview) {
  fs.files["C:\\proj\\a.txt"] = "a";
  fs.files["C:\\proj\\c.txt"] = "c";
  fs.files["C:\\proj\\b.txt"] = "b";
  tracker.NoteToolUse("Edit", "a.txt");
  tracker.NoteToolUse("Edit", "c.txt");
  tracker.NoteToolUse("Read", "b.txt");
  fs.files["C:\\proj\\a.txt"] = "a2";
  tracker.EmitFileDiffIfNeeded("s", "C:\\proj\\a.txt", got.Sink());
  EXPECT_EQ(got.Titles(), std::vector<std::string>{"Updating a.txt"});
  // b.txt isn't listed, since Read takes no snapshot, while c.txt stays because its content is
  // still the same as before.
  EXPECT_EQ(tracker.PendingSnapshotPaths(), std::vector<std::string>{"C:\\proj\\c.txt"});
  got.events.clear();
  tracker.EmitFileDiffIfNeeded("s", "C:\\proj\\b.txt", got.Sink());  // Read's result
  EXPECT_TRUE(got.events.empty());
  fs.files["C:\\proj\\c.txt"] = "c2";
  tracker.FlushPendingSnapshots("s", got.Sink());
  EXPECT_EQ(got.Titles(), std::vector<std::string>{"Updating c.txt"});
  EXPECT_TRUE(tracker.PendingSnapshotPaths().empty());
}

TEST_F(FileDiffTrackerTest, HugeFilesAreSkippedWithALogLine) {
  testing::LogCapture logs;
  // One byte over the limit, so there is no usable before text, and the small file written later
  // can't be compared with anything.
  fs.files["C:\\proj\\big.bin"] = std::string(kMaxDiffFileBytes + 1, 'x');
  tracker.NoteToolUse("Write", "big.bin");
  fs.files["C:\\proj\\big.bin"] = "small now";
  tracker.EmitFileDiffIfNeeded("s", "", got.Sink());
  EXPECT_TRUE(got.events.empty());
  EXPECT_TRUE(logs.Contains("file diff skipped"));
}

// The real reader: only regular files of limited size; a FIFO neither blocks nor is read.
TEST(FileDiffs, RealReadsOnlyRegularFiles) {
  testing::TempDir tmp("quarvel-diff");
  const std::filesystem::path dir = tmp.path();
  std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nobody has this FIFO open for writing, so a plain blocking open for reading would hang the
  // test here.
  EXPECT_EQ(readFileForDiff(fifo).status, fileReadStatus::Failed);
  EXPECT_EQ(readFileForDiff((dir / "missing").string()).status, fileReadStatus::Missing);
  EXPECT_EQ(readFileForDiff(dir.string()).status, fileReadStatus::Failed);
  // A character device with no end: it has to be refused by its type, as reading it would never
  // finish.
  EXPECT_EQ(readFileForDiff("/dev/zero").status, fileReadStatus::Failed);
  std::string big = (dir / "big").string();
  // The temporary stream creates the empty file, the comma expression then yields its path, and
  // resizing extends it past the limit without writing the bytes.
  std::filesystem::resize_file((std::ofstream(big), big), kMaxDiffFileBytes + 1);
  EXPECT_EQ(readFileForDiff(big).status, fileReadStatus::TooLarge);
  std::string ok = (dir / "ok.txt").string();
  std::ofstream(ok) << "hello\n";
  auto r = readFileForDiff(ok);
  EXPECT_EQ(r.status, fileReadStatus::Ok);
  EXPECT_EQ(r.content, "hello\n");

  // Through the tracker on the host's rules: a Write into a FIFO produces nothing.
  FileDiffTracker t;
  t.SetRun(dir.string(), {});
  Collected got;
  t.NoteToolUse("Write", "fifo");
  t.NoteToolUse("Write", "ok.txt");
  // Opening truncates the file, and the temporary stream closes at the end of the statement, so
  // the new text is on disk before the tracker reads it.
  std::ofstream(ok) << "hello\nworld\n";
  t.EmitFileDiffIfNeeded("s", "", got.Sink());
  EXPECT_EQ(got.Titles(), std::vector<std::string>{"Updating ok.txt"});
}

TEST(PtyHelpers, PreviewsAndLists) {
  EXPECT_EQ(ptyDebugPreview("  a\r\nb\n "), "a\\r\\nb");
  std::string cjk;
  // The limit counts characters, not bytes: each of these takes three bytes, so 900 bytes are cut
  // to 240 characters, or 720 bytes, plus the ellipsis.
  for (int i = 0; i < 300; ++i) cjk += "字";
  std::string want;
  for (int i = 0; i < 240; ++i) want += "字";
  EXPECT_EQ(ptyDebugPreview(cjk), want + "…");
  std::string exact(240, 'a');
  // Exactly 240 characters stay whole, with no ellipsis.
  EXPECT_EQ(ptyDebugPreview(exact), exact);
  EXPECT_EQ(ptyDebugPreview(exact + "\n b"), exact + "…");
  EXPECT_EQ(ptyDebugPreview(""), "");
  EXPECT_EQ(firstNonEmptyString({" ", "\t b ", "c"}), "b");
  EXPECT_EQ(firstNonEmptyString({" ", ""}), "");
  std::vector<std::string> v;
  // Values are trimmed before they are compared, so " a " and "a" are one entry; blank ones are
  // dropped and the order of arrival is kept.
  appendUniqueString(v, " a ");
  appendUniqueString(v, "a");
  appendUniqueString(v, "  ");
  appendUniqueString(v, "b");
  EXPECT_EQ(v, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace quarvel::engine
