/*
 * Maps the JSON objects a client sends to plain C++ structs and back. A request record lists its
 * keys once, in JsonFields, a compile-time tuple pairing key names with member pointers, and the
 * JSON helpers of util/json work from that tuple, so a member left out of it is never read or
 * written. The envelope sits in every request as the member Base and is flattened into the same
 * object by Embed, as the run context is through Meta. The records hold values and check nothing
 * themselves: ranges, allowed words and required combinations are left to the code that handles
 * the request. PingID has no such tuple and is converted by the Traits specialization at the end,
 * which must be seen before any code converts a ping.
 */
#pragma once
// The client requests: the envelope every request embeds and one record per request. A request
// is one JSON object holding the envelope's keys and the record's own keys side by side (and, for
// five records, the run context's); a record's own key hides an envelope or run-context key of
// the same name. Unknown keys are ignored; a key of the wrong JSON type makes the request invalid.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/records.h"
#include "protocol/runtime_meta.h"
#include "util/json.h"

namespace quarvel::protocol {

// The envelope of every client message.
struct ClientEvent {
  // Names the kind of request, for example `ping`. It is the one envelope key without kOmitEmpty,
  // so it is written even when the string is empty, while the other two are left out when they are
  // empty.
  std::string Action{};
  // Filled only for requests that declare no sessionId key of their own. With
  // {"action":"session_load","sessionId":"s1"} the value "s1" goes to the SessionID of
  // SessionLoadRequestEvent and this member stays empty, so shared code that looks at Base alone
  // finds no session in such a request.
  std::string SessionID{};
  // No request here declares a key of this name, so unlike the session id it can be taken from
  // Base whatever the request is.
  std::string ClientActionID{};

  // Compares member by member, like the defaulted operators below. Those include Base, so two
  // otherwise equal requests with different clientActionId values are unequal. A new member joins
  // the comparison by itself, but its type needs an operator== too, or this one becomes deleted.
  bool operator==(const ClientEvent&) const = default;
  // The return type is deduced from the tuple, so the body has to stay in the header where the
  // JSON templates can see it. When adding a member, add its Field here as well: forgetting it
  // still compiles, and the member then just keeps its default value.
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = ClientEvent;
    return std::tuple{Field("action", &R::Action), Field("sessionId", &R::SessionID, kOmitEmpty),
                      Field("clientActionId", &R::ClientActionID, kOmitEmpty)};
  }
};

// The `pingId` of a ping: any JSON value, kept as text (a string as it is, a whole number in
// decimal digits, exactly). Written back as a JSON string.
struct PingID {
  // Kept as text so that large whole numbers lose no digits: 9007199254740993 does not fit a
  // double exactly but is held here as its sixteen digits. The number 7 and the string "7" both
  // become "7", so the original JSON type can't be recovered from this member.
  std::string Text{};
  bool operator==(const PingID&) const = default;
};

// `ping`: the envelope and `pingId` only.
struct PingRequest {
  ClientEvent Base{};
  // The type is written with its namespace because the member has the same name; inside the
  // struct, a plain PingID would change its meaning once the member is declared. The member keeps
  // the text as received: for " 42 " EchoID returns "42" while the blanks stay here.
  protocol::PingID PingID{};

  // The id to echo in the reply: the text trimmed; nothing when it was missing, null or blank.
  std::optional<std::string> EchoID() const;
  // Compares the untrimmed text, so requests with " 7" and "7" are unequal although EchoID gives
  // the same id for both.
  bool operator==(const PingRequest&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = PingRequest;
    // Here &R::PingID names the member and not the type. With kOmitEmpty, a ping without an id is
    // written without the key instead of with an empty string.
    return std::tuple{Embed(&R::Base), Field("pingId", &R::PingID, kOmitEmpty)};
  }
};

// `session_list`: the session list, optionally for one working folder.
struct SessionListRequestEvent {
  ClientEvent Base{};
  // Empty when the key is missing and also when the client sends "", so the two cases look the
  // same to the handler.
  std::string CWD{};

  bool operator==(const SessionListRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SessionListRequestEvent;
    return std::tuple{Embed(&R::Base), Field("cwd", &R::CWD, kOmitEmpty)};
  }
};

// `session_create`: a new session.
struct SessionCreateRequestEvent {
  // This request has no sessionId key of its own, so one sent with it lands in Base.SessionID.
  ClientEvent Base{};
  std::string Title{};
  std::string CWD{};
  std::string Reason{};

  bool operator==(const SessionCreateRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SessionCreateRequestEvent;
    // All three own keys are optional on writing: with nothing filled in, the object holds the
    // envelope's keys alone.
    return std::tuple{Embed(&R::Base), Field("title", &R::Title, kOmitEmpty),
                      Field("cwd", &R::CWD, kOmitEmpty), Field("reason", &R::Reason, kOmitEmpty)};
  }
};

// `session_load`: load a session's history window. Its sessionId hides the envelope's.
struct SessionLoadRequestEvent {
  ClientEvent Base{};
  // Read this member and not Base.SessionID, which the JSON does not fill for this request. Code
  // that builds the request must also set this one, because the envelope's value is hidden on
  // writing too.
  std::string SessionID{};
  std::string CWD{};
  std::string Reason{};
  // 0 is both the default and a value a client can send, so it can't be told from a missing limit.
  // The type also admits negative numbers, which leaves the bounds to the handler.
  int64_t Limit = 0;

  bool operator==(const SessionLoadRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SessionLoadRequestEvent;
    // sessionId is listed without kOmitEmpty, so it appears in the output even when it is empty.
    // The envelope's own entry for that key is dropped when empty, so hiding it changes the output
    // as well as the place the value is read into.
    return std::tuple{Embed(&R::Base), Field("sessionId", &R::SessionID),
                      Field("cwd", &R::CWD, kOmitEmpty), Field("reason", &R::Reason, kOmitEmpty),
                      Field("limit", &R::Limit, kOmitEmpty)};
  }
};

// `session_resume`: replay what the client missed and reattach. The run context comes right
// after the envelope; its sessionId hides the envelope's and its cwd the run context's.
struct SessionResumeRequestEvent {
  ClientEvent Base{};
  // The values hidden by this record do not reach Meta. A `cwd` in the request goes to CWD below,
  // so code that takes the folder from the run context must first be given it from there.
  RuntimeMeta Meta{};
  std::string SessionID{};
  std::string CWD{};
  std::string Reason{};
  // Starts at 0, which also stands for a client that sent no cursor. Since 0 reads back from a
  // missing key, leaving it out on writing loses nothing.
  int64_t LastSeenEventCursor = 0;
  std::string LastKnownRuntimeState{};
  int64_t Limit = 0;

  bool operator==(const SessionResumeRequestEvent&) const = default;
  // Which key wins does not depend on the order of this tuple: the run context comes before `cwd`
  // here and after it in ExecRequestEvent, and in both the record's own `cwd` hides the embedded
  // one. Moving an entry therefore leaves the owner of a key unchanged.
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SessionResumeRequestEvent;
    return std::tuple{Embed(&R::Base),
                      Embed(&R::Meta),
                      Field("sessionId", &R::SessionID),
                      Field("cwd", &R::CWD, kOmitEmpty),
                      Field("reason", &R::Reason, kOmitEmpty),
                      Field("lastSeenEventCursor", &R::LastSeenEventCursor, kOmitEmpty),
                      Field("lastKnownRuntimeState", &R::LastKnownRuntimeState, kOmitEmpty),
                      Field("limit", &R::Limit, kOmitEmpty)};
  }
};

// `session_delete`: delete a stored session. Its sessionId hides the envelope's.
struct SessionDeleteRequestEvent {
  ClientEvent Base{};
  // Has no kOmitEmpty, so a delete names its session key explicitly, even when the value is an
  // empty string.
  std::string SessionID{};

  bool operator==(const SessionDeleteRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SessionDeleteRequestEvent;
    return std::tuple{Embed(&R::Base), Field("sessionId", &R::SessionID)};
  }
};

// `session_delta_get`: what changed since the counts the client holds. Its sessionId hides the
// envelope's.
struct SessionDeltaRequestEvent {
  ClientEvent Base{};
  std::string SessionID{};
  std::string CWD{};
  std::string Reason{};
  // A nested object under `known` and not an embed, so its keys live one level down. They neither
  // hide the envelope's keys nor are hidden by them, even if a name is the same.
  SessionDeltaKnown Known{};

  bool operator==(const SessionDeltaRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SessionDeltaRequestEvent;
    return std::tuple{Embed(&R::Base), Field("sessionId", &R::SessionID),
                      Field("cwd", &R::CWD, kOmitEmpty), Field("reason", &R::Reason, kOmitEmpty),
                      Field("known", &R::Known, kOmitEmpty)};
  }
};

// `session_history_page`: older timeline rows. Its sessionId hides the envelope's.
struct SessionHistoryPageRequestEvent {
  ClientEvent Base{};
  std::string SessionID{};
  std::string CWD{};
  // Marks where the older rows end. A missing key and an explicit 0 both give 0, so a handler can
  // treat 0 only as one case, whether that is the first page or a real position.
  int64_t Before = 0;
  int64_t Limit = 0;

  bool operator==(const SessionHistoryPageRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SessionHistoryPageRequestEvent;
    return std::tuple{Embed(&R::Base), Field("sessionId", &R::SessionID),
                      Field("cwd", &R::CWD, kOmitEmpty), Field("before", &R::Before, kOmitEmpty),
                      Field("limit", &R::Limit, kOmitEmpty)};
  }
};

// `session_diff_page_get`: older file diffs. Its sessionId hides the envelope's.
struct SessionDiffPageRequestEvent {
  ClientEvent Base{};
  std::string SessionID{};
  std::string CWD{};
  // Has the same default as its counterpart in SessionHistoryPageRequestEvent, but it counts in
  // file diffs and not in timeline rows, so a value from one request has no meaning in the other.
  int64_t Before = 0;
  int64_t Limit = 0;

  bool operator==(const SessionDiffPageRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SessionDiffPageRequestEvent;
    return std::tuple{Embed(&R::Base), Field("sessionId", &R::SessionID),
                      Field("cwd", &R::CWD, kOmitEmpty), Field("before", &R::Before, kOmitEmpty),
                      Field("limit", &R::Limit, kOmitEmpty)};
  }
};

// `session_terminal_range_get`: a range of one terminal stream. Its sessionId hides the
// envelope's.
struct SessionTerminalRangeRequestEvent {
  ClientEvent Base{};
  std::string SessionID{};
  std::string CWD{};
  // A plain string, so an unknown stream name still decodes and has to be turned down by the
  // handler.
  std::string Stream{};
  // The natural start of a stream is 0, which is also the default: a request written without the
  // key reads back with the same start.
  int64_t Start = 0;
  int64_t Limit = 0;

  bool operator==(const SessionTerminalRangeRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SessionTerminalRangeRequestEvent;
    return std::tuple{Embed(&R::Base),
                      Field("sessionId", &R::SessionID),
                      Field("cwd", &R::CWD, kOmitEmpty),
                      Field("stream", &R::Stream, kOmitEmpty),
                      Field("start", &R::Start, kOmitEmpty),
                      Field("limit", &R::Limit, kOmitEmpty)};
  }
};

// `session_terminal_execution_page_get`: a page of terminal executions. Its sessionId hides
// the envelope's.
struct SessionTerminalExecutionPageRequestEvent {
  ClientEvent Base{};
  std::string SessionID{};
  std::string CWD{};
  int64_t Before = 0;
  int64_t Limit = 0;
  // Off unless the client asks for it, since a missing key leaves false. Because of kOmitEmpty
  // only the value true needs to appear in the JSON.
  bool IncludeOutput = false;

  bool operator==(const SessionTerminalExecutionPageRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SessionTerminalExecutionPageRequestEvent;
    return std::tuple{Embed(&R::Base),
                      Field("sessionId", &R::SessionID),
                      Field("cwd", &R::CWD, kOmitEmpty),
                      Field("before", &R::Before, kOmitEmpty),
                      Field("limit", &R::Limit, kOmitEmpty),
                      Field("includeOutput", &R::IncludeOutput, kOmitEmpty)};
  }
};

// `session_context_update`: set the session's enabled skills and memories.
struct SessionContextUpdateRequestEvent {
  // The session to change is the envelope's, Base.SessionID, because this record declares no
  // sessionId.
  ClientEvent Base{};
  // An absent key and an empty array both give an empty vector. A request that enables nothing is
  // also written without the key, so this record can't express the difference between leaving the
  // list alone and clearing it.
  std::vector<std::string> EnabledSkillNames{};
  std::vector<std::string> EnabledMemoryIDs{};

  bool operator==(const SessionContextUpdateRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SessionContextUpdateRequestEvent;
    return std::tuple{Embed(&R::Base),
                      Field("enabledSkillNames", &R::EnabledSkillNames, kOmitEmpty),
                      Field("enabledMemoryIds", &R::EnabledMemoryIDs, kOmitEmpty)};
  }
};

// `context_window_usage_get` and `context_windows_usage_get`. Its sessionId hides the
// envelope's.
struct ContextWindowUsageRequestEvent {
  ClientEvent Base{};
  // Listed with kOmitEmpty, unlike the sessionId of the session requests above, so a request
  // without a session is written without the key. The two actions share this layout and only
  // Base.Action tells them apart.
  std::string SessionID{};
  std::string CWD{};

  bool operator==(const ContextWindowUsageRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = ContextWindowUsageRequestEvent;
    return std::tuple{Embed(&R::Base), Field("sessionId", &R::SessionID, kOmitEmpty),
                      Field("cwd", &R::CWD, kOmitEmpty)};
  }
};

// `exec`: run a command. Hides the run context's cwd and permissionMode; `cmd` and the run
// context's `command` are separate keys.
struct ExecRequestEvent {
  ClientEvent Base{};
  // Filled from `cmd`, not from `command`. With {"cmd":"ls","command":"x"} this holds "ls" and the
  // run context receives "x"; giving this field the key `command` would hide the run context's
  // value and change what both of them receive.
  std::string Command{};
  std::string CWD{};
  std::string Mode{};
  // This is where the request's permissionMode arrives; the copy in Meta is not filled from the
  // JSON, so the two can differ after decoding.
  std::string PermissionMode{};
  std::string InputData{};
  // Listed last in the tuple, yet the record's own `cwd` and `permissionMode` still win over the
  // ones in here.
  RuntimeMeta Meta{};

  bool operator==(const ExecRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = ExecRequestEvent;
    return std::tuple{Embed(&R::Base),
                      Field("cmd", &R::Command),
                      Field("cwd", &R::CWD, kOmitEmpty),
                      Field("mode", &R::Mode, kOmitEmpty),
                      Field("permissionMode", &R::PermissionMode, kOmitEmpty),
                      Field("inputData", &R::InputData, kOmitEmpty),
                      Embed(&R::Meta)};
  }
};

// `input`: text (and images) for the running agent. Hides the run context's permissionMode.
struct InputRequestEvent {
  ClientEvent Base{};
  // Always written, even as "", so an input that consists of images alone still carries its `data`
  // key.
  std::string Data{};
  std::string PermissionMode{};
  // Each element is one object of the JSON array and the vector keeps the array's order. With no
  // images the key is left out.
  std::vector<ImageAttachment> ImageAttachments{};
  RuntimeMeta Meta{};

  bool operator==(const InputRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = InputRequestEvent;
    return std::tuple{Embed(&R::Base), Field("data", &R::Data),
                      Field("permissionMode", &R::PermissionMode, kOmitEmpty),
                      Field("imageAttachments", &R::ImageAttachments, kOmitEmpty), Embed(&R::Meta)};
  }
};

// `ai_turn`: one turn with an AI agent. Hides the run context's engine, cwd and permissionMode.
struct AITurnRequestEvent {
  ClientEvent Base{};
  std::string Engine{};
  // Optional on writing here, in contrast to `data` of InputRequestEvent: a turn with images only
  // is written without the key and reads back as an empty string.
  std::string Data{};
  std::string CWD{};
  std::string PermissionMode{};
  std::vector<ImageAttachment> ImageAttachments{};
  // Three of its keys are taken by the record: engine, cwd and permissionMode must be read from
  // the members above, and the remaining run-context keys from here.
  RuntimeMeta Meta{};

  bool operator==(const AITurnRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = AITurnRequestEvent;
    return std::tuple{Embed(&R::Base),
                      Field("engine", &R::Engine, kOmitEmpty),
                      Field("data", &R::Data, kOmitEmpty),
                      Field("cwd", &R::CWD, kOmitEmpty),
                      Field("permissionMode", &R::PermissionMode, kOmitEmpty),
                      Field("imageAttachments", &R::ImageAttachments, kOmitEmpty),
                      Embed(&R::Meta)};
  }
};

// `compact`: compact the agent's context. Hides the run context's cwd, engine and
// permissionMode.
struct CompactRequestEvent {
  ClientEvent Base{};
  std::string CWD{};
  std::string Engine{};
  std::string PermissionMode{};
  // Each of the record's own keys hides one in here, so the members above add no new key to the
  // object; they only decide where those three values are stored.
  RuntimeMeta Meta{};

  bool operator==(const CompactRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = CompactRequestEvent;
    // All three own keys are left out when empty.
    return std::tuple{Embed(&R::Base), Field("cwd", &R::CWD, kOmitEmpty),
                      Field("engine", &R::Engine, kOmitEmpty),
                      Field("permissionMode", &R::PermissionMode, kOmitEmpty), Embed(&R::Meta)};
  }
};

// `slash_command`: a slash command typed on the phone.
struct SlashCommandRequestEvent {
  ClientEvent Base{};
  // Uses the key `command` directly, which is free because no run context is embedded in this
  // record. It is also the only key of its own that is written when empty.
  std::string Command{};
  std::string CWD{};
  std::string Engine{};
  std::string PermissionMode{};
  // The target is described by separate flat keys and not by a nested object, so each part may be
  // missing independently of the others and is then an empty string.
  std::string TargetType{};
  std::string TargetPath{};
  std::string TargetDiff{};
  std::string TargetTitle{};
  std::string ContextID{};
  std::string ContextTitle{};
  std::string TargetText{};
  std::string TargetStack{};

  bool operator==(const SlashCommandRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SlashCommandRequestEvent;
    return std::tuple{Embed(&R::Base),
                      Field("command", &R::Command),
                      Field("cwd", &R::CWD, kOmitEmpty),
                      Field("engine", &R::Engine, kOmitEmpty),
                      Field("permissionMode", &R::PermissionMode, kOmitEmpty),
                      Field("targetType", &R::TargetType, kOmitEmpty),
                      Field("targetPath", &R::TargetPath, kOmitEmpty),
                      Field("targetDiff", &R::TargetDiff, kOmitEmpty),
                      Field("targetTitle", &R::TargetTitle, kOmitEmpty),
                      Field("contextId", &R::ContextID, kOmitEmpty),
                      Field("contextTitle", &R::ContextTitle, kOmitEmpty),
                      Field("targetText", &R::TargetText, kOmitEmpty),
                      Field("targetStack", &R::TargetStack, kOmitEmpty)};
  }
};

// `skill_exec`: run a skill.
struct SkillRequestEvent {
  ClientEvent Base{};
  // The one own key without kOmitEmpty; all the other skill details may be absent from the written
  // object.
  std::string Name{};
  std::string Engine{};
  std::string CWD{};
  // A key separate from targetType, targetPath and the other target keys; the record copies
  // nothing between them, so filling one leaves the rest empty.
  std::string Target{};
  std::string TargetType{};
  std::string TargetPath{};
  std::string TargetDiff{};
  std::string TargetTitle{};
  std::string ResultView{};
  std::string ContextID{};
  std::string ContextTitle{};
  std::string TargetText{};
  std::string TargetStack{};

  bool operator==(const SkillRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SkillRequestEvent;
    return std::tuple{Embed(&R::Base),
                      Field("name", &R::Name),
                      Field("engine", &R::Engine, kOmitEmpty),
                      Field("cwd", &R::CWD, kOmitEmpty),
                      Field("target", &R::Target, kOmitEmpty),
                      Field("targetType", &R::TargetType, kOmitEmpty),
                      Field("targetPath", &R::TargetPath, kOmitEmpty),
                      Field("targetDiff", &R::TargetDiff, kOmitEmpty),
                      Field("targetTitle", &R::TargetTitle, kOmitEmpty),
                      Field("resultView", &R::ResultView, kOmitEmpty),
                      Field("contextId", &R::ContextID, kOmitEmpty),
                      Field("contextTitle", &R::ContextTitle, kOmitEmpty),
                      Field("targetText", &R::TargetText, kOmitEmpty),
                      Field("targetStack", &R::TargetStack, kOmitEmpty)};
  }
};

// `plan_decision`: the answer to the agent's plan prompt. Its sessionId hides the envelope's.
struct PlanDecisionRequestEvent {
  ClientEvent Base{};
  // Held as free text. A word the handler does not know still decodes without error, so it must be
  // checked when the decision is acted on.
  std::string Decision{};
  // Although it hides the envelope's key, it is written only when it is set. A plan decision built
  // with just Base.SessionID filled therefore needs the id set here too if it is to reach the
  // other side.
  std::string SessionID{};
  std::string ExecutionID{};
  std::string GroupID{};
  std::string GroupTitle{};
  std::string ContextID{};
  std::string ContextTitle{};
  std::string PromptMessage{};
  std::string PermissionMode{};
  // Independent of SessionID: it has its own key, and setting either one leaves the other
  // untouched.
  std::string ResumeSessionID{};
  // Despite names that also occur in the run context, these are ordinary fields: nothing is
  // embedded here but the envelope, so they neither hide nor share a value with a RuntimeMeta.
  std::string Command{};
  std::string CWD{};
  std::string Engine{};
  std::string Target{};
  std::string TargetType{};
  std::string TargetPath{};
  std::string TargetText{};

  bool operator==(const PlanDecisionRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = PlanDecisionRequestEvent;
    return std::tuple{Embed(&R::Base),
                      Field("decision", &R::Decision),
                      Field("sessionId", &R::SessionID, kOmitEmpty),
                      Field("executionId", &R::ExecutionID, kOmitEmpty),
                      Field("groupId", &R::GroupID, kOmitEmpty),
                      Field("groupTitle", &R::GroupTitle, kOmitEmpty),
                      Field("contextId", &R::ContextID, kOmitEmpty),
                      Field("contextTitle", &R::ContextTitle, kOmitEmpty),
                      Field("promptMessage", &R::PromptMessage, kOmitEmpty),
                      Field("permissionMode", &R::PermissionMode, kOmitEmpty),
                      Field("resumeSessionId", &R::ResumeSessionID, kOmitEmpty),
                      Field("command", &R::Command, kOmitEmpty),
                      Field("cwd", &R::CWD, kOmitEmpty),
                      Field("engine", &R::Engine, kOmitEmpty),
                      Field("target", &R::Target, kOmitEmpty),
                      Field("targetType", &R::TargetType, kOmitEmpty),
                      Field("targetPath", &R::TargetPath, kOmitEmpty),
                      Field("targetText", &R::TargetText, kOmitEmpty)};
  }
};

// `review_decision`: accept, revert or revise reviewed file changes.
struct ReviewDecisionRequestEvent {
  ClientEvent Base{};
  std::string Decision{};
  std::string ExecutionID{};
  std::string GroupID{};
  std::string GroupTitle{};
  std::string ContextID{};
  std::string ContextTitle{};
  std::string TargetPath{};
  std::string PermissionMode{};
  // Its key is `is_review_only`, in a different style from the other keys. A client that sends
  // `isReviewOnly` gets no error, because unknown keys are ignored, and this stays false.
  bool IsReviewOnly = false;

  bool operator==(const ReviewDecisionRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = ReviewDecisionRequestEvent;
    return std::tuple{Embed(&R::Base),
                      Field("decision", &R::Decision),
                      Field("executionId", &R::ExecutionID, kOmitEmpty),
                      Field("groupId", &R::GroupID, kOmitEmpty),
                      Field("groupTitle", &R::GroupTitle, kOmitEmpty),
                      Field("contextId", &R::ContextID, kOmitEmpty),
                      Field("contextTitle", &R::ContextTitle, kOmitEmpty),
                      Field("targetPath", &R::TargetPath, kOmitEmpty),
                      Field("permissionMode", &R::PermissionMode, kOmitEmpty),
                      Field("is_review_only", &R::IsReviewOnly, kOmitEmpty)};
  }
};

// `permission_decision`: approve or deny a pending permission request. No run context is
// embedded: `command`, `cwd`, `engine`, `target` and `targetType` fill the fallback fields.
struct PermissionDecisionRequestEvent {
  ClientEvent Base{};
  std::string Decision{};
  std::string Scope{};
  std::string PermissionMode{};
  std::string CodexSandboxMode{};
  // Compared and carried as an opaque string; the record does not tie it to the fallback fields,
  // so matching it to a pending request is up to the handler.
  std::string PermissionRequestID{};
  std::string ResumeSessionID{};
  std::string TargetPath{};
  std::string ContextID{};
  std::string ContextTitle{};
  std::string PromptMessage{};
  // The Fallback prefix exists only on the C++ side: {"command":"ls"} sets this member to "ls".
  // When searching for the use of a JSON key, go through the tuple below and not by member name.
  std::string FallbackCommand{};
  std::string FallbackCWD{};
  std::string FallbackEngine{};
  std::string FallbackTarget{};
  std::string FallbackTargetType{};

  bool operator==(const PermissionDecisionRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = PermissionDecisionRequestEvent;
    return std::tuple{Embed(&R::Base),
                      Field("decision", &R::Decision),
                      Field("scope", &R::Scope, kOmitEmpty),
                      Field("permissionMode", &R::PermissionMode, kOmitEmpty),
                      Field("codexSandboxMode", &R::CodexSandboxMode, kOmitEmpty),
                      Field("permissionRequestId", &R::PermissionRequestID, kOmitEmpty),
                      Field("resumeSessionId", &R::ResumeSessionID, kOmitEmpty),
                      Field("targetPath", &R::TargetPath, kOmitEmpty),
                      Field("contextId", &R::ContextID, kOmitEmpty),
                      Field("contextTitle", &R::ContextTitle, kOmitEmpty),
                      Field("promptMessage", &R::PromptMessage, kOmitEmpty),
                      Field("command", &R::FallbackCommand, kOmitEmpty),
                      Field("cwd", &R::FallbackCWD, kOmitEmpty),
                      Field("engine", &R::FallbackEngine, kOmitEmpty),
                      Field("target", &R::FallbackTarget, kOmitEmpty),
                      Field("targetType", &R::FallbackTargetType, kOmitEmpty)};
  }
};

// `set_permission_mode`: the session's new permission mode.
struct PermissionModeUpdateRequestEvent {
  ClientEvent Base{};
  // A missing mode and an empty one both decode to "", and an empty one is not written, so the
  // handler must decide what an empty mode means.
  std::string PermissionMode{};

  bool operator==(const PermissionModeUpdateRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = PermissionModeUpdateRequestEvent;
    return std::tuple{Embed(&R::Base), Field("permissionMode", &R::PermissionMode, kOmitEmpty)};
  }
};

// `permission_rule_upsert`: store a permission rule.
struct PermissionRuleRequestEvent {
  ClientEvent Base{};
  // Nested under `rule`, so the rule's own keys can't collide with the envelope's.
  PermissionRule Rule{};

  bool operator==(const PermissionRuleRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = PermissionRuleRequestEvent;
    return std::tuple{Embed(&R::Base), Field("rule", &R::Rule, kOmitEmpty)};
  }
};

// `permission_rule_delete`: delete a permission rule.
struct PermissionRuleDeleteRequestEvent {
  ClientEvent Base{};
  // Written even when empty, while Scope below appears only when it is set; the id is thus the
  // part that a delete always shows.
  std::string ID{};
  std::string Scope{};

  bool operator==(const PermissionRuleDeleteRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = PermissionRuleDeleteRequestEvent;
    return std::tuple{Embed(&R::Base), Field("id", &R::ID), Field("scope", &R::Scope, kOmitEmpty)};
  }
};

// `permission_rules_set_enabled`: turn a rule set on or off.
struct PermissionRuleToggleRequestEvent {
  ClientEvent Base{};
  std::string Scope{};
  // Has no kOmitEmpty on purpose of meaning: false is a real instruction here, and leaving it out
  // would make turning a rule set off look like a request with no value. On reading, a missing key
  // still gives false.
  bool Enabled = false;

  bool operator==(const PermissionRuleToggleRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = PermissionRuleToggleRequestEvent;
    return std::tuple{Embed(&R::Base), Field("scope", &R::Scope, kOmitEmpty),
                      Field("enabled", &R::Enabled)};
  }
};

// `runtime_info`: a runtime information query.
struct RuntimeInfoRequestEvent {
  ClientEvent Base{};
  std::string Query{};
  std::string CWD{};

  bool operator==(const RuntimeInfoRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = RuntimeInfoRequestEvent;
    return std::tuple{Embed(&R::Base), Field("query", &R::Query, kOmitEmpty),
                      Field("cwd", &R::CWD, kOmitEmpty)};
  }
};

// `runtime_process_log_get`: the output of one process of the run's tree.
struct RuntimeProcessLogRequestEvent {
  ClientEvent Base{};
  // 0 means that no process was named or that 0 was sent. The key is always written, and a pid
  // sent as a JSON string makes the request invalid.
  int64_t PID = 0;

  bool operator==(const RuntimeProcessLogRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = RuntimeProcessLogRequestEvent;
    return std::tuple{Embed(&R::Base), Field("pid", &R::PID)};
  }
};

// `skill_catalog_upsert`: store a local skill.
struct SkillCatalogRequestEvent {
  ClientEvent Base{};
  // Sits under its own key `skill`, one level below the envelope, and keeps its default contents
  // when the key is missing.
  SkillDefinition Skill{};

  bool operator==(const SkillCatalogRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SkillCatalogRequestEvent;
    return std::tuple{Embed(&R::Base), Field("skill", &R::Skill, kOmitEmpty)};
  }
};

// `memory_upsert` and `memory_sync_pull`.
struct MemoryRequestEvent {
  ClientEvent Base{};
  // Belongs to the request and is kept outside the item, so it is not stored as part of the
  // MemoryItem by decoding.
  std::string CWD{};
  // Stays at its defaults when `item` is missing, which lets the two actions share one record.
  // Check Base.Action before relying on the item's contents.
  MemoryItem Item{};

  bool operator==(const MemoryRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = MemoryRequestEvent;
    return std::tuple{Embed(&R::Base), Field("cwd", &R::CWD, kOmitEmpty),
                      Field("item", &R::Item, kOmitEmpty)};
  }
};

// `fs_list`: list a folder on the desktop.
struct FSListRequestEvent {
  ClientEvent Base{};
  // An empty path also stands for a missing one, so the starting folder for that case is the
  // handler's choice.
  std::string Path{};

  bool operator==(const FSListRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = FSListRequestEvent;
    return std::tuple{Embed(&R::Base), Field("path", &R::Path, kOmitEmpty)};
  }
};

// `fs_read`: read a file inline.
struct FSReadRequestEvent {
  ClientEvent Base{};
  std::string Path{};

  bool operator==(const FSReadRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = FSReadRequestEvent;
    return std::tuple{Embed(&R::Base), Field("path", &R::Path, kOmitEmpty)};
  }
};

// `fs_write`: overwrite an existing text file.
struct FSWriteRequestEvent {
  ClientEvent Base{};
  std::string Path{};
  // Always written, so a request to empty a file shows "content":"" explicitly. After decoding,
  // though, a missing key gives the same empty string.
  std::string Content{};

  bool operator==(const FSWriteRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = FSWriteRequestEvent;
    return std::tuple{Embed(&R::Base), Field("path", &R::Path, kOmitEmpty),
                      Field("content", &R::Content)};
  }
};

// `media_preview`: an image for preview.
struct MediaPreviewRequestEvent {
  ClientEvent Base{};
  // Together with Path this gives two ways to name the image. Both are optional and nothing in the
  // record stops both or neither from being set, so the handler needs an order of preference.
  std::string AttachmentID{};
  std::string Path{};

  bool operator==(const MediaPreviewRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = MediaPreviewRequestEvent;
    return std::tuple{Embed(&R::Base), Field("attachmentId", &R::AttachmentID, kOmitEmpty),
                      Field("path", &R::Path, kOmitEmpty)};
  }
};

// `register_push_token`: the phone's push token for a session. Its sessionId hides the
// envelope's.
struct RegisterPushTokenRequestEvent {
  ClientEvent Base{};
  // None of this record's own keys has kOmitEmpty, so the session, token and platform all appear
  // in the output, empty or not.
  std::string SessionID{};
  std::string Token{};
  std::string Platform{};

  bool operator==(const RegisterPushTokenRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = RegisterPushTokenRequestEvent;
    return std::tuple{Embed(&R::Base), Field("sessionId", &R::SessionID), Field("token", &R::Token),
                      Field("platform", &R::Platform)};
  }
};

// `relay_device_register`: register this relay connection's phone as a trusted device.
struct RelayDeviceRegisterRequestEvent {
  ClientEvent Base{};
  // The same key identifies the device in RelayDeviceRevokeRequestEvent, so a later revoke has to
  // send the value that was registered here.
  std::string DeviceID{};
  std::string DisplayName{};
  std::string DeviceIdentityPublicKey{};
  std::string DeviceCredential{};

  bool operator==(const RelayDeviceRegisterRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = RelayDeviceRegisterRequestEvent;
    // The four own keys are always written, so an empty value shows up as "" and not as a missing
    // key.
    return std::tuple{Embed(&R::Base), Field("deviceId", &R::DeviceID),
                      Field("displayName", &R::DisplayName),
                      Field("deviceIdentityPublicKey", &R::DeviceIdentityPublicKey),
                      Field("deviceCredential", &R::DeviceCredential)};
  }
};

// `relay_device_revoke`: revoke a trusted relay device.
struct RelayDeviceRevokeRequestEvent {
  ClientEvent Base{};
  std::string DeviceID{};

  bool operator==(const RelayDeviceRevokeRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = RelayDeviceRevokeRequestEvent;
    return std::tuple{Embed(&R::Base), Field("deviceId", &R::DeviceID)};
  }
};

// `adb_devices`: the Android devices and emulator images.
struct ADBDevicesRequestEvent {
  ClientEvent Base{};

  bool operator==(const ADBDevicesRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = ADBDevicesRequestEvent;
    // A tuple with the one embed: the request adds no keys, but it still needs JsonFields so that
    // it is read and written like the others.
    return std::tuple{Embed(&R::Base)};
  }
};

// `adb_emulator_start`: start an Android emulator.
struct ADBEmulatorStartRequestEvent {
  ClientEvent Base{};
  // An empty name means that the client chose no emulator image.
  std::string AVD{};

  bool operator==(const ADBEmulatorStartRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = ADBEmulatorStartRequestEvent;
    return std::tuple{Embed(&R::Base), Field("avd", &R::AVD, kOmitEmpty)};
  }
};

// `adb_stream_start`: start the screenshot preview stream.
struct ADBStreamStartRequestEvent {
  ClientEvent Base{};
  std::string Serial{};
  // A time in milliseconds, with 0 when the client gives none. A handler must settle that case
  // before using it as a delay, since 0 would mean no pause at all.
  int64_t IntervalMS = 0;

  bool operator==(const ADBStreamStartRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = ADBStreamStartRequestEvent;
    return std::tuple{Embed(&R::Base), Field("serial", &R::Serial, kOmitEmpty),
                      Field("intervalMs", &R::IntervalMS, kOmitEmpty)};
  }
};

// `adb_stream_stop`: stop the preview stream.
struct ADBStreamStopRequestEvent {
  ClientEvent Base{};

  bool operator==(const ADBStreamStopRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = ADBStreamStopRequestEvent;
    return std::tuple{Embed(&R::Base)};
  }
};

// `adb_webrtc_offer`: start WebRTC screen mirroring from the phone's offer.
struct ADBWebRTCOfferRequestEvent {
  ClientEvent Base{};
  std::string Serial{};
  // Travels as `sdpType`, so a plain `type` key in the object is ignored and leaves this empty.
  std::string Type{};
  // The whole multi-line session description in one JSON string, with its line breaks escaped on
  // the wire and restored here.
  std::string SDP{};
  // A missing key and an empty array both mean that the offer names no servers.
  std::vector<WebRTCIceServer> ICEServers{};

  bool operator==(const ADBWebRTCOfferRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = ADBWebRTCOfferRequestEvent;
    return std::tuple{Embed(&R::Base), Field("serial", &R::Serial, kOmitEmpty),
                      Field("sdpType", &R::Type, kOmitEmpty), Field("sdp", &R::SDP, kOmitEmpty),
                      Field("iceServers", &R::ICEServers, kOmitEmpty)};
  }
};

// `adb_webrtc_stop`: stop the mirroring.
struct ADBWebRTCStopRequestEvent {
  ClientEvent Base{};

  bool operator==(const ADBWebRTCStopRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = ADBWebRTCStopRequestEvent;
    return std::tuple{Embed(&R::Base)};
  }
};

// `adb_tap`: tap the device screen.
struct ADBTapRequestEvent {
  ClientEvent Base{};
  std::string Serial{};
  // Both coordinates are written even when 0, because 0 is a valid position at the screen's edge.
  // After decoding, a missing x or y is 0 as well and looks like a tap at that edge.
  int64_t X = 0;
  int64_t Y = 0;

  bool operator==(const ADBTapRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = ADBTapRequestEvent;
    return std::tuple{Embed(&R::Base), Field("serial", &R::Serial, kOmitEmpty), Field("x", &R::X),
                      Field("y", &R::Y)};
  }
};

// `adb_swipe`: swipe on the device screen.
struct ADBSwipeRequestEvent {
  ClientEvent Base{};
  std::string Serial{};
  // The four end points follow the rule of a tap: 0 is a real coordinate and is written.
  int64_t StartX = 0;
  int64_t StartY = 0;
  int64_t EndX = 0;
  int64_t EndY = 0;
  // In contrast to the coordinates, 0 is left out on writing and stands for no duration given.
  int64_t DurationMS = 0;

  bool operator==(const ADBSwipeRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = ADBSwipeRequestEvent;
    return std::tuple{Embed(&R::Base),
                      Field("serial", &R::Serial, kOmitEmpty),
                      Field("startX", &R::StartX),
                      Field("startY", &R::StartY),
                      Field("endX", &R::EndX),
                      Field("endY", &R::EndY),
                      Field("durationMs", &R::DurationMS, kOmitEmpty)};
  }
};

// `adb_keyevent`: send a key event to the device.
struct ADBKeyeventRequestEvent {
  ClientEvent Base{};
  std::string Serial{};
  // A string even for numeric codes: "66" decodes, while the bare number 66 is of the wrong JSON
  // type and makes the request invalid. Only the pingId of a ping accepts both forms.
  std::string Keycode{};

  bool operator==(const ADBKeyeventRequestEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = ADBKeyeventRequestEvent;
    return std::tuple{Embed(&R::Base), Field("serial", &R::Serial, kOmitEmpty),
                      Field("keycode", &R::Keycode)};
  }
};

}  // namespace quarvel::protocol

namespace quarvel::util::json {

// Specializes the template in the namespace that owns it, after PingID is defined. It must stay
// visible wherever a PingID is converted; a file that used Traits for this type without it would
// break the language rule on specializations.
template <>
struct Traits<protocol::PingID> {
  // The id always goes out as a string, so a ping read with the number 42 is written with "42".
  // The unnamed argument has no effect on this type.
  static void Write(Writer& w, const protocol::PingID& v, unsigned) { w.String(v.Text); }
  // Looks at the text as it is: "  " is not empty here and is written, although EchoID treats it
  // as no id.
  static bool Empty(const protocol::PingID& v) { return v.Text.empty(); }
  // Takes the raw JSON value because the id has no fixed type, unlike the string members of the
  // requests.
  static bool Read(const boost::json::value& v, protocol::PingID& out, unsigned, DecodeCtx& ctx);
  // A null clears any text already held, so it ends in the same state as a missing key in a fresh
  // record, and EchoID returns nothing for both.
  static void ReadNull(protocol::PingID& v) { v.Text.clear(); }
};

}  // namespace quarvel::util::json
