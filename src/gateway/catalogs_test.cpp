/*
 * Drives the catalog code through a real file store in one temporary folder, with a second one as
 * the agents' home, so a test can compare the saved snapshot, the files on disk and the events
 * that one call leaves behind. A fake store takes over where a read or save has to fail on demand,
 * or where session records are put in by hand. Emitted events go to a recorder, and the tests
 * assert the order of event types before they read single events by index. The last two tests
 * touch no catalog: they check how a session's runtime decides the working directory and the
 * agent.
 */
#include "gateway/catalogs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "data/file_store.h"
#include "gateway/native_home_test_util.h"
#include "gateway/session_runtimes.h"
#include "gateway/test_services.h"
#include "protocol/catalog_events.h"
#include "protocol/run_events.h"
#include "support/fake_store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace quarvel::gateway {
namespace {

using protocol::EventPtr;
using quarvel::testing::FakeStore;
using quarvel::testing::LogCapture;
using quarvel::testing::ReadAll;
using quarvel::testing::TempDir;

// Title stays empty on purpose: upsertMemoryItem refuses a blank title, so such an item can only
// be tried by handing it straight to writeMemoryItemToDisk. Source has to be "local", or no file
// would be written.
data::MemoryItem localMemory(std::string id, std::string content) {
  data::MemoryItem m;
  m.ID = std::move(id);
  m.Content = std::move(content);
  m.Source = "local";
  return m;
}

// The third argument of runtimeOf is the runtime's source, left empty here, so only the command or
// the engine can mark the runtime as an agent's.
data::SessionRuntime runtime(std::string command, std::string engine, std::string cwd) {
  data::SessionRuntime r = nativetest::runtimeOf("", std::move(command), "", std::move(engine));
  r.CWD = std::move(cwd);
  return r;
}

using Sent = fakes::EventRecorder;

// Event i of what a catalog call sent, as its record.
template <class E>
const E& eventAt(const Sent& sent, size_t i) {
  // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
  // returns one. On a wrong type the caller gets an empty record, and its own checks fail instead
  // of dereferencing null. The index is not checked here, so assert the list of types first.
  const E* e = sent.at(i)->Get<E>();
  EXPECT_NE(e, nullptr) << i;
  static const E none{};
  return e ? *e : none;
}

// A real store in a temporary folder, and a temporary home for the agents' files.
struct CatalogsTest : ::testing::Test {
  // The member order matters: the store is built from dir and the catalogs from home, so both
  // folders must be declared before them. Destruction runs in reverse, so the folders outlive
  // their users.
  TempDir dir{"quarvel-catalogs"};
  TempDir home{"quarvel-home"};
  std::shared_ptr<data::FileStore> store = *data::NewFileStore(dir.path());
  std::atomic<int> launchers{0};
  data::skills::LoaderEnv files() {
    data::skills::LoaderEnv env;
    // Only the home directory is replaced, and the path is captured by value, so a copied
    // environment does not depend on this fixture. The agents' files are then ordinary files under
    // home.
    env.UserHomeDir = [h = home.path()]() -> util::Result<std::string> { return h; };
    return env;
  }
  // Counts how often a new skill launcher is asked for; the pull test uses the count to tell skill
  // pulls from memory pulls and from failed ones.
  Catalogs catalogs{files(), [this] { launchers++; }};
  util::ContextPtr ctx = util::Background();

  // Reads the store anew at each call, so a test sees what was saved and must call it again after
  // each change.
  data::SkillCatalogSnapshot skills() { return *store->GetSkillCatalogSnapshot(ctx); }
  data::MemoryCatalogSnapshot memories() { return *store->GetMemoryCatalogSnapshot(ctx); }
  // The encoded folder brings its own trailing slash: "-w-app/" gives
  // ".claude/projects/-w-app/memory/<id>.md", while an empty one gives
  // ".claude/projects/memory/<id>.md".
  std::string memoryFile(const std::string& encoded, const std::string& id) {
    return home.File(".claude/projects/" + encoded + "memory/" + id + ".md");
  }
};

TEST_F(CatalogsTest, AnswersCarryTheStoredCatalogOrAnError) {
  Sent sent;
  emitSkillCatalogResult(sent.fn(), store.get(), ctx, "s1");
  emitMemoryListResult(sent.fn(), store.get(), ctx, "s1");
  emitSkillCatalogResult(sent.fn(), nullptr, ctx, "s1");
  emitMemoryListResult(sent.fn(), nullptr, ctx, "s1");
  // A store that exists but cannot be read takes another path than a null store: the client gets
  // the read's own error text.
  FakeStore failing;
  failing.FailNext("GetSkillCatalogSnapshot", util::Error("catalog unreadable"));
  emitSkillCatalogResult(sent.fn(), &failing, ctx, "s1");
  ASSERT_EQ(sent.types(), (std::vector<std::string>{"skill_catalog_result", "memory_list_result",
                                                    "error", "error", "error"}));
  // A new store: the catalog of its domain, never edited or synced, and an empty array.
  const auto& fresh = eventAt<protocol::SkillCatalogResultEvent>(sent, 0);
  EXPECT_EQ(fresh.Meta.Domain, "skill");
  EXPECT_EQ(fresh.Meta.SourceOfTruth, "claude");
  EXPECT_EQ(fresh.Meta.SyncState, "idle");
  // The encoded text is checked, not the record, because only there does an empty array differ
  // from null or a left-out field.
  EXPECT_NE(sent.at(0)->Encode().find(R"("items":[])"), std::string::npos) << sent.at(0)->Encode();
  EXPECT_EQ(eventAt<protocol::MemoryListResultEvent>(sent, 1).Meta.Domain, "memory");
  EXPECT_NE(sent.at(1)->Encode().find(R"("items":[])"), std::string::npos) << sent.at(1)->Encode();
  EXPECT_EQ(eventAt<protocol::ErrorEvent>(sent, 2).Message, "session store unavailable");
  EXPECT_EQ(eventAt<protocol::ErrorEvent>(sent, 3).Message, "session store unavailable");
  EXPECT_EQ(eventAt<protocol::ErrorEvent>(sent, 4).Message, "catalog unreadable");
  EXPECT_EQ(eventAt<protocol::ErrorEvent>(sent, 4).Base.SessionID, "s1");
}

TEST_F(CatalogsTest, LocalSkillEditsAreDraftsThatShadowTheAgentsFiles) {
  // A catalog synced from Codex with one skill from a file.
  data::SkillCatalogSnapshot synced;
  // These values differ from what an edit sets, so the checks below can tell the changed fields
  // from the kept ones: "codex" becomes "claude", "synced" becomes "draft", and the token
  // "skills-1" stays.
  synced.Meta.SourceOfTruth = "codex";
  synced.Meta.SyncState = "synced";
  synced.Meta.VersionToken = "skills-1";
  synced.Meta.LastSyncedAt = util::Time::Unix(1700000000, 0);
  data::SkillDefinition lint;
  lint.Name = "lint";
  lint.Prompt = "file prompt";
  lint.Source = "external";
  lint.SourceOfTruth = "codex";
  lint.SyncState = "synced";
  lint.LastSyncedAt = util::Time::Unix(1700000000, 0);
  synced.Items = {lint};
  ASSERT_TRUE(store->SaveSkillCatalogSnapshot(ctx, synced));

  // A name of blanks counts as missing and is refused before the save, so the catalog is still
  // "synced" afterwards.
  EXPECT_EQ(catalogs.upsertLocalSkill(store.get(), ctx, {.Name = "  "}).error().Message(),
            "skill name is required");
  EXPECT_EQ(skills().Meta.SyncState, "synced");
  EXPECT_EQ(catalogs.upsertLocalSkill(nullptr, ctx, {.Name = "x"}).error().Message(),
            "session store unavailable");

  // The client's Source is not taken over: the item asks for "external" and is stored as "local".
  // Name and prompt are trimmed.
  ASSERT_TRUE(catalogs.upsertLocalSkill(
      store.get(), ctx, {.Name = " deploy ", .Prompt = " ship it ", .Source = "external"}));
  auto snap = skills();
  EXPECT_EQ(snap.Meta.SyncState, "draft");
  EXPECT_EQ(snap.Meta.SourceOfTruth, "claude");
  EXPECT_TRUE(snap.Meta.DriftDetected);
  // An edit keeps the token of the last sync; the pull further down sets the next one.
  EXPECT_EQ(snap.Meta.VersionToken, "skills-1");
  ASSERT_EQ(snap.Items.size(), 2u);
  const auto& deploy = snap.Items[0];
  EXPECT_EQ(deploy.Name, "deploy");
  EXPECT_EQ(deploy.Prompt, "ship it");
  EXPECT_EQ(deploy.Source, "local");
  EXPECT_EQ(deploy.SyncState, "draft");
  EXPECT_TRUE(deploy.Editable);
  EXPECT_TRUE(deploy.DriftDetected);
  EXPECT_FALSE(deploy.UpdatedAt.IsZero());

  // Editing the file's skill makes it a local one, which the next pull keeps over the file.
  ASSERT_TRUE(catalogs.upsertLocalSkill(store.get(), ctx, {.Name = "lint", .Prompt = "mine"}));
  // Both folders are read in a pull for "claude". The lint file meets a local skill of the same
  // name and is dropped, while fmt has no front matter and takes its name from its folder. The
  // result is three items, not four, checked in name order.
  home.Write(".claude/skills/lint/SKILL.md", "---\nname: lint\n---\nfrom the file\n");
  home.Write(".agents/skills/fmt/SKILL.md", "format it\n");
  ASSERT_TRUE(catalogs.syncExternalSkills(store.get(), ctx, "claude"));
  snap = skills();
  ASSERT_EQ(snap.Items.size(), 3u);
  EXPECT_EQ(snap.Items[0].Name, "deploy");
  EXPECT_EQ(snap.Items[1].Name, "fmt");
  EXPECT_EQ(snap.Items[1].Source, "external");
  EXPECT_EQ(snap.Items[2].Name, "lint");
  EXPECT_EQ(snap.Items[2].Prompt, "mine");
  EXPECT_EQ(snap.Items[2].Source, "local");
  // The lint item from the file had a sync time, and the edit replaced the item without carrying
  // it over. A memory edit differs here: it keeps the old time.
  EXPECT_TRUE(snap.Items[2].LastSyncedAt.IsZero());
  EXPECT_EQ(snap.Meta.SyncState, "synced");
  EXPECT_TRUE(snap.Meta.DriftDetected);  // local drafts keep the catalog drifted
  EXPECT_TRUE(snap.Meta.VersionToken.starts_with("skills-")) << snap.Meta.VersionToken;

  // Without local skills and without skill folders a pull ends with an empty, undrifted catalog.
  ASSERT_TRUE(store->SaveSkillCatalogSnapshot(ctx, {}));
  // A missing skill folder is no error for a pull; it just adds no items.
  std::filesystem::remove_all(home.File(".claude"));
  std::filesystem::remove_all(home.File(".agents"));
  ASSERT_TRUE(catalogs.syncExternalSkills(store.get(), ctx, "codex"));
  snap = skills();
  EXPECT_TRUE(snap.Items.empty());
  // The source of truth comes from the argument of the sync, so it is recorded even when no item
  // was found.
  EXPECT_EQ(snap.Meta.SourceOfTruth, "codex");
  EXPECT_FALSE(snap.Meta.DriftDetected);
}

TEST_F(CatalogsTest, LocalMemoriesAreSavedAndWrittenIntoTheProjectMemoryFolder) {
  LogCapture log;
  // The title is checked after trimming and before anything is saved, so a refused edit leaves the
  // catalog empty.
  EXPECT_EQ(catalogs.upsertMemoryItem(store.get(), ctx, {.ID = "x", .Title = " "}, "/w/app")
                .error()
                .Message(),
            "memory title is required");
  EXPECT_TRUE(memories().Items.empty());

  // No ID is given, so one is generated. Title and content are trimmed before both the save and
  // the file.
  ASSERT_TRUE(catalogs.upsertMemoryItem(store.get(), ctx, {.Title = " Style ", .Content = " tabs "},
                                        "/w/app"));
  // The content does not make up for the missing title, so this edit is refused. That leaves three
  // items from the four calls here.
  EXPECT_FALSE(
      catalogs.upsertMemoryItem(store.get(), ctx, {.ID = "bare", .Content = "no title"}, "/w"));
  ASSERT_TRUE(catalogs.upsertMemoryItem(store.get(), ctx, {.ID = "plain", .Title = "T"}, ""));
  ASSERT_TRUE(catalogs.upsertMemoryItem(store.get(), ctx,
                                        {.ID = "ext", .Title = "E", .Source = "team"}, "/w/app"));
  auto snap = memories();
  EXPECT_EQ(snap.Meta.SyncState, "draft");
  EXPECT_EQ(snap.Meta.SourceOfTruth, "claude");
  EXPECT_TRUE(snap.Meta.DriftDetected);
  ASSERT_EQ(snap.Items.size(), 3u);
  // The generated ID is not known beforehand, so its item is found by title.
  std::string generated;
  for (const auto& item : snap.Items) {
    if (item.Title == "Style") generated = item.ID;
    if (item.ID == "ext") {
      EXPECT_EQ(item.Source, "team");
    }
  }
  // "memory-" and the Unix time in nanoseconds: nineteen digits.
  ASSERT_EQ(generated.size(), 7u + 19u) << generated;
  EXPECT_TRUE(generated.starts_with("memory-"));
  EXPECT_EQ(generated.find_first_not_of("0123456789", 7), std::string::npos) << generated;
  // The folder name is the working directory with its slashes turned into dashes: "/w/app" gives
  // "-w-app". The trimmed content gets a line break at its end.
  EXPECT_EQ(ReadAll(memoryFile("-w-app/", generated)),
            "---\nname: " + generated + "\ndescription: Style\n---\ntabs\n");
  // No working directory: the projects folder's own memory folder.
  EXPECT_EQ(ReadAll(memoryFile("", "plain")), "---\nname: plain\ndescription: T\n---\n");
  // Only local memories are written.
  EXPECT_FALSE(std::filesystem::exists(memoryFile("-w-app/", "ext")));

  // Without a title the description line is missing.
  ASSERT_TRUE(catalogs.writeMemoryItemToDisk(localMemory("u", "line\n"), "/w/app"));
  EXPECT_EQ(ReadAll(memoryFile("-w-app/", "u")), "---\nname: u\n---\nline\n");

  // An edit keeps the replaced item's last sync time.
  snap.Items[0].LastSyncedAt = util::Time::Unix(1700000000, 0);
  const std::string kept = snap.Items[0].ID;
  ASSERT_TRUE(store->SaveMemoryCatalogSnapshot(ctx, snap));
  ASSERT_TRUE(catalogs.upsertMemoryItem(store.get(), ctx, {.ID = kept, .Title = "again"}, ""));
  for (const auto& item : memories().Items) {
    if (item.ID == kept) {
      EXPECT_EQ(item.LastSyncedAt, util::Time::Unix(1700000000, 0));
    }
  }
  // The refused edits count here too: a blank title is turned away before any write is tried, so
  // it leaves no warning.
  EXPECT_EQ(log.Count({"failed to write memory to disk"}), 0u) << log.Text();
}

TEST_F(CatalogsTest, MemoryFilesNeverLandOutsideTheMemoryFolder) {
  LogCapture log;
  // These cover climbing out with "..", both kinds of slash, the two dot names and an embedded
  // NUL. The length is given for the last one because a plain literal would end at the NUL and
  // become the harmless "a".
  const std::vector<std::string> unsafe = {
      "../evil", "a/b", "a\\b", ".", "..", std::string("a\0b", 3), "../../outside"};
  for (const auto& id : unsafe) {
    // The edit is saved; only the file is refused, with the WARN line.
    ASSERT_TRUE(catalogs.upsertMemoryItem(store.get(), ctx, {.ID = id, .Title = "t"}, "/w/app"))
        << id;
    // The direct call shows that the check sits in the writer itself and returns an error, whereas
    // the edit above reports success and only logs it.
    auto refused = catalogs.writeMemoryItemToDisk(localMemory(id, ""), "/w/app");
    ASSERT_FALSE(refused) << id;
    EXPECT_NE(refused.error().Message().find("not a plain file name"), std::string::npos);
  }
  // The IDs differ from each other, so each edit adds an item of its own, seven in all.
  EXPECT_EQ(memories().Items.size(), unsafe.size());
  // The writer ran twice for each ID, but the count is one each: the warning comes from the edit,
  // and a direct call only returns its error.
  EXPECT_EQ(log.Count({"[WARN][ws] failed to write memory to disk: id=",
                       "cwd=/w/app err=invalid "
                       "memory id"}),
            unsafe.size())
      << log.Text();
  // Nothing at all was written under the home directory, inside the memory folder or not.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
    // Empty folders are allowed here; only a regular file would show that something was written.
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
  }
}

// The disk write is secondary to the store: the edit still reports success, the item is saved, and
// the failure shows up as a single warning with the ID and folder.
TEST_F(CatalogsTest, AFailedMemoryWriteStillSavesTheEdit) {
  LogCapture log;
  // The Claude projects folder is a file: the memory folder cannot be made.
  home.Write(".claude/projects", "not a folder");
  ASSERT_TRUE(catalogs.upsertMemoryItem(store.get(), ctx, {.ID = "m", .Title = "t"}, "/w"));
  EXPECT_EQ(memories().Items.size(), 1u);
  EXPECT_EQ(log.Count({"failed to write memory to disk: id=m cwd=/w err=create memory dir: "}), 1u)
      << log.Text();
}

TEST_F(CatalogsTest, PullsSendTheirFixedEventSequences) {
  // The front matter has no name, so the skill is called "review" after its folder.
  home.Write(".claude/skills/review/SKILL.md", "---\ndescription: from file\n---\nbody\n");
  // The folder matches the "/w/app" passed to the memory pull below. Without front matter, the
  // item's ID is the file name without its ending, and its title is the heading's text.
  home.Write(".claude/projects/-w-app/memory/notes.md", "# Notes\nremember\n");
  {
    Sent sent;
    catalogs.runSkillSyncPull(store.get(), ctx, "s1", sent.fn());
    // A skill pull sends "skill_sync_result" before the general result; the memory pull below has
    // no such extra event.
    ASSERT_EQ(sent.types(),
              (std::vector<std::string>{"catalog_sync_status", "skill_sync_result",
                                        "catalog_sync_result", "skill_catalog_result"}));
    EXPECT_EQ(eventAt<protocol::CatalogSyncStatusEvent>(sent, 0).Domain, "skill");
    EXPECT_EQ(eventAt<protocol::CatalogSyncStatusEvent>(sent, 0).Meta.SyncState, "syncing");
    EXPECT_EQ(eventAt<protocol::SkillSyncResultEvent>(sent, 1).Message, "skill 同步完成");
    const auto& result = eventAt<protocol::CatalogSyncResultEvent>(sent, 2);
    EXPECT_TRUE(result.Success);
    EXPECT_EQ(result.Message, "skill 同步完成");
    EXPECT_EQ(result.Meta.SyncState, "synced");
    // The event carries the time as text that is empty for a zero time, so any text shows the sync
    // time was set.
    EXPECT_FALSE(result.Meta.LastSyncedAt.empty());
    EXPECT_EQ(eventAt<protocol::SkillCatalogResultEvent>(sent, 3).Items->at(0).Name, "review");
    EXPECT_EQ(launchers.load(), 1);
    const auto meta = skills().Meta;
    EXPECT_EQ(meta.SyncState, "synced");
    EXPECT_EQ(meta.SourceOfTruth, "claude");
    EXPECT_FALSE(meta.LastSyncedAt.IsZero());
    EXPECT_TRUE(meta.LastError.empty());
  }
  {
    Sent sent;
    LogCapture log;
    catalogs.runMemorySyncPull(store.get(), ctx, "s1", "/w/app", "conn-1", "1.2.3.4:5", sent.fn());
    ASSERT_EQ(sent.types(), (std::vector<std::string>{"catalog_sync_status", "catalog_sync_result",
                                                      "memory_list_result"}));
    EXPECT_EQ(eventAt<protocol::CatalogSyncResultEvent>(sent, 1).Message, "memory 同步完成");
    const auto& list = eventAt<protocol::MemoryListResultEvent>(sent, 2);
    ASSERT_EQ(list.Items->size(), 1u);
    EXPECT_EQ(list.Items->at(0).ID, "notes");
    EXPECT_EQ(list.Items->at(0).Title, "Notes");
    EXPECT_EQ(list.Items->at(0).Source, "claude-project-memory");
    EXPECT_EQ(launchers.load(), 1);  // the memory pull makes no launcher
    EXPECT_EQ(log.Count({"memory sync pull: connectionID=conn-1 sessionID=s1 "
                         "remoteAddr=1.2.3.4:5 syncCWD=\"/w/app\" sourceOfTruth=claude"}),
              1u)
        << log.Text();
  }
  {
    // The sync step fails: the catalog is marked failed and keeps its items.
    data::skills::LoaderEnv noHome;
    // The blocks share the fixture's store, so this pull starts from the catalog the first block
    // synced. That is why one item, "review", is still expected after the failure.
    noHome.UserHomeDir = []() -> util::Result<std::string> { return util::Fail("no home"); };
    Catalogs homeless(noHome, [this] { launchers++; });
    Sent sent;
    homeless.runSkillSyncPull(store.get(), ctx, "s1", sent.fn());
    ASSERT_EQ(sent.types(),
              (std::vector<std::string>{"catalog_sync_status", "catalog_sync_result", "error"}));
    const auto& result = eventAt<protocol::CatalogSyncResultEvent>(sent, 1);
    EXPECT_FALSE(result.Success);
    EXPECT_EQ(result.Message, "resolve home dir for skill sync: no home");
    EXPECT_EQ(result.Meta.SyncState, "failed");
    EXPECT_EQ(result.Meta.LastError, "resolve home dir for skill sync: no home");
    EXPECT_EQ(eventAt<protocol::ErrorEvent>(sent, 2).Message,
              "resolve home dir for skill sync: no home");
    const auto snap = skills();
    EXPECT_EQ(snap.Meta.SyncState, "failed");
    EXPECT_EQ(snap.Meta.LastError, "resolve home dir for skill sync: no home");
    EXPECT_EQ(snap.Items.size(), 1u);
    // This instance has a counting callback as well, so the unchanged count shows that a failed
    // pull asks for no launcher.
    EXPECT_EQ(launchers.load(), 1);
  }
  {
    // No store, or the first read fails: one error and nothing else.
    Sent sent;
    catalogs.runSkillSyncPull(nullptr, ctx, "s1", sent.fn());
    catalogs.runMemorySyncPull(nullptr, ctx, "s1", "", "c", "a", sent.fn());
    FakeStore failing;
    failing.FailNext("GetMemoryCatalogSnapshot", util::Error("memory unreadable"));
    catalogs.runMemorySyncPull(&failing, ctx, "s1", "", "c", "a", sent.fn());
    // The first save of a pull stores the "syncing" state. When it fails, the pull stops before
    // "catalog_sync_status" is sent, so the client is not told of a sync that did not start.
    failing.FailNext("SaveSkillCatalogSnapshot", util::Error("disk full"));
    catalogs.runSkillSyncPull(&failing, ctx, "s1", sent.fn());
    ASSERT_EQ(sent.types(), (std::vector<std::string>{"error", "error", "error", "error"}));
    EXPECT_EQ(eventAt<protocol::ErrorEvent>(sent, 0).Message, "session store unavailable");
    EXPECT_EQ(eventAt<protocol::ErrorEvent>(sent, 2).Message, "memory unreadable");
    EXPECT_EQ(eventAt<protocol::ErrorEvent>(sent, 3).Message, "disk full");
  }
}

// Edits saved while a pull runs, and edits at the same time as each other, are all kept: each
// catalog change holds the catalog's lock around its read and its save, and a failing pull
// changes only the metadata it re-reads.
TEST_F(CatalogsTest, FiftyMemoryEditsDuringAPullAreAllStored) {
  constexpr int kEdits = 50;
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing pull" : "succeeding pull");
    // Empties the catalog for each round; otherwise the second would start with the edits of the
    // first, and the count would prove nothing.
    ASSERT_TRUE(store->SaveMemoryCatalogSnapshot(ctx, {}));
    data::skills::LoaderEnv env = files();
    if (failing) {
      // Without a home directory the pull fails; the edits are saved all the same (their files
      // cannot be written).
      env.UserHomeDir = []() -> util::Result<std::string> { return util::Fail("no home"); };
    }
    // An empty callback is enough, because a memory pull does not ask for a launcher. The edits
    // must go through this same instance, since the lock belongs to it and not to the store.
    Catalogs pulling(env, nullptr);
    std::vector<std::thread> editors;
    auto edit = [&](int i) {
      // Each thread writes an ID of its own, m0 to m49, so an edit overwritten by another's save
      // shows up as a missing item.
      EXPECT_TRUE(pulling.upsertMemoryItem(store.get(), ctx,
                                           {.ID = fmt::format("m{}", i), .Title = "t"}, ""));
    };
    Sent sent;
    // Runs on the pull's own thread, inside runMemorySyncPull. The pull must not hold the memory
    // lock while it emits: the edits need that lock, and the join below would wait for them
    // forever.
    CatalogEmit emit = [&](const EventPtr& e) {
      sent.fn()(e);
      // Once the pull has announced itself, the edits start; a failing pull waits for them, so
      // they all land between its "syncing" save and its failure.
      if (!e->Get<protocol::CatalogSyncStatusEvent>()) return;
      for (int i = 0; i < kEdits; ++i) editors.emplace_back(edit, i);
      if (failing) {
        for (auto& t : editors) t.join();
        // Joining a thread twice throws, so the joined ones are removed before the loop after the
        // pull goes over the list again.
        editors.clear();
      }
    };
    pulling.runMemorySyncPull(store.get(), ctx, "", "/w/app", "c", "a", emit);
    // In the succeeding round edits may still be running when the pull returns. They use the store
    // and this instance, so they must end before the catalog is read and the round's objects go
    // away.
    for (auto& t : editors) t.join();
    EXPECT_EQ(sent.types().at(1), "catalog_sync_result");
    EXPECT_EQ(eventAt<protocol::CatalogSyncResultEvent>(sent, 1).Success, !failing);
    const auto snap = memories();
    // There is no memory file for "/w/app", so the fifty items can only come from the edits.
    EXPECT_EQ(snap.Items.size(), static_cast<size_t>(kEdits));
    if (failing) {
      EXPECT_EQ(snap.Meta.SyncState, "failed");
      EXPECT_EQ(snap.Meta.LastError, "resolve home dir for memory sync: no home");
    }
  }
}

TEST(CatalogSessions, WorkingDirectoryAndSourceOfTruthOfASync) {
  auto store = std::make_shared<FakeStore>();
  const auto ctx = util::Background();
  // A record holds two runtimes, one in its projection (the timeline) and one in its summary, and
  // each session below fills just the parts its case needs.
  auto put = [&](std::string id, data::SessionRuntime timeline, data::SessionRuntime summary,
                 std::string source = "") {
    data::SessionRecord rec;
    rec.Summary.ID = id;
    rec.Summary.Source = std::move(source);
    rec.Summary.Runtime = std::move(summary);
    rec.Projection.Runtime = std::move(timeline);
    store->Put(rec);
  };
  // The timeline's folder wins over "/s", and normalising turns "/t/a/../b" into "/t/b".
  put("both", runtime("", "", "/t/a/../b"), runtime("", "", "/s"));
  put("summary", {}, runtime("", "", "/s/"));
  put("none", {}, {});
  put("engine", runtime("", " Codex ", ""), {});
  put("command", {}, runtime("codex --yolo", "", ""));
  put("native", {}, {}, " CODEX-native ");
  // The ".exe" ending is recognised only without a folder in front, so this session counts as
  // "claude".
  put("path", runtime("/opt/codex.exe run", "", ""), {});
  const std::string abs = std::filesystem::current_path().string();
  // Both rounds expect the same answers: a store without the separate runtime metadata interface
  // must lead to the same result through the whole record.
  for (bool withMeta : {true, false}) {
    SCOPED_TRACE(withMeta ? "runtime metadata" : "whole record");
    if (withMeta) {
      store->Offer<data::SessionRuntimeMetaStore>();
    } else {
      store->Withhold<data::SessionRuntimeMetaStore>();
    }
    EXPECT_EQ(resolveCatalogSyncCWD(store.get(), ctx, " both ", "/f"), "/t/b");
    EXPECT_EQ(resolveCatalogSyncCWD(store.get(), ctx, "summary", "/f"), "/s");
    EXPECT_EQ(resolveCatalogSyncCWD(store.get(), ctx, "none", " /f/ "), "/f");
    // A session that was not stored uses the fallback, and a relative one is resolved against the
    // process's current directory.
    EXPECT_EQ(resolveCatalogSyncCWD(store.get(), ctx, "gone", "rel"), abs + "/rel");
    EXPECT_EQ(resolveCatalogSyncCWD(store.get(), ctx, " ", "/f"), "/f");
    // An empty fallback stays empty and does not become the current directory.
    EXPECT_EQ(resolveCatalogSyncCWD(nullptr, ctx, "both", ""), "");
    for (const auto& [id, want] :
         std::vector<std::pair<std::string, std::string>>{{"engine", "codex"},
                                                          {"command", "codex"},
                                                          {"native", "codex"},
                                                          {"path", "claude"},
                                                          {"both", "claude"},
                                                          {"gone", "claude"},
                                                          {"", "claude"}}) {
      EXPECT_EQ(resolveCatalogSourceOfTruth(store.get(), ctx, id), want) << id;
    }
  }
  EXPECT_EQ(resolveCatalogSourceOfTruth(nullptr, ctx, "engine"), "claude");
}

TEST(SessionRuntimes, CommandHeadsAndAgents) {
  // The head is the first word with its case kept; ignoring case is left to the agent checks.
  EXPECT_EQ(commandHead("  Codex  exec x "), "Codex");
  EXPECT_EQ(commandHead(" \t "), "");
  auto rt = [](std::string source, std::string engine, std::string command) {
    return nativetest::runtimeOf("", std::move(command), std::move(source), std::move(engine));
  };
  struct Case {
    data::SessionRuntime runtime;
    bool codex, claude;
  };
  // The two checks are independent: engine "CODEX" with command "claude" satisfies both. A command
  // is matched on the last part of its path, after either kind of slash, and as a whole word, so
  // "codexx" fails. With ".exe" only the bare name matches: "Codex.exe" does, "C:\x\codex.exe"
  // does not.
  const std::vector<Case> cases = {
      {rt(" Codex-Native ", "", ""), true, false},
      {rt("", "CODEX", "claude"), true, true},
      {rt("", "", "/opt/bin/codex resume x"), true, false},
      {rt("", "", "C:\\tools\\codex run"), true, false},
      {rt("", "", "Codex.exe"), true, false},
      {rt("", "", "C:\\x\\codex.exe"), false, false},
      {rt("quarvel", "gpt", "codexx"), false, false},
      {rt("claude-native", "", ""), false, true},
      {rt("", " Claude ", ""), false, true},
      {rt("", "", "/usr/local/bin/claude --resume r"), false, true},
      {rt("", "", "claude.exe"), false, true},
      {rt("", "", ""), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isCodexRuntime(c.runtime), c.codex) << c.runtime.Command << c.runtime.Engine;
    EXPECT_EQ(isClaudeRuntime(c.runtime), c.claude) << c.runtime.Command << c.runtime.Engine;
  }
}

}  // namespace
}  // namespace quarvel::gateway
