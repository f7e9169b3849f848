/*
 * Checks ConnectionRecords against a fake store and scripted runtime services. Each test builds a
 * Fixture, prepares what it needs in the store, the registry or the selection, and then compares
 * returned rows, stored rows, store calls or log lines. The row helpers reduce timelines to lists
 * of messages, which keeps the expectations short. Saves are queued rather than done in the call,
 * so a test that looks for a saved row polls the store until it arrives.
 */
#include "gateway/connection_records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gateway/handler.h"
#include "gateway/projection_snapshots.h"
#include "gateway/test_services.h"
#include "support/fake_clock.h"
#include "support/fake_store.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace quarvel::gateway {
namespace {

using quarvel::testing::FakeStore;

data::SnapshotLogEntry row(std::string kind, std::string msg, std::string ts = "") {
  data::SnapshotLogEntry e;
  e.Kind = std::move(kind);
  e.Message = std::move(msg);
  e.Timestamp = std::move(ts);
  return e;
}

// All rows share one kind and have no timestamp, so equal messages make equal rows; the merge
// tests rely on that for their overlaps.
data::ProjectionSnapshot rows(std::initializer_list<std::string> msgs) {
  data::ProjectionSnapshot p;
  for (const auto& m : msgs) p.LogEntries.push_back(row("markdown", m));
  return p;
}

std::vector<std::string> messages(const data::ProjectionSnapshot& p) {
  std::vector<std::string> out;
  for (const auto& e : p.LogEntries) out.push_back(e.Message);
  return out;
}

// EntryCount follows the number of rows, so a record agrees with itself unless a test changes one
// side, as HistoryWindows does.
data::SessionRecord record(std::string id, data::ProjectionSnapshot p = {}) {
  data::SessionRecord r;
  r.Summary.ID = std::move(id);
  r.Summary.EntryCount = static_cast<int64_t>(p.LogEntries.size());
  r.Projection = std::move(p);
  return r;
}

// A Handler over a fake store whose sessions get scripted services, and one connection's
// records with its own detached service.
struct Fixture {
  // With withStore false the handler gets a null store, while the fake itself still exists. The
  // service factory below captures this, so the fixture must stay where it was built.
  explicit Fixture(std::shared_ptr<FakeStore> s = std::make_shared<FakeStore>(),
                   bool withStore = true)
      : store(std::move(s)) {
    HandlerOptions opts;
    // Keeps each created service under its session id, so a test can call Ensure for a session and
    // then script the service it was given.
    opts.NewService = [this](const std::string& id) {
      auto svc = std::make_shared<fakes::FakeRuntimeService>(id);
      services[id] = svc;
      return svc;
    };
    handler = NewHandler("tok", withStore ? store : nullptr, std::move(opts));
    records =
        std::make_shared<ConnectionRecords>(*handler, util::Background(), "conn-1", "127.0.0.1:9");
    // Starts with no session selected but with a service of its own, which is what
    // runtimeForSession returns for a blank id.
    records->select("", own, nullptr);
  }
  ~Fixture() { handler->Close(); }

  // Selects the session the way a switch does: attached to its live entry.
  void selectAttached(const std::string& id) {
    auto rt = handler->runtimeSessions().Attach(id, "conn-1", [](const protocol::EventPtr&) {});
    records->select(id, rt->Service(), rt);
  }
  // Reads the store directly, past the connection's cache. The <missing> marker keeps an absent
  // record apart from one without rows.
  std::vector<std::string> storedRows(const std::string& id) {
    auto r = store->GetSession(util::Background(), id);
    return r ? messages(r->Projection) : std::vector<std::string>{"<missing>"};
  }

  std::shared_ptr<FakeStore> store;
  std::map<std::string, std::shared_ptr<fakes::FakeRuntimeService>> services;
  std::shared_ptr<Handler> handler;
  std::shared_ptr<fakes::FakeRuntimeService> own = std::make_shared<fakes::FakeRuntimeService>();
  std::shared_ptr<ConnectionRecords> records;
};

TEST(ConnectionRecords, ProjectionCache) {
  Fixture f;
  // A blank id is normalised and not cached.
  auto blank = f.records->cacheProjection("  ", rows({"x"}), false);
  // The stdout key is there although the input had none, which shows that normalising happens even
  // when a blank id rules out caching.
  EXPECT_EQ(blank.RawTerminalByStream.count("stdout"), 1u);
  EXPECT_EQ(f.records->cachedProjectionCount(), 0u);
  EXPECT_FALSE(f.records->cachedProjection(" ").second);

  // Merge on without an entry stores the incoming; merge on over A,B with B,C gives A,B,C.
  (void)f.records->cacheProjection(" s1 ", rows({"A", "B"}), true);
  auto merged = f.records->cacheProjection("s1", rows({"B", "C"}), true);
  EXPECT_EQ(messages(merged), (std::vector<std::string>{"A", "B", "C"}));
  auto [cached, found] = f.records->cachedProjection("s1");
  ASSERT_TRUE(found);
  EXPECT_EQ(messages(cached), (std::vector<std::string>{"A", "B", "C"}));
  cached.LogEntries.clear();  // a caller's copy
  // Three rows remain, so clearing the returned copy did not reach the cache.
  EXPECT_EQ(f.records->cachedProjection("s1").first.LogEntries.size(), 3u);

  // Merge on leaves the live entry alone; merge off replaces the entry and the live projection.
  auto rt = f.handler->runtimeSessions().Ensure("s1");
  (void)f.records->cacheProjection("s1", rows({"D"}), true);
  EXPECT_FALSE(rt->Live().latestProjectionSnapshot().has_value());
  (void)f.records->cacheProjection("s1", rows({"E"}), false);
  EXPECT_EQ(messages(f.records->cachedProjection("s1").first), (std::vector<std::string>{"E"}));
  ASSERT_TRUE(rt->Live().latestProjectionSnapshot().has_value());
  EXPECT_EQ(messages(*rt->Live().latestProjectionSnapshot()), (std::vector<std::string>{"E"}));

  // Never cached: empty and false.
  auto [none, present] = f.records->cachedProjection("never");
  EXPECT_FALSE(present);
  EXPECT_TRUE(none.LogEntries.empty());
}

TEST(ConnectionRecords, PersistWithoutAStoreTouchesNothing) {
  Fixture f(std::make_shared<FakeStore>(), false);
  auto rt = f.handler->runtimeSessions().Ensure("s1");
  fakes::LogCapture logs;
  f.records->persistProjectionNow("s1", rows({"A"}));
  EXPECT_EQ(logs.Count({"skip projection persistence because session store is unavailable: "
                        "connectionID=conn-1 sessionID=s1 remoteAddr=127.0.0.1:9"}),
            1u);
  // The store check comes first, so neither the cache nor the existing live entry may have
  // changed.
  EXPECT_EQ(f.records->cachedProjectionCount(), 0u);
  EXPECT_FALSE(rt->Live().latestProjectionSnapshot().has_value());
}

// A connection that changed a session, left it, and came back after another device extended it
// must not save its old copy over the other device's rows.
TEST(ConnectionRecords, LeavingASessionDropsItsCachedTimeline) {
  Fixture f;
  f.store->Put(record("s1", rows({"a", "b"})));
  f.store->Put(record("s2"));
  f.records->select("s1", f.own, nullptr);
  auto first = f.records->buildRawProjectionSnapshotForService("s1", f.own);
  first.LogEntries.push_back(row("user", "u1"));
  f.records->persistProjectionNow("s1", first);
  // Waits until a, b and u1 are stored before the other device writes; a save arriving late could
  // otherwise replace that device's rows.
  ASSERT_TRUE(fakes::Eventually([&] { return f.storedRows("s1").size() == 3; }));
  EXPECT_TRUE(f.records->cachedProjection("s1").second);

  f.records->select("s2", f.own, nullptr);
  EXPECT_FALSE(f.records->cachedProjection("s1").second);
  // Another device adds two rows meanwhile.
  f.store->Put(record("s1", rows({"a", "b", "u1", "c", "d"})));

  f.records->select("s1", f.own, nullptr);
  // Leaving s1 emptied its cache entry, so this build reads the five stored rows. The old copy
  // would have supplied only a, b and u1.
  auto again = f.records->buildRawProjectionSnapshotForService("s1", f.own);
  again.LogEntries.push_back(row("user", "u2"));
  f.records->persistProjectionNow("s1", again);
  ASSERT_TRUE(fakes::Eventually([&] { return f.storedRows("s1").back() == "u2"; }));
  EXPECT_EQ(f.storedRows("s1"), (std::vector<std::string>{"a", "b", "u1", "c", "d", "u2"}));

  // Selecting the same session again keeps its copy.
  f.records->select("s1", f.own, nullptr);
  EXPECT_TRUE(f.records->cachedProjection("s1").second);
}

TEST(ConnectionRecords, RuntimeHandles) {
  Fixture f;
  auto [none, own] = f.records->runtimeForSession("  ");
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(own, f.own);

  // There is no entry yet. The next call creates one under the trimmed id, and a later Get must
  // return that same object.
  EXPECT_EQ(f.handler->runtimeSessions().Get("other"), nullptr);
  auto [rt, svc] = f.records->runtimeForSession(" other ");
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(f.handler->runtimeSessions().Get("other"), rt);
  EXPECT_EQ(svc, rt->Service());

  f.selectAttached("sel");
  auto [selRt, selSvc] = f.records->runtimeForSession("sel");
  EXPECT_EQ(selRt, f.handler->runtimeSessions().Get("sel"));
  EXPECT_EQ(selSvc, selRt->Service());
}

TEST(ConnectionRecords, ActiveRuntimeRecord) {
  // resume fills the slot's own ResumeSessionID and metaResume the one in ActiveMeta. want applies
  // once the entry exists; before that the answer is false for every case.
  struct Case {
    std::string id;
    bool running;
    std::string active, resume, metaResume;
    bool want;
  };
  // With resume t2 and metaResume t1, thread t1 is not active, because the slot's own value
  // decides. With resume blank, " t1 " from ActiveMeta is trimmed and matches. The id that is only
  // a prefix has no thread, so it must not match the two blank resume ids.
  const std::vector<Case> cases = {
      {"s1", true, "s1", "", "", true},
      {"s1", false, "s1", "", "", false},
      {"s1", true, "s2", "", "", false},
      {"claude-session:abc", true, "claude-session:abc", "abc", "", false},
      {"codex-thread:t1", true, "session-9", "t1", "", true},
      {"codex-thread:t1", true, "session-9", "", " t1 ", true},
      {"codex-thread:t1", true, "session-9", "t2", "t1", false},
      {"codex-thread:t1", false, "session-9", "t1", "", false},
      {"codex-thread: ", true, "session-9", "", "", false},
      {"  ", true, "", "", "", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_FALSE(f.records->activeRuntimeRecord(c.id)) << "no entry: " << c.id;
    // A blank id has no entry to script, so only the check above applies to it.
    if (util::TrimSpace(c.id).empty()) continue;
    (void)f.handler->runtimeSessions().Ensure(c.id);
    // Services are keyed by the trimmed id, so the case with a trailing blank has to be trimmed
    // here as well; at() throws when the key is missing.
    auto& svc = f.services.at(std::string(util::TrimSpace(c.id)));
    RuntimeSlotSnapshot slot;
    slot.ActiveSession = c.active;
    slot.ResumeSessionID = c.resume;
    slot.ActiveMeta.ResumeSessionID = c.metaResume;
    svc->SetSlot(slot);
    svc->SetRunning(c.running);
    EXPECT_EQ(f.records->activeRuntimeRecord(c.id), c.want)
        << c.id << " active=" << c.active << " resume=" << c.resume;
  }
}

TEST(ConnectionRecords, RecordAndContextReadsAnswerBlankIdsFirst) {
  Fixture f;
  auto delta = f.records->loadSessionDeltaRecord("  ");
  ASSERT_FALSE(delta);
  EXPECT_EQ(delta.error().Message(), "session ID is required");
  EXPECT_TRUE(f.store->Calls().empty());

  Fixture bare(std::make_shared<FakeStore>(), false);
  auto ctx = bare.records->readSessionContextForAction("session_context_get", " ");
  // Succeeds without a store, because a blank id is answered with a default context first.
  ASSERT_TRUE(ctx);
  EXPECT_FALSE(ctx->Configured);
  auto noStore = bare.records->readSessionContextForAction("session_context_get", "s1");
  ASSERT_FALSE(noStore);
  EXPECT_EQ(noStore.error().Message(), "session store unavailable");
  auto stored = bare.records->loadStoredSessionRecordForRequest("s1");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().Message(), "session store unavailable");

  f.store->Put(record("s1"));
  // The store stays in place but no longer offers session contexts, which must give a different
  // error from having no store. The message shows s1 without the blanks that were passed in.
  f.store->Withhold<data::SessionContextStore>();
  auto missing = f.records->readSessionContextForAction("skill_exec", " s1 ");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "skill_exec requires session context store for session s1");

  f.store->Withhold<data::SessionRuntimeMetaStore>();
  fakes::LogCapture logs;
  EXPECT_EQ(f.records->lookupClaudeSessionUUID("s1"), "");
  EXPECT_EQ(logs.Count({"claude session uuid lookup skipped because runtime metadata store "
                        "unavailable: connectionID=conn-1 sessionID=s1"}),
            1u);
}

TEST(ConnectionRecords, HistoryWindows) {
  testing::TempDir dir;
  const std::string source = dir.path() + "/rollout.jsonl";
  // The temporary stream closes at the end of this statement, so the file is complete before Stat
  // reads its size and time.
  std::ofstream(source) << "line one\nline two\n";
  auto info = platform::OsFS().Stat(source);
  ASSERT_TRUE(info);

  // Builds a mirror record that agrees with the real file unless an argument says otherwise. Entry
  // count 2 and info->Size match; 3 disagrees with the SourceEntryCount of 2, and info->Size + 1
  // disagrees with the file.
  auto codex = [&](int64_t entryCount, int64_t size) {
    data::SessionRecord r = record("codex-thread:t1", rows({"a", "b"}));
    r.Summary.EntryCount = entryCount;
    r.Projection.Runtime.SourcePath = source;
    r.Projection.Runtime.SourceSize = size;
    r.Projection.Runtime.SourceModUnixNS = info->ModUnixNS;
    r.Projection.Runtime.SourceEntryCount = 2;
    return r;
  };
  // A non-empty wantErr expects a failure and wantOK is then not looked at. Otherwise the call
  // must succeed and ok must equal wantOK, which keeps "not usable" apart from "failed".
  struct Case {
    std::string name;
    data::SessionRecord stored;
    std::string id;
    bool withholdWindows;
    bool wantOK;
    std::string wantErr;
  };
  // An outdated Codex mirror and a Claude mirror give ok false without an error, whereas a missing
  // window store is an error for mirrors and own sessions alike.
  const std::vector<Case> cases = {
      {"own session", record("s1", rows({"a", "b", "c"})), "s1", false, true, ""},
      {"own session, no window store", record("s1"), "s1", true, false,
       "session history window store unavailable for session s1"},
      {"codex mirror matching its source", codex(2, info->Size), "codex-thread:t1", false, true,
       ""},
      {"codex mirror whose source changed", codex(2, info->Size + 1), "codex-thread:t1", false,
       false, ""},
      {"codex mirror whose entry count differs", codex(3, info->Size), "codex-thread:t1", false,
       false, ""},
      {"claude mirror", record("claude-session:c1", rows({"a"})), "claude-session:c1", false, false,
       ""},
      {"mirror without a window store", record("claude-session:c1"), "claude-session:c1", true,
       false, "session history window store unavailable for session claude-session:c1"},
      {"blank id", record("s1"), " ", false, false, "session ID is required"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.store->Put(c.stored);
    if (c.withholdWindows) f.store->Withhold<data::SessionHistoryWindowStore>();
    auto got = f.records->loadUsableSessionHistoryWindow(c.id, 0, 2);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.wantErr) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->ok, c.wantOK) << c.name;
    if (got->ok) {
      // The limit is 2, so the own session with three stored rows also returns two.
      EXPECT_EQ(got->window.LogEntries.size(), 2u) << c.name;
    }
  }

  // A mirror whose window files are gone is not usable and not an error; an own session's
  // store error passes through.
  Fixture f;
  f.store->FailNext("GetSessionHistoryWindow", util::Error::Of(util::kErrNotExist));
  auto gone = f.records->loadUsableSessionHistoryWindow("codex-thread:t9", 0, 10);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->ok);
  // The same not-found error, now for an own session, must come out as a failure.
  f.store->FailNext("GetSessionHistoryWindow", util::Error::Of(util::kErrNotExist));
  EXPECT_FALSE(f.records->loadUsableSessionHistoryWindow("s1", 0, 10));
}

TEST(ConnectionRecords, BuildersChooseTheirSource) {
  Fixture f;
  data::SessionRecord stored = record("s1", rows({"a", "b"}));
  stored.Projection.Runtime.CWD = "/stored";
  f.store->Put(stored);

  // Not running: the full builder reads the whole record.
  EXPECT_EQ(messages(f.records->buildProjectionSnapshotFor("s1")),
            (std::vector<std::string>{"a", "b"}));
  // The later checks expect this count to stay at 1; a rise would mean a builder had read the full
  // record again.
  EXPECT_EQ(f.store->CallCount("GetSession"), 1u);

  // Running this session: only the runtime metadata is read, the rows come from the live entry;
  // a failing metadata read still gives the live rows.
  auto rt = f.handler->runtimeSessions().Ensure("s1");
  (void)rt->Live().updateLatestProjection(rows({"a", "b", "live"}));
  RuntimeSlotSnapshot slot;
  slot.ActiveSession = "s1";
  f.services.at("s1")->SetSlot(slot);
  f.services.at("s1")->SetRunning(true);
  // Only one read fails: the first build below has just the live rows, while the second reads the
  // metadata and finds the /stored directory set above.
  f.store->FailNext("GetSessionRuntimeMetadata", util::Error("disk gone"));
  fakes::LogCapture logs;
  auto live = f.records->buildProjectionSnapshotFor("s1");
  EXPECT_EQ(messages(live), (std::vector<std::string>{"a", "b", "live"}));
  EXPECT_EQ(f.store->CallCount("GetSession"), 1u);
  EXPECT_EQ(logs.Count({"runtime metadata projection read failed: connectionID=conn-1 "
                        "sessionID=s1 remoteAddr=127.0.0.1:9 err=disk gone"}),
            1u);
  auto meta = f.records->buildProjectionSnapshotFor("s1");
  EXPECT_EQ(meta.Runtime.CWD, "/stored");

  // The metadata builder never reads the full record; a cached copy wins over every source.
  (void)f.records->buildMetadataProjectionSnapshotForService("s1", f.own);
  EXPECT_EQ(f.store->CallCount("GetSession"), 1u);
  (void)f.records->cacheProjection("s1", rows({"cached"}), true);
  // The live completion runs on a cached copy too, so the cached row comes first and a, b and live
  // follow from the live entry.
  EXPECT_EQ(messages(f.records->buildRawProjectionSnapshotForService("s1", f.own)),
            (std::vector<std::string>{"cached", "a", "b", "live"}));
  EXPECT_EQ(f.store->CallCount("GetSession"), 1u);

  (void)f.records->buildProjectionSnapshotForMutation("review_decision", "s1");
  // The log line names both session and action, so a load can be traced to the action behind it.
  EXPECT_EQ(logs.Count({"full projection load for interactive mutation: connectionID=conn-1 "
                        "sessionID=s1 remoteAddr=127.0.0.1:9 action=review_decision"}),
            1u);
}

}  // namespace
}  // namespace quarvel::gateway
