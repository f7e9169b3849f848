#pragma once
// The client actions and the decoding of one client message into the request of its action.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/requests.h"
#include "util/error.h"

namespace quarvel::protocol {

// One per action string.
enum class Action : uint8_t {
  kSessionList,
  kSessionCreate,
  kSessionLoad,
  kSessionResume,
  kSessionDelete,
  kSessionDeltaGet,
  kSessionHistoryPage,
  kSessionDiffPageGet,
  kSessionTerminalRangeGet,
  kSessionTerminalExecutionPageGet,
  kSessionContextGet,
  kSessionContextUpdate,
  kContextWindowUsageGet,
  kContextWindowsUsageGet,
  kTaskSnapshotGet,
  kPing,
  kExec,
  kInput,
  kAITurn,
  kStop,
  kCompact,
  kSlashCommand,
  kSkillExec,
  kPlanDecision,
  kReviewDecision,
  kReviewStateGet,
  kPermissionDecision,
  kSetPermissionMode,
  kPermissionRuleList,
  kPermissionRuleUpsert,
  kPermissionRuleDelete,
  kPermissionRulesSetEnabled,
  kRuntimeInfo,
  kRuntimeProcessList,
  kRuntimeProcessLogGet,
  kSkillCatalogGet,
  kSkillCatalogUpsert,
  kSkillSyncPull,
  kMemoryList,
  kMemoryUpsert,
  kMemorySyncPull,
  kFSList,
  kFSRead,
  kFSWrite,
  kMediaPreview,
  kRegisterPushToken,
  kRelayDeviceRegister,
  kRelayDeviceList,
  kRelayDeviceRevoke,
  kRelayDeviceRotate,
  kADBDevices,
  kADBEmulatorStart,
  kADBStreamStart,
  kADBStreamStop,
  kADBWebRTCOffer,
  kADBWebRTCStop,
  kADBTap,
  kADBSwipe,
  kADBKeyevent,
};

inline constexpr size_t kActionCount = static_cast<size_t>(Action::kADBKeyevent) + 1;

struct ActionInfo {
  Action Kind{};
  std::string_view Name;       // the action string
  std::string_view Record;     // the request record; empty for an action that is the envelope alone
  std::string_view ErrorName;  // the name in "invalid %s request: %v"
  bool Acknowledged;           // a non-blank clientActionId is recorded and acknowledged
};

// All 59 actions, in kind order.
std::span<const ActionInfo> Actions();
const ActionInfo& ActionInfoOf(Action action);
// Exact match only: "Ping" is not "ping".
std::optional<Action> FindAction(std::string_view name);

// The decoded record of a request; std::monostate for an action that is the envelope alone.
using RequestRecord = std::variant<
    std::monostate, PingRequest, SessionListRequestEvent, SessionCreateRequestEvent,
    SessionLoadRequestEvent, SessionResumeRequestEvent, SessionDeleteRequestEvent,
    SessionDeltaRequestEvent, SessionHistoryPageRequestEvent, SessionDiffPageRequestEvent,
    SessionTerminalRangeRequestEvent, SessionTerminalExecutionPageRequestEvent,
    SessionContextUpdateRequestEvent, ContextWindowUsageRequestEvent, ExecRequestEvent,
    InputRequestEvent, AITurnRequestEvent, CompactRequestEvent, SlashCommandRequestEvent,
    SkillRequestEvent, PlanDecisionRequestEvent, ReviewDecisionRequestEvent,
    PermissionDecisionRequestEvent, PermissionModeUpdateRequestEvent, PermissionRuleRequestEvent,
    PermissionRuleDeleteRequestEvent, PermissionRuleToggleRequestEvent, RuntimeInfoRequestEvent,
    RuntimeProcessLogRequestEvent, SkillCatalogRequestEvent, MemoryRequestEvent, FSListRequestEvent,
    FSReadRequestEvent, FSWriteRequestEvent, MediaPreviewRequestEvent,
    RegisterPushTokenRequestEvent, RelayDeviceRegisterRequestEvent, RelayDeviceRevokeRequestEvent,
    ADBDevicesRequestEvent, ADBEmulatorStartRequestEvent, ADBStreamStartRequestEvent,
    ADBStreamStopRequestEvent, ADBWebRTCOfferRequestEvent, ADBWebRTCStopRequestEvent,
    ADBTapRequestEvent, ADBSwipeRequestEvent, ADBKeyeventRequestEvent>;

// One decoded client message.
struct ClientRequest {
  ClientEvent Envelope{};
  protocol::Action Action{};
  RequestRecord Record{};

  // The record when it is an R, else nullptr.
  template <class R>
  const R* Get() const {
    return std::get_if<R>(&Record);
  }
  const ActionInfo& Info() const { return ActionInfoOf(Action); }

  ClientRequest();
  ~ClientRequest();
  ClientRequest(const ClientRequest&);
  ClientRequest(ClientRequest&&) noexcept;
  ClientRequest& operator=(const ClientRequest&);
  ClientRequest& operator=(ClientRequest&&) noexcept;
};

// The identities of a failed decode (util::Is); the error's own text is what the client is told.
extern const util::ErrorKind kErrInvalidJSON;     // "invalid json: %v"
extern const util::ErrorKind kErrUnknownAction;   // "unknown action: %s"
extern const util::ErrorKind kErrInvalidRequest;  // "invalid <name> request: %v"

// Decodes one client message: the envelope first, then the whole message again into the record
// of its action. The error's text is what the client is told:
//   "invalid json: %v"           the text is no JSON object, or its envelope does not decode
//                                (kErrInvalidJSON);
//   "unknown action: %s"         the action string is not one of the actions (kErrUnknownAction);
//   "invalid <name> request: %v" the record does not decode (<name> from ActionInfo::ErrorName;
//                                kErrInvalidRequest, InvalidRequestAction names the action).
// Each error is its head ("invalid json", ...) wrapping the detail (%v, %s), which carries the
// identity: OwnMessage() is the head, Cause()->Message() the detail alone.
util::Result<ClientRequest> DecodeClientMessage(std::string_view text);
util::Result<ClientRequest> DecodeClientMessage(const boost::json::value& message);
// A literal is text: where boost::json::value is a complete type, it converts from one too.
inline util::Result<ClientRequest> DecodeClientMessage(const char* text) {
  return DecodeClientMessage(std::string_view(text));
}
// The action whose record did not decode, for an error of kErrInvalidRequest; else none.
std::optional<Action> InvalidRequestAction(const util::Error& err);

}  // namespace quarvel::protocol
