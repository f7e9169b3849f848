// Golden JSON of the event records and the value records they carry.

#include "protocol/events.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>

#include "util/json.h"

namespace quarvel::protocol {
namespace {

// The timestamp pair found in every expected string here that head() builds. It matches because
// enc() resets the time to a default util::Time, which encodes as year 1 in UTC.
constexpr std::string_view kZero = R"("timestamp":"0001-01-01T00:00:00Z")";

// The event's JSON with the time fixed at the zero time, through the shared event value (whose
// encoding is compiled with the records); checks that the counting writer agrees.
template <class R>
std::string enc(R rec) {
  // The record came in by value, so the reset leaves the caller's copy alone. It has to come
  // before MakeEvent, which takes over the record through the move.
  rec.Base.Timestamp = util::Time();
  EventPtr ev = MakeEvent(std::move(rec));
  std::string json = ev->Encode();
  // A size mismatch is reported but does not end the test, so the JSON is still returned and
  // compared by the caller.
  EXPECT_EQ(ev->EncodedSize(), json.size());
  return json;
}

// Builds the front of an expected object and leaves the brace open: callers append their own keys
// and the closing "}". An empty session leaves out the sessionId key, as the encoder does, so
// head("log", "") ends right after the timestamp. Arguments are pasted in without escaping, so
// they must not contain quotes or backslashes.
std::string head(std::string_view type, std::string_view session = "s") {
  std::string h = R"({"type":")" + std::string(type) + "\"," + std::string(kZero);
  if (!session.empty()) h += R"(,"sessionId":")" + std::string(session) + "\"";
  return h;
}

// ---- value records ------------------------------------------------------------------------------

TEST(ValueRecords, NormalizeContextWindowUsage) {
  // Pairs are {used, limit}. {150, 100} is capped to {100, 100}, while {120, 0} stays because a
  // limit of 0 means unknown. {10, -3} shows the order of the steps: the limit becomes 0 first, so
  // 10 is not capped.
  struct Case {
    ContextWindowUsage in, want;
  } cases[] = {
      {{50, 0}, {50, 0}},       {{150, 100}, {100, 100}}, {{-1, -1}, {0, 0}},  {{120, 0}, {120, 0}},
      {{120, 100}, {100, 100}}, {{-5, 0}, {0, 0}},        {{10, -3}, {10, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeContextWindowUsage(c.in), c.want)
        << c.in.TokensUsed << "/" << c.in.TokenLimit;
  }
  // Both counts end up 0 and both keys are omitted when empty, which leaves a bare object.
  EXPECT_EQ(util::json::Encode(NormalizeContextWindowUsage({-1, -1})), "{}");
}

// Encoding a default record shows which keys are written even when empty. Dropping or adding
// kOmitEmpty on a field in records.h changes these strings, and with them what clients receive.
TEST(ValueRecords, AlwaysWrittenKeysAndEmptyRecords) {
  using util::json::Encode;
  // The runtime key carries kOmitEmpty too, yet appears as {}: the flag does not drop a nested
  // record held by value, even when all its members are empty.
  EXPECT_EQ(Encode(SessionSummary{}), R"({"id":"","title":"","runtime":{}})");
  EXPECT_EQ(Encode(HistoryLogEntry{.Kind = "user"}), R"({"kind":"user"})");
  // For an optional, empty means unset rather than zero. Exit code 0 and a blank context are both
  // present values, so their keys appear, whereas the "user" entry above has neither.
  HistoryLogEntry done{.Kind = "terminal"};
  done.ExitCode = 0;
  done.Context = HistoryContext{};
  EXPECT_EQ(Encode(done), R"({"kind":"terminal","exitCode":0,"context":{}})");
  EXPECT_EQ(Encode(FSItem{}), R"({"name":"","is_dir":false,"size":0})");
  EXPECT_EQ(Encode(PermissionRule{.ID = "r"}), R"({"id":"r","enabled":false})");
  // RevokedAt and ActiveSessionID are unset and leave no key, while the three flags are written as
  // false. The times are plain strings, so the fraction .25 comes out exactly as given.
  EXPECT_EQ(Encode(RelayTrustedDevice{.DeviceID = "d",
                                      .DisplayName = "phone",
                                      .FingerprintHex = "ab",
                                      .CreatedAt = "2026-03-01T08:15:02.25Z",
                                      .LastSeenAt = "2026-03-01T09:00:00Z"}),
            R"({"deviceId":"d","displayName":"phone","fingerprintHex":"ab",)"
            R"("createdAt":"2026-03-01T08:15:02.25Z","lastSeenAt":"2026-03-01T09:00:00Z",)"
            R"("connected":false,"currentDevice":false,"revoked":false})");
  EXPECT_EQ(Encode(MemoryItem{}), R"({"id":"","title":"","content":""})");
  EXPECT_EQ(Encode(SkillDefinition{}), R"({"name":""})");
  EXPECT_EQ(Encode(TerminalExecution{}), R"({"executionId":""})");
  EXPECT_EQ(Encode(ImageAttachment{}), R"({"data":""})");
  EXPECT_EQ(Encode(RuntimeProcessItem{}), R"({"pid":0})");
  EXPECT_EQ(Encode(ADBDevice{}), R"({"serial":""})");
  EXPECT_EQ(Encode(RuntimeInfoItem{}), R"({"label":"","available":false})");
  // PendingReview is false here and so is missing from the output, as are the empty diff, lang and
  // reviewStatus.
  EXPECT_EQ(Encode(ReviewFile{.ID = "c", .Path = "p", .Title = "t", .ExecutionID = "e"}),
            R"({"id":"c","path":"p","title":"t","executionId":"e"})");
}

TEST(ValueRecords, AnyJsonValueIsWrittenAsHeld) {
  RuntimeInfoItem item{.Label = "model", .Available = true};
  // Encoding() turns a record into JSON held as a raw value, which is then placed under "meta" as
  // an object and not as a quoted string.
  item.Meta = util::json::RawValue::Encoding(CatalogMetadata{.Domain = "skill"});
  EXPECT_EQ(util::json::Encode(item),
            R"({"label":"model","available":true,"meta":{"domain":"skill"}})");

  auto back = util::json::Decode<RuntimeInfoItem>(
      R"({"label":"x","available":true,"meta":{ "a" : [1, 2.5, "\u00e9", null] }})");
  // Must be an ASSERT, since the next line dereferences the result.
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Meta.Text, R"({"a":[1,2.5,"é",null]})");
  // A null is read as no value at all, so encoding again drops the meta key instead of writing
  // null. The missing "available" key reads as false and is then written, because that field has
  // no kOmitEmpty.
  auto none = util::json::Decode<RuntimeInfoItem>(R"({"label":"x","meta":null})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Meta.Empty());
  EXPECT_EQ(util::json::Encode(*none), R"({"label":"x","available":false})");
}

TEST(ValueRecords, TextIsSanitisedAndMapKeysSorted) {
  SessionHistoryEvent e;
  // The record is built without its constructor, so the type has to be set by hand.
  e.Base.Type = "session_history";
  // The streams are given as stdout, then stderr, and must come out sorted by key. The byte 0xFF
  // is not valid UTF-8 and must come out as U+FFFD, the bytes EF BF BD. Those bytes sit in an
  // ordinary literal between the raw ones because raw literals do not process \x escapes.
  e.RawTerminalByStream = {{"stdout", "a\n"}, {"stderr", "b\xff"}};
  std::string json = enc(e);
  EXPECT_NE(json.find(R"("rawTerminalByStream":{"stderr":"b)"
                      "\xEF\xBF\xBD"
                      R"(","stdout":"a\n"})"),
            std::string::npos)
      << json;
}

// ---- run events ---------------------------------------------------------------------------------

TEST(RunEvents, ExecutionMarks) {
  // A start mark has no exit code yet, and nullopt leaves the key out. The empty stream argument
  // leaves no key either.
  EXPECT_EQ(enc(NewExecutionLogEvent("s", "exec-1", "ls -la", "", "started", std::nullopt)),
            head("log") + R"(,"executionId":"exec-1","msg":"ls -la","phase":"started"})");
  // Exit code 0 is still written, so a client can tell a successful finish from a command that is
  // still running. The msg key stays even when empty.
  EXPECT_EQ(enc(NewExecutionLogEvent("s", "exec-1", "", "", "finished", 0)),
            head("log") + R"(,"executionId":"exec-1","msg":"","phase":"finished","exitCode":0})");
  // With an empty session id the envelope has no sessionId key, hence the empty second argument to
  // head().
  EXPECT_EQ(enc(NewLogEvent("", "out", "stdout")),
            head("log", "") + R"(,"msg":"out","stream":"stdout"})");
}

TEST(RunEvents, ConstructorsAndAlwaysWrittenKeys) {
  // Empty arguments show which keys each event writes regardless: msg for error, content for
  // thinking, visible for ai_status, accepted for compact_result. The ai_status row also shows
  // that run-context keys such as engine come between the envelope and the record's own keys. The
  // compaction row covers trimming: " c1 " becomes "c1", and the blank argument after it leaves no
  // key. The usage rows pass through the normalising step, so {120, 100} is written as 100 of 100.
  struct Case {
    // Encoding happens while the array is being filled, so a size mismatch found by enc() is
    // reported before the loop below compares the strings.
    std::string got, want;
  } cases[] = {
      {enc(NewErrorEvent("s", "", "")), head("error") + R"(,"msg":""})"},
      {enc(NewErrorEventWithCode("s", "m", "st", "session_load_failed")),
       head("error") + R"(,"msg":"m","stack":"st","code":"session_load_failed"})"},
      {enc(NewThinkingEvent("s", "")), head("thinking") + R"(,"content":""})"},
      {enc(NewStepUpdateEvent("s", "Edit a.go", "running", "a.go", "Edit", "vim")),
       head("step_update") +
           R"(,"msg":"Edit a.go","status":"running","target":"a.go","tool":"Edit","command":"vim"})"},
      {enc(NewFileDiffEvent("s", "a.go", "Updating a.go", "@@ -1 +1 @@", "go")),
       head("file_diff") +
           R"(,"path":"a.go","title":"Updating a.go","diff":"@@ -1 +1 @@","lang":"go"})"},
      {enc(NewPromptRequestEvent("s", "等待输入", {"y", "n"})),
       head("prompt_request") + R"(,"msg":"等待输入","options":["y","n"]})"},
      {enc(NewPromptRequestEvent("s", "", {})), head("prompt_request") + "}"},
      {enc(NewAgentStateEvent("s", "IDLE", "", false, "", "", "")),
       head("agent_state") + R"(,"state":"IDLE"})"},
      {enc(NewAgentStateEvent("s", "WAIT_INPUT", "等待输入", true, "claude", "st", "Bash")),
       head("agent_state") +
           R"(,"state":"WAIT_INPUT","msg":"等待输入","awaitInput":true,"command":"claude","step":"st","tool":"Bash"})"},
      {enc(NewAIStatusEvent("s", false, "", "idle", RuntimeMeta{.Engine = "codex"})),
       head("ai_status") + R"(,"engine":"codex","visible":false,"phase":"idle"})"},
      {enc(NewRuntimePhaseEvent("s", "", "", "")), head("runtime_phase") + R"(,"phase":""})"},
      {enc(NewCompactionEvent("s", " c1 ", "   ", "\tmanual\n", " failed! ")),
       head("compaction") + R"(,"contextId":"c1","trigger":"manual","msg":"failed!"})"},
      {enc(NewContextWindowUsageEvent("s", {})), head("context_window_usage") + R"(,"usage":{}})"},
      {enc(NewContextWindowUsageEvent("s", {120, 0})),
       head("context_window_usage") + R"(,"usage":{"tokensUsed":120}})"},
      {enc(NewContextWindowUsageEvent("s", {120, 100})),
       head("context_window_usage") + R"(,"usage":{"tokensUsed":100,"tokenLimit":100}})"},
      {enc(NewContextWindowUsageEvent("s", {-5, 0})),
       head("context_window_usage") + R"(,"usage":{}})"},
      {enc(NewCompactResultEvent("s", false, "")),
       head("compact_result") + R"(,"accepted":false})"},
      {enc(NewCompactResultEvent("s", true, "  busy ")),
       head("compact_result") + R"(,"accepted":true,"error":"busy"})"},
      {enc(NewPermissionAutoAppliedEvent("s", "r1", "session", "git *",
                                         "已按会话权限规则自动允许")),
       head("permission_auto_applied") +
           R"(,"ruleId":"r1","scope":"session","summary":"git *","msg":"已按会话权限规则自动允许"})"},
      {enc(NewCatalogAuthoringResultEvent("s", "memory", "saved", std::nullopt, MemoryItem{})),
       head("catalog_authoring_result") +
           R"(,"domain":"memory","memory":{"id":"","title":"","content":""},"msg":"saved"})"},
  };
  // EXPECT lets the remaining rows run after a mismatch, so one run shows every event whose JSON
  // changed.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // These two records are filled member by member on top of NewBaseEvent, which supplies the type
  // and session id. A percent of 0 is still written, so progress that has just begun is visible.
  ProgressEvent p;
  p.Base = NewBaseEvent("progress", "s");
  EXPECT_EQ(enc(p), head("progress") + R"(,"percent":0})");
  InteractionRequestEvent ir;
  ir.Base = NewBaseEvent("interaction_request", "s");
  // Inside the array the action follows its own rules: the set flag is written, while the empty
  // label and the false Destructive flag leave no key.
  ir.Actions = {InteractionAction{.ID = "ok", .NeedsInput = true}};
  EXPECT_EQ(enc(ir),
            head("interaction_request") + R"(,"actions":[{"id":"ok","needsInput":true}]})");
}

// The eight records whose own keys hide envelope or run-context keys, in both directions.
TEST(RunEvents, HiddenKeysBothWays) {
  struct Case {
    std::string_view type;
    std::string_view key;
    std::function<std::string(std::string_view own, std::string_view meta)> encode;
    // Decodes {"type":..., key: "v"} and returns (own field, run-context field).
    std::function<std::pair<std::string, std::string>(std::string_view json)> decode;
  };
  // Maps a JSON key to the matching run-context member. It returns a reference so that the same
  // lookup can set the value before encoding and read it after decoding. A new key passed to add()
  // needs a branch here.
  auto metaField = [](RuntimeMeta& m, std::string_view key) -> std::string& {
    if (key == "command") return m.Command;
    if (key == "contextId") return m.ContextID;
    if (key == "targetPath") return m.TargetPath;
    if (key == "target") return m.Target;
    if (key == "resumeSessionId") return m.ResumeSessionID;
    if (key == "executionId") return m.ExecutionID;
    if (key == "groupId") return m.GroupID;
    if (key == "groupTitle") return m.GroupTitle;
    if (key == "contextTitle") return m.ContextTitle;
    if (key == "permissionMode") return m.PermissionMode;
    if (key == "source") return m.Source;
    if (key == "cwd") return m.CWD;
    // An unknown key fails the test, but a reference must still be returned, so Model is handed
    // back.
    ADD_FAILURE() << key;
    return m.Model;
  };
  // Builds the encode and decode functions for one record type and one key. The sample's value is
  // unused and serves only to name the type R. Wrapping the lambdas in std::function gives rows
  // for different record types the same C++ type, so they fit in one vector.
  auto make = [&](auto sample, std::string_view key, auto ownOf) {
    using R = decltype(sample);
    // Both inner lambdas capture by copy, so they stay valid after make() returns. The key is
    // copied as a view and still points at the caller's characters; the string literals passed to
    // add() live long enough.
    return std::pair{std::function<std::string(std::string_view, std::string_view)>(
                         [=](std::string_view own, std::string_view meta) {
                           R r{};
                           // Takes the type name from the kind table through R::kKind, so the rows
                           // need not repeat it.
                           r.Base.Type = std::string(KindInfo(R::kKind).Type);
                           // Sets the same JSON key in two places with different text, so the
                           // output shows which of the two was written.
                           ownOf(r) = std::string(own);
                           metaField(r.Base.Meta, key) = std::string(meta);
                           // Encodes the record directly, without enc(), because the row checks
                           // look for fragments and do not depend on the timestamp.
                           return util::json::Encode(r);
                         }),
                     std::function<std::pair<std::string, std::string>(std::string_view)>(
                         [=](std::string_view json) {
                           auto r = util::json::Decode<R>(json);
                           EXPECT_TRUE(r) << json;
                           // Falls back to a default record after a failed decode, so the failure
                           // is reported without dereferencing an empty result.
                           R v = r ? *r : R{};
                           // The pair is deduced as two strings by value, so both are copied out
                           // before v goes out of scope.
                           return std::pair{ownOf(v), metaField(v.Base.Meta, key)};
                         })};
  };
  // The call inside decltype is never run. It names the pair type that make() returns, which is
  // the same for each record, so AgentStateEvent is just a convenient choice.
  std::vector<std::tuple<std::string_view, std::string_view,
                         decltype(make(
                             AgentStateEvent{}, "",
                             [](AgentStateEvent & r) -> auto& { return r.Command; }))>>
      rows;
  // Adds one row for one key of one record. The type name is stored beside the functions so that a
  // failure can say which record it concerns.
  auto add = [&](auto sample, std::string_view key, auto ownOf) {
    using R = decltype(sample);
    rows.emplace_back(KindInfo(R::kKind).Type, key, make(sample, key, ownOf));
  };
  // The explicit std::string& return type matters. Without it the lambda would return a copy, and
  // the assignment in the encode function would change a temporary and leave the record's field
  // empty.
  add(AgentStateEvent{}, "command", [](AgentStateEvent& r) -> std::string& { return r.Command; });
  add(CompactionEvent{}, "contextId",
      [](CompactionEvent& r) -> std::string& { return r.ContextID; });
  add(ErrorEvent{}, "targetPath", [](ErrorEvent& r) -> std::string& { return r.TargetPath; });
  // A record that hides several keys gets one row per key, so each key is tested with the others
  // left empty.
  add(ErrorEvent{}, "command", [](ErrorEvent& r) -> std::string& { return r.Command; });
  using IR = InteractionRequestEvent;
  // An interaction request hides eight run-context keys, more than the other records in this
  // table, and each has a field of its own in the record.
  add(IR{}, "targetPath", [](IR& r) -> std::string& { return r.TargetPath; });
  add(IR{}, "resumeSessionId", [](IR& r) -> std::string& { return r.ResumeSessionID; });
  add(IR{}, "executionId", [](IR& r) -> std::string& { return r.ExecutionID; });
  add(IR{}, "groupId", [](IR& r) -> std::string& { return r.GroupID; });
  add(IR{}, "groupTitle", [](IR& r) -> std::string& { return r.GroupTitle; });
  add(IR{}, "contextId", [](IR& r) -> std::string& { return r.ContextID; });
  add(IR{}, "contextTitle", [](IR& r) -> std::string& { return r.ContextTitle; });
  add(IR{}, "permissionMode", [](IR& r) -> std::string& { return r.PermissionMode; });
  using PL = RuntimeProcessLogResultEvent;
  add(PL{}, "source", [](PL& r) -> std::string& { return r.Source; });
  add(PL{}, "executionId", [](PL& r) -> std::string& { return r.ExecutionID; });
  add(PL{}, "command", [](PL& r) -> std::string& { return r.Command; });
  add(PL{}, "cwd", [](PL& r) -> std::string& { return r.CWD; });
  add(StepUpdateEvent{}, "target", [](StepUpdateEvent& r) -> std::string& { return r.Target; });
  add(StepUpdateEvent{}, "command", [](StepUpdateEvent& r) -> std::string& { return r.Command; });
  add(TaskSnapshotEvent{}, "command",
      [](TaskSnapshotEvent& r) -> std::string& { return r.Command; });

  for (auto& [type, key, fns] : rows) {
    // Adds the record type and key to failure messages inside this pass of the loop, since the
    // checks themselves are the same for all rows.
    SCOPED_TRACE(std::string(type) + " " + std::string(key));
    // Including the quotes and the colon keeps one key from matching another that starts the same
    // way: "target": does not match "targetPath":.
    std::string quotedKey = "\"" + std::string(key) + "\":";
    // With both values set, the record's own must follow the key and the run-context one must
    // appear nowhere in the JSON, not even under a second copy of the key.
    std::string both = fns.first("OWN", "META");
    EXPECT_NE(both.find(quotedKey + "\"OWN\""), std::string::npos) << both;
    EXPECT_EQ(both.find("META"), std::string::npos) << both;
    // A run-context value alone is not written either.
    std::string metaOnly = fns.first("", "META");
    // The key itself must be missing: an empty own field does not let the run-context value
    // through.
    EXPECT_EQ(metaOnly.find(quotedKey), std::string::npos) << metaOnly;
    // In the other direction the value goes to the own field and the run-context member stays
    // empty. The type "x" names no real event, which shows that decoding into a known record does
    // not check the type.
    auto [own, meta] = fns.second(R"({"type":"x",)" + quotedKey + R"("v"})");
    EXPECT_EQ(own, "v");
    EXPECT_EQ(meta, "");
  }

  // Stamping a permission mode on an interaction request whose own field is empty writes none.
  InteractionRequestEvent ir;
  ir.Base = NewBaseEvent("interaction_request", "s");
  EventPtr stamped = ApplyRuntimeMeta(MakeEvent(ir), RuntimeMeta{.PermissionMode = "auto"});
  // The mode is kept on the event in memory, where code calling Meta() finds it, and is missing
  // from the JSON alone.
  EXPECT_EQ(stamped->Meta().PermissionMode, "auto");
  EXPECT_EQ(stamped->Encode().find("permissionMode"), std::string::npos);

  // session_updated's own eventCursor hides the envelope's on reading too.
  auto su =
      util::json::Decode<SessionUpdatedEvent>(R"({"type":"session_updated","eventCursor":5})");
  ASSERT_TRUE(su);
  EXPECT_EQ(su->EventCursor, 5);
  // The envelope's cursor stays 0, so code that reads a decoded session_updated has to take the
  // cursor from the record's own member.
  EXPECT_EQ(su->Base.EventCursor, 0);
}

// ---- session view events ------------------------------------------------------------------------

constexpr std::string_view kEmptyViewTail =
    R"("contextWindowUsage":{},"sessionContext":{},"skillCatalogMeta":{},"memoryCatalogMeta":{},)"
    R"("latest":{},"resumeRuntimeMeta":{}})";

TEST(SessionEvents, HistoryAlwaysWritesItsNestedRecords) {
  // Empty lists, unset optionals and false flags leave no keys, but the summary, usage, context,
  // catalog, latest and resume records are held by value and come out even when blank. Clients can
  // therefore rely on those objects being present.
  SessionHistoryEvent e =
      NewSessionHistoryEvent("s", {}, {}, {}, std::nullopt, {}, std::nullopt, std::nullopt,
                             std::nullopt, {}, {}, {}, {}, {}, {}, false, false, {});
  EXPECT_EQ(enc(e), head("session_history") + R"(,"summary":{"id":"","title":"","runtime":{}},)" +
                        std::string(kEmptyViewTail));

  // A window of one entry that starts at 40 of 100. The constructor is not told about earlier
  // entries but reports hasMoreBefore because the start is above 0. It also normalises the usage,
  // so {150, 100} is written as 100 of 100. Of the two flags near the end, canResume is true and
  // written, and the false one leaves no key.
  HistoryContext step{.ID = "step:1", .Type = "step"};
  SessionHistoryEvent w = NewSessionHistoryWindowEvent(
      "s", SessionSummary{.ID = "s", .Title = "t"}, {HistoryLogEntry{.Kind = "user"}}, 40, 100, {},
      std::nullopt, {}, std::nullopt, step, std::nullopt, {}, {}, {150, 100}, {}, {}, {}, true,
      false, RuntimeMeta{.ResumeSessionID = "r"});
  EXPECT_EQ(enc(w),
            head("session_history") +
                R"(,"summary":{"id":"s","title":"t","runtime":{}},"logEntries":[{"kind":"user"}],)"
                R"("logEntryStart":40,"logEntryTotal":100,"hasMoreBefore":true,)"
                R"("currentStep":{"id":"step:1","type":"step"},)"
                R"("contextWindowUsage":{"tokensUsed":100,"tokenLimit":100},"sessionContext":{},)"
                R"("skillCatalogMeta":{},"memoryCatalogMeta":{},"latest":{},"canResume":true,)"
                R"("resumeRuntimeMeta":{"resumeSessionId":"r"}})");
  // A window starting at 0 has nothing before it, even though the total of 5 exceeds the entries
  // sent. The flag is false and its key is dropped.
  SessionHistoryEvent w0 = NewSessionHistoryWindowEvent("s", {}, {}, 0, 5, {}, std::nullopt, {},
                                                        std::nullopt, std::nullopt, std::nullopt,
                                                        {}, {}, {}, {}, {}, {}, false, false, {});
  EXPECT_FALSE(w0.HasMoreBefore);
  EXPECT_EQ(enc(w0).find("hasMoreBefore"), std::string::npos);
}

TEST(SessionEvents, PagesDeltaAndRanges) {
  // Start 3 of 9 means earlier entries exist, so hasMoreBefore is set. The latest record shows
  // only its nonzero counter.
  EXPECT_EQ(enc(NewSessionHistoryPageEvent("s", {}, 3, 9, {}, {.LogEntryCount = 9})),
            head("session_history_page") +
                R"(,"logEntryStart":3,"logEntryTotal":9,"hasMoreBefore":true,)"
                R"("resumeRuntimeMeta":{},"latest":{"logEntryCount":9}})");
  // A diff page from position 0 writes neither its start nor hasMoreBefore, so a client must read
  // a missing start as 0.
  EXPECT_EQ(enc(NewSessionDiffPageEvent("s", {}, 0, 2, {}, std::nullopt, std::nullopt, {})),
            head("session_diff_page") + R"(,"diffTotal":2,"latest":{}})");
  // The stream name is trimmed. Start and end are both 10, an empty range: the positions are still
  // written but there is no text key.
  EXPECT_EQ(enc(NewSessionTerminalRangeEvent("s", " stderr ", 10, 10, 20, "", {})),
            head("session_terminal_range") +
                R"(,"stream":"stderr","start":10,"end":10,"total":20,"latest":{}})");
  // Execution pages follow the same rule: a start of 1 sets hasMoreBefore. The true argument is
  // the separate includeOutput flag.
  EXPECT_EQ(enc(NewSessionTerminalExecutionPageEvent("s", {TerminalExecution{.ExecutionID = "e"}},
                                                     1, 2, true, {})),
            head("session_terminal_execution_page") +
                R"(,"terminalExecutions":[{"executionId":"e"}],"executionStart":1,)"
                R"("executionTotal":2,"hasMoreBefore":true,"includeOutput":true,"latest":{}})");

  // The usage {-1, 100} is normalised to 0 of 100, so only the limit is written. The first two
  // flags are canResume, false and dropped, and runtimeAlive; the last argument is
  // requiresFullSync.
  SessionDeltaEvent d = NewSessionDeltaEvent("s", {}, {.EventCursor = 3}, {}, {}, {}, std::nullopt,
                                             {}, std::nullopt, std::nullopt, std::nullopt, {}, {},
                                             {-1, 100}, {}, {}, {}, false, true, {}, true);
  EXPECT_EQ(enc(d),
            head("session_delta") +
                R"(,"summary":{"id":"","title":"","runtime":{}},"base":{"eventCursor":3},)"
                R"("latest":{},"contextWindowUsage":{"tokenLimit":100},"sessionContext":{},)"
                R"("skillCatalogMeta":{},"memoryCatalogMeta":{},"runtimeAlive":true,)"
                R"("resumeRuntimeMeta":{},"requiresFullSync":true})");
  // The JSON key "base" belongs to DeltaBase, the counters the delta starts from, while the C++
  // member Base is the event envelope. Reading back checks that the two are not mixed up.
  auto back = util::json::Decode<SessionDeltaEvent>(enc(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->DeltaBase.EventCursor, 3);
  EXPECT_EQ(back->Base.Type, "session_delta");
}

TEST(SessionEvents, ListsStateAndHints) {
  // The list is optional, and its two empty forms differ on the wire: no list gives null, a list
  // without entries gives []. The items key is written in both cases.
  EXPECT_EQ(enc(NewSessionListResultEvent("s", std::nullopt)),
            head("session_list_result") + R"(,"items":null})");
  EXPECT_EQ(enc(NewSessionListResultEvent("s", std::vector<SessionSummary>{})),
            head("session_list_result") + R"(,"items":[]})");
  EXPECT_EQ(enc(NewSessionStateEvent("s", "active", "")),
            head("session_state") + R"(,"state":"active"})");
  EXPECT_EQ(enc(NewSessionStateEvent("s", "closed", "command finished")),
            head("session_state") + R"(,"state":"closed","msg":"command finished"})");
  // The zero numbers and the blank text, which counts as empty, leave nothing but the envelope.
  // The empty session id drops sessionId as well.
  EXPECT_EQ(enc(NewSessionUpdatedEvent("", 0, 0, "  ")), head("session_updated", "") + "}");
  EXPECT_EQ(enc(NewSessionCreatedEvent("s", {.ID = "s"})),
            head("session_created") + R"(,"summary":{"id":"s","title":"","runtime":{}}})");
  // Only runtimeAlive survives a result with nothing to report. The next case sets each argument
  // and so fixes the order of the keys.
  EXPECT_EQ(enc(NewSessionResumeResultEvent("s", 0, false, "", false, 0, "")),
            head("session_resume_result") + R"(,"runtimeAlive":false})");
  EXPECT_EQ(enc(NewSessionResumeResultEvent("s", 12, true, "RUNNING", true, 3, "session resumed")),
            head("session_resume_result") +
                R"(,"latestCursor":12,"runtimeAlive":true,"runtimeState":"RUNNING",)"
                R"("reattaching":true,"replayedCount":3,"msg":"session resumed"})");
  EXPECT_EQ(enc(NewSessionResumeNoticeEvent("s", "error", "error", "Quarvel", "boom")),
            head("session_resume_notice") +
                R"(,"noticeType":"error","level":"error","title":"Quarvel","msg":"boom"})");
  EXPECT_EQ(enc(NewSessionContextResultEvent("s", {})),
            head("session_context_result") + R"(,"sessionContext":{}})");
  // The active group is optional: passing a blank ReviewGroup makes it present and writes {},
  // while the empty group list leaves no key.
  EXPECT_EQ(enc(NewReviewStateEvent("s", {}, ReviewGroup{})),
            head("review_state") + R"(,"activeGroup":{}})");
}

// Sets the TZ variable for the length of a scope and puts the old state back at the end, so that
// local-time output does not depend on the machine running the test. The variable belongs to the
// whole process, so nothing else should be using local time meanwhile.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The text is copied at once, because the pointer from getenv may stop being valid when setenv
    // changes the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read the changed variable; not every local-time function does so by
    // itself.
    tzset();
  }
  // Runs even when the scope is left early, so a changed zone does not leak into later tests. Here
  // too tzset has to follow the change.
  ~ScopedTZ() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Unset when TZ did not exist before, which is different from TZ set to an empty string: the
  // first is restored by removing the variable, the second by setting it to "".
  std::optional<std::string> old_;
};

TEST(SessionEvents, TaskSnapshotLastOutputInLocalTime) {
  {
    // POSIX zone strings count hours west of UTC, so "XST-8" lies eight hours east and prints as
    // +08:00. The instant 1772352902 is 08:15:02 UTC and must therefore be shown as 16:15:02. The
    // 250000000 nanoseconds are written as .25, without trailing zeros.
    ScopedTZ tz("XST-8");
    TaskSnapshotEvent t = NewTaskSnapshotEvent("s", "RUNNING", "", true, false, "claude", "", "", 7,
                                               util::Time::Unix(1772352902, 250000000),
                                               RuntimeMeta{.Engine = "claude"});
    EXPECT_EQ(enc(t), head("task_snapshot") +
                          R"(,"engine":"claude","state":"RUNNING","runtimeAlive":true,)"
                          R"("command":"claude","latestCursor":7,)"
                          R"("lastOutputAt":"2026-03-01T16:15:02.25+08:00"})");
  }
  {
    // This zone is five hours west, yet the zero time must stay in UTC with a Z and not be shifted
    // into the year before. The lastOutputAt key is written even when there has been no output.
    ScopedTZ tz("XST+5");
    TaskSnapshotEvent idle =
        NewTaskSnapshotEvent("s", "IDLE", "", false, false, "", "", "", 0, util::Time(), {});
    EXPECT_EQ(enc(idle), head("task_snapshot") + R"(,"state":"IDLE","runtimeAlive":false,)"
                                                 R"("lastOutputAt":"0001-01-01T00:00:00Z"})");
  }
}

// ---- catalog, file, device and relay events -----------------------------------------------------

TEST(CatalogEvents, Golden) {
  // Several rows come in pairs that separate similar inputs. A missing list is written as null and
  // an empty one as []. A file read with no content still has content and size 0, so an empty file
  // is a normal result. A repeated client action adds "duplicate":true, while a first one has no
  // such key. The process list with nothing to report shrinks to the envelope, unlike the stream
  // and device events, which keep their false flags.
  struct Case {
    // Key order is part of the comparison, so moving a field in a record's table breaks its row
    // even if the values are the same. In adb_frame, for example, seq comes before image.
    std::string got, want;
  } cases[] = {
      {enc(NewSkillCatalogResultEvent("s", {}, std::nullopt)),
       head("skill_catalog_result") + R"(,"meta":{},"items":null})"},
      {enc(NewMemoryListResultEvent("s", {.Domain = "memory"}, std::vector<MemoryItem>{})),
       head("memory_list_result") + R"(,"meta":{"domain":"memory"},"items":[]})"},
      {enc(NewCatalogSyncStatusEvent("s", "skill", {.SyncState = "syncing"})),
       head("catalog_sync_status") + R"(,"domain":"skill","meta":{"syncState":"syncing"}})"},
      {enc(NewCatalogSyncResultEvent("s", "skill", false, "skill catalog sync is already running",
                                     {})),
       head("catalog_sync_result") +
           R"(,"domain":"skill","meta":{},"success":false,"msg":"skill catalog sync is already running"})"},
      {enc(NewSkillSyncResultEvent("s", "skill 同步完成")),
       head("skill_sync_result") + R"(,"msg":"skill 同步完成"})"},
      {enc(NewPermissionRuleListResultEvent("s", false, false, {}, {})),
       head("permission_rule_list_result") +
           R"(,"sessionEnabled":false,"persistentEnabled":false})"},
      {enc(NewRuntimeInfoResultEvent("s", "context", "t", "当前运行上下文快照。", true,
                                     {RuntimeInfoItem{.Label = "cwd"}})),
       head("runtime_info_result") +
           R"(,"query":"context","title":"t","items":[{"label":"cwd","available":false}],)"
           R"("unavailable":true,"msg":"当前运行上下文快照。"})"},
      {enc(NewRuntimeProcessListResultEvent("s", 0, {}, "")),
       head("runtime_process_list_result") + "}"},
      {enc(NewRuntimeProcessLogResultEvent("s", 42, "e", "c", "/w", "src", "o", "", "")),
       head("runtime_process_log_result") +
           R"(,"pid":42,"executionId":"e","command":"c","cwd":"/w","source":"src","stdout":"o"})"},
      {enc(NewFSListResultEvent("s", "", std::nullopt)),
       head("fs_list_result") + R"(,"current_path":"","items":null})"},
      {enc(NewFSListResultEvent("s", "/w", std::vector<FSItem>{{.Name = "a", .IsDir = true}})),
       head("fs_list_result") +
           R"(,"current_path":"/w","items":[{"name":"a","is_dir":true,"size":0}]})"},
      {enc(NewFSReadResultEvent("s", "/w/empty.txt", "", 0, "", "utf-8", true)),
       head("fs_read_result") +
           R"(,"path":"/w/empty.txt","content":"","size":0,"encoding":"utf-8","isText":true})"},
      {enc(NewFSWriteResultEvent("s", "/w/a.go", "x", 1, "go", "utf-8", true)),
       head("fs_write_result") +
           R"(,"path":"/w/a.go","content":"x","size":1,"lang":"go","encoding":"utf-8","isText":true})"},
      {enc(NewMediaPreviewResultEvent("s", "", "/w/a.txt", "", 0, "", "unsupported",
                                      "file is not an image")),
       head("media_preview_result") +
           R"(,"path":"/w/a.txt","status":"unsupported","message":"file is not an image"})"},
      {enc(NewClientActionAckEvent("s", "exec", "c1", "accepted", false)),
       head("client_action_ack") +
           R"(,"action":"exec","clientActionId":"c1","status":"accepted"})"},
      {enc(NewClientActionAckEvent("s", "exec", "c1", "accepted", true)),
       head("client_action_ack") +
           R"(,"action":"exec","clientActionId":"c1","status":"accepted","duplicate":true})"},
      {enc(NewADBDevicesResultEvent("s", {}, "", {}, "", false, false, "", "")),
       head("adb_devices_result") + R"(,"adbAvailable":false,"emulatorAvailable":false})"},
      {enc(NewADBDevicesResultEvent("s", {ADBDevice{.Serial = "x"}}, "x", {"Pixel"}, "Pixel", true,
                                    true, "start", "m")),
       head("adb_devices_result") +
           R"(,"devices":[{"serial":"x"}],"selectedSerial":"x","availableAvds":["Pixel"],)"
           R"("preferredAvd":"Pixel","adbAvailable":true,"emulatorAvailable":true,)"
           R"("suggestedAction":"start","msg":"m"})"},
      {enc(NewADBStreamStateEvent("s", false, "", 0, 0, 0, "")),
       head("adb_stream_state") + R"(,"running":false})"},
      {enc(NewADBFrameEvent("s", "x", "png", "iVBO", 1080, 2400, 1)),
       head("adb_frame") +
           R"(,"serial":"x","format":"png","width":1080,"height":2400,"seq":1,"image":"iVBO"})"},
      {enc(NewADBWebRTCAnswerEvent("s", "x", "answer", "v=0")),
       head("adb_webrtc_answer") + R"(,"serial":"x","sdpType":"answer","sdp":"v=0"})"},
      {enc(NewADBWebRTCStateEvent("s", true, false, "x", 720, 1600, "")),
       head("adb_webrtc_state") +
           R"(,"running":true,"connected":false,"serial":"x","width":720,"height":1600})"},
      {enc(NewRelayDeviceListResultEvent("s", std::nullopt)),
       head("relay_device_list_result") + R"(,"devices":null})"},
      {enc(NewRelayDeviceRegisterResultEvent("s", "", "", "")),
       head("relay_device_register_result") + R"(,"deviceId":"","fingerprintHex":"","status":""})"},
      {enc(NewRelayDeviceRevokeResultEvent("s", "d", "revoked")),
       head("relay_device_revoke_result") + R"(,"deviceId":"d","status":"revoked"})"},
      {enc(NewRelayDeviceRotateResultEvent("s", "ab", "rotated")),
       head("relay_device_rotate_result") + R"(,"nodeFingerprintHex":"ab","status":"rotated"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Every event record decodes from its own encoding into an equal value.
TEST(CatalogEvents, DecodeWhatWasEncoded) {
  CatalogAuthoringResultEvent e =
      NewCatalogAuthoringResultEvent("s", "skill", "m", SkillDefinition{.Name = "n"}, std::nullopt);
  // enc() is not used here because it would wipe the time. The 5 nanoseconds check that the
  // smallest digits survive the round trip.
  e.Base.Timestamp = util::Time::Unix(1772352902, 5);
  // A run-context value has to return to the nested Meta although its key sits at the top level of
  // the JSON.
  e.Base.Meta.Model = "opus";
  auto back = util::json::Decode<CatalogAuthoringResultEvent>(util::json::Encode(e));
  ASSERT_TRUE(back) << back.error().Message();
  // Compares whole records, so a field that is encoded under one key and read under another would
  // show up here.
  EXPECT_EQ(*back, e);

  SessionListResultEvent l =
      NewSessionListResultEvent("s", std::vector<SessionSummary>{{.ID = "a"}});
  auto lb = util::json::Decode<SessionListResultEvent>(util::json::Encode(l));
  ASSERT_TRUE(lb);
  EXPECT_EQ(*lb, l);
  // A null list must be read as unset and not as an empty vector, or encoding it again would turn
  // null into [].
  auto ln =
      util::json::Decode<SessionListResultEvent>(R"({"type":"session_list_result","items":null})");
  ASSERT_TRUE(ln);
  EXPECT_FALSE(ln->Items.has_value());
}

}  // namespace
}  // namespace quarvel::protocol
