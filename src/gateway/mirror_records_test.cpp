#include "gateway/mirror_records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "data/file_store.h"
#include "gateway/hooked_file_store_test_util.h"
#include "gateway/native_home_test_util.h"
#include "gateway/projection_writer.h"
#include "gateway/runtime_registry.h"
#include "gateway/test_services.h"
#include "support/fake_store.h"
#include "support/temp_dir.h"

namespace quarvel::gateway {
namespace {

using nativetest::claudeAssistantLine;
using nativetest::claudeUserLine;
using nativetest::NativeHome;
using quarvel::testing::FakeStore;
using quarvel::testing::TempDir;

const std::string kCWD = "/w/app";
const std::string kMirror = "claude-session:S1";

// The timeline lock of the test: one mutex per session id.
class testLocks final : public SessionTimelineLocks {
 public:
  Guard Lock(const std::string& sessionID) override {
    std::shared_ptr<std::mutex> mu;
    {
      std::lock_guard lk(mu_);
      auto& slot = locks_[sessionID];
      if (!slot) slot = std::make_shared<std::mutex>();
      mu = slot;
    }
    Guard g;
    g.lock = std::unique_lock(*mu);
    g.owner = std::move(mu);
    return g;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

class MirrorRecordsTest : public ::testing::Test {
 protected:
  void writeS1(int replies = 1) {
    std::vector<std::string> lines = {
        claudeUserLine("S1", "fix the bug", "2026-03-01T09:00:00Z", kCWD)};
    for (int i = 0; i < replies; ++i) {
      lines.push_back(claudeAssistantLine("S1", "done " + std::to_string(i),
                                          "2026-03-01T09:00:0" + std::to_string(i + 1) + "Z"));
    }
    home.Transcript(kCWD, "S1", lines, 1'772'355'600);  // 09:00:00
  }
  MirrorRecords records() { return MirrorRecords(home.natives, &locks); }

  NativeHome home;
  testLocks locks;
  FakeStore store;
  fakes::LogCapture logs;
};

TEST_F(MirrorRecordsTest, AFirstLoadStoresThePlainMirror) {
  writeS1();
  TempDir dir;
  data::FileStore files(dir.path());
  auto got = records().loadSessionRecord(util::Background(), &files, kMirror);
  ASSERT_TRUE(got) << got.error().Message();
  auto stored = files.GetSession(util::Background(), kMirror);
  ASSERT_TRUE(stored);
  EXPECT_EQ(got->Summary, stored->Summary);  // the store's summary
  EXPECT_EQ(got->Summary.Source, "claude-native");
  EXPECT_TRUE(got->Summary.External);
  EXPECT_EQ(got->Projection.Runtime.ClaudeLifecycle, "resumable");
  EXPECT_EQ(got->Projection.LogEntries.size(), 2u);
}

TEST_F(MirrorRecordsTest, ANativeFailureFallsBackToTheStoredCopy) {
  auto missing = records().loadSessionRecord(util::Background(), &store, kMirror);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "claude session not found and no valid cache: claude session not found: S1");

  data::SessionRecord cached;
  cached.Summary.ID = kMirror;
  cached.Summary.Title = "kept";
  store.Put(cached);
  auto got = records().loadSessionRecord(util::Background(), &store, kMirror);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Summary.Title, "kept");
  EXPECT_EQ(logs.Count({"[WARN][ws] claude sync failed but using cached record: "
                        "sessionID=claude-session:S1 nativeErr=claude session not found: S1"}),
            1u);
  EXPECT_EQ(store.CallCount("UpsertSession"), 0u);

  auto codex = records().loadSessionRecord(util::Background(), &store, "codex-thread:T9");
  ASSERT_FALSE(codex);
  EXPECT_TRUE(codex.error().Message().starts_with("codex session not found and no valid cache: "))
      << codex.error().Message();
  EXPECT_FALSE(records().loadSessionRecord(util::Background(), nullptr, kMirror));
}

TEST_F(MirrorRecordsTest, AFailedStoreIsReadBack) {
  writeS1();
  data::SessionRecord cached;
  cached.Summary.ID = kMirror;
  cached.Summary.Title = "as stored";
  store.Put(cached);
  store.FailNext("UpsertSession", util::Error("disk full"));
  auto got = records().loadSessionRecord(util::Background(), &store, kMirror);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Summary.Title, "as stored");
  EXPECT_EQ(logs.Count({"[WARN][ws] upsert claude mirror session failed: "
                        "sessionID=claude-session:S1 err=disk full"}),
            1u);
}

TEST_F(MirrorRecordsTest, LocalSettingsSurviveAReload) {
  writeS1();
  data::SessionRecord cached;
  cached.Summary.ID = kMirror;
  cached.Summary.CreatedAt = util::Time::Unix(1'772'352'000);  // 08:00, older than the file
  cached.ClientActions.push_back({"a1", "session_load", "ok", util::Time::Unix(1)});
  auto& p = cached.Projection;
  p.SessionContext = {{"review", "tests"}, {}, true};
  data::PermissionRule rule;
  rule.ID = "r1";
  p.PermissionRules = {rule};
  p.PermissionRulesEnabled = true;
  p.ContextWindowUsage = {1200, 200000};
  p.Runtime.PermissionMode = "plan";
  p.Runtime.CWD = "/w/app/sub";
  p.Runtime.Command = "bash";
  p.Runtime.ResumeSessionID = "someone-else";
  p.LogEntries = {nativetest::logRow("user", "old row")};
  store.Put(cached);

  writeS1(2);  // the transcript grew
  auto got = records().loadSessionRecord(util::Background(), &store, kMirror);
  ASSERT_TRUE(got) << got.error().Message();
  const auto& q = got->Projection;
  EXPECT_EQ(q.SessionContext.EnabledSkillNames, (std::vector<std::string>{"review", "tests"}));
  EXPECT_TRUE(q.SessionContextSet);
  ASSERT_EQ(q.PermissionRules.size(), 1u);
  EXPECT_TRUE(q.PermissionRulesEnabled);
  EXPECT_EQ(q.ContextWindowUsage.TokenLimit, 200000);
  EXPECT_EQ(q.LogEntries.size(), 3u);  // the transcript's rows, not the stored ones
  EXPECT_EQ(q.Runtime.PermissionMode, "plan");
  EXPECT_EQ(q.Runtime.CWD, "/w/app/sub");
  EXPECT_EQ(q.Runtime.Command, "claude");
  EXPECT_EQ(q.Runtime.ResumeSessionID, "S1");
  EXPECT_EQ(got->Summary.Runtime.PermissionMode, "plan");
  EXPECT_EQ(got->Summary.Ownership, "claude-native");
  EXPECT_EQ(got->ClientActions, cached.ClientActions);
  // The file was modified at 09:00, so that is the later creation time.
  EXPECT_EQ(got->Summary.CreatedAt, util::Time::Unix(1'772'355'600));
}

// The gateway's locks are the live sessions' timeline locks: a load waits while the event path
// holds one.
TEST(MirrorRecordLocks, TheRegistrysLockIsTheLiveTimelineLock) {
  util::FakeClock clock;
  RuntimeSessionRegistry registry(nullptr, clock, GatewayTimings{});
  auto locks = RegistryTimelineLocks(registry);
  {
    auto held = locks->Lock("s1");
    auto entry = registry.Get("s1");
    ASSERT_TRUE(entry);
    EXPECT_TRUE(fakes::HeldByAnyThread(entry->Live().timelineMutex()));
  }
  auto entry = registry.Get("s1");
  ASSERT_TRUE(entry);
  EXPECT_FALSE(fakes::HeldByAnyThread(entry->Live().timelineMutex()));
  EXPECT_FALSE(locks->Lock(" ").lock.owns_lock());
  registry.CleanupAll();
}

// A save's store step takes the session's store lock alone: it waits for a holder of the
// timeline lock (a load that reads, merges and stores the session), but not for the event path,
// which holds only the timeline mutex while it reduces an event and writes no store.
TEST(MirrorRecordLocks, AStoreStepWaitsForTimelineHoldersButNotForTheEventPath) {
  util::FakeClock clock;
  RuntimeSessionRegistry registry(nullptr, clock, GatewayTimings{});
  auto locks = RegistryTimelineLocks(registry);
  auto entry = registry.Ensure("s1");
  auto storeStep = [&] {
    return std::async(std::launch::async, [&] {
      auto held = locks->LockStore("s1");
      return held.store.owns_lock() && !held.lock.owns_lock();
    });
  };
  {
    std::unique_lock eventPath(entry->Live().timelineMutex());
    auto step = storeStep();
    const bool tookIt = step.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    eventPath.unlock();
    EXPECT_TRUE(step.get());
    EXPECT_TRUE(tookIt);
  }
  {
    auto held = locks->Lock("s1");
    EXPECT_TRUE(fakes::HeldByAnyThread(entry->Live().storeMutex()));
    auto step = storeStep();
    // Given a second to take the lock wrongly.
    EXPECT_EQ(step.wait_for(std::chrono::seconds(1)), std::future_status::timeout);
    held = {};
    EXPECT_TRUE(step.get());
  }
  registry.CleanupAll();
}

// An entry whose release timer fires while its timeline lock is held stays: were it made
// again, the next holder would get a second mutex for the same session and not wait.
TEST(MirrorRecordLocks, AHeldLockKeepsItsEntryPastTheReleaseDelay) {
  util::FakeClock clock;
  const GatewayTimings timings;
  RuntimeSessionRegistry registry(nullptr, clock, timings);
  auto locks = RegistryTimelineLocks(registry);
  {
    auto held = locks->Lock("s1");
    const RuntimeSessionPtr entry = registry.Get("s1");
    ASSERT_TRUE(entry);
    clock.Advance(timings.ReleaseAfter * 2);
    EXPECT_EQ(registry.Get("s1"), entry);
    auto again = registry.Ensure("s1");
    EXPECT_TRUE(fakes::HeldByAnyThread(again->Live().timelineMutex()));
  }
  // Without holders the entry goes at the next release.
  clock.Advance(timings.ReleaseAfter * 2);
  EXPECT_EQ(registry.Get("s1"), nullptr);
  registry.CleanupAll();
}

// A session deleted while a holder has its timeline lock: the next holder still waits for that
// holder (one mutex), and the clean-up, which stores under the lock too, makes no new entry.
TEST(MirrorRecordLocks, ADeleteKeepsOneMutexWhileTheLockIsHeld) {
  util::FakeClock clock;
  RuntimeSessionRegistry* reg = nullptr;
  std::vector<void*> cleanupHolds;
  RuntimeSessionRegistry registry(nullptr, clock, GatewayTimings{}, [&](const std::string& id) {
    auto held = reg->LockTimeline(id);
    cleanupHolds.push_back(held.hold.get());
  });
  reg = &registry;
  auto first = registry.LockTimeline("s1");
  void* const deleted = first.hold.get();
  ASSERT_TRUE(deleted);
  std::thread deleter([&] { registry.CleanupSession("s1"); });
  // The entry is out of the registry; its clean-up waits for the held lock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (registry.Get("s1") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(registry.Get("s1"));
  // A second holder while the first one holds the lock: one mutex, so it gets the lock only
  // after the first let go (given a second to get it wrongly before).
  std::mutex mu;
  std::condition_variable cv;
  bool released = false, got = false, gotAfterRelease = false;
  std::thread other([&] {
    auto held = registry.LockTimeline("s1");
    std::lock_guard lk(mu);
    got = true;
    gotAfterRelease = released;
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(1), [&] { return got; });
    released = true;
  }
  first = {};
  deleter.join();
  other.join();
  EXPECT_TRUE(gotAfterRelease);
  EXPECT_EQ(cleanupHolds, (std::vector<void*>{deleted}));  // no new entry for the clean-up
  // With its holders and its clean-up gone, a later holder gets an entry of the registry.
  auto later = registry.LockTimeline("s1");
  EXPECT_EQ(registry.Size(), 1u);
  later = {};
  registry.CleanupAll();
}

TEST(MirrorRecordMerge, PrimitiveRules) {
  EXPECT_EQ(laterNonZeroTime({util::Time::Unix(36000), util::Time::Unix(32400)}),
            util::Time::Unix(36000));
  EXPECT_EQ(laterNonZeroTime({{}, util::Time::Unix(32400), {}}), util::Time::Unix(32400));
  EXPECT_TRUE(laterNonZeroTime({{}, {}}).IsZero());
  const util::Time here = util::Time::Unix(36000, 0, 3600), utc = util::Time::Unix(36000);
  EXPECT_EQ(laterNonZeroTime({here, utc}).Offset(), 3600);  // equal: the earlier argument
  for (auto [cmd, codex, claude] : std::initializer_list<std::tuple<const char*, bool, bool>>{
           {"codex", true, false},
           {" Codex resume x ", true, false},
           {"codexx", false, false},
           {"/usr/bin/codex", false, false},
           {"claude --resume S", false, true},
           {"claude\t-p", false, false},
       }) {
    EXPECT_EQ(isCodexMirrorRuntimeCommand(cmd), codex) << cmd;
    EXPECT_EQ(isClaudeMirrorRuntimeCommand(cmd), claude) << cmd;
  }
  data::SessionRuntime fresh = nativetest::runtimeOf("T1", "codex", "", "codex");
  fresh.SourcePath = "/r.jsonl";
  data::SessionRuntime existing = nativetest::runtimeOf(" T1 ", "codex exec", "", "claude");
  existing.PermissionMode = " plan ";
  existing.SourcePath = "/old";
  existing.SourceSize = 9;
  existing.SourceEntryCount = 3;
  auto rt = mergeNativeMirrorRuntime(fresh, existing, "codex-native");
  EXPECT_EQ(rt.Command, "codex exec");
  EXPECT_EQ(rt.Engine, "codex");
  EXPECT_EQ(rt.ResumeSessionID, "T1");
  EXPECT_EQ(rt.PermissionMode, "plan");
  EXPECT_EQ(rt.SourcePath, "/r.jsonl");
  EXPECT_EQ(rt.SourceSize, 0);  // the fresh side's, zero or not
  EXPECT_EQ(rt.SourceEntryCount, 0);
  EXPECT_EQ(rt.Source, "codex-native");

  data::ControllerSnapshot fc, ec;
  fc.ActiveMeta.ResumeSessionID = "T1";
  fc.ActiveMeta.Command = "codex";
  ec.ActiveMeta.Command = "bash";
  ec.ActiveMeta.Model = "kept";
  ec.CurrentCommand = " ls ";
  auto ctl = mergeNativeMirrorController(fc, ec, "codex-native");
  EXPECT_EQ(ctl.ActiveMeta.Command, "codex");
  EXPECT_EQ(ctl.ActiveMeta.Engine, "codex");
  EXPECT_EQ(ctl.ActiveMeta.Source, "codex-native");
  EXPECT_EQ(ctl.ActiveMeta.Model, "kept");
  EXPECT_EQ(ctl.CurrentCommand, "ls");
}

TEST_F(MirrorRecordsTest, AnOwnClaudeSessionWithoutRepliesTakesTheTranscript) {
  home.Transcript(kCWD, "S1",
                  {claudeUserLine("S1", "one", "2026-03-01T09:00:00Z", kCWD),
                   claudeAssistantLine("S1", "two", "2026-03-01T09:00:01Z"),
                   claudeUserLine("S1", "three", "2026-03-01T09:00:02Z", kCWD),
                   claudeAssistantLine("S1", "four", "2026-03-01T09:00:03Z")});
  data::SessionRecord own;
  own.Summary.ID = "own-1";
  own.Summary.EntryCount = 1;
  own.Projection.Runtime.Command = "claude";
  own.Projection.Runtime.ResumeSessionID = "S1";
  own.Projection.LogEntries = {nativetest::logRow("user", "one")};
  store.Put(own);
  auto got = records().loadSessionRecord(util::Background(), &store, "own-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Projection.LogEntries.size(), 4u);
  EXPECT_GE(got->Summary.EntryCount, 4);
  EXPECT_EQ(got->Summary.LastPreview, "four");
  EXPECT_EQ(logs.Count({"[INFO][ws] augment local claude record from native jsonl: "
                        "sessionID=own-1 resumeID=S1 nativeEntries=4"}),
            1u);
  EXPECT_EQ(store.CallCount("UpsertSession"), 0u);  // not stored here

  own.Projection.LogEntries.push_back(nativetest::logRow("markdown", "r"));
  EXPECT_EQ(records().augmentLocalClaudeRecordFromNative(util::Background(), own), own);
  own.Projection.Runtime.Command = "bash";  // not a Claude run
  own.Projection.LogEntries.pop_back();
  EXPECT_EQ(records().augmentLocalClaudeRecordFromNative(util::Background(), own), own);
}

class TranscriptMergeTest : public MirrorRecordsTest {
 protected:
  data::SessionRecord own(std::string ownership = "quarvel", bool external = false) {
    data::SessionRecord r;
    r.Summary.ID = "own-1";
    r.Summary.ClaudeSessionUUID = "S1";
    r.Summary.Ownership = std::move(ownership);
    r.Summary.External = external;
    r.Projection.Runtime.CWD = kCWD;
    return r;
  }
  void transcriptAt(const std::string& lastRowTime) {
    home.Transcript(kCWD, "S1",
                    {claudeUserLine("S1", "hi", "2026-03-01T08:00:00Z", kCWD),
                     claudeAssistantLine("S1", "hello", lastRowTime)});
  }
  fakes::FakeRuntimeService runner{"own-1"};
};

TEST_F(TranscriptMergeTest, TheNewestRowDecidesTheLifecycle) {
  struct Case {
    const char* lastRow;
    const char* want;
  } cases[] = {
      {"2026-03-01T09:59:30Z", "active"},     // 30 s before the clock
      {"2026-03-01T09:58:59Z", "resumable"},  // 61 s
      {"yesterday", "resumable"},             // no parsable time on the new rows
      {"2026-03-01T10:05:00Z", "active"},     // in the future
  };
  for (const auto& c : cases) {
    transcriptAt(c.lastRow);
    FakeStore fresh;
    auto got = records().mergeClaudeJSONLToRecord(util::Background(), &fresh, own(), nullptr);
    EXPECT_EQ(got.Projection.Runtime.ClaudeLifecycle, c.want) << c.lastRow;
    EXPECT_EQ(got.Projection.LogEntries.size(), 2u);
    EXPECT_EQ(got.Summary.JSONLSyncEntryCount, 2);
    EXPECT_EQ(got.Summary.UpdatedAt, home.Now());
  }
}

TEST_F(TranscriptMergeTest, OwnershipFollowsTheRunner) {
  transcriptAt("2026-03-01T09:00:00Z");
  // Owned by us and not running: kept.
  auto kept = records().mergeClaudeJSONLToRecord(util::Background(), &store, own(), &runner);
  EXPECT_EQ(kept.Summary.Ownership, "quarvel");
  EXPECT_FALSE(kept.Summary.External);

  // Claude Code's: ours while our runner runs it, and still after it stopped.
  store.Put(own("claude-native", true));
  runner.SetRunning(true);
  RuntimeSlotSnapshot slot;
  slot.ActiveSession = " own-1 ";
  runner.SetSlot(slot);
  auto taken = records().mergeClaudeJSONLToRecord(util::Background(), &store,
                                                  own("claude-native", true), &runner);
  EXPECT_EQ(taken.Summary.Ownership, "quarvel");
  EXPECT_FALSE(taken.Summary.External);
  EXPECT_EQ(taken.Summary.Runtime.Source, "quarvel");

  runner.SetRunning(false);
  home.Transcript(kCWD, "S1",
                  {claudeUserLine("S1", "hi", "2026-03-01T08:00:00Z", kCWD),
                   claudeAssistantLine("S1", "hello", "2026-03-01T09:00:00Z"),
                   claudeAssistantLine("S1", "more", "2026-03-01T09:00:05Z")});
  auto later = records().mergeClaudeJSONLToRecord(util::Background(), &store, taken, &runner);
  EXPECT_EQ(later.Projection.LogEntries.size(), 3u);
  EXPECT_EQ(later.Summary.Ownership, "quarvel");
  EXPECT_FALSE(later.Summary.External);

  // Claude Code's and not run by us: Claude Code's sources.
  store.Put(own("", false));
  auto theirs =
      records().mergeClaudeJSONLToRecord(util::Background(), &store, own("", false), &runner);
  EXPECT_EQ(theirs.Summary.Ownership, "claude-native");
  EXPECT_TRUE(theirs.Summary.External);
  EXPECT_EQ(theirs.Summary.Source, "claude-native");
  EXPECT_EQ(theirs.Summary.Runtime.Source, "claude-native");
}

TEST_F(TranscriptMergeTest, NothingNewStoresNothing) {
  transcriptAt("2026-03-01T09:59:30Z");
  store.Put(own());
  auto first = records().mergeClaudeJSONLToRecord(util::Background(), &store, own(), nullptr);
  const size_t upserts = store.CallCount("UpsertSession");
  EXPECT_EQ(upserts, 1u);
  EXPECT_EQ(records().mergeClaudeJSONLToRecord(util::Background(), &store, first, nullptr), first);
  // An external session only has its lifecycle judged again, and is not stored either.
  first.Summary.External = true;
  home.claude.clock.Advance(std::chrono::minutes(5));
  auto judged = records().mergeClaudeJSONLToRecord(util::Background(), &store, first, nullptr);
  EXPECT_EQ(judged.Projection.Runtime.ClaudeLifecycle, "resumable");
  EXPECT_EQ(store.CallCount("UpsertSession"), upserts);
  // Without a session id or a working directory nothing is read.
  data::SessionRecord unbound = own();
  unbound.Summary.ClaudeSessionUUID = " ";
  EXPECT_EQ(records().mergeClaudeJSONLToRecord(util::Background(), &store, unbound, nullptr),
            unbound);
}

TEST_F(TranscriptMergeTest, AFailedStoreIsLoggedAndTheMergeReturned) {
  transcriptAt("2026-03-01T09:00:00Z");
  store.Put(own());
  store.FailNext("UpsertSession", util::Error("disk full"));
  auto got = records().mergeClaudeJSONLToRecord(util::Background(), &store, own(), nullptr);
  EXPECT_EQ(got.Projection.LogEntries.size(), 2u);
  EXPECT_EQ(logs.Count({"[ERROR][ws] merge claude jsonl to session failed: sessionID=own-1 "
                        "err=disk full"}),
            1u);
}

// The store write has a deadline of its own: a caller whose context has ended still gets the
// merge stored.
TEST_F(TranscriptMergeTest, TheStoreWriteOutlivesTheCallersContext) {
  transcriptAt("2026-03-01T09:00:00Z");
  TempDir dir;
  data::FileStore files(dir.path());
  ASSERT_TRUE(files.UpsertSession(util::Background(), own()));
  auto [ctx, cancel] = util::WithCancel(util::Background());
  cancel();
  ASSERT_FALSE(files.UpsertSession(ctx, own()));  // the store does honour the context
  auto got = records().mergeClaudeJSONLToRecord(ctx, &files, own(), nullptr);
  EXPECT_EQ(logs.Count({"merge claude jsonl to session failed"}), 0u);
  auto stored = files.GetSession(util::Background(), "own-1");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->Projection.LogEntries.size(), 2u);
}

TEST_F(TranscriptMergeTest, AChangeStoredAfterTheCallersReadStays) {
  transcriptAt("2026-03-01T09:00:00Z");
  data::SessionRecord stale = own();
  data::SessionRecord current = own();
  current.Projection.SessionContext = {{"review"}, {}, true};
  store.Put(current);  // stored after the caller read `stale`
  auto got = records().mergeClaudeJSONLToRecord(util::Background(), &store, stale, nullptr);
  EXPECT_EQ(got.Projection.SessionContext.EnabledSkillNames, (std::vector<std::string>{"review"}));
  auto stored = store.GetSession(util::Background(), "own-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Projection.SessionContext.EnabledSkillNames,
            (std::vector<std::string>{"review"}));
  EXPECT_EQ(stored->Projection.LogEntries.size(), 2u);
}

// A save of the session's timeline that comes after a load read the stored copy lands after
// the load's store, not before it: the load never stores its older copy over the save.
TEST_F(MirrorRecordsTest, ASaveDuringALoadLandsAfterTheLoadsStore) {
  writeS1();
  TempDir dir;
  auto files = std::make_shared<fakes::HookedFileStore>(dir.path());
  fakes::NoticingTimelineLocks noticing(locks);
  MirrorRecords loader(home.natives, &noticing);
  auto first = loader.loadSessionRecord(util::Background(), files.get(), kMirror);
  ASSERT_TRUE(first) << first.error().Message();

  util::FakeClock clock;
  bool persisted = false;
  ProjectionPersistWorker worker(
      files,
      [&](const std::string&, const data::SessionSummary&) {
        {
          std::lock_guard lk(noticing.mu);
          persisted = true;
        }
        noticing.cv.notify_all();
      },
      clock, GatewayTimings{}, nullptr);
  worker.UseTimelineLocks(&noticing);
  data::ProjectionSnapshot saved = first->Projection;
  data::DiffContext diff;
  diff.ContextID = "d1";
  diff.Path = "main.go";
  diff.Diff = "+fix";
  saved.Diffs = {diff};

  // The load has read the stored copy: the save is handed over, and the load goes on once the
  // save asked for the session's lock or, without it, landed.
  files->AfterRead([&] {
    files->AfterRead(nullptr);
    int asked = 0;
    {
      std::lock_guard lk(noticing.mu);
      asked = noticing.asked;
    }
    worker.enqueue(kMirror, saved, true);
    std::unique_lock lk(noticing.mu);
    ASSERT_TRUE(noticing.cv.wait_for(lk, std::chrono::seconds(30),
                                     [&] { return persisted || noticing.asked > asked; }));
  });
  ASSERT_TRUE(loader.loadSessionRecord(util::Background(), files.get(), kMirror));
  {
    std::unique_lock lk(noticing.mu);
    ASSERT_TRUE(noticing.cv.wait_for(lk, std::chrono::seconds(30), [&] { return persisted; }));
  }
  auto stored = files->GetSession(util::Background(), kMirror);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->Projection.Diffs.size(), 1u);
  EXPECT_EQ(stored->Projection.Diffs[0].Diff, "+fix");
  worker.close();
}

// A settled step that holds the session's timeline lock lands the pending save under that same
// hold: the save does not wait for the lock its caller holds.
TEST_F(MirrorRecordsTest, ASettledStepHoldingTheTimelineLockLandsThePendingSave) {
  auto files = std::make_shared<FakeStore>();
  data::SessionRecord rec;
  rec.Summary.ID = "s";
  files->Put(rec);
  util::FakeClock clock;
  ProjectionPersistWorker worker(files, nullptr, clock, GatewayTimings{}, nullptr);
  worker.UseTimelineLocks(&locks);
  data::ProjectionSnapshot pending;
  pending.LogEntries = {nativetest::logRow("user", "hi")};
  worker.enqueue("s", pending, false);  // waits for the flush tick
  bool ran = false;
  worker.withSessionSettledHolding(
      "s", [&] { return std::move(locks.Lock("s").lock); },
      [&](std::unique_lock<std::mutex>& held) {
        ran = true;
        EXPECT_TRUE(held.owns_lock());
        EXPECT_EQ(files->CallCount("SaveProjectionWithOptions"), 1u);
      });
  EXPECT_TRUE(ran);
  EXPECT_EQ(worker.pendingCount(), 0u);
  worker.close();
}

// A session context update (under the session's timeline lock, as every writer of the session)
// lands while a load has read the stored copy and not yet stored its merge. Every one of 100
// such races keeps the update.
TEST_F(MirrorRecordsTest, AContextUpdateRacingLoadsSurvivesEveryOne) {
  writeS1();
  TempDir dir;
  fakes::HookedFileStore files(dir.path());
  MirrorRecords loader = records();
  ASSERT_TRUE(loader.loadSessionRecord(util::Background(), &files, kMirror));

  for (int i = 0; i < 100; ++i) {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, done = false;
    const std::string skill = "skill-" + std::to_string(i);
    std::thread updater([&] {
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return started; });
      }
      auto held = locks.Lock(kMirror);
      ASSERT_TRUE(files.SaveSessionContext(util::Background(),
                                           {kMirror, data::SessionContext{{skill}, {}, true}}));
      std::lock_guard lk(mu);
      done = true;
      cv.notify_all();
    });
    // The load reads the stored copy; the update then gets its chance before the load stores.
    files.AfterRead([&] {
      std::unique_lock lk(mu);
      started = true;
      cv.notify_all();
      cv.wait_for(lk, std::chrono::milliseconds(20), [&] { return done; });
    });
    ASSERT_TRUE(loader.loadSessionRecord(util::Background(), &files, kMirror));
    files.AfterRead(nullptr);
    updater.join();
    auto stored = files.GetSession(util::Background(), kMirror);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->Projection.SessionContext.EnabledSkillNames,
              (std::vector<std::string>{skill}))
        << "race " << i;
  }
}

// A session deleted after the caller read it does not come back: the merge is returned, not
// stored.
TEST_F(TranscriptMergeTest, ASessionDeletedSinceTheCallersReadIsNotStoredAgain) {
  transcriptAt("2026-03-01T09:00:00Z");
  store.Put(own());
  auto read = store.GetSession(util::Background(), "own-1");
  ASSERT_TRUE(read);
  ASSERT_TRUE(store.DeleteSession(util::Background(), "own-1"));
  auto got = records().mergeClaudeJSONLToRecord(util::Background(), &store, *read, nullptr);
  EXPECT_EQ(got.Projection.LogEntries.size(), 2u);
  EXPECT_EQ(got.Summary.JSONLSyncEntryCount, 2);
  EXPECT_EQ(store.CallCount("UpsertSession"), 0u);
  EXPECT_FALSE(store.GetSession(util::Background(), "own-1"));
}

}  // namespace
}  // namespace quarvel::gateway
