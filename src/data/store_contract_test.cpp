// What the native-history code relies on of the store, end to end through its operations: the
// values an upsert keeps, and the transcript import count through saves, appends and upserts.

#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "data/session_store_fixture.h"

namespace quarvel::data {
namespace {

using testing::ErrorText;
using testing::ReplyRow;
using testing::UserRow;

class StoreContractTest : public testing::StoreTest {
 protected:
  // A stored session with a preview, a Claude session id and a creation time of its own.
  SessionSummary Stored() {
    SessionRecord r;
    r.Summary.ID = "own-1";
    r.Summary.Title = "work";
    r.Summary.CreatedAt = kCreated;
    r.Summary.UpdatedAt = kCreated;
    r.Summary.ClaudeSessionUUID = "uuid-1";
    r.Projection.LogEntries = {UserRow("look at the logs")};
    auto up = store->UpsertSession(ctx, r);
    EXPECT_TRUE(up) << ErrorText(up);
    return up ? *up : SessionSummary{};
  }
  const Time kCreated = Time::Unix(1'772'000'000);
};

TEST_F(StoreContractTest, UpsertKeepsStoredValuesForBlankOnes) {
  struct {
    std::string name;
    std::string claudeID;
    Time created;
    std::vector<SnapshotLogEntry> rows;
    std::string wantClaudeID;
    Time wantCreated;
    std::string wantPreview;
  } cases[] = {
      {"blank values keep the stored ones", "", Time(), {}, "uuid-1", Time::Unix(1'772'000'000),
       "look at the logs"},
      {"a blank Claude id is blank", "   ", Time(), {}, "uuid-1", Time::Unix(1'772'000'000),
       "look at the logs"},
      {"given values replace them", "uuid-2", Time::Unix(1'772'100'000), {ReplyRow("all green")},
       "uuid-2", Time::Unix(1'772'100'000), "all green"},
  };
  for (const auto& c : cases) {
    Stored();
    SessionRecord r;
    r.Summary.ID = "own-1";
    r.Summary.ClaudeSessionUUID = c.claudeID;
    r.Summary.CreatedAt = c.created;
    r.Projection.LogEntries = c.rows;
    auto up = store->UpsertSession(ctx, r);
    ASSERT_TRUE(up) << c.name << ": " << ErrorText(up);
    EXPECT_EQ(up->ClaudeSessionUUID, c.wantClaudeID) << c.name;
    EXPECT_EQ(up->CreatedAt, c.wantCreated) << c.name;
    EXPECT_EQ(up->UpdatedAt, c.wantCreated) << c.name;  // a missing update time: the creation time
    EXPECT_EQ(up->LastPreview, c.wantPreview) << c.name;
    auto stored = store->GetSessionSummary(ctx, "own-1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->CreatedAt, c.wantCreated) << c.name;
    EXPECT_EQ(stored->ClaudeSessionUUID, c.wantClaudeID) << c.name;
  }
}

// The import count of a bound transcript: set by the write-back's save, kept by saves that do
// not name it, carried by the records the transcript merge upserts.
TEST_F(StoreContractTest, TranscriptImportCountLifecycle) {
  Stored();
  ProjectionSnapshot p;
  p.LogEntries = {UserRow("look at the logs"), ReplyRow("found it")};
  auto saved = store->SaveProjectionWithOptions(ctx, "own-1", p, {WithJSONLSyncEntryCount(2)});
  ASSERT_TRUE(saved) << ErrorText(saved);
  EXPECT_EQ(saved->JSONLSyncEntryCount, 2);
  p.LogEntries.push_back(UserRow("and now?"));
  auto plain = store->SaveProjection(ctx, "own-1", p);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->JSONLSyncEntryCount, 2);
  auto appended =
      store->AppendSessionLogEntries(ctx, "own-1", {ReplyRow("done")}, {WithJSONLSyncEntryCount(4)});
  ASSERT_TRUE(appended) << ErrorText(appended);
  EXPECT_EQ(appended->JSONLSyncEntryCount, 4);
  auto meta = store->GetSessionRuntimeMetadata(ctx, "own-1");
  ASSERT_TRUE(meta) << ErrorText(meta);
  EXPECT_EQ(meta->Record.Summary.JSONLSyncEntryCount, 4);
  EXPECT_EQ(meta->Record.Summary.EntryCount, 4);

  auto record = store->GetSession(ctx, "own-1");
  ASSERT_TRUE(record);
  record->Projection.LogEntries.push_back(ReplyRow("merged from the transcript"));
  record->Summary.JSONLSyncEntryCount = 5;
  auto up = store->UpsertSession(ctx, *record);
  ASSERT_TRUE(up) << ErrorText(up);
  EXPECT_EQ(up->JSONLSyncEntryCount, 5);
  EXPECT_EQ(up->EntryCount, 5);
  EXPECT_EQ(store->GetSessionSummary(ctx, "own-1")->JSONLSyncEntryCount, 5);
}

// The catalog operations the catalog sync calls: a file that cannot be read or decoded is an
// error naming the catalog, through every reader of it.
TEST_F(StoreContractTest, CatalogReadAndDecodeFailures) {
  std::filesystem::create_directories(store->skillCatalogPath());  // a folder cannot be read
  testing::WriteAll(store->memoryCatalogPath(), "{\"items\":");
  EXPECT_TRUE(ErrorText(store->GetSkillCatalogSnapshot(ctx)).starts_with("read skill catalog: "))
      << ErrorText(store->GetSkillCatalogSnapshot(ctx));
  EXPECT_TRUE(ErrorText(store->ListSkillCatalog(ctx)).starts_with("read skill catalog: "));
  EXPECT_TRUE(ErrorText(store->GetMemoryCatalogSnapshot(ctx)).starts_with("decode memory catalog: "))
      << ErrorText(store->GetMemoryCatalogSnapshot(ctx));
  EXPECT_TRUE(ErrorText(store->ListMemoryCatalog(ctx)).starts_with("decode memory catalog: "));
}

// The catalogs as the catalog sync reads them: whatever the file holds, every read and every
// save gives the normalised catalog.
TEST_F(StoreContractTest, CatalogsReadAndSaveNormalised) {
  testing::WriteAll(store->skillCatalogPath(), R"({"items":[
    {"name":" b ","description":" first ","prompt":" p ","source":"builtin"},
    {"name":"  "},
    {"name":"b","description":"second"},
    {"name":"a","source":"external","sourceOfTruth":"codex","syncState":"synced"}]})");
  testing::WriteAll(store->memoryCatalogPath(), R"({"meta":{"syncState":"failed"},"items":[
    {"id":" old ","title":" t ","content":" c ","updatedAt":"2026-03-01T10:00:00Z"},
    {"id":"","title":"dropped"},
    {"id":"new","source":" external ","updatedAt":"2026-03-02T10:00:00Z"},
    {"id":"old","title":"later copy"}]})");

  auto skills = store->GetSkillCatalogSnapshot(ctx);
  ASSERT_TRUE(skills) << ErrorText(skills);
  EXPECT_EQ(skills->Meta.Domain, "skill");
  EXPECT_EQ(skills->Meta.SourceOfTruth, "claude");
  EXPECT_EQ(skills->Meta.SyncState, "idle");
  ASSERT_EQ(skills->Items.size(), 2u);
  const SkillDefinition& a = skills->Items[0];
  EXPECT_EQ(std::tie(a.Name, a.Source, a.SourceOfTruth, a.SyncState, a.Editable),
            std::tuple("a", "external", "codex", "synced", true));
  const SkillDefinition& b = skills->Items[1];
  EXPECT_EQ(std::tie(b.Name, b.Description, b.Prompt, b.Source, b.SourceOfTruth, b.SyncState,
                     b.Editable),
            std::tuple("b", "first", "p", "builtin", "claude", "idle", false));
  auto listed = store->ListSkillCatalog(ctx);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, skills->Items);

  auto memories = store->GetMemoryCatalogSnapshot(ctx);
  ASSERT_TRUE(memories) << ErrorText(memories);
  EXPECT_EQ(memories->Meta.Domain, "memory");
  EXPECT_EQ(memories->Meta.SyncState, "failed");
  ASSERT_EQ(memories->Items.size(), 2u);
  const MemoryItem& newer = memories->Items[0];
  EXPECT_EQ(std::tie(newer.ID, newer.Source, newer.SyncState, newer.Editable),
            std::tuple("new", "external", "idle", true));
  const MemoryItem& older = memories->Items[1];
  EXPECT_EQ(std::tie(older.ID, older.Title, older.Content, older.Source, older.SyncState),
            std::tuple("old", "t", "c", "local", "draft"));

  // A save normalises what it is given before it replaces the file.
  MemoryCatalogSnapshot raw;
  raw.Items.resize(2);
  raw.Items[0].ID = " m ";
  raw.Items[0].Source = "builtin";
  raw.Items[1].ID = " ";
  ASSERT_TRUE(store->SaveMemoryCatalogSnapshot(ctx, raw));
  auto saved = store->GetMemoryCatalogSnapshot(ctx);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->Items.size(), 1u);
  EXPECT_EQ(saved->Meta.Domain, "memory");
  EXPECT_EQ(saved->Items[0].ID, "m");
  EXPECT_FALSE(saved->Items[0].Editable);
  EXPECT_EQ(saved->Items[0].SyncState, "idle");
}

// The optional operations callers look for at run time are all offered by the file store, and
// an absent store offers none.
TEST_F(StoreContractTest, OptionalInterfacesOfTheFileStore) {
  Store* base = store.get();
  EXPECT_NE(StoreAs<SessionSummaryStore>(base), nullptr);
  EXPECT_NE(StoreAs<SessionRuntimeMetaStore>(base), nullptr);
  EXPECT_NE(StoreAs<NativeSessionDeletionStore>(base), nullptr);
  EXPECT_NE(StoreAs<SessionLogEntryAppendStore>(base), nullptr);
  EXPECT_NE(StoreAs<ProjectionOptionStore>(base), nullptr);
  EXPECT_EQ(StoreAs<SessionSummaryStore>(static_cast<Store*>(nullptr)), nullptr);
  EXPECT_FALSE(StoreAs<SessionSummaryStore>(base)->GetSessionSummary(ctx, "missing"));
  auto meta = StoreAs<SessionRuntimeMetaStore>(base)->GetSessionRuntimeMetadata(ctx, "missing");
  EXPECT_FALSE(meta);
  auto deleted = StoreAs<NativeSessionDeletionStore>(base)->DeletedNativeSessionIDs(ctx);
  ASSERT_TRUE(deleted) << ErrorText(deleted);
  EXPECT_TRUE(deleted->ClaudeSessionIDs.empty());
  EXPECT_TRUE(deleted->CodexThreadIDs.empty());
}

}  // namespace
}  // namespace quarvel::data
