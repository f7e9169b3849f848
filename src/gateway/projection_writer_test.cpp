/*
 * Checks the background saving of session timelines by running a real worker against a fake or
 * file-backed store and looking at what reaches the store, the transcript and the log. Time moves
 * only when a test advances the fake clock, while saves run on the worker's own thread, so tests
 * first wait with Eventually for a store call or callback and then check state. Store calls are
 * counted apart from completed saves, which is how a failed attempt is told from a successful one.
 * Tests that need an exact interleaving hold the first save at a gate, hand over more work, then
 * let it go.
 */
#include "gateway/projection_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>

#include "data/claudesync/test_home.h"
#include "data/file_store.h"
#include "data/test_fs.h"
#include "gateway/test_services.h"
#include "support/fake_store.h"
#include "support/temp_dir.h"
#include "util/task_runner.h"

namespace quarvel::gateway {
namespace {

using namespace std::chrono_literals;
using fakes::Eventually;
using quarvel::testing::FakeStore;

// Builds a timeline of "user" rows with nothing but kind and text set. A user row is written to
// the transcript even when it is last, unlike a trailing reply, so transcript counts in the tests
// equal the number of rows given.
data::ProjectionSnapshot rows(std::initializer_list<const char*> messages) {
  data::ProjectionSnapshot p;
  for (const char* m : messages) {
    data::SnapshotLogEntry e;
    e.Kind = "user";
    e.Message = m;
    p.LogEntries.push_back(e);
  }
  return p;
}

// A transcript writer that records what it appended.
struct RecordingBridge : NativeBridge {
  // Guards written, which the worker's thread appends to while the test's thread reads it.
  std::mutex mu;
  std::vector<TranscriptEvent> written;
  bool fail = false;
  bool WritesTranscripts() const override { return true; }
  util::Status WriteSessionToJSONL(const std::string&, const std::string&,
                                   const std::vector<TranscriptEvent>& events) override {
    std::lock_guard lk(mu);
    if (fail) return util::Fail("disk full");
    written.insert(written.end(), events.begin(), events.end());
    return util::Ok();
  }
  size_t count() {
    std::lock_guard lk(mu);
    return written.size();
  }
};

// Holds the store's first projection save until Release.
class FirstSaveGate {
 public:
  // The hook runs inside the store call, so blocking in it keeps the save under way. It captures
  // this, so it must be removed before the gate goes away.
  explicit FirstSaveGate(FakeStore& store) : store_(store) {
    store.OnCall([this](const std::string& method) {
      if (method != "SaveProjectionWithOptions") return;
      std::unique_lock lk(mu_);
      // Only the first save is held. Later ones, such as the retry of a failed first save, pass
      // straight through.
      if (entered_) return;
      entered_ = true;
      cv_.notify_all();
      // Waiting gives up mu_, which lets WaitHeld and Release take it while the save is blocked.
      cv_.wait(lk, [&] { return released_; });
    });
  }
  // Releases before removing the hook, so a test that leaves early on a failed assertion does not
  // leave the worker blocked in the store for good.
  ~FirstSaveGate() {
    Release();
    store_.OnCall(nullptr);
  }
  // True once the first save waits.
  bool WaitHeld() {
    // The ten seconds are real time, not fake clock time; the result is false when no save arrived
    // by then.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return entered_; });
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  FakeStore& store_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
};

struct ProjectionWriterTest : ::testing::Test {
  util::FakeClock clock;
  GatewayTimings timings;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<RecordingBridge> bridge = std::make_shared<RecordingBridge>();
  std::mutex mu;
  std::vector<std::string> persisted;
  fakes::LogCapture logs;
  // Declared last so that it is destroyed first: the worker uses the clock by reference, and its
  // callback uses mu and persisted.
  std::unique_ptr<ProjectionPersistWorker> w;

  // Replaces the current worker, so a test calls it before handing anything over. The timings are
  // copied into the worker at this point.
  void start(std::shared_ptr<data::Store> s, std::shared_ptr<NativeBridge> b = nullptr) {
    w = std::make_unique<ProjectionPersistWorker>(
        std::move(s),
        [this](const std::string& id, const data::SessionSummary&) {
          // The callback runs on whichever thread made the save: the worker's own, or the one that
          // called close.
          std::lock_guard lk(mu);
          persisted.push_back(id);
        },
        clock, timings, std::move(b));
  }
  void SetUp() override { start(store); }
  // Counts attempts, failed ones included; persistedCount counts only saves that succeeded.
  size_t saves() { return store->CallCount("SaveProjectionWithOptions"); }
  size_t persistedCount() {
    std::lock_guard lk(mu);
    return persisted.size();
  }
  // Session "s" bound to a Claude Code transcript, its worker writing transcripts through b
  // (the recording bridge when none is given).
  data::SessionRecord bindTranscript(std::shared_ptr<NativeBridge> b = nullptr,
                                     const std::string& claudeID = "uuid-1") {
    // The new worker starts without any transcript mapping; it learns the Claude id and directory
    // from updateMeta below, with an import count of 0. The record is returned so a test can
    // change it and pass it to updateMeta again.
    start(store, b ? std::move(b) : bridge);
    data::SessionRecord rec;
    rec.Summary.ID = "s";
    rec.Summary.ClaudeSessionUUID = claudeID;
    rec.Summary.Runtime.CWD = "/work";
    store->Put(rec);
    w->updateMeta(rec);
    return rec;
  }
  // A session that cannot be read gives an empty list, the same as a session without rows.
  std::vector<data::SnapshotLogEntry> stored(const std::string& id) {
    auto rec = store->GetSession(util::Background(), id);
    return rec ? rec->Projection.LogEntries : std::vector<data::SnapshotLogEntry>{};
  }
};

TEST_F(ProjectionWriterTest, SavesTheLatestSnapshotOncePerDebounce) {
  // Ids are trimmed, so " s " and "s" share one pending slot and the two-row snapshot replaces the
  // one-row snapshot before either is saved.
  w->enqueue(" s ", rows({"a"}), false);
  w->enqueue("s", rows({"a", "b"}), false);
  // A blank id is ignored even when forced; otherwise the save count below would not be 0.
  w->enqueue("  ", rows({"ignored"}), true);
  // The default debounce is 350 ms: at 349 ms nothing has been saved, and one more millisecond
  // triggers the save.
  clock.Advance(349ms);
  EXPECT_EQ(saves(), 0u);
  clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return persistedCount() == 1; }));
  EXPECT_EQ(saves(), 1u);
  EXPECT_EQ(stored("s").size(), 2u);
}

TEST_F(ProjectionWriterTest, AForcedSnapshotIsSavedAtOnce) {
  // The clock never moves in this test, so the save cannot come from the debounce timer.
  w->enqueue("s", rows({"a"}), true);
  ASSERT_TRUE(Eventually([&] { return persistedCount() == 1; }));
  EXPECT_EQ(saves(), 1u);
}

TEST_F(ProjectionWriterTest, AFailingStoreIsRetriedUntilItRecovers) {
  // The next two attempts fail. With a retry every 750 ms, attempts fall at 0, 750 and 1500 ms,
  // and the third succeeds.
  store->FailNext("SaveProjectionWithOptions", util::Error("disk busy"), 2);
  w->enqueue("s", rows({"a"}), true);
  ASSERT_TRUE(Eventually([&] { return saves() == 1; }));
  // The attempt is counted before its failure has been handled. Advancing the clock before the
  // snapshot is back in the pending set could move time past a retry that is not scheduled yet.
  ASSERT_TRUE(Eventually([&] { return w->pendingCount() == 1; }));
  EXPECT_EQ(persistedCount(), 0u);
  clock.Advance(750ms);
  ASSERT_TRUE(Eventually([&] { return saves() == 2; }));
  ASSERT_TRUE(Eventually([&] { return w->pendingCount() == 1; }));
  clock.Advance(750ms);
  ASSERT_TRUE(Eventually([&] { return persistedCount() == 1; }));
  EXPECT_EQ(logs.Count({"[ERROR][ws] save session projection failed: sessionID=s err=disk busy"}),
            2u);
}

TEST_F(ProjectionWriterTest, ASessionTheStoreDoesNotHoldIsDroppedNotRetried) {
  store->FailNext("SaveProjectionWithOptions",
                  util::Wrap("session not found: gone", util::Error::Of(util::kErrNotExist)));
  w->enqueue("gone", rows({"a"}), true);
  ASSERT_TRUE(Eventually([&] { return saves() == 1; }));
  ASSERT_TRUE(Eventually([&] { return logs.Count({"[WARN][ws]", "sessionID=gone"}) == 1; }));
  EXPECT_EQ(w->pendingCount(), 0u);
  // Ten seconds would cover many 750 ms retries, and close saves whatever is still pending, so a
  // count that stays at 1 shows the snapshot was really dropped.
  clock.Advance(10s);
  w->close();
  EXPECT_EQ(saves(), 1u);
  EXPECT_EQ(logs.Count({"save session projection failed"}), 0u);
}

TEST_F(ProjectionWriterTest, TheFileStoreReportsAMissingSessionAsNotFound) {
  quarvel::testing::TempDir dir;
  // Uses the real file store to confirm that its own error for an unknown session leads to the
  // same drop as the error made up for the fake store.
  auto fs = data::NewFileStore(dir.path());
  ASSERT_TRUE(fs);
  start(*fs);
  w->enqueue("session-unknown", rows({"a"}), true);
  ASSERT_TRUE(Eventually([&] { return logs.Count({"[WARN][ws]", "session-unknown"}) == 1; }));
  EXPECT_EQ(w->pendingCount(), 0u);
}

TEST_F(ProjectionWriterTest, ASnapshotPutBackNeverReplacesANewerOne) {
  // The first save is held, a newer snapshot arrives meanwhile, then the held save fails.
  FirstSaveGate gate(*store);
  store->FailNext("SaveProjectionWithOptions", util::Error("disk busy"));
  w->enqueue("s", rows({"a"}), true);
  ASSERT_TRUE(gate.WaitHeld());
  // This snapshot has a higher number than the held one. When the held save fails, its one-row
  // snapshot finds the three-row one pending and gives way to it.
  w->enqueue("s", rows({"a", "b", "c"}), false);
  gate.Release();
  ASSERT_TRUE(Eventually([&] { return logs.Count({"save session projection failed"}) == 1; }));
  // 750 ms covers both the 350 ms debounce and the retry delay, whichever of them triggers the
  // save.
  clock.Advance(750ms);
  ASSERT_TRUE(Eventually([&] { return persistedCount() == 1; }));
  // If the older snapshot had also been kept, this further time or the close would save it, giving
  // a second callback or a stored timeline of one row.
  clock.Advance(10s);
  w->close();
  EXPECT_EQ(stored("s").size(), 3u);
  EXPECT_EQ(persistedCount(), 1u);
}

// A save that outlasts the close leaves the close prompt; the worker lives until the save has
// ended and is joined then.
TEST_F(ProjectionWriterTest, ASaveOutlastingTheCloseKeepsItsWorkerUntilItEnds) {
  FirstSaveGate gate(*store);
  GatewayTimings t = timings;
  // Bounds the real time that close waits for the worker's thread; the gate holds the save for
  // longer than that.
  t.PersistTimeout = 100ms;
  HandlerProjectionWriter writer(
      [this](const std::string& id, const data::SessionSummary&) {
        std::lock_guard lk(mu);
        persisted.push_back(id);
      },
      clock, t, nullptr);
  writer.enqueue(store, "s", true, rows({"a"}));
  ASSERT_TRUE(gate.WaitHeld());
  writer.close();
  EXPECT_EQ(logs.Count({"projection persist worker close timed out"}), 1u);
  EXPECT_EQ(persistedCount(), 0u);
  gate.Release();
  // The thread that outlived close is joined on the default task runner, so an idle runner means
  // the save has ended and the checks below need no waiting.
  ASSERT_TRUE(util::TaskRunner::Default().WaitIdle(10s));
  EXPECT_EQ(persistedCount(), 1u);
  EXPECT_EQ(stored("s").size(), 1u);
}

TEST_F(ProjectionWriterTest, TranscriptLinesAreWrittenOnceAcrossAFailedSave) {
  bindTranscript();
  store->FailNext("SaveProjectionWithOptions", util::Error("disk busy"));
  w->enqueue("s", rows({"one", "two"}), true);
  ASSERT_TRUE(Eventually([&] { return saves() == 1; }));
  ASSERT_TRUE(Eventually([&] { return w->pendingCount() == 1; }));
  // Transcript lines are appended before the store is called, so both are already there although
  // the save failed.
  EXPECT_EQ(bridge->count(), 2u);
  auto meta = w->metaFor("s");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->jsonlSyncEntryCount, 2);
  // Dirty means the count in memory is ahead of the stored one. It makes the retry skip the two
  // rows already written while still sending the count to the store.
  EXPECT_TRUE(meta->jsonlSyncEntryCountDirty);
  clock.Advance(750ms);
  ASSERT_TRUE(Eventually([&] { return persistedCount() == 1; }));
  EXPECT_EQ(bridge->count(), 2u);  // nothing written twice
  EXPECT_EQ(store->LastSaveOptions().JSONLSyncEntryCount, 2);
  EXPECT_FALSE(w->metaFor("s")->jsonlSyncEntryCountDirty);

  // With the count at 2, the first two rows are skipped and only "three" is appended.
  w->enqueue("s", rows({"one", "two", "three"}), true);
  ASSERT_TRUE(Eventually([&] { return persistedCount() == 2; }));
  EXPECT_EQ(bridge->count(), 3u);
}

// A reply that ends the timeline may still grow in place; its transcript line waits for the
// row after it, so the line holds the whole reply and no part of it is lost.
TEST_F(ProjectionWriterTest, AReplyThatEndsTheTimelineIsWrittenOnceARowFollowsIt) {
  bindTranscript();
  auto timeline = [](std::initializer_list<std::pair<const char*, const char*>> kinds) {
    data::ProjectionSnapshot p;
    for (auto [kind, message] : kinds) {
      data::SnapshotLogEntry e;
      e.Kind = kind;
      e.Message = message;
      p.LogEntries.push_back(e);
    }
    return p;
  };
  auto texts = [&] {
    std::lock_guard lk(bridge->mu);
    std::vector<std::string> out;
    for (const auto& e : bridge->written) out.push_back(e.Type + ":" + e.Text);
    return out;
  };
  w->enqueue("s", timeline({{"user", "first"}, {"markdown", "Reply"}}), true);
  ASSERT_TRUE(Eventually([&] { return persistedCount() == 1; }));
  // The reply is the last row, so the count stops in front of it at 1 and the next save looks at
  // it again.
  EXPECT_EQ(texts(), (std::vector<std::string>{"user:first"}));
  EXPECT_EQ(store->LastSaveOptions().JSONLSyncEntryCount, 1);

  w->enqueue("s", timeline({{"user", "first"}, {"markdown", "ReplyDone."}, {"system", "finished"}}),
             true);
  ASSERT_TRUE(Eventually([&] { return persistedCount() == 2; }));
  EXPECT_EQ(texts(), (std::vector<std::string>{"user:first", "assistant:ReplyDone."}));
  // The count covers timeline rows passed, not lines written: the system row adds no line, yet the
  // count goes from 1 to 3 while the transcript holds two lines.
  EXPECT_EQ(store->LastSaveOptions().JSONLSyncEntryCount, 3);
}

TEST_F(ProjectionWriterTest, UpdateMetaKeepsAHigherDirtyCount) {
  start(store, bridge);
  data::SessionRecord rec;
  rec.Summary.ID = "s";
  rec.Summary.ClaudeSessionUUID = "u";
  rec.Summary.Runtime.CWD = "/w";
  w->updateMeta(rec);
  // The failed save leaves a count of 3 in memory that the store never received.
  store->FailNext("SaveProjectionWithOptions", util::Error("disk busy"));
  w->enqueue("s", rows({"a", "b", "c"}), true);
  ASSERT_TRUE(Eventually([&] { return saves() == 1; }));
  ASSERT_TRUE(Eventually([&] { return w->pendingCount() == 1; }));
  // A record still carrying the older count of 1 must not lower it, or the second and third rows
  // would be appended to the transcript again.
  rec.Summary.JSONLSyncEntryCount = 1;
  w->updateMeta(rec);
  EXPECT_EQ(w->metaFor("s")->jsonlSyncEntryCount, 3);
  EXPECT_TRUE(w->metaFor("s")->jsonlSyncEntryCountDirty);
  // A record that carries 3 shows the store has caught up, so the count is no longer dirty.
  rec.Summary.JSONLSyncEntryCount = 3;
  w->updateMeta(rec);
  EXPECT_EQ(w->metaFor("s")->jsonlSyncEntryCount, 3);
  EXPECT_FALSE(w->metaFor("s")->jsonlSyncEntryCountDirty);
  w->updateMeta(data::SessionRecord{});  // blank id: nothing
}

TEST_F(ProjectionWriterTest, AStoreWithoutOptionSavesRefusesOptions) {
  // Hides the option-saving interface from the worker. A save without options then falls back to
  // plain SaveProjection.
  store->Withhold<data::ProjectionOptionStore>();
  w->enqueue("plain", rows({"a"}), true);
  ASSERT_TRUE(Eventually([&] { return persistedCount() == 1; }));
  EXPECT_EQ(store->CallCount("SaveProjection"), 1u);

  auto r = saveProjectionWithOptions(*store, util::Background(), " s ",
                                     {data::WithJSONLSyncEntryCount(3)}, rows({"a"}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(
      "save projection with options requires data.ProjectionOptionStore: sessionID=s store="));
  // Still 1: the refused call did not fall back to a plain save, which would have lost the count
  // without notice.
  EXPECT_EQ(store->CallCount("SaveProjection"), 1u);
}

// A live timeline that the test changes by hand, with the rows each snapshot kept.
struct handLiveSource : liveProjectionSource {
  // Handed out by pointer without a lock, so the test changes it only once the previous save has
  // been reported.
  data::ProjectionSnapshot current;
  // The number of leading rows unchanged since the source's previous snapshot, set by hand before
  // each save.
  size_t kept = 0;
  const data::ProjectionSnapshot* snapshotForSave() override { return &current; }
  size_t keptRowsOfLastSnapshot() override { return kept; }
  void savedAtRevision(const StoredRevision&, const StoredRevision&) override {}
};

// Saves of a live source name the rows it kept since the worker's last save, so the store
// writes only the end of the log-entries files; a plain snapshot saved in between (the rows
// then no longer those the source kept) makes the next live save write the rows whole. The
// store holds the live rows after every save.
TEST_F(ProjectionWriterTest, LiveSavesWriteOnlyTheRowsAfterThoseKept) {
  quarvel::testing::TempDir dir("quarvel-writer-kept");
  auto fs = *data::NewFileStore(dir.path());
  std::mutex renamedMu;
  std::vector<std::string> renamed;
  data::testing::FaultFS recording;
  // Never injects a failure; it only notes renames. A log-entries file replaced whole shows up as
  // a rename, while writing just its end does not.
  recording.failWhen = [&](const std::string& op, const std::string& path) {
    std::lock_guard lk(renamedMu);
    if (op == "rename") renamed.push_back(path);
    return false;
  };
  fs->setFileSystemForTest(&recording);
  start(fs);
  auto created = fs->CreateSession(util::Background(), "live");
  ASSERT_TRUE(created);
  const std::string id = created->ID;
  auto source = std::make_shared<handLiveSource>();
  // Saves the source's timeline; true when the log-entries files were replaced whole.
  auto saveLive = [&](size_t kept) {
    {
      // This lock must end before the hand-over, because the recording callback takes the same
      // mutex during the save that is then waited for.
      std::lock_guard lk(renamedMu);
      renamed.clear();
    }
    source->kept = kept;
    const size_t before = persistedCount();
    w->enqueueLive(id, source, true);
    EXPECT_TRUE(Eventually([&] { return persistedCount() > before; }));
    EXPECT_EQ(fs->GetSession(util::Background(), id)->Projection.LogEntries,
              source->current.LogEntries);
    std::lock_guard lk(renamedMu);
    return std::any_of(renamed.begin(), renamed.end(), [](const std::string& p) {
      return p.ends_with(".log_entries.json") || p.ends_with(".log_entries.idx.json");
    });
  };
  source->current = rows({"one", "two", "three"});
  EXPECT_TRUE(saveLive(0));
  source->current.LogEntries.push_back(rows({"four"}).LogEntries[0]);
  EXPECT_FALSE(saveLive(3));
  // The last row, at index 3, changes in place. Three rows are still kept, so rewriting the end of
  // the file from that row is enough.
  source->current.LogEntries.back().Message = "four, grown";
  EXPECT_FALSE(saveLive(3));

  const size_t before = persistedCount();
  // The store now holds a single row that the source does not have.
  w->enqueue(id, rows({"elsewhere"}), true);
  ASSERT_TRUE(Eventually([&] { return persistedCount() > before; }));
  source->current.LogEntries.push_back(rows({"five"}).LogEntries[0]);
  // The source reports four kept rows, but they are no longer the stored ones; writing only the
  // fifth would leave "elsewhere" in the file, so everything is written. The save after this one
  // can again write just the end.
  EXPECT_TRUE(saveLive(4));
  source->current.LogEntries.push_back(rows({"six"}).LogEntries[0]);
  EXPECT_FALSE(saveLive(5));
  // Closes the worker before the recording file system is detached, as that object ends with this
  // test.
  w->close();
  fs->setFileSystemForTest(nullptr);
}

TEST_F(ProjectionWriterTest, ForgetDropsThePendingSnapshot) {
  w->enqueue("s", rows({"a"}), false);
  w->forget("s");
  // One second is well past the 350 ms debounce, and close would save anything left, so no save at
  // all means the snapshot is gone.
  clock.Advance(1s);
  w->close();
  EXPECT_EQ(saves(), 0u);
}

TEST_F(ProjectionWriterTest, CloseSavesWhatIsPending) {
  w->enqueue("s", rows({"a"}), false);
  // close saves on the calling thread, so the counts can be checked directly and the clock need
  // not move.
  w->close();
  EXPECT_EQ(saves(), 1u);
  EXPECT_EQ(persistedCount(), 1u);
}

TEST_F(ProjectionWriterTest, NoTranscriptWithoutUUIDOrDirectory) {
  start(store, bridge);
  // The worker has a bridge, but updateMeta was never called, so it knows no Claude id or
  // directory for the session. The timeline is saved without a transcript line or an import count.
  w->enqueue("s", rows({"a"}), true);
  ASSERT_TRUE(Eventually([&] { return persistedCount() == 1; }));
  EXPECT_EQ(bridge->count(), 0u);
  EXPECT_FALSE(store->LastSaveOptions().JSONLSyncEntryCount);
}

// A transcript write-back that fails moves no import count: the failure is logged, the
// projection is saved without the count, and the next save offers the same rows again. A
// Claude session id that is no file name is such a failure, and nothing is written for it.
TEST_F(ProjectionWriterTest, AFailedTranscriptWriteKeepsTheImportCount) {
  data::claudesync::testing::TestHome home;
  data::SessionRecord rec =
      bindTranscript(std::make_shared<ClaudeTranscriptBridge>(home.env), "../../x");
  w->enqueue("s", rows({"one", "two"}), true);
  ASSERT_TRUE(Eventually([&] { return persistedCount() == 1; }));
  EXPECT_EQ(stored("s").size(), 2u);
  EXPECT_FALSE(store->LastSaveOptions().JSONLSyncEntryCount);
  EXPECT_EQ(w->metaFor("s")->jsonlSyncEntryCount, 0);
  EXPECT_EQ(logs.Count({"[WARN][claudesync] claude session id \"../../x\" names no transcript"}), 1u);
  EXPECT_EQ(logs.Count({"[ERROR][ws] sync claude jsonl failed: sessionID=s err=claude session id is not a file name"}),
            1u);
  // Where the id would lead if used as a path: from .claude/projects/-work, "../../x" climbs to
  // .claude/x.jsonl. The next check shows that not even the project directory for /work was
  // created.
  EXPECT_FALSE(std::filesystem::exists(home.home.path() + "/.claude/x.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(home.home.path() + "/.claude/projects/-work"));

  // Bound to a usable id, the next save writes every row and stores the count.
  rec.Summary.ClaudeSessionUUID = "uuid-ok";
  // The count is still 0 after the failure, so the next save starts at the first row and writes
  // all three, not just the new one.
  w->updateMeta(rec);
  w->enqueue("s", rows({"one", "two", "three"}), true);
  ASSERT_TRUE(Eventually([&] { return persistedCount() == 2; }));
  EXPECT_EQ(store->LastSaveOptions().JSONLSyncEntryCount, 3);
  const std::string transcript =
      quarvel::testing::ReadAll(home.ProjectDir("-work") + "/uuid-ok.jsonl");
  // Each row is one line, so three newlines mean no row was skipped or written twice.
  EXPECT_EQ(std::count(transcript.begin(), transcript.end(), '\n'), 3);
}

}  // namespace
}  // namespace quarvel::gateway
