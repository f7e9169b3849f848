// The rewrite of Claude Code's transcript: its content, the file name it is allowed to touch,
// the lock shared with the transcript's other writers and a write that fails midway.
#include "engine/claude_transcript.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/path_lock.h"
#include "support/temp_dir.h"

namespace quarvel::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string.
std::string readAll(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A final line feed adds no empty element, so the sizes checked below are true line counts.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// This is 2023-11-14T22:13:20 UTC plus 120 ms; the fraction prints as ".12" because trailing zeros
// are dropped.
const util::Time kNow = util::Time::Unix(1'700'000'000, 120'000'000);

TEST(ClaudeTranscript, HeaderLinesInFrontOfTheFirstRealLine) {
  // Of these six lines, the two leading queue operations and the two blank ones go. The user line
  // and the last queue operation stay, which with two header lines makes four.
  const std::string content =
      "{\"type\":\"queue-operation\",\"op\":1}\n"
      "{\"type\":\"queue-operation\",\"op\":2}\n"
      "\n"
      "{\"type\":\"user\",\"message\":\"hi\"}\n"
      "  \n"
      "{\"type\":\"queue-operation\",\"op\":3}\n";
  std::string once = normalizedClaudeTranscript(content, "abc", "/w/p", kNow);
  auto got = lines(once);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(
      got[0],
      R"({"type":"permission-mode","permissionMode":"default","sessionId":"abc","cwd":"/w/p",)"
      R"("timestamp":"2023-11-14T22:13:20.12Z","version":"2.1.119","entrypoint":"cli"})");
  EXPECT_EQ(got[1],
            R"({"type":"file-history-snapshot","sessionId":"abc","cwd":"/w/p",)"
            R"("timestamp":"2023-11-14T22:13:20.12Z","version":"2.1.119","entrypoint":"cli"})");
  EXPECT_EQ(got[2], R"({"type":"user","message":"hi"})");
  EXPECT_EQ(got[3], R"({"type":"queue-operation","op":3})");  // later ones are kept
  // Each run puts two more header lines on top.
  auto twice = lines(normalizedClaudeTranscript(once, "abc", "/w/p", kNow));
  // Two new header lines plus the four lines of the first result; the earlier header lines count
  // as ordinary content here.
  EXPECT_EQ(twice.size(), 6u);
  // Nothing but queue operations and blanks: nothing to write.
  EXPECT_EQ(normalizedClaudeTranscript("{\"type\":\"queue-operation\"}\n\n", "abc", "/w", kNow),
            "");
  // Backslashes and quotes in the folder still give valid JSON.
  for (const auto& l : lines(normalizedClaudeTranscript("x\n", "abc", R"(C:\my "app")", kNow))) {
    // The content line "x" is passed through as it is and is not JSON; only the header lines are
    // parsed.
    if (l == "x") continue;
    // parse throws on malformed JSON, so a badly escaped folder fails the test here already.
    auto v = boost::json::parse(l);
    EXPECT_EQ(v.at("cwd").as_string(), R"(C:\my "app")");
  }
}

TEST(ClaudeTranscript, FolderNamesAndSafeIDs) {
  // The underscore turns into a dash too, although a session id may contain one.
  EXPECT_EQ(claudeProjectFolderName("/tmp/claude-run_x/proj"), "-tmp-claude-run-x-proj");
  EXPECT_EQ(claudeProjectFolderName(R"(C:\Users\me\my app)"), "C--Users-me-my-app");
  // In UTF-8 é takes two bytes and 日 three, so replacing byte by byte would give five dashes for
  // them instead of two.
  EXPECT_EQ(claudeProjectFolderName("/tmp/é日x"), "-tmp---x");  // one "-" per character
  struct Row {
    std::string id;
    bool safe;
  } rows[] = {{"0e6f3a52-1111-4222-8333-444455556666", true},
              {"abc_1.2", true},
              {"", false},
              {"../evil", false},
              {"a/b", false},
              {"a\\b", false},
              {".hidden", false},
              {"-rf", false},
              {"x y", false}};
  for (const auto& r : rows) {
    EXPECT_EQ(isSafeClaudeSessionFileID(r.id), r.safe) << r.id;
    // Home and folder are the same in every row, so an empty path can come only from the id.
    EXPECT_EQ(claudeTranscriptPath("/home/u", "/w", r.id).empty(), !r.safe) << r.id;
  }
  EXPECT_EQ(claudeTranscriptPath("/home/u", "/w/p", "abc"),
            "/home/u/.claude/projects/-w-p/abc.jsonl");
  EXPECT_EQ(claudeTranscriptPath("", "/w/p", "abc"), "");
}

// Fails the rename of the temporary file over the transcript.
class failingRename final : public platform::ForwardingFileSystem {
 public:
  // The failure comes at the last step, when the temporary file is already complete, so this tests
  // both the old file and the removal of the temporary one.
  util::Status Rename(const std::string&, const std::string&) override {
    return util::Fail("rename refused");
  }
};

// Every write into a file opened for writing stops halfway with a failure (a full disk).
class halfWrites final : public platform::ForwardingFileSystem {
  struct file final : platform::ForwardingFile {
    using ForwardingFile::ForwardingFile;
    // Half of the data really reaches the file before the error, which leaves a truncated
    // temporary file to clean up.
    util::Result<size_t> Write(std::string_view data) override {
      (void)inner().Write(data.substr(0, data.size() / 2));
      return util::Fail("no space left on device");
    }
  };

 public:
  util::Result<std::unique_ptr<platform::File>> Open(const std::string& path,
                                                     platform::OpenMode mode,
                                                     platform::FileMode perm) override {
    auto f = inner().Open(path, mode, perm);
    // A failed open is handed back as it is, and so is a file opened for reading, since only
    // writes are to break.
    if (!f || mode == platform::OpenMode::kRead) return f;
    return std::unique_ptr<platform::File>(std::make_unique<file>(std::move(*f)));
  }
  util::Result<platform::TempFile> CreateTemp(const std::string& dir,
                                              const std::string& prefix) override {
    auto t = inner().CreateTemp(dir, prefix);
    // Just the stream is wrapped; the rest of the temporary file's record stays as the inner file
    // system made it.
    if (t) t->Stream = std::make_unique<file>(std::move(t->Stream));
    return t;
  }
};

TEST(ClaudeTranscript, RewriteKeepsTheFileWholeOnFailureAndLeavesMissingFilesAlone) {
  testing::TempDir dir;
  std::string path = dir.path() + "/t.jsonl";
  // A missing transcript counts as success.
  EXPECT_TRUE(rewriteClaudeTranscript(platform::OsFS(), path, "abc", "/w", kNow));
  EXPECT_FALSE(fs::exists(path));  // nothing to rewrite, nothing made

  // The unnamed stream is destroyed at the end of the statement, so the line is flushed before the
  // rewrite reads the file.
  std::ofstream(path) << "{\"type\":\"user\"}\n";
  failingRename noRename;
  halfWrites fullDisk;
  // The casts give both list elements one type, which the loop over a braced list needs.
  for (platform::FileSystem* broken : {static_cast<platform::FileSystem*>(&noRename),
                                       static_cast<platform::FileSystem*>(&fullDisk)}) {
    auto st = rewriteClaudeTranscript(*broken, path, "abc", "/w", kNow);
    ASSERT_FALSE(st);
    // The old content has to survive each failure, which also gives the second round the same
    // starting point.
    EXPECT_EQ(readAll(path), "{\"type\":\"user\"}\n");
    size_t files = 0;
    // Only t.jsonl itself may remain, so one regular file is expected.
    for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u) << "a temporary file was left behind";
  }

  ASSERT_TRUE(rewriteClaudeTranscript(platform::OsFS(), path, "abc", "/w", kNow));
  // Two header lines and the user line.
  EXPECT_EQ(lines(readAll(path)).size(), 3u);
  // The mask leaves out file type bits; what remains must be 0644, the mode the rewrite asks for.
  EXPECT_EQ((fs::status(path).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

// Records whether the transcript was read while another writer held its lock.
class watchedRead final : public platform::ForwardingFileSystem {
 public:
  // Guards the three flags, which the test thread and the rewriting thread both use.
  std::mutex mu;
  std::condition_variable cv;
  bool otherHolds = false;
  bool readWhileHeld = false;
  bool read = false;
  util::Result<std::string> ReadFile(const std::string& path) override {
    {
      std::lock_guard lk(mu);
      // Taken at the moment of the read, because the test clears otherHolds later on.
      readWhileHeld = otherHolds;
      read = true;
      cv.notify_all();
    }
    // The real read happens after mu is released, so a slow read does not hold up the waiting
    // test.
    return inner().ReadFile(path);
  }
};

TEST(ClaudeTranscript, RewriteWaitsForAnotherWriterOfTheSameFile) {
  testing::TempDir dir;
  std::string path = dir.path() + "/t.jsonl";
  std::ofstream(path) << "{\"type\":\"user\",\"n\":1}\n";
  watchedRead fsys;
  // Declared outside the block so that it can be joined after the path lock is released; joining
  // inside would deadlock, as the rewrite waits for that lock.
  std::thread rewrite;
  {
    platform::PathLock other(path);  // the transcript's write-back appends under it
    {
      // The flag is set before the thread starts, so even an immediate read would be noticed.
      std::lock_guard lk(fsys.mu);
      fsys.otherHolds = true;
    }
    rewrite =
        std::thread([&] { ASSERT_TRUE(rewriteClaudeTranscript(fsys, path, "abc", "/w", kNow)); });
    {
      // Without the lock the rewrite would read at once; give it the chance to.
      std::unique_lock lk(fsys.mu);
      // When locking works, this wait runs its full 300 ms, as no read can happen. It returns
      // early only if the rewrite read the file despite the lock.
      fsys.cv.wait_for(lk, 300ms, [&] { return fsys.read; });
    }
    // The stream closes within this statement, so the new line is in the file before the path lock
    // is released.
    std::ofstream(path, std::ios::app) << "{\"type\":\"assistant\",\"n\":2}\n";
    // Locals are destroyed in reverse order: the flag is cleared and mu released before the path
    // lock goes. A rewrite that then proceeds therefore sees otherHolds as false.
    std::lock_guard lk(fsys.mu);
    fsys.otherHolds = false;
  }
  rewrite.join();
  EXPECT_FALSE(fsys.readWhileHeld);
  auto got = lines(readAll(path));
  // Two header lines, the original line and the appended one; a rewrite based on an earlier read
  // would have only three.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3], "{\"type\":\"assistant\",\"n\":2}");  // the appended line survived
}

}  // namespace
}  // namespace quarvel::engine
