/*
 * Defines the event structs for these answers and declares the functions that build them. Each
 * struct holds the common envelope in Base followed by its own payload, and describes its JSON
 * form through JsonFields, a compile-time table of keys and member pointers. An event is normally
 * filled by its New function, may then be changed as a plain value, and is turned into an EventPtr
 * by MakeEvent. The structs share no state and own their strings and lists. Whether a key may be
 * absent, null or empty is part of the wire format, and is decided in each table by the member's
 * type and the kOmitEmpty flag.
 */
#pragma once
// Events that answer requests outside the agent loop: skill and memory catalogs and their syncs,
// permission rules, runtime information and processes, files and image previews, client action
// acknowledgements, Android screen mirroring and devices trusted for relay connections.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/event.h"
#include "protocol/records.h"

namespace quarvel::protocol {

// "skill_catalog_result": the skill catalog; `items` is null when no list was passed.
struct SkillCatalogResultEvent {
  // The kind is a static constant, so it takes no space in the event and can be read from the type
  // alone, without an object. It isn't in the field table; the name in the envelope is set
  // separately by the New function.
  static constexpr EventKind kKind = EventKind::kSkillCatalogResult;
  Event Base{};
  CatalogMetadata Meta{};
  // The optional adds a third state to a list: absent, empty or filled. A plain vector couldn't
  // express the first.
  std::optional<std::vector<SkillDefinition>> Items{};

  // Compares the envelope as well as the payload, so events with equal payloads still differ if
  // their envelopes do. An absent list also differs from an empty one. If a member type lost its
  // own comparison, this operator would quietly become deleted, and the error would show only
  // where events are compared.
  bool operator==(const SkillCatalogResultEvent&) const = default;
  // The table is built in a function body so that the using directive stays local and the names of
  // util::json don't leak into quarvel::protocol through this header. The return type is deduced,
  // so code that needs the table must see this body.
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SkillCatalogResultEvent;
    // Embed places the envelope's fields beside the event's own keys and not in a nested object. A
    // new payload key must therefore not match an envelope key by accident, as it would hide it.
    // Neither meta nor items has kOmitEmpty, so both keys are present even without a list.
    return std::tuple{Embed(&R::Base), Field("meta", &R::Meta), Field("items", &R::Items)};
  }
};

// "memory_list_result": the memory catalog; `items` is null when no list was passed.
struct MemoryListResultEvent {
  static constexpr EventKind kKind = EventKind::kMemoryListResult;
  Event Base{};
  CatalogMetadata Meta{};
  // Keep the optional if this type is edited: with a plain vector, a list that wasn't passed would
  // look like a catalog with no entries.
  std::optional<std::vector<MemoryItem>> Items{};

  bool operator==(const MemoryListResultEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = MemoryListResultEvent;
    // Uses the same keys as the skill catalog, so a reader has to tell the two apart by the
    // envelope and not by the payload.
    return std::tuple{Embed(&R::Base), Field("meta", &R::Meta), Field("items", &R::Items)};
  }
};

// "catalog_sync_status": progress of a skill or memory catalog sync.
struct CatalogSyncStatusEvent {
  static constexpr EventKind kKind = EventKind::kCatalogSyncStatus;
  Event Base{};
  // Says which catalog the status is about. It is a free string and not an enum, so the compiler
  // doesn't catch a misspelt domain.
  std::string Domain{};
  CatalogMetadata Meta{};

  bool operator==(const CatalogSyncStatusEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = CatalogSyncStatusEvent;
    // An empty domain drops its key, while meta is written even if it holds only defaults.
    return std::tuple{Embed(&R::Base), Field("domain", &R::Domain, kOmitEmpty),
                      Field("meta", &R::Meta)};
  }
};

// "catalog_sync_result": the end of a catalog sync or edit.
struct CatalogSyncResultEvent {
  static constexpr EventKind kKind = EventKind::kCatalogSyncResult;
  Event Base{};
  std::string Domain{};
  CatalogMetadata Meta{};
  // Starts as false, so an event that nobody filled in reads as a failure and not as a success.
  bool Success = false;
  std::string Message{};

  bool operator==(const CatalogSyncResultEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = CatalogSyncResultEvent;
    // Success has no kOmitEmpty, so a failure arrives as an explicit false. With domain "skill",
    // success false and an empty message, the payload keys are domain, meta and success.
    return std::tuple{Embed(&R::Base), Field("domain", &R::Domain, kOmitEmpty),
                      Field("meta", &R::Meta), Field("success", &R::Success),
                      Field("msg", &R::Message, kOmitEmpty)};
  }
};

// "skill_sync_result": the message of a finished skill sync.
struct SkillSyncResultEvent {
  static constexpr EventKind kKind = EventKind::kSkillSyncResult;
  Event Base{};
  // The whole payload. With an empty message the key is dropped and the event consists of its
  // envelope alone.
  std::string Message{};

  bool operator==(const SkillSyncResultEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SkillSyncResultEvent;
    return std::tuple{Embed(&R::Base), Field("msg", &R::Message, kOmitEmpty)};
  }
};

// "permission_rule_list_result": the permission rules in force for the session.
struct PermissionRuleListResultEvent {
  static constexpr EventKind kKind = EventKind::kPermissionRuleListResult;
  Event Base{};
  // The two flags and the two lists are separate facts: a list can be empty while its flag is
  // true, and can hold rules while its flag is false.
  bool SessionEnabled = false;
  bool PersistentEnabled = false;
  std::vector<PermissionRule> SessionRules{};
  std::vector<PermissionRule> PersistentRules{};

  bool operator==(const PermissionRuleListResultEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = PermissionRuleListResultEvent;
    // The flags are written even when false, but an empty rule list loses its key. With
    // sessionEnabled true and no rules, a reader sees the flag and no sessionRules, and has to
    // take that as an empty list and not as an error.
    return std::tuple{Embed(&R::Base), Field("sessionEnabled", &R::SessionEnabled),
                      Field("persistentEnabled", &R::PersistentEnabled),
                      Field("sessionRules", &R::SessionRules, kOmitEmpty),
                      Field("persistentRules", &R::PersistentRules, kOmitEmpty)};
  }
};

// "runtime_info_result": the answer to a runtime information query.
struct RuntimeInfoResultEvent {
  static constexpr EventKind kKind = EventKind::kRuntimeInfoResult;
  Event Base{};
  std::string Query{};
  std::string Title{};
  // A plain vector, so "no items" has a single form here, unlike in the catalog events. The
  // Unavailable flag is what separates an answer that can't be given from one that is empty.
  std::vector<RuntimeInfoItem> Items{};
  bool Unavailable = false;
  std::string Message{};

  bool operator==(const RuntimeInfoResultEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = RuntimeInfoResultEvent;
    // Each payload field may be left out. An available answer with only a query and a title has
    // just those two keys, so a missing unavailable has to be read as false.
    return std::tuple{Embed(&R::Base),
                      Field("query", &R::Query, kOmitEmpty),
                      Field("title", &R::Title, kOmitEmpty),
                      Field("items", &R::Items, kOmitEmpty),
                      Field("unavailable", &R::Unavailable, kOmitEmpty),
                      Field("msg", &R::Message, kOmitEmpty)};
  }
};

// "runtime_process_list_result": the process tree of the session's runner.
struct RuntimeProcessListResultEvent {
  static constexpr EventKind kKind = EventKind::kRuntimeProcessListResult;
  Event Base{};
  // Zero doubles as "no root known" on the wire, because kOmitEmpty drops the key for it.
  int64_t RootPID = 0;
  std::vector<RuntimeProcessItem> Items{};
  std::string Message{};

  bool operator==(const RuntimeProcessListResultEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = RuntimeProcessListResultEvent;
    // An empty process list loses its key and isn't sent as null or as an empty list. A reader
    // that expects items to be present would fail on a list without processes.
    return std::tuple{Embed(&R::Base), Field("rootPid", &R::RootPID, kOmitEmpty),
                      Field("items", &R::Items, kOmitEmpty), Field("msg", &R::Message, kOmitEmpty)};
  }
};

// "runtime_process_log_result": the captured output of one process. Its own executionId, command,
// cwd and source hide the run context's.
struct RuntimeProcessLogResultEvent {
  static constexpr EventKind kKind = EventKind::kRuntimeProcessLogResult;
  Event Base{};
  int64_t PID = 0;
  // This and the next three fields share their JSON keys with the run context in the envelope. Set
  // them here and not in Base when the process itself is meant.
  std::string ExecutionID{};
  std::string Command{};
  std::string CWD{};
  std::string Source{};
  std::string Stdout{};
  std::string Stderr{};
  std::string Message{};

  bool operator==(const RuntimeProcessLogResultEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = RuntimeProcessLogResultEvent;
    // The keys executionId, command, cwd and source are deliberately the same as envelope keys, so
    // renaming one would expose the run context's value as a separate field. Each payload field is
    // left out when empty: a process that wrote only to stdout has no stderr key.
    return std::tuple{Embed(&R::Base),
                      Field("pid", &R::PID, kOmitEmpty),
                      Field("executionId", &R::ExecutionID, kOmitEmpty),
                      Field("command", &R::Command, kOmitEmpty),
                      Field("cwd", &R::CWD, kOmitEmpty),
                      Field("source", &R::Source, kOmitEmpty),
                      Field("stdout", &R::Stdout, kOmitEmpty),
                      Field("stderr", &R::Stderr, kOmitEmpty),
                      Field("msg", &R::Message, kOmitEmpty)};
  }
};

// "fs_list_result": a directory listing; `items` is null when no list was passed.
struct FSListResultEvent {
  static constexpr EventKind kKind = EventKind::kFSListResult;
  Event Base{};
  std::string CurrentPath{};
  // With an engaged but empty vector the event describes a directory without entries, which a
  // reader can tell from the null of an absent list.
  std::optional<std::vector<FSItem>> Items{};

  bool operator==(const FSListResultEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = FSListResultEvent;
    // This key is written with an underscore, while the other multi-word keys in these tables use
    // camel case. Aligning it would change the wire format. Both keys are written even for an
    // empty path or a missing list.
    return std::tuple{Embed(&R::Base), Field("current_path", &R::CurrentPath),
                      Field("items", &R::Items)};
  }
};

// "fs_read_result": a file's content.
struct FSReadResultEvent {
  static constexpr EventKind kKind = EventKind::kFSReadResult;
  Event Base{};
  std::string Path{};
  std::string Content{};
  // A number kept separately from Content, so code that changes the content of a built event has
  // to update this too.
  int64_t Size = 0;
  std::string Lang{};
  std::string Encoding{};
  bool IsText = false;

  bool operator==(const FSReadResultEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = FSReadResultEvent;
    // Path, content, size and isText are written even when empty, so an empty file is stated in
    // full: content "", size 0 and isText as set. Only lang and encoding disappear when they are
    // empty.
    return std::tuple{Embed(&R::Base),
                      Field("path", &R::Path),
                      Field("content", &R::Content),
                      Field("size", &R::Size),
                      Field("lang", &R::Lang, kOmitEmpty),
                      Field("encoding", &R::Encoding, kOmitEmpty),
                      Field("isText", &R::IsText)};
  }
};

// "fs_write_result": the outcome of a file write. Not stamped.
struct FSWriteResultEvent {
  // The payload matches the read event field for field, yet the types are unrelated, so neither
  // converts to the other. The kind and the envelope name carry the difference.
  static constexpr EventKind kKind = EventKind::kFSWriteResult;
  Event Base{};
  std::string Path{};
  std::string Content{};
  int64_t Size = 0;
  std::string Lang{};
  std::string Encoding{};
  bool IsText = false;

  bool operator==(const FSWriteResultEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = FSWriteResultEvent;
    // Keep these keys in step with the read event if a client handles both with the same code. As
    // there, writing an empty file still yields content and size, not missing keys.
    return std::tuple{Embed(&R::Base),
                      Field("path", &R::Path),
                      Field("content", &R::Content),
                      Field("size", &R::Size),
                      Field("lang", &R::Lang, kOmitEmpty),
                      Field("encoding", &R::Encoding, kOmitEmpty),
                      Field("isText", &R::IsText)};
  }
};

// "media_preview_result": an image preview; its message key is `message`. Not stamped.
struct MediaPreviewResultEvent {
  static constexpr EventKind kKind = EventKind::kMediaPreviewResult;
  Event Base{};
  std::string AttachmentID{};
  std::string Path{};
  std::string Content{};
  // Unlike in the file events, a size of zero is left out when encoded, so a reader has to treat a
  // missing size as zero.
  int64_t Size = 0;
  std::string MIMEType{};
  std::string Status{};
  std::string Message{};

  bool operator==(const MediaPreviewResultEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = MediaPreviewResultEvent;
    // Only path and status are written unconditionally. A result with no content, size or type
    // still says which path it concerns and how it ended, for example path "a.png" with a status
    // and a message.
    return std::tuple{Embed(&R::Base),
                      Field("attachmentId", &R::AttachmentID, kOmitEmpty),
                      Field("path", &R::Path),
                      Field("content", &R::Content, kOmitEmpty),
                      Field("size", &R::Size, kOmitEmpty),
                      Field("mimeType", &R::MIMEType, kOmitEmpty),
                      Field("status", &R::Status),
                      Field("message", &R::Message, kOmitEmpty)};
  }
};

// "client_action_ack": acknowledges a request that carried a client action id. Not stamped.
struct ClientActionAckEvent {
  static constexpr EventKind kKind = EventKind::kClientActionAck;
  Event Base{};
  std::string Action{};
  // The id lets the sender match this answer to its request, so it should be passed back exactly
  // as it was received.
  std::string ClientActionID{};
  std::string Status{};
  bool Duplicate = false;

  bool operator==(const ClientActionAckEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = ClientActionAckEvent;
    // Duplicate is left out when false, so a first acknowledgement has no such key and a repeated
    // one has duplicate true. The other fields are also dropped when empty.
    return std::tuple{Embed(&R::Base), Field("action", &R::Action, kOmitEmpty),
                      Field("clientActionId", &R::ClientActionID, kOmitEmpty),
                      Field("status", &R::Status, kOmitEmpty),
                      Field("duplicate", &R::Duplicate, kOmitEmpty)};
  }
};

// "adb_devices_result": the Android devices and emulator images. Not stamped.
struct ADBDevicesResultEvent {
  static constexpr EventKind kKind = EventKind::kADBDevicesResult;
  Event Base{};
  std::vector<ADBDevice> Devices{};
  std::string SelectedSerial{};
  std::vector<std::string> AvailableAVDs{};
  std::string PreferredAVD{};
  // The two availability flags start as false, so the tools count as absent until the builder's
  // caller says otherwise.
  bool ADBAvailable = false;
  bool EmulatorAvailable = false;
  std::string SuggestedAction{};
  std::string Message{};

  bool operator==(const ADBDevicesResultEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = ADBDevicesResultEvent;
    // An empty device list loses its key, but both availability flags stay. A reader can thus tell
    // "adb works and nothing is connected", with adbAvailable true and no devices, from "adb isn't
    // available", with adbAvailable false.
    return std::tuple{Embed(&R::Base),
                      Field("devices", &R::Devices, kOmitEmpty),
                      Field("selectedSerial", &R::SelectedSerial, kOmitEmpty),
                      Field("availableAvds", &R::AvailableAVDs, kOmitEmpty),
                      Field("preferredAvd", &R::PreferredAVD, kOmitEmpty),
                      Field("adbAvailable", &R::ADBAvailable),
                      Field("emulatorAvailable", &R::EmulatorAvailable),
                      Field("suggestedAction", &R::SuggestedAction, kOmitEmpty),
                      Field("msg", &R::Message, kOmitEmpty)};
  }
};

// "adb_stream_state": the state of the screenshot preview stream. Not stamped.
struct ADBStreamStateEvent {
  static constexpr EventKind kKind = EventKind::kADBStreamState;
  Event Base{};
  bool Running = false;
  std::string Serial{};
  int64_t Width = 0;
  int64_t Height = 0;
  // The unit is in the name: milliseconds between screenshots. It is a plain integer, so a value
  // in seconds would compile and be wrong by a factor of 1000.
  int64_t IntervalMS = 0;
  std::string Message{};

  bool operator==(const ADBStreamStateEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = ADBStreamStateEvent;
    // For a stopped stream with no serial and zero sizes, the payload is just running false.
    // Running therefore has no kOmitEmpty: without that key, a stop would be an envelope with no
    // visible state.
    return std::tuple{Embed(&R::Base),
                      Field("running", &R::Running),
                      Field("serial", &R::Serial, kOmitEmpty),
                      Field("width", &R::Width, kOmitEmpty),
                      Field("height", &R::Height, kOmitEmpty),
                      Field("intervalMs", &R::IntervalMS, kOmitEmpty),
                      Field("msg", &R::Message, kOmitEmpty)};
  }
};

// "adb_frame": one screenshot of the preview stream. Not stamped.
struct ADBFrameEvent {
  static constexpr EventKind kKind = EventKind::kADBFrame;
  Event Base{};
  std::string Serial{};
  std::string Format{};
  int64_t Width = 0;
  int64_t Height = 0;
  // Numbers the frame, with the value chosen by the caller; nothing in the struct makes it grow or
  // start at a given point.
  int64_t Seq = 0;
  std::string Image{};

  bool operator==(const ADBFrameEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = ADBFrameEvent;
    // Zero counts as empty for the numbers, so a frame with sequence number 0 is sent without seq.
    // A reader that looks for gaps should take the missing key as 0.
    return std::tuple{Embed(&R::Base),
                      Field("serial", &R::Serial, kOmitEmpty),
                      Field("format", &R::Format, kOmitEmpty),
                      Field("width", &R::Width, kOmitEmpty),
                      Field("height", &R::Height, kOmitEmpty),
                      Field("seq", &R::Seq, kOmitEmpty),
                      Field("image", &R::Image, kOmitEmpty)};
  }
};

// "adb_webrtc_answer": the WebRTC answer to the client's offer. Not stamped.
struct ADBWebRTCAnswerEvent {
  static constexpr EventKind kKind = EventKind::kADBWebRTCAnswer;
  Event Base{};
  std::string Serial{};
  // The member is called Type but its key is sdpType, so this is the type of the session
  // description and not of the event.
  std::string Type{};
  std::string SDP{};

  bool operator==(const ADBWebRTCAnswerEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = ADBWebRTCAnswerEvent;
    // The longer key sdpType keeps the description's type clearly apart from the event's own name
    // in the envelope. Both strings are dropped when empty, so an answer without SDP shows up as a
    // missing key and not as an empty text.
    return std::tuple{Embed(&R::Base), Field("serial", &R::Serial, kOmitEmpty),
                      Field("sdpType", &R::Type, kOmitEmpty), Field("sdp", &R::SDP, kOmitEmpty)};
  }
};

// "adb_webrtc_state": the state of the WebRTC screen mirroring. Not stamped.
struct ADBWebRTCStateEvent {
  static constexpr EventKind kKind = EventKind::kADBWebRTCState;
  Event Base{};
  bool Running = false;
  // Held apart from Running because mirroring can be started before the peer connection is up. The
  // state between the two is running true with connected false.
  bool Connected = false;
  std::string Serial{};
  int64_t Width = 0;
  int64_t Height = 0;
  std::string Message{};

  bool operator==(const ADBWebRTCStateEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = ADBWebRTCStateEvent;
    // Both flags are written even when false, so each state event gives the full pair and a reader
    // needn't remember the previous one. Sizes of zero are left out, as in the screenshot stream's
    // state.
    return std::tuple{Embed(&R::Base),
                      Field("running", &R::Running),
                      Field("connected", &R::Connected),
                      Field("serial", &R::Serial, kOmitEmpty),
                      Field("width", &R::Width, kOmitEmpty),
                      Field("height", &R::Height, kOmitEmpty),
                      Field("msg", &R::Message, kOmitEmpty)};
  }
};

// "relay_device_list_result": the devices trusted for relay connections; null when no list was
// passed. Not stamped.
struct RelayDeviceListResultEvent {
  static constexpr EventKind kKind = EventKind::kRelayDeviceListResult;
  Event Base{};
  // Keeps "no list" apart from "no trusted devices". A reader that treats null as empty would show
  // a list that couldn't be given as one without devices.
  std::optional<std::vector<RelayTrustedDevice>> Devices{};

  bool operator==(const RelayDeviceListResultEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = RelayDeviceListResultEvent;
    // The key is present in each case, with null, an empty list or entries as its value, because
    // the field has no kOmitEmpty.
    return std::tuple{Embed(&R::Base), Field("devices", &R::Devices)};
  }
};

// "relay_device_register_result": the outcome of registering a relay device. Not stamped.
struct RelayDeviceRegisterResultEvent {
  static constexpr EventKind kKind = EventKind::kRelayDeviceRegisterResult;
  Event Base{};
  std::string DeviceID{};
  std::string FingerprintHex{};
  // The outcome is carried by this string alone: the relay results for register, revoke and rotate
  // have neither a success flag nor a message field.
  std::string Status{};

  bool operator==(const RelayDeviceRegisterResultEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = RelayDeviceRegisterResultEvent;
    // No field may be left out, so a registration that has no fingerprint still sends
    // fingerprintHex as an empty string. Readers have to test for emptiness, not for a missing
    // key.
    return std::tuple{Embed(&R::Base), Field("deviceId", &R::DeviceID),
                      Field("fingerprintHex", &R::FingerprintHex), Field("status", &R::Status)};
  }
};

// "relay_device_revoke_result": the outcome of revoking a relay device. Not stamped.
struct RelayDeviceRevokeResultEvent {
  static constexpr EventKind kKind = EventKind::kRelayDeviceRevokeResult;
  Event Base{};
  std::string DeviceID{};
  std::string Status{};

  bool operator==(const RelayDeviceRevokeResultEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = RelayDeviceRevokeResultEvent;
    // The device id is sent along with the status, so a client with several revocations under way
    // can tell which one ended.
    return std::tuple{Embed(&R::Base), Field("deviceId", &R::DeviceID),
                      Field("status", &R::Status)};
  }
};

// "relay_device_rotate_result": the outcome of replacing the node identity. Not stamped.
struct RelayDeviceRotateResultEvent {
  static constexpr EventKind kKind = EventKind::kRelayDeviceRotateResult;
  Event Base{};
  // Belongs to the node itself and not to one of its devices, which is why it has a name of its
  // own and not the FingerprintHex of the register event.
  std::string NodeFingerprintHex{};
  std::string Status{};

  bool operator==(const RelayDeviceRotateResultEvent&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = RelayDeviceRotateResultEvent;
    // Both keys are written even when empty. The fingerprint uses the key nodeFingerprintHex, so
    // code that reads fingerprintHex from a register result won't find it here.
    return std::tuple{Embed(&R::Base), Field("nodeFingerprintHex", &R::NodeFingerprintHex),
                      Field("status", &R::Status)};
  }
};

// Constructors: the parameters fill the fields of the same names, unchanged.
SkillCatalogResultEvent NewSkillCatalogResultEvent(
    std::string sessionID, CatalogMetadata meta, std::optional<std::vector<SkillDefinition>> items);
MemoryListResultEvent NewMemoryListResultEvent(std::string sessionID, CatalogMetadata meta,
                                               std::optional<std::vector<MemoryItem>> items);
CatalogSyncStatusEvent NewCatalogSyncStatusEvent(std::string sessionID, std::string domain,
                                                 CatalogMetadata meta);
// The arguments don't follow the field order of the struct, so take the order from this
// declaration and not from the definition above.
CatalogSyncResultEvent NewCatalogSyncResultEvent(std::string sessionID, std::string domain,
                                                 bool success, std::string message,
                                                 CatalogMetadata meta);
SkillSyncResultEvent NewSkillSyncResultEvent(std::string sessionID, std::string message);
PermissionRuleListResultEvent NewPermissionRuleListResultEvent(
    std::string sessionID, bool sessionEnabled, bool persistentEnabled,
    std::vector<PermissionRule> sessionRules, std::vector<PermissionRule> persistentRules);
RuntimeInfoResultEvent NewRuntimeInfoResultEvent(std::string sessionID, std::string query,
                                                 std::string title, std::string message,
                                                 bool unavailable,
                                                 std::vector<RuntimeInfoItem> items);
RuntimeProcessListResultEvent NewRuntimeProcessListResultEvent(
    std::string sessionID, int64_t rootPID, std::vector<RuntimeProcessItem> items,
    std::string message);
// String arguments are taken by value and moved into the event. A caller that is done with large
// output texts can pass them with std::move and avoid copying them.
RuntimeProcessLogResultEvent NewRuntimeProcessLogResultEvent(
    std::string sessionID, int64_t pid, std::string executionID, std::string command,
    std::string cwd, std::string source, std::string stdoutText, std::string stderrText,
    std::string message);
FSListResultEvent NewFSListResultEvent(std::string sessionID, std::string currentPath,
                                       std::optional<std::vector<FSItem>> items);
FSReadResultEvent NewFSReadResultEvent(std::string sessionID, std::string path, std::string content,
                                       int64_t size, std::string lang, std::string encoding,
                                       bool isText);
FSWriteResultEvent NewFSWriteResultEvent(std::string sessionID, std::string path,
                                         std::string content, int64_t size, std::string lang,
                                         std::string encoding, bool isText);
MediaPreviewResultEvent NewMediaPreviewResultEvent(std::string sessionID, std::string attachmentID,
                                                   std::string path, std::string content,
                                                   int64_t size, std::string mimeType,
                                                   std::string status, std::string message);
ClientActionAckEvent NewClientActionAckEvent(std::string sessionID, std::string action,
                                             std::string clientActionID, std::string status,
                                             bool duplicate);
ADBDevicesResultEvent NewADBDevicesResultEvent(
    std::string sessionID, std::vector<ADBDevice> devices, std::string selectedSerial,
    std::vector<std::string> availableAVDs, std::string preferredAVD, bool adbAvailable,
    bool emulatorAvailable, std::string suggestedAction, std::string message);
ADBStreamStateEvent NewADBStreamStateEvent(std::string sessionID, bool running, std::string serial,
                                           int64_t width, int64_t height, int64_t intervalMS,
                                           std::string message);
// Image comes fourth here but is the last field of the struct. The numbers that follow are width,
// height and sequence, in that order.
ADBFrameEvent NewADBFrameEvent(std::string sessionID, std::string serial, std::string format,
                               std::string image, int64_t width, int64_t height, int64_t seq);
ADBWebRTCAnswerEvent NewADBWebRTCAnswerEvent(std::string sessionID, std::string serial,
                                             std::string sdpType, std::string sdp);
ADBWebRTCStateEvent NewADBWebRTCStateEvent(std::string sessionID, bool running, bool connected,
                                           std::string serial, int64_t width, int64_t height,
                                           std::string message);
RelayDeviceListResultEvent NewRelayDeviceListResultEvent(
    std::string sessionID, std::optional<std::vector<RelayTrustedDevice>> devices);
RelayDeviceRegisterResultEvent NewRelayDeviceRegisterResultEvent(std::string sessionID,
                                                                 std::string deviceID,
                                                                 std::string fingerprintHex,
                                                                 std::string status);
RelayDeviceRevokeResultEvent NewRelayDeviceRevokeResultEvent(std::string sessionID,
                                                             std::string deviceID,
                                                             std::string status);
RelayDeviceRotateResultEvent NewRelayDeviceRotateResultEvent(std::string sessionID,
                                                             std::string nodeFingerprintHex,
                                                             std::string status);

// The extern declarations tell each includer not to instantiate MakeEvent for these types and to
// link against the instantiations in the source file instead, which saves compiling the same code
// in many places. A new event needs a line here and a matching one there.
extern template EventPtr MakeEvent<SkillCatalogResultEvent>(SkillCatalogResultEvent);
extern template EventPtr MakeEvent<MemoryListResultEvent>(MemoryListResultEvent);
extern template EventPtr MakeEvent<CatalogSyncStatusEvent>(CatalogSyncStatusEvent);
extern template EventPtr MakeEvent<CatalogSyncResultEvent>(CatalogSyncResultEvent);
extern template EventPtr MakeEvent<SkillSyncResultEvent>(SkillSyncResultEvent);
extern template EventPtr MakeEvent<PermissionRuleListResultEvent>(PermissionRuleListResultEvent);
extern template EventPtr MakeEvent<RuntimeInfoResultEvent>(RuntimeInfoResultEvent);
extern template EventPtr MakeEvent<RuntimeProcessListResultEvent>(RuntimeProcessListResultEvent);
extern template EventPtr MakeEvent<RuntimeProcessLogResultEvent>(RuntimeProcessLogResultEvent);
extern template EventPtr MakeEvent<FSListResultEvent>(FSListResultEvent);
extern template EventPtr MakeEvent<FSReadResultEvent>(FSReadResultEvent);
extern template EventPtr MakeEvent<FSWriteResultEvent>(FSWriteResultEvent);
extern template EventPtr MakeEvent<MediaPreviewResultEvent>(MediaPreviewResultEvent);
extern template EventPtr MakeEvent<ClientActionAckEvent>(ClientActionAckEvent);
extern template EventPtr MakeEvent<ADBDevicesResultEvent>(ADBDevicesResultEvent);
extern template EventPtr MakeEvent<ADBStreamStateEvent>(ADBStreamStateEvent);
extern template EventPtr MakeEvent<ADBFrameEvent>(ADBFrameEvent);
extern template EventPtr MakeEvent<ADBWebRTCAnswerEvent>(ADBWebRTCAnswerEvent);
extern template EventPtr MakeEvent<ADBWebRTCStateEvent>(ADBWebRTCStateEvent);
extern template EventPtr MakeEvent<RelayDeviceListResultEvent>(RelayDeviceListResultEvent);
extern template EventPtr MakeEvent<RelayDeviceRegisterResultEvent>(RelayDeviceRegisterResultEvent);
extern template EventPtr MakeEvent<RelayDeviceRevokeResultEvent>(RelayDeviceRevokeResultEvent);
extern template EventPtr MakeEvent<RelayDeviceRotateResultEvent>(RelayDeviceRotateResultEvent);

}  // namespace quarvel::protocol
