/*
 * Turns one client message into a typed request, driven by a constant table that holds a
 * description and a decode function for each action. Text is parsed first and the value handed to
 * the shared decoder, which a ready JSON value enters directly. That decoder reads the envelope,
 * looks up its action string, and lets the action's row fill the record from the same message.
 * Failures come back as a head wrapping a detail that carries the error kind, and the head can
 * later be mapped back to its action. The lookup tables are built from the rows on first use and
 * only read afterwards. The JSON reader of the ping id sits at the end.
 */
#include "protocol/client_message.h"

#include <fmt/format.h>

#include <array>
#include <boost/json.hpp>
#include <cmath>
#include <unordered_map>

#include "util/text.h"

namespace quarvel::protocol {

namespace {

namespace json = util::json;

// validUTF8: the parser has already checked every text of the message.
using DecodeFn = bool (*)(const boost::json::value&, bool validUTF8, RequestRecord&, std::string*);

// Decodes into a local R and moves it into the variant only on success, so a failed decode leaves
// out as it was and writes only err. R must be an alternative of RequestRecord, or the assignment
// does not compile.
template <class R>
bool decodeAs(const boost::json::value& v, bool validUTF8, RequestRecord& out, std::string* err) {
  // The braces value-initialise the record, so a field the decoder does not touch holds its
  // default rather than an indeterminate value.
  R rec{};
  if (auto st = json::FromValue(v, rec, validUTF8); !st) {
    *err = st.error().Message();
    return false;
  }
  out = std::move(rec);
  return true;
}

// Has the signature of DecodeFn so that a row without a record needs no special case in
// decodeMessage. It ignores the message and cannot fail, so once the envelope is accepted, further
// keys of such a message have no effect.
bool envelopeOnly(const boost::json::value&, bool, RequestRecord& out, std::string*) {
  out = std::monostate{};
  return true;
}

// The template argument behind decode and the text in info.Record are written separately, and
// nothing here ties them together at compile time. Change both when an action gets another record.
struct Row {
  ActionInfo info;
  DecodeFn decode;
};

// A row's position is its action's numeric value, so a new action needs its row at the same place
// as its enumerator. kActionCount is taken from the last enumerator, kADBKeyevent, so one appended
// after it must also take its place in that constant. Two actions may share a record, as
// memory_upsert and memory_sync_pull do. ErrorName is often the action string but not always:
// skill_exec has "skill" and plan_decision has "plan decision", with a space.
constexpr std::array<Row, kActionCount> kRows{{
    {{Action::kSessionList, "session_list", "SessionListRequestEvent", "session_list", false},
     &decodeAs<SessionListRequestEvent>},
    {{Action::kSessionCreate, "session_create", "SessionCreateRequestEvent", "session_create",
      false},
     &decodeAs<SessionCreateRequestEvent>},
    {{Action::kSessionLoad, "session_load", "SessionLoadRequestEvent", "session_load", false},
     &decodeAs<SessionLoadRequestEvent>},
    {{Action::kSessionResume, "session_resume", "SessionResumeRequestEvent", "session_resume",
      false},
     &decodeAs<SessionResumeRequestEvent>},
    {{Action::kSessionDelete, "session_delete", "SessionDeleteRequestEvent", "session_delete",
      false},
     &decodeAs<SessionDeleteRequestEvent>},
    {{Action::kSessionDeltaGet, "session_delta_get", "SessionDeltaRequestEvent",
      "session_delta_get", false},
     &decodeAs<SessionDeltaRequestEvent>},
    {{Action::kSessionHistoryPage, "session_history_page", "SessionHistoryPageRequestEvent",
      "session_history_page", false},
     &decodeAs<SessionHistoryPageRequestEvent>},
    {{Action::kSessionDiffPageGet, "session_diff_page_get", "SessionDiffPageRequestEvent",
      "session_diff_page_get", false},
     &decodeAs<SessionDiffPageRequestEvent>},
    {{Action::kSessionTerminalRangeGet, "session_terminal_range_get",
      "SessionTerminalRangeRequestEvent", "session_terminal_range_get", false},
     &decodeAs<SessionTerminalRangeRequestEvent>},
    {{Action::kSessionTerminalExecutionPageGet, "session_terminal_execution_page_get",
      "SessionTerminalExecutionPageRequestEvent", "session_terminal_execution_page_get", false},
     &decodeAs<SessionTerminalExecutionPageRequestEvent>},
    {{Action::kSessionContextGet, "session_context_get", "", "session_context_get", false},
     &envelopeOnly},
    {{Action::kSessionContextUpdate, "session_context_update", "SessionContextUpdateRequestEvent",
      "session_context_update", false},
     &decodeAs<SessionContextUpdateRequestEvent>},
    {{Action::kContextWindowUsageGet, "context_window_usage_get", "ContextWindowUsageRequestEvent",
      "context_window_usage_get", false},
     &decodeAs<ContextWindowUsageRequestEvent>},
    {{Action::kContextWindowsUsageGet, "context_windows_usage_get",
      "ContextWindowUsageRequestEvent", "context_windows_usage_get", false},
     &decodeAs<ContextWindowUsageRequestEvent>},
    {{Action::kTaskSnapshotGet, "task_snapshot_get", "", "task_snapshot_get", false},
     &envelopeOnly},
    {{Action::kPing, "ping", "PingRequest", "ping", false}, &decodeAs<PingRequest>},
    {{Action::kExec, "exec", "ExecRequestEvent", "exec", true}, &decodeAs<ExecRequestEvent>},
    {{Action::kInput, "input", "InputRequestEvent", "input", true}, &decodeAs<InputRequestEvent>},
    {{Action::kAITurn, "ai_turn", "AITurnRequestEvent", "ai_turn", true},
     &decodeAs<AITurnRequestEvent>},
    {{Action::kStop, "stop", "", "stop", true}, &envelopeOnly},
    {{Action::kCompact, "compact", "CompactRequestEvent", "compact", true},
     &decodeAs<CompactRequestEvent>},
    {{Action::kSlashCommand, "slash_command", "SlashCommandRequestEvent", "slash_command", true},
     &decodeAs<SlashCommandRequestEvent>},
    {{Action::kSkillExec, "skill_exec", "SkillRequestEvent", "skill", false},
     &decodeAs<SkillRequestEvent>},
    {{Action::kPlanDecision, "plan_decision", "PlanDecisionRequestEvent", "plan decision", true},
     &decodeAs<PlanDecisionRequestEvent>},
    {{Action::kReviewDecision, "review_decision", "ReviewDecisionRequestEvent", "review decision",
      true},
     &decodeAs<ReviewDecisionRequestEvent>},
    {{Action::kReviewStateGet, "review_state_get", "", "review_state_get", false}, &envelopeOnly},
    {{Action::kPermissionDecision, "permission_decision", "PermissionDecisionRequestEvent",
      "permission decision", true},
     &decodeAs<PermissionDecisionRequestEvent>},
    {{Action::kSetPermissionMode, "set_permission_mode", "PermissionModeUpdateRequestEvent",
      "permission mode", false},
     &decodeAs<PermissionModeUpdateRequestEvent>},
    {{Action::kPermissionRuleList, "permission_rule_list", "", "permission_rule_list", false},
     &envelopeOnly},
    {{Action::kPermissionRuleUpsert, "permission_rule_upsert", "PermissionRuleRequestEvent",
      "permission_rule_upsert", false},
     &decodeAs<PermissionRuleRequestEvent>},
    {{Action::kPermissionRuleDelete, "permission_rule_delete", "PermissionRuleDeleteRequestEvent",
      "permission_rule_delete", false},
     &decodeAs<PermissionRuleDeleteRequestEvent>},
    {{Action::kPermissionRulesSetEnabled, "permission_rules_set_enabled",
      "PermissionRuleToggleRequestEvent", "permission_rules_set_enabled", false},
     &decodeAs<PermissionRuleToggleRequestEvent>},
    {{Action::kRuntimeInfo, "runtime_info", "RuntimeInfoRequestEvent", "runtime_info", false},
     &decodeAs<RuntimeInfoRequestEvent>},
    {{Action::kRuntimeProcessList, "runtime_process_list", "", "runtime_process_list", false},
     &envelopeOnly},
    {{Action::kRuntimeProcessLogGet, "runtime_process_log_get", "RuntimeProcessLogRequestEvent",
      "runtime_process_log_get", false},
     &decodeAs<RuntimeProcessLogRequestEvent>},
    {{Action::kSkillCatalogGet, "skill_catalog_get", "", "skill_catalog_get", false},
     &envelopeOnly},
    {{Action::kSkillCatalogUpsert, "skill_catalog_upsert", "SkillCatalogRequestEvent",
      "skill_catalog_upsert", false},
     &decodeAs<SkillCatalogRequestEvent>},
    {{Action::kSkillSyncPull, "skill_sync_pull", "", "skill_sync_pull", true}, &envelopeOnly},
    {{Action::kMemoryList, "memory_list", "", "memory_list", false}, &envelopeOnly},
    {{Action::kMemoryUpsert, "memory_upsert", "MemoryRequestEvent", "memory_upsert", false},
     &decodeAs<MemoryRequestEvent>},
    {{Action::kMemorySyncPull, "memory_sync_pull", "MemoryRequestEvent", "memory_sync_pull", true},
     &decodeAs<MemoryRequestEvent>},
    {{Action::kFSList, "fs_list", "FSListRequestEvent", "fs_list", false},
     &decodeAs<FSListRequestEvent>},
    {{Action::kFSRead, "fs_read", "FSReadRequestEvent", "fs_read", false},
     &decodeAs<FSReadRequestEvent>},
    {{Action::kFSWrite, "fs_write", "FSWriteRequestEvent", "fs_write", false},
     &decodeAs<FSWriteRequestEvent>},
    {{Action::kMediaPreview, "media_preview", "MediaPreviewRequestEvent", "media_preview", false},
     &decodeAs<MediaPreviewRequestEvent>},
    {{Action::kRegisterPushToken, "register_push_token", "RegisterPushTokenRequestEvent",
      "register_push_token", false},
     &decodeAs<RegisterPushTokenRequestEvent>},
    {{Action::kRelayDeviceRegister, "relay_device_register", "RelayDeviceRegisterRequestEvent",
      "relay_device_register", false},
     &decodeAs<RelayDeviceRegisterRequestEvent>},
    {{Action::kRelayDeviceList, "relay_device_list", "", "relay_device_list", false},
     &envelopeOnly},
    {{Action::kRelayDeviceRevoke, "relay_device_revoke", "RelayDeviceRevokeRequestEvent",
      "relay_device_revoke", false},
     &decodeAs<RelayDeviceRevokeRequestEvent>},
    {{Action::kRelayDeviceRotate, "relay_device_rotate", "", "relay_device_rotate", false},
     &envelopeOnly},
    {{Action::kADBDevices, "adb_devices", "ADBDevicesRequestEvent", "adb_devices", false},
     &decodeAs<ADBDevicesRequestEvent>},
    {{Action::kADBEmulatorStart, "adb_emulator_start", "ADBEmulatorStartRequestEvent",
      "adb_emulator_start", false},
     &decodeAs<ADBEmulatorStartRequestEvent>},
    {{Action::kADBStreamStart, "adb_stream_start", "ADBStreamStartRequestEvent", "adb_stream_start",
      false},
     &decodeAs<ADBStreamStartRequestEvent>},
    {{Action::kADBStreamStop, "adb_stream_stop", "ADBStreamStopRequestEvent", "adb_stream_stop",
      false},
     &decodeAs<ADBStreamStopRequestEvent>},
    {{Action::kADBWebRTCOffer, "adb_webrtc_offer", "ADBWebRTCOfferRequestEvent", "adb_webrtc_offer",
      false},
     &decodeAs<ADBWebRTCOfferRequestEvent>},
    {{Action::kADBWebRTCStop, "adb_webrtc_stop", "ADBWebRTCStopRequestEvent", "adb_webrtc_stop",
      false},
     &decodeAs<ADBWebRTCStopRequestEvent>},
    {{Action::kADBTap, "adb_tap", "ADBTapRequestEvent", "adb_tap", false},
     &decodeAs<ADBTapRequestEvent>},
    {{Action::kADBSwipe, "adb_swipe", "ADBSwipeRequestEvent", "adb_swipe", false},
     &decodeAs<ADBSwipeRequestEvent>},
    {{Action::kADBKeyevent, "adb_keyevent", "ADBKeyeventRequestEvent", "adb_keyevent", false},
     &decodeAs<ADBKeyeventRequestEvent>},
}};

// Runs at compile time and also catches a forgotten row. The array would then end in a
// value-initialised Row whose Kind is 0, and at index 58 the comparison 0 != 58 fails the build.
constexpr bool rowsInOrder() {
  for (size_t i = 0; i < kRows.size(); ++i) {
    if (static_cast<size_t>(kRows[i].info.Kind) != i) return false;
  }
  return true;
}
// ActionInfoOf and decodeMessage index kRows directly without comparing Kind, so a swapped pair of
// rows would decode one action with the record of another.
static_assert(rowsInOrder(), "the action table must be indexed by action");

// Each decoding error is its text's head wrapping the detail, which carries the identity.
util::Error invalidJSON(std::string detail) {
  // The kind goes to the inner error by address. The object itself is defined further down, and
  // the extern declaration in the header makes it usable here.
  return util::Wrap("invalid json", util::Error(std::move(detail), &kErrInvalidJSON));
}

// Both decodeMessage, which writes the head, and InvalidRequestAction, which looks it up, build it
// here, so the two texts cannot drift apart. For kSkillExec it gives "invalid skill request".
std::string invalidRequestHead(const ActionInfo& info) {
  return fmt::format("invalid {} request", info.ErrorName);
}

// A span needs the ActionInfo objects side by side, while in kRows each is followed by a function
// pointer, so they are copied into an array of their own. The copy is made once, on the first
// call, and initialisation of a local static is thread-safe.
const std::array<ActionInfo, kActionCount>& infos() {
  static const auto table = [] {
    std::array<ActionInfo, kActionCount> t{};
    for (size_t i = 0; i < kRows.size(); ++i) t[i] = kRows[i].info;
    return t;
  }();
  return table;
}

}  // namespace

// These constants have external linkage only because the header declares them extern first. A
// namespace-scope const is otherwise local to its file, and other users would fail to link.
const util::ErrorKind kErrInvalidJSON{"invalid json"};
const util::ErrorKind kErrUnknownAction{"unknown action"};
const util::ErrorKind kErrInvalidRequest{"invalid request"};

// Works back from the error's text to the action, so no separate field has to carry the action
// through util::Error.
std::optional<Action> InvalidRequestAction(const util::Error& err) {
  // The kind is tested before the text, so an error of another kind yields none even if its own
  // message happened to read like one of the heads.
  if (!err.Is(kErrInvalidRequest)) return std::nullopt;
  // The head is "invalid <name> request" of exactly one action.
  static const auto* byHead = [] {
    // The map owns its keys because each head is a temporary string. It is never deleted, so
    // lookups stay valid while other static objects are being destroyed.
    auto* m = new std::unordered_map<std::string, Action>();
    // emplace keeps the first entry of a duplicate key, so ErrorName has to be unique among the
    // rows. If two actions shared one, both would be reported as the earlier action.
    for (const auto& r : kRows) m->emplace(invalidRequestHead(r.info), r.info.Kind);
    return m;
  }();
  // Only the head is looked up. The full message also contains the detail, which varies with the
  // input and would match no key.
  auto it = byHead->find(err.OwnMessage());
  if (it == byHead->end()) return std::nullopt;
  return it->second;
}

// The span views static storage, so it stays usable after the call and needs no copy.
std::span<const ActionInfo> Actions() {
  return infos();
}

// There is no range check: action must be one of the enumerators, since a larger value cast to
// Action would index past the table. The reference points into the constant table and does not
// expire.
const ActionInfo& ActionInfoOf(Action action) {
  return kRows[static_cast<size_t>(action)].info;
}

std::optional<Action> FindAction(std::string_view name) {
  static const auto* byName = [] {
    auto* m = new std::unordered_map<std::string_view, Action>();
    // The keys are views of the string literals in kRows, which live as long as the program, so
    // unlike the head map this one needs no owned strings.
    for (const auto& r : kRows) m->emplace(r.info.Name, r.info.Kind);
    return m;
  }();
  auto it = byName->find(name);
  if (it == byName->end()) return std::nullopt;
  return it->second;
}

// Defaulting these here compiles the copying, moving and destroying of the large variant in this
// file alone. A new member of ClientRequest is covered without a change here.
ClientRequest::ClientRequest() = default;
ClientRequest::~ClientRequest() = default;
ClientRequest::ClientRequest(const ClientRequest&) = default;
// The noexcept holds whatever the alternatives do: a record whose move constructor threw would end
// in std::terminate instead of passing the exception on.
ClientRequest::ClientRequest(ClientRequest&&) noexcept = default;
ClientRequest& ClientRequest::operator=(const ClientRequest&) = default;
ClientRequest& ClientRequest::operator=(ClientRequest&&) noexcept = default;

namespace {

util::Result<ClientRequest> decodeMessage(const boost::json::value& message, bool validUTF8) {
  // Parsing succeeds for any JSON value, so arrays, strings and null have to be turned away here.
  // The text [1,2] gives "json: cannot unmarshal array into value of type object" as the detail.
  if (!message.is_object()) {
    return util::Fail(invalidJSON(fmt::format("json: cannot unmarshal {} into value of type object",
                                              json::KindName(message))));
  }
  ClientRequest req;
  // The envelope must come first because it holds the action string that selects the row. A
  // wrongly typed envelope key therefore counts as invalid JSON, even when the action beside it is
  // a known one.
  if (auto st = json::FromValue(message, req.Envelope, validUTF8); !st) {
    return util::Fail(invalidJSON(st.error().Message()));
  }
  // A message without an action key arrives here with an empty string, which no row has, and ends
  // as "unknown action: " with an empty detail.
  auto action = FindAction(req.Envelope.Action);
  if (!action) {
    return util::Fail(
        util::Wrap("unknown action", util::Error(req.Envelope.Action, &kErrUnknownAction)));
  }
  req.Action = *action;
  const Row& row = kRows[static_cast<size_t>(*action)];
  std::string err;
  // The row gets the whole message, not what the envelope left over, because a record may read the
  // envelope's keys again for itself.
  if (!row.decode(message, validUTF8, req.Record, &err)) {
    return util::Fail(
        util::Wrap(invalidRequestHead(row.info), util::Error(std::move(err), &kErrInvalidRequest)));
  }
  return req;
}

}  // namespace

// The value was built by the caller, so nothing is known about its texts, and false tells the
// decoder so.
util::Result<ClientRequest> DecodeClientMessage(const boost::json::value& message) {
  return decodeMessage(message, false);
}

util::Result<ClientRequest> DecodeClientMessage(std::string_view text) {
  // Parsed into a scratch arena that lives only for the decode.
  struct State {
    // Starts as a failure so that out could not pass for a decoded request if the callback had not
    // run.
    util::Result<ClientRequest> out = util::Fail(util::Error::Of(kErrInvalidJSON));
  } st;
  auto parsed = json::detail::withParsed(
      text, false,
      [](void* self, const boost::json::value& v, bool validUTF8, std::string*) -> bool {
        // v belongs to the scratch arena, so it is decoded inside the callback and only the
        // finished result leaves it. The lambda captures nothing, as a plain function pointer
        // requires, and reaches that result through self.
        static_cast<State*>(self)->out = decodeMessage(v, validUTF8);
        // Returns true even when decodeMessage failed. That error already sits in out with its own
        // kind, and the check of parsed below would relabel it as invalid JSON.
        return true;
      },
      &st);
  if (!parsed) return util::Fail(invalidJSON(parsed.error().Message()));
  // The explicit move is needed because out is a member of a local object, and returning a member
  // would otherwise copy it.
  return std::move(st.out);
}

// A missing, null or blank id has no echo and gives nullopt, never an empty string. The trimmed
// view points into PingID.Text, hence the copy on return.
std::optional<std::string> PingRequest::EchoID() const {
  std::string_view t = util::TrimSpace(PingID.Text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace quarvel::protocol

namespace quarvel::util::json {

// Accepts any JSON kind and never returns false, so a ping is not refused for the type of its id.
// The flag and the context are unused.
bool Traits<protocol::PingID>::Read(const boost::json::value& v, protocol::PingID& out, unsigned,
                                    DecodeCtx&) {
  switch (v.kind()) {
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      std::string_view sv(s.data(), s.size());
      // The bytes are checked here each time because this reader ignores the flags that could say
      // they were checked already.
      out.Text = IsValidUTF8(sv) ? std::string(sv) : ToValidUTF8(sv);
      return true;
    }
    case boost::json::kind::int64:
      out.Text = std::to_string(v.get_int64());
      return true;
    // Boost.JSON uses this kind for integers above the int64 range, such as 18446744073709551615,
    // which a double could not hold exactly.
    case boost::json::kind::uint64:
      out.Text = std::to_string(v.get_uint64());
      return true;
    case boost::json::kind::double_: {
      // Whole numbers beyond 64 bits are printed with all their digits, never in exponent form.
      double d = v.get_double();
      // The isfinite test is needed because infinity equals its own truncation. 1e21 is whole and
      // becomes "1000000000000000000000", while 2.5 takes the other branch and stays "2.5".
      if (std::isfinite(d) && d == std::trunc(d))
        out.Text = fmt::format("{:.0f}", d);
      else
        out.Text = fmt::format("{}", d);
      return true;
    }
    // Leaves the text empty, so EchoID treats null like an absent id.
    case boost::json::kind::null:
      out.Text.clear();
      return true;
    default: {
      // true, false, arrays and objects: their compact JSON text.
      out.Text.clear();
      Writer w(out.Text);
      w.Value(v);
      return true;
    }
  }
}

}  // namespace quarvel::util::json
