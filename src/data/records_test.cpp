/*
 * Pins the JSON text of the store's record types by comparing encoded strings, so key order, key
 * spelling and the choice of which empty values to leave out all count as behaviour: changing any
 * of them breaks a test here. Decoding is checked by round trips and by handwritten input. The
 * closing tests cover how save options combine and how an optional store interface is found with a
 * cast.
 */
#include "data/records.h"

#include <gtest/gtest.h>

#include "data/file_store.h"
#include "data/store.h"
#include "util/json.h"

namespace quarvel::data {
namespace {

using util::json::Decode;
using util::json::Encode;

TEST(StoreRecordJSON, EmptySummaryWritesRuntimeAndZeroTimes) {
  SessionSummary s;
  EXPECT_EQ(Encode(s), R"({"id":"","title":"","createdAt":"0001-01-01T00:00:00Z",)"
                       R"("updatedAt":"0001-01-01T00:00:00Z","runtime":{}})");
  // Equality after the round trip shows that keys left out of the text come back as the defaults
  // they had.
  auto back = Decode<SessionSummary>(Encode(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(StoreRecordJSON, TimesKeepNanosecondsAndZone) {
  SessionSummary s;
  s.CreatedAt = util::Time::Unix(1772352000, 799669385, 0);
  // The third argument is an offset in seconds: 8 * 3600 moves the written clock from 08:00 to
  // 16:00 for the same second. The fraction 500000000 is written as .5, without trailing zeros.
  s.UpdatedAt = util::Time::Unix(1772352000, 500000000, 8 * 3600);
  std::string text = Encode(s);
  EXPECT_NE(text.find(R"("createdAt":"2026-03-01T08:00:00.799669385Z")"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("updatedAt":"2026-03-01T16:00:00.5+08:00")"), std::string::npos) << text;
  auto back = Decode<SessionSummary>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->CreatedAt, s.CreatedAt);
  EXPECT_EQ(back->UpdatedAt, s.UpdatedAt);  // offset included
}

TEST(StoreRecordJSON, ExitCodeZeroIsWrittenAbsentIsNot) {
  SnapshotLogEntry row;
  row.Kind = "terminal";
  EXPECT_EQ(Encode(row), R"({"kind":"terminal"})");
  // Assigning 0 makes the field present, so an exit code of zero stays distinct from no exit code
  // at all.
  row.ExitCode = 0;
  EXPECT_EQ(Encode(row), R"({"kind":"terminal","exitCode":0})");
}

TEST(StoreRecordJSON, EmptyProjectionWritesNestedRecordsOnly) {
  ProjectionSnapshot p;
  EXPECT_EQ(Encode(p),
            R"({"controller":{"sessionId":"","state":"","activeMeta":{},"recentDiff":{}},)"
            R"("runtime":{},"contextWindowUsage":{},"sessionContext":{},)"
            R"("skillCatalogMeta":{"lastSyncedAt":"0001-01-01T00:00:00Z"},)"
            R"("memoryCatalogMeta":{"lastSyncedAt":"0001-01-01T00:00:00Z"}})");
}

TEST(StoreRecordJSON, RuleSnapshotAndRuleAlwaysWriteEnabled) {
  PermissionRuleSnapshot snap;
  EXPECT_EQ(Encode(snap), R"({"enabled":false})");
  PermissionRule r;
  r.ID = "r1";
  EXPECT_EQ(Encode(r), R"({"id":"r1","enabled":false,"createdAt":"0001-01-01T00:00:00Z",)"
                       R"("lastMatchedAt":"0001-01-01T00:00:00Z"})");
}

TEST(StoreRecordJSON, CountsUseFieldNamesAsKeys) {
  // Five different values, so two swapped fields would show in the text.
  SessionProjectionCounts c{1, 2, 3, 4, 5};
  EXPECT_EQ(Encode(c), R"({"LogEntryCount":1,"DiffCount":2,"TerminalExecutionCount":3,)"
                       R"("TerminalStdoutLength":4,"TerminalStderrLength":5})");
}

TEST(StoreRecordJSON, ReviewFileAndClientActionKeyOrder) {
  // Initialised by position, so reordering the struct's members breaks this test even if the JSON
  // keys stay in order.
  ReviewFile f{"c", "t", "p", "d", "go", true, "e", "pending"};
  EXPECT_EQ(Encode(f), R"({"contextId":"c","title":"t","path":"p","diff":"d","lang":"go",)"
                       R"("pendingReview":true,"executionId":"e","reviewStatus":"pending"})");
  ClientActionRecord a;
  EXPECT_EQ(Encode(a), R"({"clientActionId":"","action":"","status":"",)"
                       R"("ackedAt":"0001-01-01T00:00:00Z"})");
}

TEST(StoreRecordJSON, DecodingIgnoresUnknownKeysAndKeepsMissingEmpty) {
  auto r = Decode<SessionRecord>(
      R"({"summary":{"id":"s","extra":1},"projection":{"logEntries":[{"kind":"user"}]},"x":[]})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Summary.ID, "s");
  ASSERT_EQ(r->Projection.LogEntries.size(), 1u);
  EXPECT_TRUE(r->ClientActions.empty());
  // Unlike an unknown key, a known key with the wrong kind of value, here a quoted 3, fails the
  // whole decode.
  EXPECT_FALSE(Decode<SessionRecord>(R"({"summary":{"entryCount":"3"}})"));
}

TEST(SaveOptions, AppliedInOrderToFreshOptions) {
  EXPECT_FALSE(ApplyProjectionSaveOptions({}).JSONLSyncEntryCount.has_value());
  // The null option is skipped, and the later 0 replaces the earlier 5.
  auto o =
      ApplyProjectionSaveOptions({WithJSONLSyncEntryCount(5), nullptr, WithJSONLSyncEntryCount(0)});
  ASSERT_TRUE(o.JSONLSyncEntryCount.has_value());
  EXPECT_EQ(*o.JSONLSyncEntryCount, 0);  // a present zero, written as omitted
  SessionSummary s;
  s.JSONLSyncEntryCount = *o.JSONLSyncEntryCount;
  EXPECT_EQ(Encode(s).find("jsonlSyncEntryCount"), std::string::npos);
}

// A store offering only one optional interface is found by it and by no other.
class OnlySummaries : public SessionSummaryStore {
 public:
  Result<SessionSummary> GetSessionSummary(const ContextPtr&, const std::string& id) override {
    SessionSummary s;
    s.ID = id;
    return s;
  }
};

TEST(OptionalInterfaces, DiscoveredAtRunTime) {
  OnlySummaries impl;
  SessionSummaryStore* base = &impl;
  // OnlySummaries derives from neither of the other two interfaces, so those casts give null at
  // run time and a caller can test for support.
  EXPECT_NE(dynamic_cast<SessionSummaryStore*>(base), nullptr);
  EXPECT_EQ(dynamic_cast<SessionHistoryWindowStore*>(base), nullptr);
  EXPECT_EQ(dynamic_cast<ProjectionOptionStore*>(base), nullptr);
}

}  // namespace
}  // namespace quarvel::data
