/*
 * Checks the normalising functions on small hand-built values, mostly as tables whose failures
 * print the case. Small helpers build rows, records and client actions with fixed times, so each
 * case differs only in the field it is about. The tests go from row de-duplication through
 * projections, whole records and client actions to catalogs. The last one compares the direct row
 * comparison with the joined keys over many row pairs, which guards the two field lists against
 * drifting apart.
 */
#include "data/normalize.h"

#include <gtest/gtest.h>

#include "data/file_store.h"
#include "data/test_lock.h"
#include "util/json.h"

namespace quarvel::data {
namespace {

// Rows share one timestamp by default, so a case that leaves it alone is decided by the other
// fields.
SnapshotLogEntry row(std::string kind, std::string message,
                     std::string ts = "2026-03-01T08:00:00Z") {
  SnapshotLogEntry r;
  r.Kind = std::move(kind);
  r.Message = std::move(message);
  r.Timestamp = std::move(ts);
  return r;
}

TEST(Dedupe, AdjacentRowsTable) {
  // The attachment and label on userB are there to be ignored: for user rows only kind, time and
  // collapsed text decide, and both texts collapse to "fix the bug".
  auto userA = row("user", "fix  the bug");
  auto userB = row("user", "  fix the bug  ");
  TimelineAttachment att;
  att.ID = "a1";
  att.Kind = "image";
  userB.Attachments = {att};
  userB.Label = "命令";
  // An exit code of 0 and no exit code must stay distinct, which would fail if a missing code were
  // read as 0.
  auto term0 = row("terminal", "out");
  term0.ExitCode = 0;
  auto termNone = row("terminal", "out");
  auto a = row("markdown", "A");
  auto b = row("markdown", "B");
  // The row's own timestamp is empty, so the padded one in the context is trimmed and used, and it
  // then equals the default of withTs.
  auto noTs = row("user", "same", "");
  noTs.Context = SnapshotContext{};
  noTs.Context->Timestamp = " 2026-03-01T08:00:00Z ";
  auto withTs = row("user", "same");
  auto step1 = row("step", "");
  step1.Context = SnapshotContext{};
  step1.Context->ID = "s";
  step1.Context->Status = "running";
  auto step2 = step1;
  step2.Context->Status = "done";  // status is not part of the key

  struct Case {
    const char* name;
    std::vector<SnapshotLogEntry> in;
    size_t want;
  } cases[] = {
      {"user rows differing in white space collapse", {userA, userB}, 1},
      {"terminal rows differing in exit code stay", {term0, termNone}, 2},
      {"A B A stays", {a, b, a}, 3},
      {"blank timestamp takes the context's", {noTs, withTs}, 1},
      {"step rows differing only in status collapse", {step1, step2}, 1},
      {"kinds differ", {row("user", "x"), row("markdown", "x")}, 2},
  };
  for (auto& c : cases) {
    // The function takes its rows by value, so c.in stays intact and can be compared with the
    // result. The front check proves that the earlier row of a run is the one kept.
    auto out = dedupeAdjacentLogEntries(c.in);
    EXPECT_EQ(out.size(), c.want) << c.name;
    EXPECT_EQ(out.front(), c.in.front()) << c.name;
  }
}

TEST(Dedupe, KeysUseTheirSeparators) {
  SnapshotLogEntry r = row("user", " a  b ");
  // The literals are split after a separator wherever a hex digit follows, because a \x escape
  // takes in every hex digit after it; "\x1F" directly followed by "2026" would be read as one
  // escape.
  EXPECT_EQ(displayLogEntryDedupeKey(r),
            "user\x1F"
            "2026-03-01T08:00:00Z\x1F"
            "a b");
  // The second attachment shows that empty fields keep their separators and that a size of 0 is
  // written as "0", not left out.
  std::vector<TimelineAttachment> att = {{"i", "image", "n", "m", 12, "p", "s", "src"},
                                         {"j", "", "", "", 0, "", "", ""}};
  EXPECT_EQ(snapshotLogEntryAttachmentDedupeKey(att),
            "i\x1Eimage\x1En\x1Em\x1E"
            "12\x1Ep\x1Es\x1Esrc\x1Dj\x1E\x1E\x1E\x1E"
            "0\x1E\x1E\x1E");
  SnapshotLogEntry t = row("terminal", "m");
  std::string key = snapshotLogEntryDedupeKey(t);
  // 8 row parts and 11 context parts make 19, although this row has no context, exit code or
  // attachments.
  EXPECT_EQ(std::count(key.begin(), key.end(), '\x1F'), 19);
}

TEST(NormalizeProjection, DefaultsAndClamps) {
  struct Case {
    int64_t used, limit, wantUsed, wantLimit;
  } cases[] = {{500, 0, 0, 0}, {900, 800, 800, 800}, {-5, -1, 0, 0}, {10, 100, 10, 100}};
  // The cases cover a zero limit, usage above the limit, both values negative, and a valid pair
  // that must not change.
  for (const auto& c : cases) {
    ProjectionSnapshot p;
    p.ContextWindowUsage = {c.used, c.limit};
    auto n = normalizeProjection(p);
    EXPECT_EQ(n.ContextWindowUsage.TokensUsed, c.wantUsed);
    EXPECT_EQ(n.ContextWindowUsage.TokenLimit, c.wantLimit);
  }
  ProjectionSnapshot p;
  // An unknown stream must survive next to the two that are added empty.
  p.RawTerminalByStream["extra"] = "x";
  auto n = normalizeProjection(p);
  EXPECT_EQ(n.RawTerminalByStream, (std::map<std::string, util::SharedText>{
                                       {"extra", "x"}, {"stderr", ""}, {"stdout", ""}}));
  EXPECT_EQ(n.SkillCatalogMeta.Domain, "skill");
  EXPECT_EQ(n.MemoryCatalogMeta.Domain, "memory");
  EXPECT_EQ(n.MemoryCatalogMeta.SourceOfTruth, "claude");
  EXPECT_EQ(n.MemoryCatalogMeta.SyncState, "idle");
}

SessionRecord recordWithID(std::string id) {
  SessionRecord r;
  r.Summary.ID = std::move(id);
  return r;
}

TEST(NormalizeRecord, NativeSourceTable) {
  struct Case {
    const char* name;
    SessionRecord in;
    std::string wantSource, wantOwnership;
    bool wantExternal;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"codex thread id", recordWithID("codex-thread:abc"), "codex-native", "codex-native", true});
  {
    // The ID prefix alone would give claude-native, but ownership is checked first. It matches
    // despite its case and trailing space, and the stored spelling is kept.
    auto r = recordWithID("claude-session:abc");
    r.Summary.Ownership = "QUARVEL ";
    cases.push_back({"own ownership wins over prefix", r, "quarvel", "QUARVEL ", false});
  }
  {
    // Both runtimes have no command, so the controller's current command decides, and only because
    // the session is marked external.
    auto r = recordWithID("x1");
    r.Summary.External = true;
    r.Projection.Controller.CurrentCommand = "claude --resume abc";
    cases.push_back({"external claude command", r, "claude-native", "claude-native", true});
  }
  {
    // "claudex" is neither "claude" nor starts with "claude ", so no native source is found. The
    // source falls back to quarvel, while the ownership of an external session stays empty.
    auto r = recordWithID("x2");
    r.Summary.External = true;
    r.Projection.Controller.CurrentCommand = "claudex";
    cases.push_back({"external claudex", r, "quarvel", "", true});
  }
  cases.push_back({"own session", recordWithID("session-1"), "quarvel", "quarvel", false});
  for (auto& c : cases) {
    auto n = normalizeSessionRecord(c.in, Time());
    // The summary, its runtime and the projection's runtime must agree on the source after the
    // defaults and the two-way merge.
    EXPECT_EQ(n.Summary.Source, c.wantSource) << c.name;
    EXPECT_EQ(n.Summary.Runtime.Source, c.wantSource) << c.name;
    EXPECT_EQ(n.Projection.Runtime.Source, c.wantSource) << c.name;
    EXPECT_EQ(n.Summary.Ownership, c.wantOwnership) << c.name;
    EXPECT_EQ(n.Summary.External, c.wantExternal) << c.name;
  }
}

TEST(NormalizeRecord, RuntimeMergeAndExecutionActive) {
  SessionRuntime base, overlay;
  // The blank overlay CWD must not replace the base value, whose trailing space is kept, and the
  // overlay's zero SourceSize must not replace 7.
  base.CWD = "/base ";
  overlay.CWD = "   ";
  overlay.Engine = "codex";
  base.SourceSize = 7;
  auto m = mergeSessionRuntime(base, overlay);
  EXPECT_EQ(m.CWD, "/base ");
  EXPECT_EQ(m.Engine, "codex");
  EXPECT_EQ(m.SourceSize, 7);

  // " IDLE " is trimmed and inactive, while "idle" is active because the comparison respects case.
  for (auto [state, active] :
       {std::pair{"", false}, {" IDLE ", false}, {"idle", true}, {"RUNNING", true}}) {
    auto r = recordWithID("s");
    r.Projection.Controller.State = state;
    EXPECT_EQ(normalizeSessionRecord(r, Time()).Summary.ExecutionActive, active) << state;
  }
}

TEST(NormalizeRecord, LightFormKeepsStoredSummary) {
  auto r = recordWithID("s");
  // The record has no rows, so an entry count of 12 afterwards can only be the stored one and not
  // a fresh count.
  r.Summary.Title = "Stored title";
  r.Summary.LastPreview = "stored preview";
  r.Summary.EntryCount = 12;
  auto light = normalizeSessionRecordLightweight(r);
  EXPECT_EQ(light.Summary.EntryCount, 12);
  EXPECT_EQ(light.Summary.LastPreview, "stored preview");
  FileStore store("/unused");
  store.cacheSessionMetaLocked(lock, r);
  // The padded ID is expected to find the entry cached for "s", and the blank ID below to find
  // nothing.
  auto [meta, found] = store.sessionMetaLocked(lock, " s ");
  ASSERT_TRUE(found);
  EXPECT_EQ(meta.Summary.EntryCount, 12);
  EXPECT_EQ(meta.Summary.Title, "Stored title");
  EXPECT_EQ(meta.Summary.LastPreview, "stored preview");
  EXPECT_FALSE(store.sessionMetaLocked(lock, " ").second);
}

ClientActionRecord action(std::string id, int64_t sec) {
  ClientActionRecord a;
  a.ClientActionID = std::move(id);
  // Zero seconds stands for the zero Time, meaning a record without an acknowledgement time.
  a.AckedAt = sec ? Time::Unix(sec) : Time();
  return a;
}

TEST(ClientActions, NewestPerIdSurvivesAtItsPlace) {
  // Read from the end, the blank ID is skipped, a at 3 and b at 2 are taken, and a at 1 is a
  // duplicate. The result is b, then a at 3; a limit of 1 then removes b.
  std::vector<ClientActionRecord> in = {action("a", 1), action(" b ", 2), action("a", 3),
                                        action("  ", 4)};
  auto out = normalizeClientActionRecords(in, Time(), std::chrono::nanoseconds(0), 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].ClientActionID, "b");
  EXPECT_EQ(out[1].AckedAt, Time::Unix(3));
  auto limited = normalizeClientActionRecords(in, Time(), std::chrono::nanoseconds(0), 1);
  ASSERT_EQ(limited.size(), 1u);
  EXPECT_EQ(limited[0].AckedAt, Time::Unix(3));

  Time now = Time::Unix(100000);
  // 24 hours are 86400 seconds, so the cutoff is 13600. "old" lies at 10000 and expires, while
  // "never" has no time and stays.
  auto ttl = std::chrono::hours(24);
  auto kept = normalizeClientActionRecords({action("old", 100000 - 25 * 3600), action("never", 0)},
                                           now, ttl, 0);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].ClientActionID, "never");
}

TEST(Catalogs, SkillsMemoriesAndRules) {
  // Of the four, the blank name is dropped and the second "b" loses to the first. " a " sorts
  // first once trimmed, and its builtin source makes it read-only and idle, where the defaulted
  // local source gives draft.
  std::vector<SkillDefinition> skills(4);
  skills[0].Name = "b";
  skills[0].Description = "first";
  skills[1].Name = " a ";
  skills[1].Source = "builtin";
  skills[2].Name = "b";
  skills[2].Description = "second";
  skills[3].Name = "  ";
  auto s = normalizeSkillCatalog(skills);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].Name, "a");
  EXPECT_FALSE(s[0].Editable);
  EXPECT_EQ(s[0].SyncState, "idle");
  EXPECT_EQ(s[1].Description, "first");
  EXPECT_EQ(s[1].Source, "local");
  EXPECT_EQ(s[1].SyncState, "draft");
  EXPECT_TRUE(s[1].Editable);

  // The newer item comes second in the input, so finding it first proves the descending order.
  std::vector<MemoryItem> mems(2);
  mems[0].ID = "old";
  mems[0].UpdatedAt = Time::Unix(1);
  mems[1].ID = "new";
  mems[1].Source = " external ";
  mems[1].UpdatedAt = Time::Unix(2);
  auto m = normalizeMemoryCatalog(mems);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].ID, "new");
  EXPECT_EQ(m[0].Source, "external");
  EXPECT_EQ(m[0].SyncState, "idle");

  // Both IDs trim to "r", so one rule remains, with its engine and command head trimmed and
  // lower-cased and its empty scope and kind filled in.
  std::vector<PermissionRule> rules(2);
  rules[0].ID = "r";
  rules[0].Engine = "Claude ";
  rules[0].CommandHead = " NPM";
  rules[1].ID = " r";
  auto r = normalizePermissionRules(rules);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Engine, "claude");
  EXPECT_EQ(r[0].CommandHead, "npm");
  EXPECT_EQ(r[0].Scope, "session");
  EXPECT_EQ(r[0].Kind, "generic");
}

TEST(SessionContextNormalize, TrimsSortsAndSetsConfigured) {
  SessionContext c;
  c.EnabledSkillNames = {" b", "a", "b", " "};
  auto n = normalizeSessionContext(c);
  EXPECT_EQ(n.EnabledSkillNames, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(n.Configured);
  SessionContext none;
  // Empty lists must not clear a flag that was already set.
  none.Configured = true;
  EXPECT_TRUE(normalizeSessionContext(none).Configured);
}

}  // namespace
}  // namespace quarvel::data

namespace quarvel::data {
namespace {

// The part-by-part comparison agrees with comparing the joined keys.
TEST(Dedupe, EquivalenceMatchesKeys) {
  // 3 kinds, 3 messages, 2 timestamps and 4 stages of exit code and context give 72 rows. Changes
  // to r build up, so each stage adds to the one before.
  std::vector<SnapshotLogEntry> rows;
  for (const char* kind : {"user", "terminal", "step"}) {
    for (const char* msg : {"a  b", "a b", "c"}) {
      for (const char* ts : {"", "t1"}) {
        SnapshotLogEntry r;
        r.Kind = kind;
        r.Message = msg;
        r.Timestamp = ts;
        rows.push_back(r);
        r.ExitCode = 0;
        rows.push_back(r);
        r.Context = SnapshotContext{};
        // Together with the empty row timestamp this gives the same display time as the rows
        // stamped "t1", so the fallback is covered as well.
        r.Context->Timestamp = "t1";
        r.Context->Status = "x";
        rows.push_back(r);
        r.Context->Tool = "bash";
        rows.push_back(r);
      }
    }
  }
  // Each row meets every row, itself included, and each pair is tried in both orders, which makes
  // 5184 comparisons.
  for (const auto& a : rows)
    for (const auto& b : rows) {
      // Of the three kinds used here, only "user" belongs to the group compared by the short key.
      bool display = a.Kind == "user";
      bool want = a.Kind == b.Kind &&
                  (display ? displayLogEntryDedupeKey(a) == displayLogEntryDedupeKey(b)
                           : snapshotLogEntryDedupeKey(a) == snapshotLogEntryDedupeKey(b));
      EXPECT_EQ(equivalentAdjacentLogEntry(a, b), want)
          << util::json::Encode(a) << " " << util::json::Encode(b);
    }
}

}  // namespace
}  // namespace quarvel::data
