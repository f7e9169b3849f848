// Decoding client messages: every action's record, hidden keys, types, nulls, unknown keys and
// the error texts.

#include "protocol/client_message.h"

#include <gtest/gtest.h>

#include <set>

#include "util/json.h"

namespace quarvel::protocol {
namespace {

// Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function that
// returns one. After a failure the caller goes on with a default request, whose Record is
// std::monostate, so Get gives nullptr for a record type. The message text is part of the failure
// output, which identifies the input when a test decodes several.
ClientRequest mustDecode(std::string_view text) {
  auto r = DecodeClientMessage(text);
  EXPECT_TRUE(r.has_value()) << text << " -> " << (r ? "" : r.error().Message());
  return r ? std::move(*r) : ClientRequest{};
}

// Encodes whichever record the variant holds, so a test can compare texts without naming the type.
// The branch is chosen at compile time, which keeps Encode from being instantiated for
// std::monostate, and an envelope-only request gives the empty string.
std::string encodeRecord(const ClientRequest& req) {
  return std::visit(
      [](const auto& rec) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(rec)>, std::monostate>)
          return "";
        else
          return util::json::Encode(rec);
      },
      req.Record);
}

// One message per record with every own key filled, written in the record's key order: decoding
// and encoding it again must give the same text, so every key, type and position is checked.
TEST(ClientMessage, EveryRecordRoundTrips) {
  // The run-context keys in their order, less the ones the record hides.
  auto meta = [](std::set<std::string_view> hidden) {
    // The order of this list matters twice: the encoder must write the keys in this order, and a
    // key's place gives its value. "source" gets "r1" and "sourcePath" gets "r25", so two fields
    // swapped in the decoder show up as swapped values. A new run-context key has to be inserted
    // at its encoding position, which shifts the numbers after it without harm.
    static constexpr std::string_view kKeys[] = {"source",
                                                 "skillName",
                                                 "target",
                                                 "targetType",
                                                 "targetPath",
                                                 "resultView",
                                                 "resumeSessionId",
                                                 "executionId",
                                                 "groupId",
                                                 "groupTitle",
                                                 "contextId",
                                                 "contextTitle",
                                                 "targetText",
                                                 "command",
                                                 "engine",
                                                 "model",
                                                 "reasoningEffort",
                                                 "codexSandboxMode",
                                                 "cwd",
                                                 "permissionMode",
                                                 "permissionRequestId",
                                                 "claudeSessionUUID",
                                                 "claudeLifecycle",
                                                 "blockingKind",
                                                 "sourcePath"};
    std::string out;
    int n = 0;
    for (auto k : kKeys) {
      // Counts hidden keys too, so a key keeps its number in every message. With "cwd" hidden the
      // values run from r18 for "codexSandboxMode" straight to r20 for "permissionMode".
      ++n;
      if (hidden.count(k)) continue;
      // Each entry ends in a comma, which is correct even for the last one because the three
      // numeric keys follow.
      out += "\"" + std::string(k) + "\":\"r" + std::to_string(n) + "\",";
    }
    // The numbers continue the count of the 25 text keys, and the negative one shows that the sign
    // of a 64-bit time survives. No braces are written, so a case can place these keys at the
    // start, in the middle or at the end of its object.
    return out + R"("sourceSize":26,"sourceModUnixNs":-27,"sourceEntryCount":28)";
  };
  // json owns its text because several cases are joined from pieces at run time. An empty record
  // skips the comparison of the record name for that case, as for session_resume, but its round
  // trip is still checked. A case must give its keys in encoding order and leave out optional keys
  // that the encoder would drop when empty, or the texts differ although the decoding is right.
  struct Case {
    std::string json;
    std::string_view record;
  } cases[] = {
      {R"({"action":"session_list","sessionId":"s","clientActionId":"c","cwd":"/w"})",
       "SessionListRequestEvent"},
      {R"({"action":"session_create","title":"t","cwd":"/w","reason":"auto_bind"})",
       "SessionCreateRequestEvent"},
      {R"({"action":"session_load","sessionId":"s","cwd":"/w","reason":"r","limit":40})",
       "SessionLoadRequestEvent"},
      {R"({"action":"session_resume",)" + meta({"cwd"}) + "," +
           R"("sessionId":"s","cwd":"/w","reason":"r","lastSeenEventCursor":12,)" +
           R"("lastKnownRuntimeState":"RUNNING","limit":3})",
       ""},
      {R"({"action":"session_delete","sessionId":"s"})", "SessionDeleteRequestEvent"},
      {R"({"action":"session_delta_get","sessionId":"s","cwd":"/w","reason":"r","known":)"
       R"({"eventCursor":1,"logEntryCount":2,"diffCount":3,"terminalExecutionCount":4,)"
       R"("terminalStdoutLength":5,"terminalStderrLength":6}})",
       "SessionDeltaRequestEvent"},
      {R"({"action":"session_history_page","sessionId":"s","cwd":"/w","before":9,"limit":3})",
       "SessionHistoryPageRequestEvent"},
      {R"({"action":"session_diff_page_get","sessionId":"s","cwd":"/w","before":9,"limit":3})",
       "SessionDiffPageRequestEvent"},
      {R"({"action":"session_terminal_range_get","sessionId":"s","cwd":"/w","stream":"stderr",)"
       R"("start":100,"limit":50})",
       "SessionTerminalRangeRequestEvent"},
      {R"({"action":"session_terminal_execution_page_get","sessionId":"s","cwd":"/w","before":2,)"
       R"("limit":3,"includeOutput":true})",
       "SessionTerminalExecutionPageRequestEvent"},
      {R"({"action":"session_context_update","enabledSkillNames":["a","b"],"enabledMemoryIds":["m"]})",
       "SessionContextUpdateRequestEvent"},
      {R"({"action":"context_window_usage_get","sessionId":"s","cwd":"/w"})",
       "ContextWindowUsageRequestEvent"},
      {R"({"action":"context_windows_usage_get","sessionId":"s","cwd":"/w"})",
       "ContextWindowUsageRequestEvent"},
      {R"({"action":"ping","pingId":"p-1"})", "PingRequest"},
      {R"({"action":"exec","sessionId":"s","clientActionId":"c","cmd":"ls -la","cwd":"/w",)"
       R"("mode":"pty","permissionMode":"auto","inputData":"hi",)" +
           meta({"cwd", "permissionMode"}) + "}",
       "ExecRequestEvent"},
      {R"({"action":"input","data":"yes","permissionMode":"auto","imageAttachments":[)"
       R"({"name":"a.png","mimeType":"image/png","data":"AAAA"},{"data":""}],)" +
           meta({"permissionMode"}) + "}",
       "InputRequestEvent"},
      {R"({"action":"ai_turn","engine":"codex","data":"fix it","cwd":"/w","permissionMode":"auto",)"
       R"("imageAttachments":[{"data":"QQ=="}],)" +
           meta({"engine", "cwd", "permissionMode"}) + "}",
       "AITurnRequestEvent"},
      {R"({"action":"compact","cwd":"/w","engine":"claude","permissionMode":"default",)" +
           meta({"cwd", "engine", "permissionMode"}) + "}",
       "CompactRequestEvent"},
      {R"({"action":"slash_command","command":"/review","cwd":"/w","engine":"claude",)"
       R"("permissionMode":"auto","targetType":"diff","targetPath":"a.go","targetDiff":"@@",)"
       R"("targetTitle":"t","contextId":"c","contextTitle":"ct","targetText":"x","targetStack":"st"})",
       "SlashCommandRequestEvent"},
      {R"({"action":"skill_exec","name":"review","engine":"codex","cwd":"/w","target":"t",)"
       R"("targetType":"file","targetPath":"a.go","targetDiff":"@@","targetTitle":"tt",)"
       R"("resultView":"markdown","contextId":"c","contextTitle":"ct","targetText":"x",)"
       R"("targetStack":"st"})",
       "SkillRequestEvent"},
      {R"({"action":"plan_decision","decision":"approve","sessionId":"s","executionId":"e",)"
       R"("groupId":"g","groupTitle":"gt","contextId":"c","contextTitle":"ct",)"
       R"("promptMessage":"p","permissionMode":"auto","resumeSessionId":"r","command":"claude",)"
       R"("cwd":"/w","engine":"claude","target":"t","targetType":"tt","targetPath":"tp",)"
       R"("targetText":"tx"})",
       "PlanDecisionRequestEvent"},
      {R"({"action":"review_decision","decision":"accept","executionId":"e","groupId":"g",)"
       R"("groupTitle":"gt","contextId":"c","contextTitle":"ct","targetPath":"a.go",)"
       R"("permissionMode":"auto","is_review_only":true})",
       "ReviewDecisionRequestEvent"},
      {R"({"action":"permission_decision","decision":"Approve ","scope":"session",)"
       R"("permissionMode":"auto","codexSandboxMode":"read-only","permissionRequestId":"pr",)"
       R"("resumeSessionId":"r","targetPath":"tp","contextId":"c","contextTitle":"ct",)"
       R"("promptMessage":"p","command":"claude","cwd":"/w","engine":"claude","target":"t",)"
       R"("targetType":"tt"})",
       "PermissionDecisionRequestEvent"},
      {R"({"action":"set_permission_mode","permissionMode":"bypassPermissions"})",
       "PermissionModeUpdateRequestEvent"},
      {R"({"action":"permission_rule_upsert","rule":{"id":"r1","scope":"persistent",)"
       R"("enabled":true,"engine":"claude","kind":"shell","commandHead":"git",)"
       R"("targetPathPrefix":"/w","summary":"s","createdAt":"2026-03-01T08:15:02Z",)"
       R"("lastMatchedAt":"2026-03-01T08:15:03Z","matchCount":2}})",
       "PermissionRuleRequestEvent"},
      {R"({"action":"permission_rule_delete","id":"r1","scope":"persistent"})",
       "PermissionRuleDeleteRequestEvent"},
      {R"({"action":"permission_rules_set_enabled","scope":"session","enabled":false})",
       "PermissionRuleToggleRequestEvent"},
      {R"({"action":"runtime_info","query":"model","cwd":"/w"})", "RuntimeInfoRequestEvent"},
      {R"({"action":"runtime_process_log_get","pid":4242})", "RuntimeProcessLogRequestEvent"},
      {R"({"action":"skill_catalog_upsert","skill":{"name":"n","description":"d","prompt":"p",)"
       R"("resultView":"rv","targetType":"tt","source":"local","sourceOfTruth":"claude",)"
       R"("syncState":"draft","editable":true,"driftDetected":true,)"
       R"("updatedAt":"2026-03-01T08:15:02Z","lastSyncedAt":"2026-03-01T08:15:02Z"}})",
       "SkillCatalogRequestEvent"},
      {R"({"action":"memory_upsert","cwd":"/w","item":{"id":"m","title":"t","content":"c",)"
       R"("source":"s","sourceOfTruth":"codex","syncState":"synced","editable":true,)"
       R"("driftDetected":true,"updatedAt":"u","lastSyncedAt":"l"}})",
       "MemoryRequestEvent"},
      {R"({"action":"memory_sync_pull","cwd":"/w","item":{"id":"","title":"","content":""}})",
       "MemoryRequestEvent"},
      {R"({"action":"fs_list","path":"/w"})", "FSListRequestEvent"},
      {R"({"action":"fs_read","path":"/w/a"})", "FSReadRequestEvent"},
      {R"({"action":"fs_write","path":"/w/a","content":""})", "FSWriteRequestEvent"},
      {R"({"action":"media_preview","attachmentId":"a1","path":"/w/a.png"})",
       "MediaPreviewRequestEvent"},
      {R"({"action":"register_push_token","sessionId":"s","token":"tok","platform":"ios"})",
       "RegisterPushTokenRequestEvent"},
      {R"({"action":"relay_device_register","deviceId":"d","displayName":"n",)"
       R"("deviceIdentityPublicKey":"k","deviceCredential":"c"})",
       "RelayDeviceRegisterRequestEvent"},
      {R"({"action":"relay_device_revoke","deviceId":"d"})", "RelayDeviceRevokeRequestEvent"},
      {R"({"action":"adb_devices"})", "ADBDevicesRequestEvent"},
      {R"({"action":"adb_emulator_start","avd":"Pixel_8"})", "ADBEmulatorStartRequestEvent"},
      {R"({"action":"adb_stream_start","serial":"emulator-5554","intervalMs":500})",
       "ADBStreamStartRequestEvent"},
      {R"({"action":"adb_stream_stop"})", "ADBStreamStopRequestEvent"},
      {R"({"action":"adb_webrtc_offer","serial":"x","sdpType":"offer","sdp":"v=0",)"
       R"("iceServers":[{"urls":["stun:a","turn:b"],"username":"u","credential":"c"},{}]})",
       "ADBWebRTCOfferRequestEvent"},
      {R"({"action":"adb_webrtc_stop"})", "ADBWebRTCStopRequestEvent"},
      {R"({"action":"adb_tap","serial":"x","x":0,"y":12})", "ADBTapRequestEvent"},
      {R"({"action":"adb_swipe","serial":"x","startX":1,"startY":2,"endX":3,"endY":4,)"
       R"("durationMs":300})",
       "ADBSwipeRequestEvent"},
      {R"({"action":"adb_keyevent","serial":"x","keycode":"KEYCODE_HOME"})",
       "ADBKeyeventRequestEvent"},
  };
  // The names are views into the static action table, not into the decoded request, so they remain
  // valid after each req is destroyed.
  std::set<std::string_view> records;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    ClientRequest req = mustDecode(c.json);
    if (!c.record.empty()) {
      EXPECT_EQ(req.Info().Record, c.record);
    }
    // Takes the name from the table rather than from the case, so a case with an empty record
    // field still counts towards the total.
    records.insert(req.Info().Record);
    // Comparing whole texts checks several things at once: a key dropped by the decoder is missing
    // here, a key written by both the record and its run context appears twice, and a wrong type
    // changes the spelling of the value.
    EXPECT_EQ(encodeRecord(req), c.json);
  }
  // An envelope-only action would add the empty name, which stands for no record. Erasing a name
  // that is not in the set does nothing.
  records.erase("");
  // The number follows from the table: 59 actions less the 11 that are the envelope alone leaves
  // 48, and two records serve two actions each, ContextWindowUsageRequestEvent and
  // MemoryRequestEvent, which makes 46. A new record type needs a case above and a higher number
  // here.
  EXPECT_EQ(records.size(), 46u);  // the 45 request records and the ping
}

TEST(ClientMessage, EnvelopeOnlyActions) {
  // These are the eleven rows that use envelopeOnly. An action that gains a record has to move
  // from this list to the round-trip cases, since the check for std::monostate would then fail.
  for (std::string_view action :
       {"session_context_get", "task_snapshot_get", "stop", "review_state_get",
        "permission_rule_list", "runtime_process_list", "skill_catalog_get", "skill_sync_pull",
        "memory_list", "relay_device_list", "relay_device_rotate"}) {
    SCOPED_TRACE(std::string(action));
    // The raw string is closed and reopened around the action name to splice it in. The unknown
    // key "extra" holds an array, which shows that the envelope decoder skips keys it does not
    // know whatever their type.
    ClientRequest req = mustDecode(R"({"action":")" + std::string(action) +
                                   R"(","sessionId":"s","clientActionId":"c","extra":[1]})");
    // Also tells a real success from the lookup of a wrong row, together with the name check
    // below: the variant alone would look the same for each of these actions.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(req.Record));
    EXPECT_EQ(req.Info().Name, action);
    // Without a record the envelope is the sole place where the session and the client action id
    // can be found, so both are checked there.
    EXPECT_EQ(req.Envelope.SessionID, "s");
    EXPECT_EQ(req.Envelope.ClientActionID, "c");
  }
}

TEST(ClientMessage, OwnKeysHideEnvelopeAndRunContextKeys) {
  // session_load: the record's own sessionId; the envelope read on its own has it too.
  ClientRequest load = mustDecode(R"({"action":"session_load","sessionId":"s1"})");
  // Fatal on purpose, because the lines below dereference the pointer.
  ASSERT_NE(load.Get<SessionLoadRequestEvent>(), nullptr);
  EXPECT_EQ(load.Get<SessionLoadRequestEvent>()->SessionID, "s1");
  // The embedded Base stays empty because the record's own field of the same key takes the value.
  // Code holding only the record must therefore read SessionID from the record and not from its
  // Base.
  EXPECT_EQ(load.Get<SessionLoadRequestEvent>()->Base.SessionID, "");
  EXPECT_EQ(load.Envelope.SessionID, "s1");

  // exec: cmd is the command line, command goes to the run context; cwd and permissionMode
  // stay with the record.
  ClientRequest exec = mustDecode(
      R"({"action":"exec","cmd":"ls","command":"claude","cwd":"/w","permissionMode":"auto","engine":"claude"})");
  const auto* e = exec.Get<ExecRequestEvent>();
  ASSERT_NE(e, nullptr);
  // Two different keys feed two fields of the same name, so the values differ to show which key
  // went where.
  EXPECT_EQ(e->Command, "ls");
  EXPECT_EQ(e->Meta.Command, "claude");
  EXPECT_EQ(e->CWD, "/w");
  EXPECT_EQ(e->Meta.CWD, "");
  EXPECT_EQ(e->PermissionMode, "auto");
  EXPECT_EQ(e->Meta.PermissionMode, "");
  // exec has no engine field of its own, so the key passes on to the run context. This separates a
  // key that is hidden from one that is lost.
  EXPECT_EQ(e->Meta.Engine, "claude");

  // input: permissionMode fills only the record's field.
  ClientRequest input = mustDecode(R"({"action":"input","data":"x","permissionMode":"auto"})");
  // The encoder would write permissionMode just once even if both fields held it, so the round
  // trip cannot show a value that was stored twice. Reading both fields does.
  EXPECT_EQ(input.Get<InputRequestEvent>()->PermissionMode, "auto");
  EXPECT_EQ(input.Get<InputRequestEvent>()->Meta.PermissionMode, "");

  // ai_turn and compact: engine, cwd and permissionMode are the record's.
  ClientRequest turn = mustDecode(
      R"({"action":"ai_turn","engine":"codex","cwd":"/w","permissionMode":"auto","model":"gpt"})");
  const auto* t = turn.Get<AITurnRequestEvent>();
  // ai_turn owns engine but not model: "codex" must stay out of Meta, while "gpt" must arrive
  // there.
  EXPECT_EQ(t->Engine, "codex");
  EXPECT_EQ(t->Meta.Engine, "");
  EXPECT_EQ(t->Meta.CWD, "");
  EXPECT_EQ(t->Meta.Model, "gpt");
  ClientRequest compact = mustDecode(R"({"action":"compact","engine":"codex","cwd":"/w"})");
  // compact takes engine for itself as ai_turn does, but hides keys through its own record, so it
  // is checked separately.
  EXPECT_EQ(compact.Get<CompactRequestEvent>()->Meta.Engine, "");
  EXPECT_EQ(compact.Get<CompactRequestEvent>()->CWD, "/w");

  // session_resume: sessionId hides the envelope's, cwd the run context's.
  ClientRequest resume = mustDecode(
      R"({"action":"session_resume","sessionId":"s","cwd":"/w","engine":"claude","lastSeenEventCursor":41})");
  // This record embeds both a Base and a Meta and hides one key of each: sessionId from the first
  // and cwd from the second. Engine is not its own and still reaches Meta.
  const auto* r = resume.Get<SessionResumeRequestEvent>();
  EXPECT_EQ(r->SessionID, "s");
  EXPECT_EQ(r->Base.SessionID, "");
  EXPECT_EQ(r->CWD, "/w");
  EXPECT_EQ(r->Meta.CWD, "");
  EXPECT_EQ(r->Meta.Engine, "claude");
  EXPECT_EQ(r->LastSeenEventCursor, 41);

  // permission_decision: the five context keys fill the fallback fields.
  ClientRequest pd = mustDecode(
      R"({"action":"permission_decision","decision":"deny","command":"c","cwd":"/w","engine":"e","target":"t","targetType":"tt"})");
  // The fields are named differently from their keys, and the five values are all distinct, so a
  // key bound to the wrong fallback field is noticed.
  const auto* p = pd.Get<PermissionDecisionRequestEvent>();
  EXPECT_EQ(p->FallbackCommand, "c");
  EXPECT_EQ(p->FallbackCWD, "/w");
  EXPECT_EQ(p->FallbackEngine, "e");
  EXPECT_EQ(p->FallbackTarget, "t");
  EXPECT_EQ(p->FallbackTargetType, "tt");

  // Encoding writes a hidden key once, from the record's own field.
  ExecRequestEvent enc;
  // Both cwd fields are filled with different texts, a state the decoder does not produce, to
  // prove which one is written. Only "/own" may appear. The run context's Command is not hidden,
  // because the record's own field uses the key "cmd", so "command" follows with "claude". The
  // run-context fields left empty do not show up in the output.
  enc.Base.Action = "exec";
  enc.Command = "ls";
  enc.CWD = "/own";
  enc.Meta.CWD = "/meta";
  enc.Meta.Command = "claude";
  EXPECT_EQ(util::json::Encode(enc),
            R"({"action":"exec","cmd":"ls","cwd":"/own","command":"claude"})");
  // The record's own SessionID is left empty while the envelope's holds "env". The result must be
  // an empty "sessionId": a hidden value may not step in for an empty one, and this key is written
  // even when it has no text.
  SessionLoadRequestEvent sl;
  sl.Base.Action = "session_load";
  sl.Base.SessionID = "env";
  EXPECT_EQ(util::json::Encode(sl), R"({"action":"session_load","sessionId":""})");
}

TEST(ClientMessage, NullsUnknownKeysAndKeyCase) {
  // For a text field null means empty and is no type error, whereas a number in the same key is
  // refused. The null sessionId is met twice, by the envelope and by the record, and both have to
  // accept it. The nested value under "bogus" is skipped as a whole.
  ClientRequest req = mustDecode(
      R"({"action":"exec","sessionId":null,"cmd":null,"model":null,"bogus":{"a":[1,2]},"CWD":"/w"})");
  const auto* e = req.Get<ExecRequestEvent>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Command, "");
  EXPECT_EQ(e->Meta.Model, "");
  EXPECT_EQ(e->CWD, "/w");  // no exact key: matched regardless of ASCII case
  EXPECT_EQ(req.Envelope.SessionID, "");

  // A null list decodes to an empty one, so callers need not tell null, missing and empty apart.
  ClientRequest in = mustDecode(R"({"action":"input","data":"x","imageAttachments":null})");
  EXPECT_TRUE(in.Get<InputRequestEvent>()->ImageAttachments.empty());
  ClientRequest delta =
      mustDecode(R"({"action":"session_delta_get","sessionId":"s","known":null})");
  // A null object leaves the nested struct at its defaults. The comparison covers the struct as a
  // whole, so a field added to it is included as long as its equality operator covers it.
  EXPECT_EQ(delta.Get<SessionDeltaRequestEvent>()->Known, SessionDeltaKnown{});

  // The later of two equal keys wins.
  ClientRequest dup = mustDecode(R"({"action":"fs_read","path":"/a","path":"/b"})");
  EXPECT_EQ(dup.Get<FSReadRequestEvent>()->Path, "/b");
}

// A text cut inside an emoji by a JavaScript client carries a lone surrogate escape: the
// message is decoded with U+FFFD in its place instead of being refused as invalid JSON.
TEST(ClientMessage, LoneSurrogateEscapeIsReplaced) {
  // Inside a raw string the escape is not touched by the C++ compiler, so the JSON parser receives
  // the six characters of the lone surrogate. In an ordinary literal it would not even compile.
  ClientRequest req = mustDecode(R"({"action":"input","sessionId":"s","data":"hi \ud83d"})");
  ASSERT_NE(req.Get<InputRequestEvent>(), nullptr);
  // The three bytes are the UTF-8 form of U+FFFD. The text before the cut must be kept unchanged,
  // including the space.
  EXPECT_EQ(req.Get<InputRequestEvent>()->Data, "hi \xEF\xBF\xBD");
  EXPECT_EQ(req.Envelope.SessionID, "s");
}

TEST(ClientMessage, ErrorTexts) {
  // The cases follow the stages of decoding: a value that is no object, an envelope of the wrong
  // type, an unknown action, then records. Some details are easy to miss: 5.0 is refused for an
  // integer field and printed as 5, a number below the int64 range is shown as the double -1e+20,
  // and errors inside a list name the element, as in imageAttachments[0].data. The decision and
  // skill cases pin the heads whose ErrorName differs from the action string.
  struct Case {
    std::string_view json;
    // The complete text the client receives, compared exactly. Rewording a head or a detail is a
    // change of behaviour visible to clients and has to be made here too.
    std::string_view want;
  } cases[] = {
      {R"([1,2])", "invalid json: json: cannot unmarshal array into value of type object"},
      {R"("exec")", "invalid json: json: cannot unmarshal string into value of type object"},
      {R"(null)", "invalid json: json: cannot unmarshal null into value of type object"},
      {R"({"action":5})",
       R"(invalid json: json: cannot unmarshal number into field "action" of type string)"},
      {R"({"action":"exec","sessionId":{}})",
       R"(invalid json: json: cannot unmarshal object into field "sessionId" of type string)"},
      {R"({"action":"Ping"})", "unknown action: Ping"},
      {R"({"sessionId":"s"})", "unknown action: "},
      {R"({"action":" exec"})", "unknown action:  exec"},
      {R"({"action":"exec","cmd":5})",
       R"(invalid exec request: json: cannot unmarshal number into field "cmd" of type string)"},
      {R"({"action":"session_load","limit":"5"})",
       R"(invalid session_load request: json: cannot unmarshal string into field "limit" of type int64)"},
      {R"({"action":"session_load","limit":5.5})",
       R"(invalid session_load request: json: cannot unmarshal number 5.5 into field "limit" of type int64)"},
      {R"({"action":"session_load","limit":5.0})",
       R"(invalid session_load request: json: cannot unmarshal number 5 into field "limit" of type int64)"},
      {R"({"action":"session_terminal_execution_page_get","includeOutput":"yes"})",
       R"(invalid session_terminal_execution_page_get request: json: cannot unmarshal string into field "includeOutput" of type bool)"},
      {R"({"action":"input","data":"x","imageAttachments":[{"data":5}]})",
       R"(invalid input request: json: cannot unmarshal number into field "imageAttachments[0].data" of type string)"},
      {R"({"action":"ai_turn","model":7})",
       R"(invalid ai_turn request: json: cannot unmarshal number into field "model" of type string)"},
      {R"({"action":"permission_decision","decision":true})",
       R"(invalid permission decision request: json: cannot unmarshal bool into field "decision" of type string)"},
      {R"({"action":"plan_decision","decision":[]})",
       R"(invalid plan decision request: json: cannot unmarshal array into field "decision" of type string)"},
      {R"({"action":"review_decision","is_review_only":1})",
       R"(invalid review decision request: json: cannot unmarshal number into field "is_review_only" of type bool)"},
      {R"({"action":"skill_exec","name":1})",
       R"(invalid skill request: json: cannot unmarshal number into field "name" of type string)"},
      {R"({"action":"set_permission_mode","permissionMode":1})",
       R"(invalid permission mode request: json: cannot unmarshal number into field "permissionMode" of type string)"},
      {R"({"action":"permission_rule_upsert","rule":"r"})",
       R"(invalid permission_rule_upsert request: json: cannot unmarshal string into field "rule" of type object)"},
      {R"({"action":"adb_webrtc_offer","iceServers":[{"urls":"stun:a"}]})",
       R"(invalid adb_webrtc_offer request: json: cannot unmarshal string into field "iceServers[0].urls" of type array)"},
      {R"({"action":"runtime_process_log_get","pid":-99999999999999999999})",
       R"(invalid runtime_process_log_get request: json: cannot unmarshal number -1e+20 into field "pid" of type int64)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.json));
    auto r = DecodeClientMessage(c.json);
    // Must be fatal, since error() is read next and a decoded request has none.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // A text that ends after the colon fails in the parser, before decodeMessage runs.
  auto bad = DecodeClientMessage("{\"action\":");
  ASSERT_FALSE(bad.has_value());
  // Only the beginning is compared because the rest is the parser's own wording. The first
  // "invalid json: " is the head and the following "json: " already belongs to the detail.
  EXPECT_TRUE(bad.error().Message().starts_with("invalid json: json: ")) << bad.error().Message();
}

// The dispatcher tells the failures apart by identity and action, never by their text.
TEST(ClientMessage, DecodingErrorsCarryTheirIdentityAndAction) {
  // detail is checked only when it is not empty, so an empty one means that the case does not pin
  // the wording. That includes the case with an empty action string, whose detail really is empty.
  struct Case {
    std::string_view json;
    // A pointer because a kind is told apart by which object it is. The comparison below is
    // between addresses, not texts.
    const util::ErrorKind* kind;
    // Stays nullopt for the other two kinds, and the test then requires that InvalidRequestAction
    // finds no action for them.
    std::optional<Action> action;  // with kErrInvalidRequest
    std::string_view detail;
  } cases[] = {
      {"[1]", &kErrInvalidJSON, std::nullopt,
       "json: cannot unmarshal array into value of type object"},
      {"{\"action\":", &kErrInvalidJSON, std::nullopt, ""},
      {R"({"action":5})", &kErrInvalidJSON, std::nullopt, ""},
      {R"({"action":"Ping"})", &kErrUnknownAction, std::nullopt, "Ping"},
      {R"({"action":""})", &kErrUnknownAction, std::nullopt, ""},
      // An action whose name reads like a decoding error is still just unknown.
      {R"({"action":"invalid json"})", &kErrUnknownAction, std::nullopt, "invalid json"},
      {R"({"action":"plan_decision","decision":[]})", &kErrInvalidRequest, Action::kPlanDecision,
       R"(json: cannot unmarshal array into field "decision" of type string)"},
      {R"({"action":"relay_device_revoke","deviceId":1})", &kErrInvalidRequest,
       Action::kRelayDeviceRevoke, ""},
      {R"({"action":"permission_rules_set_enabled","enabled":"x"})", &kErrInvalidRequest,
       Action::kPermissionRulesSetEnabled, ""},
  };
  // Each error is tested against all three kinds, not just the expected one, so an error that
  // matched two of them would fail. A new kind has to be added here to be covered by that.
  const util::ErrorKind* kinds[] = {&kErrInvalidJSON, &kErrUnknownAction, &kErrInvalidRequest};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.json));
    auto r = DecodeClientMessage(c.json);
    ASSERT_FALSE(r.has_value());
    // Both sides are booleans: for the case "[1]" the first kind must give true and the other two
    // false. The kind's text is printed on failure because the loop variable itself would show
    // only an address.
    for (const util::ErrorKind* k : kinds) EXPECT_EQ(r.error().Is(*k), k == c.kind) << k->text;
    // For plan_decision this goes the whole way round: the head reads "invalid plan decision
    // request" with spaces, and the lookup has to return kPlanDecision although the action string
    // has an underscore.
    EXPECT_EQ(InvalidRequestAction(r.error()), c.action);
    // Fatal because the cause is dereferenced below. It also requires a cause for parser failures,
    // which take a different path from the errors made in decodeMessage.
    ASSERT_NE(r.error().Cause(), nullptr);
    // The client's text is the head followed by the detail.
    EXPECT_EQ(r.error().Message(), r.error().OwnMessage() + ": " + r.error().Cause()->Message());
    if (!c.detail.empty()) {
      EXPECT_EQ(r.error().Cause()->Message(), c.detail);
    }
  }
}

TEST(ClientMessage, PingID) {
  // The cases go through the branches of the PingID reader: signed, unsigned and double numbers,
  // text, null, and the kinds written as compact JSON. 1e21 is above the uint64 limit of about
  // 1.8e19 and has a fraction-free value, so it is printed with all 22 digits. In "  abc \n" the
  // raw string leaves the escape to the JSON parser, which makes it a real newline for the
  // trimming to remove.
  struct Case {
    std::string_view json;
    // nullopt means that there is nothing to echo. The last three cases reach it differently:
    // blank text is trimmed away, null clears the text, and a missing key never calls the reader
    // with a value.
    std::optional<std::string> want;
  } cases[] = {
      {R"({"action":"ping","pingId":42})", "42"},
      {R"({"action":"ping","pingId":-7})", "-7"},
      {R"({"action":"ping","pingId":18446744073709551615})", "18446744073709551615"},
      {R"({"action":"ping","pingId":1e21})", "1000000000000000000000"},
      {R"({"action":"ping","pingId":2.5})", "2.5"},
      {R"({"action":"ping","pingId":"  abc \n"})", "abc"},
      {R"({"action":"ping","pingId":true})", "true"},
      {R"({"action":"ping","pingId":{"a":1}})", R"({"a":1})"},
      {R"({"action":"ping","pingId":"   "})", std::nullopt},
      {R"({"action":"ping","pingId":null})", std::nullopt},
      {R"({"action":"ping"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.json));
    ClientRequest req = mustDecode(c.json);
    const auto* p = req.Get<PingRequest>();
    // Stops the test before EchoID is called through a null pointer.
    ASSERT_NE(p, nullptr);
    // Compares optionals, so an empty string in place of nullopt would count as a difference.
    EXPECT_EQ(p->EchoID(), c.want);
  }
}

TEST(ClientMessage, ActionTable) {
  // The number is written out on purpose rather than taken from kActionCount, so adding or
  // removing an action shows up here as well as in the table.
  ASSERT_EQ(Actions().size(), 59u);
  std::set<std::string_view> names;
  std::set<std::string_view> acked;
  for (const auto& a : Actions()) {
    names.insert(a.Name);
    // Checks the name lookup against the table in both directions. If two rows had the same name,
    // the map would keep the first, and the second row would fail here because the Kind returned
    // is not its own.
    EXPECT_EQ(FindAction(a.Name), a.Kind);
    if (a.Acknowledged) acked.insert(a.Name);
  }
  // A set drops duplicates, so the full count proves that the names are distinct, which FindAction
  // relies on.
  EXPECT_EQ(names.size(), 59u);
  // Spelled out apart from the table, so a changed Acknowledged flag needs a deliberate edit here.
  // The set sorts its names, and their order in this list is irrelevant. Of the two sync actions,
  // skill_sync_pull is the envelope alone and memory_sync_pull has a record: the flag does not
  // depend on having one.
  EXPECT_EQ(acked,
            (std::set<std::string_view>{
                "exec", "input", "ai_turn", "stop", "compact", "slash_command", "plan_decision",
                "review_decision", "permission_decision", "skill_sync_pull", "memory_sync_pull"}));
  // The names differ by a single "s", yet each has a row of its own. This pins that both still use
  // one record type. The optional is dereferenced directly, which presumes that both names are
  // known.
  EXPECT_EQ(ActionInfoOf(*FindAction("context_windows_usage_get")).Record,
            ActionInfoOf(*FindAction("context_window_usage_get")).Record);
  // Action strings are compared exactly, unlike the keys of a message, where "CWD" can fill cwd.
  // Both a capital first letter and full upper case must find nothing.
  EXPECT_FALSE(FindAction("Ping"));
  EXPECT_FALSE(FindAction("EXEC"));
}

}  // namespace
}  // namespace quarvel::protocol
