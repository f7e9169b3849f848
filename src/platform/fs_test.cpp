// The file seam: atomic replacement, files, folders and paths on the real file system.
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/atomic_write_batch.h"

namespace quarvel::platform {
namespace {

// Gives each test an empty folder of its own on the real file system and removes it afterwards.
// Tests reach it through path and inspect it through fs_, even when the code under test runs on a
// failing or counting wrapper.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    // The test name keeps tests that run side by side out of each other's folder. A TMPDIR that is
    // set but empty falls back to /tmp like an unset one.
    dir_ =
        JoinPath(tmp && *tmp ? tmp : "/tmp",
                 "quarvel-fs-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                     "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier run that died may have left a folder of the same name; RemoveAll accepts a
    // missing one.
    ASSERT_TRUE(RemoveAll(fs_, dir_));
    ASSERT_TRUE(fs_.MkdirAll(dir_));
  }
  void TearDown() override { EXPECT_TRUE(RemoveAll(fs_, dir_)); }
  // Returns the names in the sorted order of ReadDir, so tests can compare them with a literal
  // list. A temporary file left behind shows up as an extra name. The check here is an EXPECT
  // because a fatal ASSERT needs a function returning void.
  std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    auto entries = fs_.ReadDir(dir);
    EXPECT_TRUE(entries) << entries.error().Message();
    if (entries)
      for (const auto& e : *entries) out.push_back(e.Name);
    return out;
  }
  std::string path(const std::string& name) const { return JoinPath(dir_, name); }

  FileSystem& fs_ = OsFS();
  std::string dir_;
};

TEST_F(FsTest, AtomicWriteReplacesSetsModeAndCreatesParents) {
  const std::string target = path("sub/deeper/index.json");
  // Neither "sub" nor "deeper" exists yet, so this write has to create both.
  ASSERT_TRUE(WriteFileAtomic(fs_, target, "one"));
  ASSERT_TRUE(WriteFileAtomic(fs_, target, "two", {.Mode = 0600}));
  ASSERT_TRUE(WriteFileAtomic(fs_, target, "three", {.Mode = 0640}));
  EXPECT_EQ(*fs_.ReadFile(target), "three");
  auto info = fs_.Stat(target);
  ASSERT_TRUE(info);
  // The mode comes from the last write, not from the file it replaced, which had 0600.
  EXPECT_EQ(info->Mode, 0640u);
  EXPECT_TRUE(info->IsRegular);
  EXPECT_EQ(info->Size, 5);
  EXPECT_EQ(names(path("sub/deeper")), std::vector<std::string>{"index.json"});
}

// A file system whose steps fail on demand, to check that every failure leaves the target as
// it was and no temporary file behind.
class FailingFS : public ForwardingFileSystem {
 public:
  // Names the step to fail; a value that matches no step lets everything through. It is read at
  // each call, so a test can change it while a file is open.
  std::string failing;
  util::Result<TempFile> CreateTemp(const std::string& dir, const std::string& prefix) override {
    if (failing == "create") return util::Fail(util::Error::FromErrno(EIO, "open", dir));
    auto t = ForwardingFileSystem::CreateTemp(dir, prefix);
    // Wrapping the stream brings the later write, chmod, sync and close under the same switch. The
    // wrapper keeps a reference to this object, which must therefore outlive the file.
    if (t) t->Stream = std::make_unique<Step>(*this, std::move(t->Stream));
    return t;
  }
  util::Status Rename(const std::string& from, const std::string& to) override {
    if (failing == "rename") return util::Fail(util::Error::FromErrno(EIO, "rename", to));
    return ForwardingFileSystem::Rename(from, to);
  }
  util::Status MkdirAll(const std::string& p, FileMode mode) override {
    if (failing == "mkdir") return util::Fail(util::Error::FromErrno(EIO, "mkdir", p));
    return ForwardingFileSystem::MkdirAll(p, mode);
  }

 private:
  class Step final : public ForwardingFile {
   public:
    Step(FailingFS& fs, std::unique_ptr<File> f) : ForwardingFile(std::move(f)), fs_(fs) {}
    util::Result<size_t> Write(std::string_view d) override {
      if (fs_.failing == "write") return util::Fail(util::Error::FromErrno(EIO, "write", ""));
      return ForwardingFile::Write(d);
    }
    util::Status Chmod(FileMode m) override {
      if (fs_.failing == "chmod") return util::Fail(util::Error::FromErrno(EIO, "chmod", ""));
      return ForwardingFile::Chmod(m);
    }
    util::Status Sync() override {
      if (fs_.failing == "sync") return util::Fail(util::Error::FromErrno(EIO, "sync", ""));
      return ForwardingFile::Sync();
    }
    util::Status Close() override {
      // The real file is closed first and only the result is faked, so the simulated failure leaks
      // no descriptor.
      auto st = ForwardingFile::Close();
      if (fs_.failing == "close") return util::Fail(util::Error::FromErrno(EIO, "close", ""));
      return st;
    }

   private:
    FailingFS& fs_;
  };
};

// Fails each step of an atomic write in turn. The target is written only once, before the loop, so
// each round also shows that the rounds before it left the content alone.
TEST_F(FsTest, AtomicWriteFailureKeepsTargetAndRemovesTemporary) {
  const std::string target = path("x.json");
  ASSERT_TRUE(WriteFileAtomic(fs_, target, "old"));
  FailingFS failing;
  struct Case {
    // step goes into FailingFS::failing; prefix is how the message must begin, which ties each
    // error to the step that caused it.
    const char* step;
    const char* prefix;
  } cases[] = {{"mkdir", "create parent dir: "}, {"create", "create temp file: "},
               {"write", "write temp file: "},   {"chmod", "chmod temp file: "},
               {"sync", "sync temp file: "},     {"close", "close temp file: "},
               {"rename", "replace file: "}};
  for (const auto& c : cases) {
    failing.failing = c.step;
    auto st = WriteFileAtomic(failing, target, "new");
    ASSERT_FALSE(st) << c.step;
    EXPECT_TRUE(st.error().Message().starts_with(c.prefix)) << st.error().Message();
    EXPECT_EQ(*fs_.ReadFile(target), "old") << c.step;
    EXPECT_EQ(names(dir_), std::vector<std::string>{"x.json"}) << c.step;
  }
  // The real thing: a rename over a folder that is not empty.
  ASSERT_TRUE(fs_.MkdirAll(path("busy/inner")));
  // "busy" holds "inner", so the system itself refuses the rename. The message must carry both the
  // prefix of the atomic write and the operation name of the file system, and the temporary file
  // beside "busy" must be gone.
  auto st = WriteFileAtomic(fs_, path("busy"), "data");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("replace file: rename ")) << st.error().Message();
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"busy", "x.json"}));
}

// A batch replaces nothing before its commit, each of its files as a whole at its commit, and
// leaves no temporary file behind whatever fails; its folder is flushed once.
TEST_F(FsTest, AtomicWriteBatchReplacesAllAtCommitOrNothing) {
  const std::string a = path("a.json"), b = path("b.json");
  auto reset = [&] {
    ASSERT_TRUE(WriteFileAtomic(fs_, a, "old a"));
    ASSERT_TRUE(WriteFileAtomic(fs_, b, "old b"));
  };
  // Builds a fill function for a batch. It keeps only a view of the text, which is enough because
  // the callers pass string literals.
  auto text = [](std::string_view s) {
    return [s](File& f) -> util::Status {
      QUARVEL_TRY(f.Write(s));
      return util::Ok();
    };
  };
  // Adds two things to FailingFS: a count of folder flushes, and a rename failure bound to one
  // target. The "rename" step of FailingFS would fail the first rename already, so it cannot show
  // a commit that stops halfway.
  struct CountingFS : FailingFS {
    int syncDirs = 0;
    std::string failRenameOf;
    util::Status SyncDir(const std::string& p) override {
      ++syncDirs;
      return FailingFS::SyncDir(p);
    }
    util::Status Rename(const std::string& from, const std::string& to) override {
      if (to == failRenameOf) return util::Fail(util::Error::FromErrno(EIO, "rename", to));
      return FailingFS::Rename(from, to);
    }
  };
  struct Case {
    std::string name;
    // Runs one scenario with a batch local to the function, so the batch is already destroyed when
    // the loop checks the folder. An ASSERT in here ends only this function; the checks after it
    // still run.
    std::function<void(CountingFS&)> run;
    // Contents of the two files after the scenario, both starting from the "old" texts that reset
    // writes.
    std::string wantA, wantB;
  } cases[] = {
      {"committed",
       [&](CountingFS& fs) {
         AtomicWriteBatch batch(fs);
         ASSERT_TRUE(batch.Add(a, {}, text("new a")));
         ASSERT_TRUE(batch.Add(b, {}, text("first b")));
         ASSERT_TRUE(batch.Add(b, {}, text("new b")));  // the later content wins
         EXPECT_EQ(*fs_.ReadFile(a), "old a");          // nothing replaced before the commit
         // b was added twice but is listed once.
         EXPECT_EQ(batch.Paths(), (std::vector<std::string>{a, b}));
         ASSERT_TRUE(batch.Commit());
         // Both files lie in the same folder, so one flush covers both renames.
         EXPECT_EQ(fs.syncDirs, 1);
       },
       "new a", "new b"},
      {"given up",
       [&](CountingFS& fs) {
         // There is no Commit here: the end of the batch has to drop the temporary file of a,
         // which the check of the folder's names confirms.
         AtomicWriteBatch batch(fs);
         ASSERT_TRUE(batch.Add(a, {}, text("new a")));
       },
       "old a", "old b"},
      {"second file fails to flush",
       [&](CountingFS& fs) {
         AtomicWriteBatch batch(fs);
         ASSERT_TRUE(batch.Add(a, {}, text("new a")));
         // Set only after a was added, so the temporary file of a is complete and that of b is the
         // first to fail. The error comes out of Add, which shows that the flush happens there and
         // not in Commit.
         fs.failing = "sync";
         auto st = batch.Add(b, {}, text("new b"));
         ASSERT_FALSE(st);
         EXPECT_TRUE(st.error().Message().starts_with("sync temp file: ")) << st.error().Message();
         // A failed Add spoils the whole batch: Commit refuses, and a keeps its old content
         // although its own Add succeeded.
         EXPECT_FALSE(batch.Commit());
       },
       "old a", "old b"},
      {"second rename fails",
       [&](CountingFS& fs) {
         AtomicWriteBatch batch(fs);
         ASSERT_TRUE(batch.Add(a, {}, text("new a")));
         ASSERT_TRUE(batch.Add(b, {}, text("new b")));
         // a is renamed before b fails, so the expected result is "new a" beside "old b". Each
         // file is replaced as a whole, but a commit does not take back the renames already done.
         fs.failRenameOf = b;
         auto st = batch.Commit();
         ASSERT_FALSE(st);
         EXPECT_TRUE(st.error().Message().starts_with("replace file: ")) << st.error().Message();
       },
       "new a", "old b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // A fresh file system for each case, so neither counts nor failures carry over.
    CountingFS fs;
    c.run(fs);
    EXPECT_EQ(*fs_.ReadFile(a), c.wantA);
    EXPECT_EQ(*fs_.ReadFile(b), c.wantB);
    EXPECT_EQ(names(dir_), (std::vector<std::string>{"a.json", "b.json"}));
  }
}

// A file still in the version its writer flushed is left alone when the new bytes are the same,
// and written whenever they differ or the file is no longer that version.
TEST_F(FsTest, AtomicWriteBatchLeavesAFileWithTheSameBytesAlone) {
  const std::string a = path("a.json");
  // Counts the flushes of temporary files. The count tells whether a new version was really
  // completed, which the content cannot show when old and new bytes are equal.
  struct SyncCountingFS : ForwardingFileSystem {
    int syncs = 0;
    util::Result<TempFile> CreateTemp(const std::string& dir, const std::string& prefix) override {
      auto t = ForwardingFileSystem::CreateTemp(dir, prefix);
      if (t) t->Stream = std::make_unique<Counted>(*this, std::move(t->Stream));
      return t;
    }
    struct Counted final : ForwardingFile {
      Counted(SyncCountingFS& fs, std::unique_ptr<File> f) : ForwardingFile(std::move(f)), fs(fs) {}
      util::Status Sync() override {
        ++fs.syncs;
        return ForwardingFile::Sync();
      }
      SyncCountingFS& fs;
    };
  };
  // Builds a fill function that writes its pieces one by one. With "old " and "content" the
  // comparison has to hold across two writes.
  auto writes = [](std::vector<std::string> pieces) {
    return [pieces](File& f) -> util::Status {
      for (const auto& p : pieces) {
        QUARVEL_TRY(f.Write(p));
      }
      return util::Ok();
    };
  };
  struct Case {
    std::string name;
    std::vector<std::string> pieces;                    // the new content, as fill writes it
    std::function<void()> meanwhile;                    // someone else's change after the write
    std::function<util::Status(File&)> fill = nullptr;  // instead of pieces
    // Whether AddUnlessSame must report the file as added, that is, as one to be replaced at the
    // commit.
    bool wantAdded;
    std::string want;
  } cases[] = {
      {"same bytes", {"old ", "content"}, nullptr, nullptr, false, "old content"},
      {"one byte differs", {"old contenT"}, nullptr, nullptr, true, "old contenT"},
      {"longer", {"old content", "!"}, nullptr, nullptr, true, "old content!"},
      {"shorter", {"old conten"}, nullptr, nullptr, true, "old conten"},
      {"nothing written", {}, nullptr, nullptr, true, ""},
      {"replaced by another writer with the same bytes",
       {"old content"},
       [&] { ASSERT_TRUE(WriteFileAtomic(fs_, a, "old content")); },
       nullptr,
       true,
       "old content"},
      {"changed in place by another writer",
       {"old content"},
       [&] {
         // Appends in place, so the file reads "old content+" and is no longer the version noted
         // before. The new bytes equal the noted version's, yet they must be written to get rid of
         // the "+".
         auto f = fs_.Open(a, OpenMode::kAppendExisting);
         ASSERT_TRUE(f);
         ASSERT_TRUE((*f)->Write("+"));
         ASSERT_TRUE((*f)->Close());
       },
       nullptr,
       true,
       "old content"},
      {"a fill that seeks",
       {},
       nullptr,
       [](File& f) -> util::Status {
         // Offset 5 is the X: "old " takes 0 to 3 and c is 4. Writing "o" there gives "old
         // content", the same bytes as in the file, yet the case expects a fill that seeks to be
         // added all the same.
         QUARVEL_TRY(f.Write("old cXntent"));
         QUARVEL_TRY(f.Seek(5, Whence::kStart));
         QUARVEL_TRY(f.Write("o"));
         return util::Ok();
       },
       true,
       "old content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileAtomic(fs_, a, "old content"));
    auto before = fs_.Stat(a);
    ASSERT_TRUE(before);
    // Taken before meanwhile runs, so that a change made there leaves this identity out of date.
    // Taken later, it would describe the changed file and the two cases with another writer would
    // prove nothing.
    const FileIdentity written = before->Identity();
    if (c.meanwhile) c.meanwhile();
    SyncCountingFS fs;
    AtomicWriteBatch batch(fs);
    auto added = batch.AddUnlessSame(a, {}, &written, c.fill ? c.fill : writes(c.pieces));
    ASSERT_TRUE(added) << added.error().Message();
    EXPECT_EQ(*added, c.wantAdded);
    // One flush for a file that is added, none for one left alone.
    EXPECT_EQ(fs.syncs, c.wantAdded ? 1 : 0);
    // Committing must succeed also when the batch ended up with no files.
    ASSERT_TRUE(batch.Commit());
    EXPECT_EQ(*fs_.ReadFile(a), c.want);
    if (!c.wantAdded) {
      // Equal content would not prove that the file was left alone; an unchanged identity does.
      EXPECT_EQ(fs_.Stat(a)->Identity(), written);
    }
    EXPECT_EQ(names(dir_), std::vector<std::string>{"a.json"});
  }
  // Without a known version nothing is compared; an earlier content of the batch for the same
  // file gives way to the unchanged one.
  ASSERT_TRUE(WriteFileAtomic(fs_, a, "old content"));
  const FileIdentity written = fs_.Stat(a)->Identity();
  AtomicWriteBatch batch(fs_);
  // The first call has no version to compare with and adds the file although the bytes are equal.
  // The second finds the file unchanged and also drops that earlier addition, so Paths is empty
  // and the commit replaces nothing.
  EXPECT_EQ(batch.AddUnlessSame(a, {}, nullptr, writes({"old content"})), true);
  EXPECT_EQ(batch.AddUnlessSame(a, {}, &written, writes({"old content"})), false);
  EXPECT_TRUE(batch.Paths().empty());
  ASSERT_TRUE(batch.Commit());
  EXPECT_EQ(fs_.Stat(a)->Identity(), written);
  EXPECT_EQ(names(dir_), std::vector<std::string>{"a.json"});
}

TEST_F(FsTest, TemporaryNamesFollowTheTarget) {
  EXPECT_EQ(TempPrefixFor("/a/b/index.json"), ".index.json.tmp-");
  // The temporary file goes into the folder of its target, since a rename cannot cross file
  // systems.
  auto t = fs_.CreateTemp(dir_, TempPrefixFor(path("f.json")));
  ASSERT_TRUE(t);
  EXPECT_EQ(DirOf(t->Path), dir_);
  std::string name = BaseOf(t->Path);
  // The prefix has 12 characters and RandomHex(8) adds 16 digits, 28 in all. The search below
  // starts at 12, the first digit.
  ASSERT_EQ(name.size(), std::string(".f.json.tmp-").size() + 16);
  EXPECT_TRUE(name.starts_with(".f.json.tmp-"));
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 12), std::string::npos) << name;
  auto info = t->Stream->Stat();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Mode, 0600u);
}

TEST_F(FsTest, FilesReadWriteSeekCopyAndTruncate) {
  const std::string a = path("a"), b = path("b");
  {
    auto f = fs_.Open(a, OpenMode::kCreate);
    ASSERT_TRUE(f);
    // 19 bytes: "header\n" takes offsets 0 to 6, "row-1\n" 7 to 12 and "row-2\n" 13 to 18. The
    // offsets used below rest on this layout.
    ASSERT_TRUE((*f)->Write("header\nrow-1\nrow-2\n"));
    ASSERT_TRUE((*f)->Close());
    ASSERT_TRUE((*f)->Close());  // twice is harmless
  }
  auto in = fs_.Open(a, OpenMode::kRead);
  ASSERT_TRUE(in);
  char buf[8];
  auto got = (*in)->ReadAt(buf, 5, 7);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, *got), "row-1");
  EXPECT_EQ(*(*in)->Seek(0, Whence::kCurrent), 0);  // ReadAt keeps the position
  auto out = fs_.Open(b, OpenMode::kCreateNew);
  ASSERT_TRUE(out);
  ASSERT_TRUE((*out)->Write("H\n"));
  // 12 bytes from offset 7 are exactly the two rows. With "H\n" before and "row-3\n" after, b
  // holds 2 + 12 + 6 = 20 bytes.
  ASSERT_TRUE((*out)->CopyFrom(**in, 7, 12));
  ASSERT_TRUE((*out)->Write("row-3\n"));
  // Only 6 bytes follow offset 13, so a request for 100 must end in an EOF error and not in a
  // silent short copy.
  auto past = (*out)->CopyFrom(**in, 13, 100);  // src ends first
  ASSERT_FALSE(past);
  EXPECT_TRUE(past.error().Is(util::kErrEOF)) << past.error().Message();
  // Cuts b back to its 20 good bytes, whatever the failed copy had already written.
  ASSERT_TRUE((*out)->Truncate(20));
  ASSERT_TRUE((*out)->Close());
  EXPECT_EQ(*fs_.ReadFile(b), "H\nrow-1\nrow-2\nrow-3\n");
  EXPECT_FALSE(fs_.Open(b, OpenMode::kCreateNew).has_value());  // exists

  // The append mode writes at the end without a seek.
  auto app = fs_.Open(b, OpenMode::kAppendExisting);
  ASSERT_TRUE(app);
  ASSERT_TRUE((*app)->Write("tail"));
  ASSERT_TRUE((*app)->Close());
  EXPECT_EQ(*fs_.ReadFile(b), "H\nrow-1\nrow-2\nrow-3\ntail");

  auto missing = fs_.Open(path("none"), OpenMode::kAppendExisting);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(util::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), "open " + path("none") + ": no such file or directory");
}

TEST_F(FsTest, FoldersListRemoveAndIdentity) {
  ASSERT_TRUE(fs_.MkdirAll(path("t/sub/deep")));
  ASSERT_TRUE(fs_.MkdirAll(path("t/sub/deep")));  // existing is fine
  ASSERT_TRUE(WriteFileAtomic(fs_, path("t/b.txt"), "b"));
  ASSERT_TRUE(WriteFileAtomic(fs_, path("t/a.txt"), "a"));
  ASSERT_TRUE(WriteFileAtomic(fs_, path("t/sub/deep/c"), "c"));
  auto entries = fs_.ReadDir(path("t"));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  // b.txt was written before a.txt, so this order comes from sorting and not from creation.
  EXPECT_EQ((*entries)[0].Name, "a.txt");
  EXPECT_FALSE((*entries)[0].IsDir);
  EXPECT_EQ((*entries)[2].Name, "sub");
  EXPECT_TRUE((*entries)[2].IsDir);

  auto before = fs_.Stat(path("t/a.txt"));
  ASSERT_TRUE(before);
  // The write replaces the file by a rename, so even the same content gets a new identity.
  ASSERT_TRUE(WriteFileAtomic(fs_, path("t/a.txt"), "a"));  // same content, new file
  auto after = fs_.Stat(path("t/a.txt"));
  ASSERT_TRUE(after);
  EXPECT_NE(before->Identity(), after->Identity());

  // Going up from "x", MkdirAll meets a.txt, which exists but is no folder.
  EXPECT_FALSE(fs_.MkdirAll(path("t/a.txt/x")));  // a file in the way
  EXPECT_FALSE(fs_.Remove(path("t/sub")));        // not empty
  ASSERT_TRUE(RemoveAll(fs_, path("t")));
  EXPECT_TRUE(util::IsNotExist(fs_.Stat(path("t")).error()));
  EXPECT_TRUE(RemoveAll(fs_, path("t")));  // missing is fine
  // The length 3 keeps the NUL inside the string; without it the literal would end after "a". Such
  // a path counts as not existing.
  EXPECT_TRUE(util::IsNotExist(fs_.ReadFile(std::string("a\0b", 3)).error()));
}

TEST(FsPaths, DirBaseJoin) {
  EXPECT_EQ(DirOf("/a/b/c.json"), "/a/b");
  EXPECT_EQ(DirOf("/c.json"), "/");
  EXPECT_EQ(DirOf("c.json"), ".");
  EXPECT_EQ(BaseOf("/a/b/c.json"), "c.json");
  EXPECT_EQ(BaseOf("c.json"), "c.json");
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  // A separator already at the end is not doubled, and an empty folder below gives "b" and not
  // "/b", which would point to the root.
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
}

}  // namespace
}  // namespace quarvel::platform
