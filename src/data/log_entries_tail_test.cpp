// Saves that write only the end of the timeline: the rows after those the caller keeps are
// committed through a small journal and written in place. The files must come out byte for byte
// as a full save writes them, and a process killed at any step must leave a session that reads
// back with either its old rows or its new ones.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/session_store_fixture.h"
#include "data/store_ops.h"
#include "data/test_fs.h"
#include "platform/fs.h"
#include "util/clock.h"

namespace quarvel::data {
namespace {

using testing::Diff;
using testing::Execution;
using testing::FaultFS;
using testing::ReadAll;
using testing::ReplyRow;
using testing::TempDir;
using testing::TerminalRow;
using testing::UserRow;
using testing::UserRows;
using NoSyncFS = testing::NoSyncFS;
using CrashFS = testing::CrashFS;

using testing::kTestContext;

using testing::StoreFiles;

std::vector<std::string> renamedNames(FileStore& store, const std::function<void()>& fn) {
  std::vector<std::string> out;
  FaultFS recording;
  recording.failWhen = [&](const std::string& op, const std::string& path) {
    if (op == "rename") out.push_back(platform::BaseOf(path));
    return false;
  };
  store.setFileSystemForTest(&recording);
  fn();
  store.setFileSystemForTest(nullptr);
  return out;
}

// Two stores over copies of one session: one saves each timeline naming the rows it kept, the
// other saves it whole. Both run on the same clock.
class LogEntriesTailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    incremental = *NewFileStore(incDir.path());
    incremental->setClockForTest(&clock);
    auto s = incremental->CreateSession(kTestContext, "work");
    ASSERT_TRUE(s) << s.error().Message();
    id = s->ID;
    for (const auto& [name, bytes] : StoreFiles(incDir.path()))
      testing::WriteAll(fullDir.path() + "/" + name, bytes);
    full = *NewFileStore(fullDir.path());
    full->setClockForTest(&clock);
  }

  // Saves p in both stores; the incremental one names the first kept rows as unchanged since its
  // last save. Returns the names the incremental save renamed.
  std::vector<std::string> SaveBoth(const ProjectionSnapshot& p, int64_t kept) {
    clock.Advance(std::chrono::seconds(1));
    std::vector<std::string> renamed = renamedNames(*incremental, [&] {
      auto saved = incremental->SaveProjectionWithOptions(kTestContext, id, p,
                                                          {WithKeptLogEntries(revision, kept)});
      EXPECT_TRUE(saved) << saved.error().Message();
    });
    revision = incremental->SessionRevision(id);
    auto saved = full->SaveProjection(kTestContext, id, p);
    EXPECT_TRUE(saved) << saved.error().Message();
    return renamed;
  }

  TempDir incDir{"quarvel-tail-inc"};
  TempDir fullDir{"quarvel-tail-full"};
  util::FakeClock clock{Time::Unix(1'772'719'620)};
  std::shared_ptr<FileStore> incremental, full;
  std::string id;
  uint64_t revision = 0;
};

// Whether the log-entries file or its index was replaced (not changed in place).
bool renamesLogFiles(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [](const std::string& n) {
    return n.ends_with(".log_entries.json") || n.ends_with(".log_entries.idx.json");
  });
}

// After every kind of change saved the short way, both stores hold the same bytes in every
// file, a fresh store reads the session back, and no journal is left behind.
TEST_F(LogEntriesTailTest, IncrementalSavesWriteWhatAFullSaveWrites) {
  ProjectionSnapshot p;
  p.LogEntries = UserRows(5);
  p.RawTerminalByStream = {{"stdout", ""}, {"stderr", ""}};
  SaveBoth(p, 0);

  struct step {
    std::string name;
    std::function<int64_t(ProjectionSnapshot&)> change;  // returns the rows it kept
    bool inPlace;  // the rows are written without replacing the log-entries files
  };
  const std::vector<step> steps = {
      {"rows appended",
       [](ProjectionSnapshot& q) {
         q.LogEntries.push_back(ReplyRow("answer"));
         q.LogEntries.push_back(TerminalRow("$ ls"));
         return int64_t{5};
       },
       true},
      {"the last row grows",
       [](ProjectionSnapshot& q) {
         q.LogEntries.back().Text += "\nsrc\nbuild";
         q.LogEntries.back().Message = q.LogEntries.back().Text.str();
         return int64_t{6};
       },
       true},
      {"a row in the middle replaced",
       [](ProjectionSnapshot& q) {
         q.LogEntries[2].Message = "question two, asked again at more length";
         return int64_t{2};
       },
       true},
      {"rows removed",
       [](ProjectionSnapshot& q) {
         q.LogEntries.resize(4);
         return int64_t{4};
       },
       true},
      {"the first row replaced",
       [](ProjectionSnapshot& q) {
         q.LogEntries[0] = UserRow("a new start");
         return int64_t{0};
       },
       true},
      {"side files change with the rows",
       [](ProjectionSnapshot& q) {
         q.LogEntries.push_back(ReplyRow("diff ready"));
         q.Diffs = {Diff("d0")};
         q.TerminalExecutions = {Execution("e1", "ok")};
         q.RawTerminalByStream["stdout"] += "line\n";
         return int64_t{4};
       },
       true},
      {"nothing changes",
       [](ProjectionSnapshot& q) { return static_cast<int64_t>(q.LogEntries.size()); }, true},
      {"more rows kept than there are",
       [](ProjectionSnapshot& q) {
         q.LogEntries.push_back(UserRow("eight"));
         return int64_t{100};
       },
       true},
      {"the row count gains a digit",
       [](ProjectionSnapshot& q) {
         for (int i = 0; i < 4; ++i) q.LogEntries.push_back(ReplyRow("more " + std::to_string(i)));
         return int64_t{6};
       },
       false},
      {"a repeat of the row before",
       [](ProjectionSnapshot& q) {
         q.LogEntries.push_back(q.LogEntries.back());
         return static_cast<int64_t>(q.LogEntries.size() - 1);
       },
       false},
      {"rows after a save with a repeat",
       [](ProjectionSnapshot& q) {
         q.LogEntries.pop_back();
         q.LogEntries.push_back(UserRow("thirteen"));
         return static_cast<int64_t>(q.LogEntries.size() - 1);
       },
       false},
      {"rows appended again",
       [](ProjectionSnapshot& q) {
         q.LogEntries.push_back(ReplyRow("fourteen"));
         return static_cast<int64_t>(q.LogEntries.size() - 1);
       },
       true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const int64_t kept = s.change(p);
    auto renamed = SaveBoth(p, kept);
    if (s.inPlace) {
      EXPECT_FALSE(renamesLogFiles(renamed));
    }
    EXPECT_EQ(StoreFiles(incDir.path()), StoreFiles(fullDir.path()));
    auto reread = *NewFileStore(incDir.path());
    auto got = reread->GetSession(kTestContext, id);
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<SnapshotLogEntry> want = p.LogEntries;
    if (s.name == "a repeat of the row before") want.pop_back();
    EXPECT_EQ(got->Projection.LogEntries, want);
  }
}

// A hint that names another revision than the store's last save of the rows (someone else
// saved in between, or the save it names failed) is not trusted: the rows are written whole.
TEST_F(LogEntriesTailTest, AHintOfAnotherRevisionWritesTheRowsWhole) {
  ProjectionSnapshot p;
  p.LogEntries = UserRows(4);
  SaveBoth(p, 0);
  const uint64_t saved = revision;
  // Another writer: an append through the store moves the revision.
  ASSERT_TRUE(incremental->AppendSessionLogEntries(kTestContext, id, {ReplyRow("from elsewhere")}));
  ASSERT_TRUE(full->AppendSessionLogEntries(kTestContext, id, {ReplyRow("from elsewhere")}));
  p.LogEntries[3].Message = "changed";
  clock.Advance(std::chrono::seconds(1));
  auto renamed = renamedNames(*incremental, [&] {
    ASSERT_TRUE(incremental->SaveProjectionWithOptions(kTestContext, id, p,
                                                       {WithKeptLogEntries(saved, 4)}));
  });
  ASSERT_TRUE(full->SaveProjection(kTestContext, id, p));
  EXPECT_TRUE(renamesLogFiles(renamed));
  EXPECT_EQ(StoreFiles(incDir.path()), StoreFiles(fullDir.path()));
}

// The first save after a read of the whole session (a store that has not saved the rows itself,
// as after a restart) keeps the rows the read returned when it names that read's revision: only
// the change is written, and the files are those a full save writes. It is refused, and the
// rows written whole, when the read's rows are no longer the file's, when the file does not hold
// them as a save writes them, when the hint speaks of a save instead of the read, and when the
// new rows begin with a repeat that a save drops.
TEST_F(LogEntriesTailTest, TheFirstSaveAfterAReadKeepsTheRowsItRead) {
  struct step {
    std::string name;
    std::function<void(ProjectionSnapshot&)> change;  // of the timeline read
    int64_t kept;
    bool inPlace;
    std::function<void()> beforeRead = nullptr;  // on the stored files
    std::function<void()> afterRead = nullptr;   // another writer
    bool savedForm = false;                      // the hint names rows of a save, not of the read
    bool newProcess = true;  // read by a new store, not by the one that saved the rows
  };
  auto lastLineSpaced = [&] {
    // The last row with a space after its brace: the same row, not as a save writes it (and
    // the offsets of every row stay right, since it ends the file).
    const std::string path = incDir.path() + "/" + id + ".log_entries.json";
    std::string text = ReadAll(path);
    const size_t at = text.rfind("\n{", text.size() - 2);
    ASSERT_NE(at, std::string::npos);
    text.insert(at + 2, " ");
    testing::WriteAll(path, text);
  };
  const std::vector<step> steps = {
      {"rows appended", [](ProjectionSnapshot& q) { q.LogEntries.push_back(ReplyRow("answer")); },
       5, true},
      {"the last row grows",
       [](ProjectionSnapshot& q) { q.LogEntries.back().Message += " and more"; }, 4, true},
      {"another writer between the read and the save",
       [](ProjectionSnapshot& q) { q.LogEntries.push_back(ReplyRow("answer")); }, 5, false, nullptr,
       [&] {
         ASSERT_TRUE(incremental->AppendSessionLogEntries(kTestContext, id, {UserRow("x")}));
         ASSERT_TRUE(full->AppendSessionLogEntries(kTestContext, id, {UserRow("x")}));
       }},
      {"a row not as a save writes it",
       [](ProjectionSnapshot& q) { q.LogEntries.push_back(ReplyRow("answer")); }, 5, false,
       lastLineSpaced},
      {"a row changed by hand after this store wrote it",
       [](ProjectionSnapshot& q) { q.LogEntries.push_back(ReplyRow("answer")); }, 5, false,
       lastLineSpaced, nullptr, false, false},
      {"rows this store wrote, read by it",
       [](ProjectionSnapshot& q) { q.LogEntries.push_back(ReplyRow("answer")); }, 5, true, nullptr,
       nullptr, false, false},
      {"the hint of a save",
       [](ProjectionSnapshot& q) { q.LogEntries.push_back(ReplyRow("answer")); }, 5, false, nullptr,
       nullptr, true},
      {"a repeat of the last row read",
       [](ProjectionSnapshot& q) {
         q.LogEntries.push_back(q.LogEntries.back());
         q.LogEntries.push_back(ReplyRow("answer"));
       },
       5, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ProjectionSnapshot p;
    p.LogEntries = UserRows(5);
    SaveBoth(p, 0);
    if (s.beforeRead) s.beforeRead();
    // A store of a new process (or the one that saved) reads the session whole.
    if (s.newProcess) {
      incremental = *NewFileStore(incDir.path());
      incremental->setClockForTest(&clock);
    }
    auto read = incremental->GetSession(kTestContext, id);
    ASSERT_TRUE(read) << read.error().Message();
    const uint64_t readAt = incremental->SessionRevision(id);
    if (s.afterRead) s.afterRead();
    ProjectionSnapshot q = read->Projection;
    s.change(q);
    clock.Advance(std::chrono::seconds(1));
    auto renamed = renamedNames(*incremental, [&] {
      auto hint =
          s.savedForm ? WithKeptLogEntries(readAt, s.kept) : WithReadLogEntries(readAt, s.kept);
      auto saved = incremental->SaveProjectionWithOptions(kTestContext, id, q, {hint});
      ASSERT_TRUE(saved) << saved.error().Message();
    });
    ASSERT_TRUE(full->SaveProjection(kTestContext, id, q));
    EXPECT_EQ(renamesLogFiles(renamed), !s.inPlace);
    EXPECT_EQ(StoreFiles(incDir.path()), StoreFiles(fullDir.path()));
    auto got = (*NewFileStore(incDir.path()))->GetSession(kTestContext, id);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Projection.LogEntries,
              full->GetSession(kTestContext, id)->Projection.LogEntries);
    revision = incremental->SessionRevision(id);
  }
}

// The store's own append writes the new rows in place too, with the same bytes as a full write
// of all rows.
TEST_F(LogEntriesTailTest, AppendsWriteWhatAFullWriteWrites) {
  ProjectionSnapshot p;
  p.LogEntries = UserRows(3);
  SaveBoth(p, 0);
  for (int i = 0; i < 3; ++i) {
    const SnapshotLogEntry row = ReplyRow("appended " + std::to_string(i));
    p.LogEntries.push_back(row);
    auto renamed = renamedNames(*incremental, [&] {
      ASSERT_TRUE(incremental->AppendSessionLogEntries(kTestContext, id, {row}));
    });
    EXPECT_FALSE(renamesLogFiles(renamed));
  }
  const std::string logName = id + ".log_entries.json";
  const std::string indexName = id + ".log_entries.idx.json";
  auto appended = StoreFiles(incDir.path());
  {
    auto op = std::make_unique<storeOperation>(*full);
    ASSERT_TRUE(full->writeSessionLogEntriesLocked(op->lock(), id, p.LogEntries));
  }
  auto whole = StoreFiles(fullDir.path());
  EXPECT_EQ(appended[logName], whole[logName]);
  EXPECT_EQ(appended[indexName], whole[indexName]);
}

// ---- Crashes
// -------------------------------------------------------------------------------------

struct crashCase {
  std::string name;
  std::vector<SnapshotLogEntry> before, after;
  int64_t kept;
  bool append;  // through AppendSessionLogEntries (after holds the appended rows at its end)
  bool afterRead = false;  // saved by a new store after its read, naming the rows read
};

std::vector<crashCase> crashCases() {
  auto rows = UserRows(6);
  auto grown = rows;
  grown.back().Message += " and then some more words";
  auto middle = rows;
  middle[1] = ReplyRow("replaced in the middle");
  auto shrunk = rows;
  shrunk.resize(3);
  auto appended = rows;
  appended.push_back(ReplyRow("seven"));
  appended.push_back(TerminalRow("eight"));
  return {
      {"rows appended", rows, appended, 6, false},
      {"the last row grows", rows, grown, 5, false},
      {"a row in the middle replaced", rows, middle, 1, false},
      {"rows removed", rows, shrunk, 3, false},
      {"the store's append", rows, appended, 6, true},
      {"rows appended after a read", rows, appended, 6, false, true},
      {"the last row grows after a read", rows, grown, 5, false, true},
  };
}

// Kills the save at each of its steps in turn: a store opened afterwards reads the old rows or
// the new ones (the new ones once the commit step is done), in every read, and saves again.
TEST(LogEntriesTailCrash, ACrashAtAnyStepLeavesTheOldOrTheNewRows) {
  for (const auto& c : crashCases()) {
    bool finished = false;
    bool sawNew = false, sawOld = false;
    for (int crashAt = 1; !finished && crashAt < 200; ++crashAt) {
      SCOPED_TRACE(c.name + ", crash at step " + std::to_string(crashAt));
      TempDir dir("quarvel-tail-crash");
      std::string id;
      uint64_t revision = 0;
      NoSyncFS noSync;
      {
        auto store = *NewFileStore(dir.path());
        store->setFileSystemForTest(&noSync);
        auto s = store->CreateSession(kTestContext, "work");
        ASSERT_TRUE(s);
        id = s->ID;
        ProjectionSnapshot p;
        p.LogEntries = c.before;
        ASSERT_TRUE(store->SaveProjection(kTestContext, id, p));
        revision = store->SessionRevision(id);
        if (c.afterRead) {
          store = *NewFileStore(dir.path());
          store->setFileSystemForTest(&noSync);
          ASSERT_TRUE(store->GetSession(kTestContext, id));
          revision = store->SessionRevision(id);
        }
        CrashFS crash(noSync, crashAt);
        store->setFileSystemForTest(&crash);
        if (c.append) {
          std::vector<SnapshotLogEntry> added(c.after.begin() + c.kept, c.after.end());
          (void)store->AppendSessionLogEntries(kTestContext, id, added);
        } else {
          ProjectionSnapshot q;
          q.LogEntries = c.after;
          (void)store->SaveProjectionWithOptions(
              kTestContext, id, q,
              {c.afterRead ? WithReadLogEntries(revision, c.kept)
                           : WithKeptLogEntries(revision, c.kept)});
        }
        store->setFileSystemForTest(nullptr);
        finished = !crash.crashed();
      }
      auto reopened = *NewFileStore(dir.path());
      reopened->setFileSystemForTest(&noSync);
      auto got = reopened->GetSession(kTestContext, id);
      ASSERT_TRUE(got) << got.error().Message();
      const auto& rows = got->Projection.LogEntries;
      ASSERT_TRUE(rows == c.before || rows == c.after) << rows.size() << " rows";
      sawOld = sawOld || rows == c.before;
      sawNew = sawNew || rows == c.after;
      if (finished) {
        EXPECT_EQ(rows, c.after);
      }
      // Every read agrees, and the session takes the next save.
      SessionHistoryWindowRequest req;
      req.SessionID = id;
      req.Limit = 2;
      auto window = reopened->GetSessionHistoryWindow(kTestContext, req);
      ASSERT_TRUE(window) << window.error().Message();
      EXPECT_EQ(window->LogEntries, std::vector<SnapshotLogEntry>(rows.end() - 2, rows.end()));
      ProjectionSnapshot next;
      next.LogEntries = rows;
      next.LogEntries.push_back(UserRow("after the crash"));
      ASSERT_TRUE(reopened->SaveProjection(kTestContext, id, next));
      EXPECT_EQ(reopened->GetSession(kTestContext, id)->Projection.LogEntries, next.LogEntries);
      EXPECT_FALSE(testing::Exists(*reopened->sessionLogEntriesJournalPath(id)));
    }
    EXPECT_TRUE(finished) << c.name;
    EXPECT_TRUE(sawOld) << c.name;
    EXPECT_TRUE(sawNew) << c.name;
  }
}

// A journal that does not belong to the log-entries file beside it (the file was replaced
// since, or the journal is not one) is dropped and changes nothing.
TEST(LogEntriesTailCrash, AJournalOfAnotherFileIsDropped) {
  TempDir dir("quarvel-tail-stale");
  auto store = *NewFileStore(dir.path());
  auto s = store->CreateSession(kTestContext, "work");
  ASSERT_TRUE(s);
  ProjectionSnapshot p;
  p.LogEntries = UserRows(3);
  ASSERT_TRUE(store->SaveProjection(kTestContext, s->ID, p));
  const std::string journal = *store->sessionLogEntriesJournalPath(s->ID);
  const std::string logFile = ReadAll(*store->sessionLogEntriesPath(s->ID));
  for (const std::string& text :
       {std::string("not a journal"),
        std::string(R"({"version":1,"sessionId":")") + s->ID +
            R"(","device":1,"inode":1,"from":40,"entryCount":1,"tailLength":2})" + "\n{}"}) {
    SCOPED_TRACE(text);
    testing::WriteAll(journal, text);
    auto reopened = *NewFileStore(dir.path());
    auto got = reopened->GetSession(kTestContext, s->ID);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Projection.LogEntries, p.LogEntries);
    EXPECT_FALSE(testing::Exists(journal));
    EXPECT_EQ(ReadAll(*store->sessionLogEntriesPath(s->ID)), logFile);
  }
}

}  // namespace
}  // namespace quarvel::data
