#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "gateway/handler.h"
#include "gateway/test_services.h"
#include "protocol/events.h"
#include "support/fake_conn.h"
#include "support/fake_store.h"
#include "support/temp_dir.h"

namespace quarvel::gateway {
namespace {

using namespace std::chrono_literals;
using fakes::Eventually;
using protocol::EventPtr;
using protocol::MakeEvent;
using quarvel::testing::FakeStore;

// Records what one attached connection receives.
using Recorder = fakes::EventRecorder;

struct EventPathTest : ::testing::Test {
  util::FakeClock clock;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  quarvel::testing::TempDir home;
  std::shared_ptr<Handler> h;
  void SetUp() override {
    HandlerOptions o;
    o.Clock = &clock;
    o.CatalogFiles.UserHomeDir = [this]() -> util::Result<std::string> { return home.path(); };
    h = NewHandler("tok", store, o);
  }
  void TearDown() override { h->Close(); }
};

EventPtr assistantReply(const std::string& sid, const std::string& text) {
  return fakes::LogEvent(sid, text, "claude/assistant");
}

TEST_F(EventPathTest, WithoutListenersRepliesAndErrorsLeaveResumeNotices) {
  auto sink = h->runtimeEventSinkForSession("s", nullptr);
  sink(assistantReply("s", "  all done  "));
  auto rt = h->runtimeSessions().Get("s");
  ASSERT_NE(rt, nullptr);
  auto replay = rt->Live().pendingSince(0);
  ASSERT_GE(replay.size(), 2u);
  EXPECT_EQ(replay[0]->Type(), "log");
  EXPECT_EQ(replay[0]->EventCursor(), 1);
  const auto* notice = replay[1]->Get<protocol::SessionResumeNoticeEvent>();
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(replay[1]->EventCursor(), 2);
  EXPECT_EQ(notice->NoticeType, "assistant_reply");
  EXPECT_EQ(notice->Level, "info");
  EXPECT_EQ(notice->Title, "Quarvel");
  EXPECT_EQ(notice->Message, "all done");
  EXPECT_EQ(replay[1]->Meta().Source, "claude/assistant");

  const int64_t before = rt->Live().latestCursor();
  sink(fakes::ErrorEvent("s", "socket gone", "ws_closed"));
  auto after = rt->Live().pendingSince(before);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0]->Type(), "error");
  for (const auto& e : after) EXPECT_NE(e->Type(), "session_resume_notice");
  sink(fakes::ErrorEvent("s", "real failure"));
  bool noticed = false;
  for (const auto& e : rt->Live().pendingSince(before)) {
    if (const auto* n = e->Get<protocol::SessionResumeNoticeEvent>()) {
      noticed = n->NoticeType == "error" && n->Level == "error" && n->Message == "real failure";
    }
  }
  EXPECT_TRUE(noticed);
}

TEST_F(EventPathTest, AttachedConnectionsGetStampedEventsAndNoNotice) {
  Recorder rec;
  (void)h->runtimeSessions().Attach("s", "conn-1", rec.fn());
  auto sink = h->runtimeEventSinkForSession("s", nullptr);
  sink(assistantReply("s", "hi"));
  auto got = rec.events();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0]->Type(), "log");
  EXPECT_EQ(got[0]->EventCursor(), 1);
  for (const auto& e : got) EXPECT_NE(e->Type(), "session_resume_notice");
}

TEST_F(EventPathTest, ResolvedPromptsAreDroppedAndRulesConsumePrompts) {
  data::SessionRecord r;
  r.Summary.ID = "s";
  r.Projection.Controller.ResolvedPermissionIDs = {"req-1"};
  store->Put(r);
  Recorder rec;
  auto rt = h->runtimeSessions().Attach("s", "conn-1", rec.fn());
  int pushes = 0;
  h->PushTrigger = [&](const std::string&, const EventPtr&) { ++pushes; };
  auto prompt = [](std::string id) {
    auto p = protocol::NewPromptRequestEvent("s", "Allow?", {"y", "n"});
    p.Base.Meta.BlockingKind = "permission";
    p.Base.Meta.PermissionRequestID = std::move(id);
    return MakeEvent(std::move(p));
  };
  auto sink = h->runtimeEventSinkForSession("s", nullptr);
  sink(prompt(" req-1 "));
  EXPECT_TRUE(rec.events().empty());
  EXPECT_EQ(rt->Live().latestCursor(), 0);
  EXPECT_EQ(pushes, 0);

  int applied = 0;
  h->AutoApplyPermission = [&](const util::ContextPtr&, const std::string&, const EventPtr&,
                               const RuntimeServicePtr&, const EventFunc&, const EventFunc&) {
    ++applied;
    return true;
  };
  sink(prompt("req-2"));
  EXPECT_EQ(applied, 1);
  EXPECT_TRUE(rec.events().empty());
  h->AutoApplyPermission = nullptr;
  sink(prompt("req-3"));
  ASSERT_FALSE(rec.events().empty());
  EXPECT_EQ(rec.events()[0]->Type(), "prompt_request");
  EXPECT_EQ(pushes, 1);
}

TEST_F(EventPathTest, CatalogAuthoringIsStoredAndAnsweredWithoutCursor) {
  Recorder rec;
  auto rt = h->runtimeSessions().Attach("s", "conn-1", rec.fn());
  auto sink = h->runtimeEventSinkForSession("s", nullptr);
  auto authoring = [](std::string domain, bool withItem) {
    protocol::CatalogAuthoringResultEvent e;
    e.Base = protocol::NewBaseEvent("catalog_authoring_result", "s");
    e.Domain = std::move(domain);
    if (withItem && e.Domain == "skill") e.Skill = protocol::SkillDefinition{.Name = " lint "};
    if (withItem && e.Domain == "memory")
      e.Memory = protocol::MemoryItem{.ID = "style", .Title = "Style", .Content = "tabs"};
    return MakeEvent(std::move(e));
  };
  const auto launcherBefore = h->currentSkillLauncher();
  sink(authoring("skill", true));
  sink(authoring("skill", false));
  sink(authoring("memory", true));
  sink(authoring("memory", false));
  sink(authoring("recipes", false));
  auto got = rec.events();
  ASSERT_EQ(got.size(), 5u);
  const auto* skills = got[0]->Get<protocol::SkillCatalogResultEvent>();
  ASSERT_NE(skills, nullptr);
  ASSERT_EQ(skills->Items->size(), 1u);
  EXPECT_EQ(skills->Items->at(0).Name, "lint");
  EXPECT_EQ(skills->Items->at(0).Source, "local");
  EXPECT_EQ(skills->Meta.SyncState, "draft");
  // An agent-authored skill is a skill catalog change: a new launcher serves skills from now on.
  EXPECT_NE(h->currentSkillLauncher(), launcherBefore);
  EXPECT_EQ(got[1]->Get<protocol::ErrorEvent>()->Message, "catalog authoring 缺少 skill payload");
  const auto* memories = got[2]->Get<protocol::MemoryListResultEvent>();
  ASSERT_NE(memories, nullptr);
  ASSERT_EQ(memories->Items->size(), 1u);
  EXPECT_EQ(memories->Items->at(0).ID, "style");
  // Without a working directory the memory folder is the projects folder's own.
  EXPECT_EQ(quarvel::testing::ReadAll(home.File(".claude/projects/memory/style.md")),
            "---\nname: style\ndescription: Style\n---\ntabs\n");
  EXPECT_EQ(got[3]->Get<protocol::ErrorEvent>()->Message, "catalog authoring 缺少 memory payload");
  EXPECT_EQ(got[4]->Get<protocol::ErrorEvent>()->Message, "未知 catalog authoring domain");
  for (const auto& e : got) EXPECT_EQ(e->EventCursor(), 0);
  EXPECT_EQ(rt->Live().latestCursor(), 0);
}

TEST_F(EventPathTest, ProjectionChangesArePersistedAndMoveThePersistedCursor) {
  auto sink = h->runtimeEventSinkForSession("s", nullptr);
  auto rt = h->runtimeSessions().Get("s");
  protocol::Event custom = protocol::NewBaseEvent("custom_note", "s");
  sink(MakeEvent(custom));  // changes nothing in the timeline
  EXPECT_EQ(rt->Live().persistedCursor(), 0);
  EXPECT_FALSE(rt->Live().latestProjectionSnapshot());

  sink(MakeEvent(protocol::NewSessionStateEvent("s", "running", "started")));
  const int64_t stateCursor = rt->Live().persistedCursor();
  EXPECT_GT(stateCursor, 0);
  ASSERT_TRUE(rt->Live().latestProjectionSnapshot());

  sink(MakeEvent(protocol::NewThinkingEvent("s", "pondering")));
  EXPECT_EQ(rt->Live().persistedCursor(), stateCursor);  // thinking takes no replayed cursor
  clock.Advance(350ms);
  ASSERT_TRUE(Eventually([&] { return store->CallCount("SaveProjectionWithOptions") >= 1; }));
}

TEST_F(EventPathTest, ABlankSessionGoesToTheFallbackOnly) {
  Recorder rec;
  auto sink = h->runtimeEventSinkForSession("   ", rec.fn());
  sink(fakes::LogEvent("", "x"));
  ASSERT_EQ(rec.events().size(), 1u);
  EXPECT_EQ(rec.events()[0]->EventCursor(), 0);
  EXPECT_EQ(h->runtimeSessions().Size(), 0u);
}

// Events of one session emitted from several tasks at once: the connections see them in cursor
// order, and no task's timeline change is lost.
TEST_F(EventPathTest, ConcurrentEmittersKeepCursorOrderAndEveryRow) {
  Recorder rec;
  auto rt = h->runtimeSessions().Attach("s", "conn-1", rec.fn());
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto sink = h->runtimeEventSinkForSession("s", nullptr);
      for (int i = 0; i < kEach; ++i) {
        sink(MakeEvent(protocol::NewSessionStateEvent(
            "s", "running", "step " + std::to_string(t) + "-" + std::to_string(i))));
      }
    });
  }
  for (auto& th : threads) th.join();
  int64_t last = 0;
  for (const auto& e : rec.events()) {
    if (e->EventCursor() == 0) continue;
    EXPECT_GT(e->EventCursor(), last);
    last = e->EventCursor();
  }
  auto live = rt->Live().latestProjectionSnapshot();
  ASSERT_TRUE(live);
  size_t systemRows = 0;
  for (const auto& row : live->LogEntries) systemRows += row.Kind == "system";
  EXPECT_EQ(systemRows, static_cast<size_t>(kThreads * kEach));
}

// Listeners and the push trigger are called after the timeline lock was released, so a slow
// connection or push never holds up another task's change to the timeline.
TEST_F(EventPathTest, ListenersAndThePushTriggerRunWithoutTheTimelineLock) {
  auto rt = h->runtimeSessions().Ensure("s");
  std::mutex mu;
  std::vector<std::string> seen;  // type, and "locked" when the timeline lock was held
  auto note = [&](const std::string& what) {
    const bool held = fakes::HeldByAnyThread(rt->Live().timelineMutex());
    std::lock_guard lk(mu);
    seen.push_back(held ? what + " locked" : what);
  };
  (void)h->runtimeSessions().Attach("s", "conn-1", [&](const EventPtr& e) { note(e->Type()); });
  h->PushTrigger = [&](const std::string&, const EventPtr& e) { note("push " + e->Type()); };
  auto sink = h->runtimeEventSinkForSession("s", nullptr);
  sink(assistantReply("s", "done"));
  sink(MakeEvent(protocol::NewAgentStateEvent("s", "IDLE", "", false, "", "", "")));
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"log", "push log", "agent_state", "push agent_state"}));
}

}  // namespace
}  // namespace quarvel::gateway

namespace quarvel::gateway {
namespace {

TEST_F(EventPathTest, CleanupMarksTheStoredSessionIdle) {
  data::SessionRecord r;
  r.Summary.ID = "busy";
  r.Summary.ExecutionActive = true;
  store->Put(r);
  (void)h->runtimeSessions().Ensure("busy");
  (void)h->runtimeSessions().Ensure("unknown");
  h->runtimeSessions().CleanupSession("busy");
  h->runtimeSessions().CleanupSession("unknown");
  auto rec = store->GetSession(util::Background(), "busy");
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->Summary.ExecutionActive);
  EXPECT_EQ(store->CallCount("UpsertSession"), 1u);
}

// The clean-up reads and stores the session under its timeline lock: a writer of the session
// that comes after the clean-up's read waits for its store, and its change stays.
TEST_F(EventPathTest, CleanupStoresUnderTheTimelineLock) {
  data::SessionRecord r;
  r.Summary.ID = "busy";
  r.Summary.Title = "old";
  r.Summary.ExecutionActive = true;
  store->Put(r);
  (void)h->runtimeSessions().Ensure("busy");
  std::thread writer;
  std::mutex mu;
  std::condition_variable cv;
  bool written = false;
  store->OnCall([&](const std::string& method) {
    if (method != "UpsertSession" || writer.joinable()) return;
    // The clean-up has read the record and is about to store it. The writer gets the lock only
    // after that store (given a second to get it wrongly before).
    writer = std::thread([&] {
      auto held = h->timelineLocks().Lock("busy");
      auto rec = store->GetSession(util::Background(), "busy");
      ASSERT_TRUE(rec);
      rec->Summary.Title = "renamed";
      store->Put(*rec);
      std::lock_guard lk(mu);
      written = true;
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    cv.wait_for(lk, 1s, [&] { return written; });
  });
  h->runtimeSessions().CleanupSession("busy");
  if (writer.joinable()) writer.join();
  store->OnCall(nullptr);
  auto rec = store->GetSession(util::Background(), "busy");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Summary.Title, "renamed");
  EXPECT_FALSE(rec->Summary.ExecutionActive);
}

// The store derives executionActive from the saved controller state; a save of the running
// timeline still pending at the clean-up lands first and never after it.
TEST_F(EventPathTest, CleanupStaysIdleOverAPendingSaveOfTheRunningTimeline) {
  data::SessionRecord r;
  r.Summary.ID = "busy";
  r.Summary.ExecutionActive = true;
  r.Projection.Controller.State = "RUNNING";
  store->Put(r);
  (void)h->runtimeSessions().Ensure("busy");
  data::ProjectionSnapshot running;
  running.Controller.State = "THINKING";
  data::SnapshotLogEntry last;
  last.Kind = "terminal";
  last.Message = "last line";
  running.LogEntries.push_back(last);
  h->projectionWriter().enqueue(store, "busy", false, running);  // waits for the flush tick
  h->runtimeSessions().CleanupSession("busy");
  clock.Advance(1s);  // the tick is due
  ASSERT_TRUE(Eventually([&] { return store->CallCount("SaveProjectionWithOptions") >= 1; }));
  ASSERT_TRUE(Eventually([&] { return h->projectionWriter().ensure(store)->pendingCount() == 0; }));
  auto rec = store->GetSession(util::Background(), "busy");
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->Summary.ExecutionActive);
  EXPECT_EQ(rec->Projection.Controller.State, "IDLE");
  ASSERT_EQ(rec->Projection.LogEntries.size(), 1u);
  EXPECT_EQ(rec->Projection.LogEntries[0].Message, "last line");
}

// An event the drain took from the sink's queue is stamped in place when nobody else holds it
// (the replay ring and the connection get that very value); one its producer still holds is
// copied, and the producer's value keeps no cursor.
TEST_F(EventPathTest, ADrainedEventIsStampedInPlaceOnlyWhenNobodyElseHoldsIt) {
  Recorder rec;
  auto rt = h->runtimeSessions().Attach("s", "conn-1", rec.fn());
  EventFunc process = h->runtimeEventSinkForSession("s", nullptr);
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  // The first event holds the drain until both others are queued.
  auto sink = rt->EnsureBufferedSinkWithProcessor([&](const EventPtr& e) {
    if (e->Get<protocol::LogEvent>()->Message == "gate") {
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return open; });
    }
    process(e);
  });
  sink(fakes::LogEvent("s", "gate"));
  const protocol::EventValue* alone = nullptr;
  {
    EventPtr e = fakes::LogEvent("s", "alone");
    alone = e.get();
    sink(e);
  }
  const EventPtr held = fakes::LogEvent("s", "held");
  const std::string heldJSON = held->Encode();
  sink(held);
  {
    std::lock_guard lk(m);
    open = true;
  }
  cv.notify_all();
  std::map<std::string, EventPtr> replayed, delivered;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& e : rec.events()) {
      if (const auto* l = e->Get<protocol::LogEvent>()) delivered[l->Message] = e;
    }
    return delivered.count("held") > 0;
  }));
  for (const auto& e : rt->Live().pendingSince(0)) {
    if (const auto* l = e->Get<protocol::LogEvent>()) replayed[l->Message] = e;
  }
  ASSERT_TRUE(replayed.count("alone") && replayed.count("held"));
  EXPECT_EQ(replayed["alone"].get(), alone);
  EXPECT_EQ(delivered["alone"], replayed["alone"]);
  EXPECT_GT(replayed["alone"]->EventCursor(), 1);
  EXPECT_NE(replayed["held"].get(), held.get());
  EXPECT_EQ(delivered["held"], replayed["held"]);
  EXPECT_GT(replayed["held"]->EventCursor(), replayed["alone"]->EventCursor());
  EXPECT_EQ(held->EventCursor(), 0);
  EXPECT_EQ(held->Encode(), heldJSON);
}

TEST_F(EventPathTest, ConnectionsReceiveFreshnessHintsAndLeaveCleanly) {
  quarvel::testing::FakeClientConn client;
  client.HoldOpen();
  std::thread serving([&] { h->ServeClientConn(util::Background(), client); });
  // The connection subscribes once it is set up; hints reach it through its priority queue.
  // Other messages (the greeting) may be written first, so look for the hint among them all.
  ASSERT_TRUE(Eventually([&] {
    h->emitSessionUpdatedHint("s", 0, "projection_persisted");
    for (const auto& w : client.Written()) {
      if (w.find(R"("type":"session_updated")") != std::string::npos) return true;
    }
    return false;
  }));
  client.Push(R"({"action":"ping","pingId":"p"})");
  ASSERT_TRUE(Eventually([&] {
    for (const auto& w : client.Written()) {
      if (w.find(R"("pingId":"p")") != std::string::npos) return true;
    }
    return false;
  }));
  (void)client.Close();
  serving.join();
}

}  // namespace
}  // namespace quarvel::gateway

#include <filesystem>
#include <future>

#include "data/file_store.h"
#include "platform/fs.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace quarvel::gateway {
namespace {

// The real store, counting the full reads of a session's record.
class CountingFileStore final : public data::FileStore {
 public:
  using FileStore::FileStore;
  util::Result<data::SessionRecord> GetSession(const util::ContextPtr& ctx,
                                               const std::string& sessionID) override {
    reads++;
    if (onRead) onRead();
    return FileStore::GetSession(ctx, sessionID);
  }
  std::function<void()> onRead;
  util::Result<data::SessionSummary> SaveProjectionWithOptions(
      const util::ContextPtr& ctx, const std::string& sessionID,
      const data::ProjectionSnapshot& projection,
      const std::vector<data::ProjectionSaveOption>& opts) override {
    if (onSave) onSave();
    auto out = FileStore::SaveProjectionWithOptions(ctx, sessionID, projection, opts);
    saves++;
    return out;
  }
  std::function<void()> onSave;  // set while no save runs
  std::atomic<int> reads{0}, saves{0};
};

struct LiveTimelineTest : ::testing::Test {
  util::FakeClock clock;
  quarvel::testing::TempDir dir{"quarvel-live-timeline"};
  std::shared_ptr<CountingFileStore> store = std::make_shared<CountingFileStore>(dir.path());
  std::shared_ptr<Handler> h;
  std::string id;
  void SetUp() override {
    HandlerOptions o;
    o.Clock = &clock;
    h = NewHandler("tok", store, o);
    auto created = store->CreateSession(util::Background(), "live");
    ASSERT_TRUE(created);
    id = created->ID;
  }
  void TearDown() override { h->Close(); }
  // Lets the persistence worker save what is pending and waits until it did and has noted that
  // the stored record is now its copy (right after the store's save returned).
  void save(const std::string& sid = "") {
    const std::string target = sid.empty() ? id : sid;
    const int before = store->saves.load();
    clock.Advance(350ms);
    ASSERT_TRUE(Eventually([&] { return store->saves.load() > before; }));
    auto rt = h->runtimeSessions().Get(target);
    ASSERT_TRUE(rt);
    ASSERT_TRUE(Eventually([&] {
      return rt->Live().readCurrentLiveProjection(
          StoredRevision{store.get(), store->SessionRevision(target)}, [](const auto&) {});
    }));
  }
  // Stores a timeline of n rows of an earlier run.
  void storeEarlierRows(int n) {
    data::ProjectionSnapshot p;
    for (int i = 0; i < n; ++i) {
      data::SnapshotLogEntry row;
      row.Kind = "markdown";
      row.Message = "earlier " + std::to_string(i);
      p.LogEntries.push_back(row);
    }
    ASSERT_TRUE(store->SaveProjection(util::Background(), id, p));
  }
  std::vector<std::pair<std::string, std::string>> rows(const data::ProjectionSnapshot& p) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : p.LogEntries) {
      out.emplace_back(r.Kind, r.Kind == "terminal" ? r.Text : r.Message);
    }
    return out;
  }
};

// A row that grows while the worker saves it (a streamed reply, terminal lines) stays one row,
// in the live timeline and in the store: the stored copy of its earlier state is not merged
// back in as a second row.
TEST_F(LiveTimelineTest, ARowGrowingAcrossSavesStaysOneRow) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::string source;
    Rows want;
  } cases[] = {
      {"terminal lines", {"a", "b", "c", "d"}, "", {{"terminal", "a\nb\nc\nd"}}},
      {"streamed reply",
       {"Hel", "Hello", "Hello wor", "Hello world"},
       "claude/assistant",
       {{"markdown", "Hello world"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = store->CreateSession(util::Background(), c.name);
    ASSERT_TRUE(created);
    const std::string sid = created->ID;
    auto sink = h->runtimeEventSinkForSession(sid, nullptr);
    // A save after every second event: the row then grows twice between saves.
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      sink(fakes::LogEvent(sid, c.chunks[i], c.source));
      if (i % 2 == 0) save(sid);
    }
    save(sid);
    auto live = h->runtimeSessions().Get(sid)->Live().latestProjectionSnapshot();
    ASSERT_TRUE(live);
    EXPECT_EQ(rows(*live), c.want);
    auto stored = store->GetSession(util::Background(), sid);
    ASSERT_TRUE(stored);
    EXPECT_EQ(rows(stored->Projection), c.want);
  }
}

// Events after the first read the stored record only when someone else changed it; what the
// other writer stored then reaches the live timeline.
TEST_F(LiveTimelineTest, TheStoredRecordIsReadAgainOnlyAfterAnotherWriterChangedIt) {
  auto sink = h->runtimeEventSinkForSession(id, nullptr);
  auto state = [&](const std::string& msg) {
    sink(MakeEvent(protocol::NewSessionStateEvent(id, "running", msg)));
  };
  state("one");
  const int afterFirst = store->reads.load();
  EXPECT_GE(afterFirst, 1);
  state("two");
  state("three");
  save();  // the worker's own save
  state("four");
  EXPECT_EQ(store->reads.load(), afterFirst);

  // Another writer adds a row to the stored record.
  auto rec = store->GetSession(util::Background(), id);
  ASSERT_TRUE(rec);
  data::SnapshotLogEntry row;
  row.Kind = "user";
  row.Message = "typed elsewhere";
  rec->Projection.LogEntries.push_back(row);
  ASSERT_TRUE(store->SaveProjection(util::Background(), id, rec->Projection));
  const int afterForeign = store->reads.load();
  state("five");
  EXPECT_EQ(store->reads.load(), afterForeign + 1);
  state("six");
  EXPECT_EQ(store->reads.load(), afterForeign + 1);

  auto live = h->runtimeSessions().Get(id)->Live().latestProjectionSnapshot();
  ASSERT_TRUE(live);
  std::vector<std::string> messages;
  for (const auto& r : live->LogEntries) messages.push_back(r.Message);
  EXPECT_EQ(messages, (std::vector<std::string>{"one", "two", "three", "typed elsewhere", "four",
                                                "five", "six"}));
  save();
  auto stored = store->GetSession(util::Background(), id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(rows(stored->Projection), rows(*live));
}

// Every save stores the live timeline as it is, while the copy the worker saves takes again
// only the rows that changed since its last save: rows that grow, rows replaced in place,
// rows removed by a reply that supersedes them, a timeline replaced by another writer's record
// or by a connection's own change, and a timeline that became shorter.
TEST_F(LiveTimelineTest, EverySaveStoresTheLiveTimelineAsItIs) {
  auto sink = h->runtimeEventSinkForSession(id, nullptr);
  auto rt = h->runtimeSessions().Get(id);
  ASSERT_TRUE(rt);
  protocol::RuntimeMeta shell;
  shell.Command = "make";
  shell.ExecutionID = "exec-1";
  auto line = [&](const std::string& text, const std::string& stream = "stdout") {
    auto e = protocol::NewLogEvent(id, text, stream);
    e.Base.Meta = shell;
    sink(MakeEvent(std::move(e)));
  };
  auto reply = [&](const std::string& text, const std::string& source = "claude/assistant") {
    auto e = fakes::LogEvent(id, text, source);
    sink(e);
  };
  auto thinking = [&](const std::string& text) {
    auto e = protocol::NewThinkingEvent(id, text);
    e.Base.Meta.ContextID = "ctx-1";
    sink(MakeEvent(std::move(e)));
  };
  // current: the live timeline is known to hold the stored record after the save (not so
  // after a connection replaced it: the next event reads the record again).
  auto check = [&](const std::string& step, bool current = true) {
    SCOPED_TRACE(step);
    if (current) {
      save();
    } else {
      const int before = store->saves.load();
      clock.Advance(350ms);
      ASSERT_TRUE(Eventually([&] { return store->saves.load() > before; }));
    }
    auto live = rt->Live().latestProjectionSnapshot();
    ASSERT_TRUE(live);
    auto stored = store->GetSession(util::Background(), id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Projection.LogEntries, live->LogEntries);
    EXPECT_EQ(stored->Projection.RawTerminalByStream, live->RawTerminalByStream);
    EXPECT_EQ(stored->Projection.TerminalExecutions, live->TerminalExecutions);
    EXPECT_EQ(stored->Projection.Controller.State, live->Controller.State);
  };
  line("first");
  check("one row");
  line("second");
  line("third", "stderr");
  check("a grown row and a new one");
  thinking("plan");
  reply("Hel");
  check("thinking and a reply");
  reply("Hello");
  thinking("plan again");
  check("a grown reply and an earlier row replaced");
  reply("part one", "");
  reply("part one and part two", "");
  check("a piece removed by the reply that holds it");

  // Another writer's record: the live timeline is taken from the store again as a whole.
  auto rec = store->GetSession(util::Background(), id);
  ASSERT_TRUE(rec);
  rec->Projection.LogEntries.resize(2);
  ASSERT_TRUE(store->SaveProjection(util::Background(), id, rec->Projection));
  line("after the foreign write");
  check("shorter after another writer");

  // A connection's change replaces the live timeline with a shorter one.
  auto shorter = rt->Live().latestProjectionSnapshot();
  ASSERT_TRUE(shorter);
  shorter->LogEntries.resize(1);
  (void)rt->Live().updateLatestProjection(*shorter);
  h->projectionWriter().enqueueLive(store, id, false, rt->LiveShared());
  check("replaced by a connection", false);
  line("last");
  check("grown again");
}

// The event path reads the stored record before it takes the session's timeline lock, so a
// slow read holds up neither a phone's action on the session nor another task's event.
TEST_F(LiveTimelineTest, TheStoredRecordIsReadOutsideTheTimelineLock) {
  auto sink = h->runtimeEventSinkForSession(id, nullptr);
  auto rt = h->runtimeSessions().Get(id);
  ASSERT_TRUE(rt);
  std::vector<bool> heldAtRead;
  auto watchReads = [&] {
    store->onRead = [&] {
      heldAtRead.push_back(fakes::HeldByAnyThread(rt->Live().timelineMutex()));
    };
  };
  auto state = [&](const std::string& msg) {
    watchReads();
    sink(MakeEvent(protocol::NewSessionStateEvent(id, "running", msg)));
    store->onRead = nullptr;
  };
  state("one");  // no live timeline yet
  auto rec = store->GetSession(util::Background(), id);
  ASSERT_TRUE(rec);
  ASSERT_TRUE(store->SaveProjection(util::Background(), id, rec->Projection));
  state("two");  // another writer saved meanwhile
  EXPECT_EQ(heldAtRead, (std::vector<bool>{false, false}));
  auto live = rt->Live().latestProjectionSnapshot();
  ASSERT_TRUE(live);
  ASSERT_EQ(live->LogEntries.size(), 2u);
  EXPECT_EQ(live->LogEntries[1].Message, "two");
}

// A long stored timeline is read when a sink is made, before any output waits for it: the first
// lines are reduced in place without reading the record, and are stored after the stored rows.
// A second sink reads nothing.
TEST_F(LiveTimelineTest, ALongStoredTimelineIsReadWhenTheSinkIsMade) {
  storeEarlierRows(1000);
  const int before = store->reads.load();
  auto sink = h->runtimeEventSinkForSession(id, nullptr);
  EXPECT_EQ(store->reads.load(), before + 1);
  sink(fakes::LogEvent(id, "a", ""));
  sink(fakes::LogEvent(id, "b", ""));
  (void)h->runtimeEventSinkForSession(id, nullptr);
  EXPECT_EQ(store->reads.load(), before + 1);
  save();
  auto stored = store->GetSession(util::Background(), id);
  ASSERT_TRUE(stored);
  const auto got = rows(stored->Projection);
  ASSERT_EQ(got.size(), 1001u);
  EXPECT_EQ(got.front(), (std::pair<std::string, std::string>{"markdown", "earlier 0"}));
  EXPECT_EQ(got.back(), (std::pair<std::string, std::string>{"terminal", "a\nb"}));
  auto live = h->runtimeSessions().Get(id)->Live().latestProjectionSnapshot();
  ASSERT_TRUE(live);
  EXPECT_EQ(rows(*live), got);
}

// The first save of a long stored timeline, read when the sink was made, writes only what the
// events changed: the log-entries file is changed in place, not replaced, and holds what a full
// save of the same timeline writes.
TEST_F(LiveTimelineTest, TheFirstSaveOfAStoredTimelineWritesOnlyTheChange) {
  storeEarlierRows(1000);
  quarvel::testing::TempDir whole{"quarvel-live-whole"};
  std::filesystem::copy(
      dir.path(), whole.path(),
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  auto sink = h->runtimeEventSinkForSession(id, nullptr);
  sink(fakes::LogEvent(id, "a", ""));
  sink(fakes::LogEvent(id, "b", ""));
  auto& fs = platform::OsFS();
  const std::string log = dir.path() + "/" + id + ".log_entries.json";
  const std::string index = dir.path() + "/" + id + ".log_entries.idx.json";
  auto before = fs.Stat(log);
  ASSERT_TRUE(before);
  save();
  auto after = fs.Stat(log);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Device, before->Device);
  EXPECT_EQ(after->Inode, before->Inode);  // changed in place
  auto stored = store->GetSession(util::Background(), id);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->Projection.LogEntries.size(), 1001u);
  auto full = data::NewFileStore(whole.path());
  ASSERT_TRUE(full);
  ASSERT_TRUE((*full)->SaveProjection(util::Background(), id, stored->Projection));
  for (const auto& path : {log, index}) {
    SCOPED_TRACE(path);
    const std::string name = std::filesystem::path(path).filename().string();
    EXPECT_EQ(fs.ReadFile(path).value(), fs.ReadFile(whole.path() + "/" + name).value());
  }
}

// A save's store step holds up no event of the session: while the store writes, the next line
// is reduced and reaches the session's connections.
TEST_F(LiveTimelineTest, EventsGoOnWhileASaveWrites) {
  Recorder rec;
  (void)h->runtimeSessions().Attach(id, "conn-1", rec.fn());
  auto sink = h->runtimeEventSinkForSession(id, nullptr);
  std::mutex mu;
  std::condition_variable cv;
  bool saving = false, release = false;
  store->onSave = [&] {
    std::unique_lock lk(mu);
    if (saving) return;
    saving = true;
    cv.notify_all();
    cv.wait_for(lk, 60s, [&] { return release; });
  };
  sink(fakes::LogEvent(id, "a", ""));
  clock.Advance(350ms);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return saving; }));
  }
  auto next = std::async(std::launch::async, [&] { sink(fakes::LogEvent(id, "b", "")); });
  const bool delivered = next.wait_for(30s) == std::future_status::ready;
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  next.get();
  EXPECT_TRUE(delivered);
  int lines = 0;
  for (const auto& e : rec.events()) lines += e->Type() == "log" ? 1 : 0;
  EXPECT_EQ(lines, 2);
  // The save lands; none runs after it before the hook goes (the next waits for its tick).
  ASSERT_TRUE(Eventually([&] { return store->saves.load() >= 1; }));
  store->onSave = nullptr;
}

// One session of its own (store, handler, clock) that takes a sequence of terminal lines, with a
// save after each line that is not blank; with foreignSaves another writer saves the stored record
// again after each save, so every event takes the full path (read and merge of the stored record).
struct terminalRun {
  util::FakeClock clock;
  quarvel::testing::TempDir dir{"quarvel-terminal-run"};
  std::shared_ptr<CountingFileStore> store = std::make_shared<CountingFileStore>(dir.path());
  std::shared_ptr<Handler> h;
  std::string id;
  std::vector<int> readsAfter;  // the store's reads after each event

  terminalRun() {
    HandlerOptions o;
    o.Clock = &clock;
    h = NewHandler("tok", store, o);
    id = store->CreateSession(util::Background(), "terminal").value().ID;
  }
  ~terminalRun() { h->Close(); }

  void feed(const std::vector<std::string>& lines, bool foreignSaves) {
    auto sink = h->runtimeEventSinkForSession(id, nullptr);
    for (const auto& text : lines) {
      auto e = protocol::NewLogEvent(id, text, "stdout");
      e.Base.Meta.ExecutionID = "exec-1";
      e.Base.Meta.Command = "make";
      e.Base.Timestamp = clock.Now();
      sink(MakeEvent(std::move(e)));
      readsAfter.push_back(store->reads.load());
      if (util::IsBlank(text)) continue;  // a blank line changes nothing and is not saved
      const int before = store->saves.load();
      clock.Advance(350ms);
      ASSERT_TRUE(Eventually([&] { return store->saves.load() > before; }));
      auto rt = h->runtimeSessions().Get(id);
      ASSERT_TRUE(Eventually([&] {
        return rt->Live().readCurrentLiveProjection(
            StoredRevision{store.get(), store->SessionRevision(id)}, [](const auto&) {});
      }));
      if (foreignSaves) {
        auto rec = store->FileStore::GetSession(util::Background(), id);
        ASSERT_TRUE(rec);
        ASSERT_TRUE(store->SaveProjection(util::Background(), id, rec->Projection));
      }
    }
  }
  // Every event the session sent, encoded, with the session's id replaced.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : h->runtimeSessions().Get(id)->Live().pendingSince(0)) {
      std::string text = e->Encode();
      for (size_t at; (at = text.find(id)) != std::string::npos;) text.replace(at, id.size(), "S");
      out.push_back(std::move(text));
    }
    return out;
  }
  data::ProjectionSnapshot stored() {
    return store->FileStore::GetSession(util::Background(), id).value().Projection;
  }
};

// Blank lines and lines ending in white space are reduced in place to what the full path makes
// of them (whose merge trims the terminal text at both ends): the same stored terminal text,
// rows and executions, the same events; and after the first event that changes the timeline the
// stored record is not read again.
TEST(LiveTerminalText, WhiteSpaceLinesReduceInPlaceAsTheFullPathDoes) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
  } cases[] = {
      {"blank lines", {"make all", "", "", "cc -c a.c", "", "done"}},
      {"trailing spaces and tabs", {"a  ", "b\t", "c \t ", "d"}},
      {"carriage returns", {"50%\r", "100%\r", "", "ok\r\n", "next"}},
      {"a line of only white space", {"x", " \t ", "y", "   "}},
      {"white space first", {"", "  indented", "\t", "text"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    terminalRun inPlace, full;
    inPlace.feed(c.lines, false);
    full.feed(c.lines, true);

    auto want = full.stored(), got = inPlace.stored();
    EXPECT_EQ(got.RawTerminalByStream, want.RawTerminalByStream);
    ASSERT_EQ(got.LogEntries.size(), want.LogEntries.size());
    for (size_t i = 0; i < got.LogEntries.size(); ++i) {
      EXPECT_EQ(got.LogEntries[i].Text, want.LogEntries[i].Text);
    }
    ASSERT_EQ(got.TerminalExecutions.size(), want.TerminalExecutions.size());
    for (size_t i = 0; i < got.TerminalExecutions.size(); ++i) {
      EXPECT_EQ(got.TerminalExecutions[i].Stdout, want.TerminalExecutions[i].Stdout);
    }
    EXPECT_EQ(inPlace.events(), full.events());

    // The first line that changes the timeline reads the stored record; no line after it does.
    size_t first = 0;
    while (util::IsBlank(c.lines[first])) ++first;
    const std::vector<int> after(inPlace.readsAfter.begin() + static_cast<ptrdiff_t>(first),
                                 inPlace.readsAfter.end());
    EXPECT_EQ(after, std::vector<int>(after.size(), after.front()));
  }
}

}  // namespace
}  // namespace quarvel::gateway
