/*
 * Runs the file operations on real temporary folders and checks both the returned events and what
 * is left on disk. The read, write and preview tests walk tables of cases that compare error texts
 * in full, so rewording a message in the operations breaks them here. For writes, recordingFS
 * forwards to the real file system while it logs the flush and rename steps and fails chosen
 * calls, which makes their order and the handling of failures visible.
 */
#include "gateway/file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "util/json.h"

namespace quarvel::gateway {
namespace {

using testing::TempDir;

// The explicit length of 16 is needed because the literal holds zero bytes; without it the string
// would end at the first one.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const int64_t kLimit = maxInlineFileReadBytes;

std::string encode(const auto& event) {
  return util::json::Encode(event);
}

TEST(FileOps, ListSortsFoldersFirstThenByLowerCasedName) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("b"));
  std::filesystem::create_directory(dir.File("Z"));
  dir.Write("B.txt", "12345");
  dir.Write("a.txt", "1");
  dir.Write("A.md", "");
  // The spaces and the "/./" must vanish: CurrentPath is expected to equal the plain folder path.
  auto got = listDirectory(platform::OsFS(), "s1", "  " + dir.path() + "/./  ");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->CurrentPath, dir.path());
  std::vector<std::string> names;
  for (const auto& i : *got->Items) names.push_back(i.Name + (i.IsDir ? "/" : ""));
  // Plain byte order would give "Z/" before "b/" and "B.txt" before "a.txt", so this order proves
  // that case is ignored.
  EXPECT_EQ(names, (std::vector<std::string>{"b/", "Z/", "A.md", "a.txt", "B.txt"}));
  EXPECT_EQ(got->Items->back().Size, 5);
  EXPECT_EQ(got->Base.SessionID, "s1");

  TempDir empty;
  auto none = listDirectory(platform::OsFS(), "", empty.path());
  ASSERT_TRUE(none);
  // Pins the encoded form: an empty folder yields "items":[] and not a null or an absent field.
  EXPECT_NE(encode(*none).find(R"("current_path":")" + empty.path() + R"(","items":[])"),
            std::string::npos)
      << encode(*none);

  auto cwd = listDirectory(platform::OsFS(), "", "");
  ASSERT_TRUE(cwd);
  EXPECT_EQ(cwd->CurrentPath, std::filesystem::current_path().string());

  // A plain file is refused by ReadDir, not by a check in listDirectory, so just a part of the
  // text is compared.
  auto file = listDirectory(platform::OsFS(), "", dir.File("a.txt"));
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().Message().find("not a directory"), std::string::npos);
}

TEST(FileOps, ReadCases) {
  TempDir dir;
  std::string binary(2000, 'x');
  // Index 1023 is the last byte the binary test looks at; index 1024 below is the first it
  // ignores, so lateZero still counts as text.
  binary[1023] = '\0';
  std::string lateZero(2000, 'x');
  lateZero[1024] = '\0';
  // Exactly the limit must be readable, and one byte more must be refused.
  dir.Write("exact.txt", std::string(kLimit, 'a'));
  dir.Write("over.txt", std::string(kLimit + 1, 'a'));
  dir.Write("bin.dat", binary);
  dir.Write("late.dat", lateZero);
  dir.Write("pic.png", kPNG);
  dir.Write("Main.GO", "package main\n");
  dir.Write("Makefile", "all:\n");
  // No process writes to this FIFO, so opening it for a blocking read would hang the test instead
  // of failing it.
  ASSERT_EQ(::mkfifo(dir.File("pipe.txt").c_str(), 0600), 0);
  const std::string limitText =
      "file exceeds inline read limit of 4194304 bytes; use file download";

  // A non-empty err means the read must fail with that text, and the remaining fields are then not
  // compared.
  struct Case {
    std::string path, err;
    bool isText = false;
    std::string lang;
    int64_t size = 0;
    std::string content;  // "*" for any
  };
  // bin.dat expects empty content but its full size of 2000. pic.png expects Base64 of its 16
  // bytes and is not text.
  const std::vector<Case> cases = {
      {dir.File("exact.txt"), "", true, "plaintext", kLimit, "*"},
      {dir.File("over.txt"), limitText, false, "", 0, ""},
      {dir.File("bin.dat"), "", false, "plaintext", 2000, ""},
      {dir.File("late.dat"), "", true, "plaintext", 2000, lateZero},
      {dir.File("pic.png"), "", false, "plaintext", 16, "iVBORw0KGgoAAAANSUhEUg=="},
      {dir.File("Main.GO"), "", true, "go", 13, "package main\n"},
      {dir.File("Makefile"), "", true, "plaintext", 5, "all:\n"},
      {dir.path(), "path is a directory", false, "", 0, ""},
      {"   ", "path is required", false, "", 0, ""},
      {dir.File("missing"), "stat " + dir.File("missing") + ": no such file or directory", false,
       "", 0, ""},
      // Special files are refused before anything is read: a FIFO would block the loop, a
      // device would be read without end.
      {dir.File("pipe.txt"), "path is not a regular file", false, "", 0, ""},
      {"/dev/zero", "path is not a regular file", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto got = readFile(platform::OsFS(), "s", c.path);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().Message(), c.err) << c.path;
      continue;
    }
    ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
    EXPECT_EQ(got->IsText, c.isText) << c.path;
    EXPECT_EQ(got->Lang, c.lang) << c.path;
    EXPECT_EQ(got->Size, c.size) << c.path;
    EXPECT_EQ(got->Encoding, "utf-8") << c.path;
    if (c.content != "*") {
      EXPECT_EQ(got->Content, c.content) << c.path;
    }
  }
}

// Counts the steps of a write and can make single ones fail.
class recordingFS : public platform::ForwardingFileSystem {
 public:
  std::vector<std::string> steps;
  // The default -1 is neither zero nor positive, so Stat then neither fails nor counts.
  int failStatAfter = -1;  // Stat calls that succeed before every later one fails
  bool failRename = false;

  util::Result<platform::FileInfo> Stat(const std::string& path) override {
    if (failStatAfter == 0) return util::Fail(util::Error("stat " + path + ": injected"));
    // Counts down to 0 and stays there. With 1, the first call succeeds and those after it fail.
    if (failStatAfter > 0) --failStatAfter;
    return inner().Stat(path);
  }
  util::Result<platform::TempFile> CreateTemp(const std::string& dir,
                                              const std::string& prefix) override {
    auto tmp = inner().CreateTemp(dir, prefix);
    if (!tmp) return tmp;
    // Wraps the temporary file so that its flush is logged in the same list as the rename. It
    // holds a reference to steps, so it must not outlive the recordingFS.
    struct syncing : platform::ForwardingFile {
      syncing(std::unique_ptr<platform::File> f, std::vector<std::string>& s)
          : ForwardingFile(std::move(f)), steps(s) {}
      util::Status Sync() override {
        steps.push_back("sync");
        return inner().Sync();
      }
      std::vector<std::string>& steps;
    };
    // The wrapper takes over the original stream, which keeps doing the real work through inner().
    tmp->Stream = std::make_unique<syncing>(std::move(tmp->Stream), steps);
    return tmp;
  }
  util::Status Rename(const std::string& from, const std::string& to) override {
    // Logged before the injected failure, so a failed attempt is recorded as well. The base name
    // is enough, as the temporary folder's path differs between runs.
    steps.push_back("rename " + platform::BaseOf(to));
    if (failRename) return util::Fail(util::Error("rename " + from + ": injected"));
    return inner().Rename(from, to);
  }
  util::Status SyncDir(const std::string& path) override {
    steps.push_back("syncdir");
    return inner().SyncDir(path);
  }
};

TEST(FileOps, WriteReplacesOnlyExistingTextFiles) {
  TempDir dir;
  const std::string notes = dir.Write("notes.md", "old text");
  ::chmod(notes.c_str(), 0640);
  dir.Write("photo.JPG", "jpeg");
  ASSERT_EQ(::mkfifo(dir.File("pipe").c_str(), 0600), 0);
  struct Case {
    std::string path, content, err;
  };
  // The oversized case uses the existing notes file, so its size is the sole reason for refusal.
  // photo.JPG shows that the extension is matched without regard to case.
  const std::vector<Case> cases = {
      {dir.File("new.txt"), "x", "stat " + dir.File("new.txt") + ": no such file or directory"},
      {dir.File("photo.JPG"), "x", "image files cannot be edited inline"},
      {dir.path(), "x", "path is a directory"},
      {"", "x", "path is required"},
      {notes, std::string(kLimit + 1, 'a'), "file exceeds inline write limit of 4194304 bytes"},
      {dir.File("pipe"), "x", "path is not a regular file"},
  };
  for (const auto& c : cases) {
    auto got = writeFile(platform::OsFS(), "", c.path, c.content);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Message(), c.err) << c.path;
  }
  // A refused write must neither create the missing file nor touch the image.
  EXPECT_FALSE(testing::Exists(dir.File("new.txt")));
  EXPECT_EQ(testing::ReadAll(dir.File("photo.JPG")), "jpeg");

  // Empty content is a valid write that empties the file, not a missing argument.
  auto emptied = writeFile(platform::OsFS(), "s", notes, "");
  ASSERT_TRUE(emptied) << emptied.error().Message();
  EXPECT_EQ(emptied->Size, 0);
  EXPECT_EQ(testing::ReadAll(notes), "");
  auto written = writeFile(platform::OsFS(), "s", notes, "line 1\r\nline 2");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->Path, notes);
  EXPECT_EQ(written->Content, "line 1\r\nline 2");
  // 6 + 2 + 6 bytes: the carriage return and line feed are kept as they were sent.
  EXPECT_EQ(written->Size, 14);
  EXPECT_EQ(written->Lang, "markdown");
  EXPECT_TRUE(written->IsText);
  EXPECT_EQ(testing::ReadAll(notes), "line 1\r\nline 2");
  struct stat st {};
  ASSERT_EQ(::stat(notes.c_str(), &st), 0);
  // The mode set above must survive, although the replacement is a newly created file.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The exact listing also proves that no temporary file stayed behind.
  EXPECT_EQ(testing::ListDir(dir.path()),
            (std::vector<std::string>{"notes.md", "photo.JPG", "pipe"}));
  // The FIFO must still be one and not have been replaced by a plain file.
  EXPECT_FALSE(std::filesystem::is_regular_file(dir.File("pipe")));
}

TEST(FileOps, WriteIsDurableAndReportsSuccessOnceReplaced) {
  TempDir dir;
  const std::string notes = dir.Write("notes.md", "old");
  recordingFS fs;
  auto got = writeFile(fs, "", notes, "new");
  ASSERT_TRUE(got);
  // Flushed before it replaces the file, and the folder after.
  EXPECT_EQ(fs.steps, (std::vector<std::string>{"sync", "rename notes.md", "syncdir"}));

  // The look at the replaced file fails: the write still succeeded.
  recordingFS statFails;
  // Allows the Stat that checks the file before the write and fails the one that fetches the size
  // afterwards.
  statFails.failStatAfter = 1;
  auto replaced = writeFile(statFails, "", notes, "newer text");
  ASSERT_TRUE(replaced) << replaced.error().Message();
  // With no information to ask, the size falls back to the length of the content, 10 bytes for
  // "newer text".
  EXPECT_EQ(replaced->Size, 10);
  EXPECT_EQ(testing::ReadAll(notes), "newer text");

  // A failed replacement leaves the file and no temporary file behind.
  recordingFS renameFails;
  renameFails.failRename = true;
  ASSERT_FALSE(writeFile(renameFails, "", notes, "lost"));
  // The content of the previous successful write is still there, so "lost" never reached the file.
  EXPECT_EQ(testing::ReadAll(notes), "newer text");
  EXPECT_EQ(testing::ListDir(dir.path()), (std::vector<std::string>{"notes.md"}));
}

TEST(FileOps, WriteThroughASymlinkReplacesItsTarget) {
  TempDir dir;
  // The target lies in another folder than the link, so the replacement has to happen beside the
  // target.
  const std::string real = dir.Write("real/config.yml", "a: 1\n");
  std::filesystem::create_symlink(real, dir.File("link.yml"));
  auto got = writeFile(platform::OsFS(), "", dir.File("link.yml"), "a: 2\n");
  ASSERT_TRUE(got) << got.error().Message();
  // The event names the link that was asked for, not the file it resolves to.
  EXPECT_EQ(got->Path, dir.File("link.yml"));
  // A rename onto the link's own path would have turned it into a plain file.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("link.yml")));
  EXPECT_EQ(testing::ReadAll(real), "a: 2\n");
  EXPECT_EQ(got->Lang, "yaml");
}

TEST(FileOps, MediaPreviewCases) {
  TempDir dir;
  dir.Write("pic.png", kPNG);
  dir.Write("notes.txt", "hello");
  dir.Write("big.gif", std::string(kLimit + 1, 'g'));
  ASSERT_EQ(::mkfifo(dir.File("pipe.png").c_str(), 0600), 0);
  struct Case {
    std::string path, wantPath, status, message, mime, content;
    int64_t size;
  };
  // The fields show how far each case got. A folder stops before size and type are set, notes.txt
  // and big.gif report both despite the refusal, and gone.png fails at Stat and has just its path.
  const std::vector<Case> cases = {
      {"  ", "", "error", "path is required", "", "", 0},
      {dir.path(), dir.path(), "unsupported", "path is a directory", "", "", 0},
      {dir.File("notes.txt"), dir.File("notes.txt"), "unsupported", "file is not an image",
       "text/plain; charset=utf-8", "", 5},
      {dir.File("pic.png"), dir.File("pic.png"), "ok", "", "image/png",
       "iVBORw0KGgoAAAANSUhEUg==", 16},
      {dir.File("big.gif"), dir.File("big.gif"), "unsupported", "image exceeds 4194304 bytes",
       "image/gif", "", kLimit + 1},
      {dir.File("pipe.png"), dir.File("pipe.png"), "unsupported", "path is not a regular file",
       "image/png", "", 0},
      {dir.File("gone.png"), dir.File("gone.png"), "error",
       "stat " + dir.File("gone.png") + ": no such file or directory", "", "", 0},
  };
  for (const auto& c : cases) {
    auto got = readMediaPreview(platform::OsFS(), "s", "att-1", c.path);
    EXPECT_EQ(got.AttachmentID, "att-1");
    EXPECT_EQ(got.Path, c.wantPath) << c.path;
    EXPECT_EQ(got.Status, c.status) << c.path;
    EXPECT_EQ(got.Message, c.message) << c.path;
    EXPECT_EQ(got.MIMEType, c.mime) << c.path;
    EXPECT_EQ(got.Content, c.content) << c.path;
    EXPECT_EQ(got.Size, c.size) << c.path;
  }
}

TEST(FileOps, LanguagesAndImagesByExtension) {
  // "dir.d/noext" has its dot in the folder name, which must not count. The backslash path must
  // work on a host with forward slashes too, and "z.rs" stands for an extension the table lacks.
  const std::vector<std::pair<std::string, std::string>> langs = {
      {"a/b.tsx", "typescript"}, {"x.JSONC", "jsonc"}, {"dir.d/noext", "plaintext"},
      {"c:\\w\\s.SH", "bash"},   {"y.yml", "yaml"},    {"z.rs", "plaintext"},
  };
  for (const auto& [path, lang] : langs) EXPECT_EQ(detectLangFromPath(path), lang) << path;
  for (std::string p : {"a.png", "b.JPEG", "c.webp", "d.gif", "e.jpg"}) {
    EXPECT_TRUE(isPreviewableImagePath(p)) << p;
  }
  // "png" has no dot and so no extension, and in "img.png/readme" the extension belongs to a
  // folder.
  for (std::string p : {"a.txt", "png", "img.png/readme", ""}) {
    EXPECT_FALSE(isPreviewableImagePath(p)) << p;
  }
}

}  // namespace
}  // namespace quarvel::gateway
