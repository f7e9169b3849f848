/*
 * Builds the events declared in the header, one function per event type, and emits their MakeEvent
 * instantiations. Each builder takes the same path: it default-constructs the event, replaces Base
 * with an envelope that NewBaseEvent makes from the event name and the session id, stores the
 * arguments in the payload fields and returns the event by value. The builders hold no state of
 * their own and check no argument, so wrong or empty values pass straight into the event. The
 * result is a plain struct that a caller can still change before giving it to MakeEvent, which
 * takes it by value and returns an EventPtr.
 */
#include "protocol/catalog_events.h"

#include "protocol/event_holder.h"

namespace quarvel::protocol {

// The optional is moved as a whole, so "no list" and "an empty list" stay two different results.
// Unwrapping it with a default here would turn the first into the second.
SkillCatalogResultEvent NewSkillCatalogResultEvent(
    std::string sessionID, CatalogMetadata meta,
    std::optional<std::vector<SkillDefinition>> items) {
  SkillCatalogResultEvent e;
  // Base is assigned as a whole, so this comes before any other change to the envelope, which it
  // would overwrite. The name has to stand for the same event as the struct's kKind, since the two
  // are written separately.
  e.Base = NewBaseEvent("skill_catalog_result", std::move(sessionID));
  e.Meta = std::move(meta);
  e.Items = std::move(items);
  return e;
}

// Has the shape of the skill catalog builder, but the element type differs, so passing a skill
// list here fails to compile.
MemoryListResultEvent NewMemoryListResultEvent(std::string sessionID, CatalogMetadata meta,
                                               std::optional<std::vector<MemoryItem>> items) {
  MemoryListResultEvent e;
  e.Base = NewBaseEvent("memory_list_result", std::move(sessionID));
  e.Meta = std::move(meta);
  e.Items = std::move(items);
  return e;
}

// The session id and the domain are neighbouring strings, so swapping them compiles and yields an
// event for the wrong session. The domain is stored as given, with no check that it names a known
// catalog.
CatalogSyncStatusEvent NewCatalogSyncStatusEvent(std::string sessionID, std::string domain,
                                                 CatalogMetadata meta) {
  CatalogSyncStatusEvent e;
  e.Base = NewBaseEvent("catalog_sync_status", std::move(sessionID));
  e.Domain = std::move(domain);
  e.Meta = std::move(meta);
  return e;
}

// Success and message come before the metadata here, while the struct declares Meta before both.
// An argument list for this function therefore can't be reused as a brace initializer for the
// event.
CatalogSyncResultEvent NewCatalogSyncResultEvent(std::string sessionID, std::string domain,
                                                 bool success, std::string message,
                                                 CatalogMetadata meta) {
  CatalogSyncResultEvent e;
  e.Base = NewBaseEvent("catalog_sync_result", std::move(sessionID));
  e.Domain = std::move(domain);
  e.Success = success;
  e.Message = std::move(message);
  e.Meta = std::move(meta);
  return e;
}

// There is no success flag or metadata to pass, so the message text has to carry the outcome by
// itself.
SkillSyncResultEvent NewSkillSyncResultEvent(std::string sessionID, std::string message) {
  SkillSyncResultEvent e;
  e.Base = NewBaseEvent("skill_sync_result", std::move(sessionID));
  e.Message = std::move(message);
  return e;
}

// Both pairs put the session value first and the persistent one second, and each pair shares a
// type, so a swap goes unnoticed by the compiler. The flags don't filter the lists: rules passed
// with a false flag are still stored.
PermissionRuleListResultEvent NewPermissionRuleListResultEvent(
    std::string sessionID, bool sessionEnabled, bool persistentEnabled,
    std::vector<PermissionRule> sessionRules, std::vector<PermissionRule> persistentRules) {
  PermissionRuleListResultEvent e;
  e.Base = NewBaseEvent("permission_rule_list_result", std::move(sessionID));
  e.SessionEnabled = sessionEnabled;
  e.PersistentEnabled = persistentEnabled;
  e.SessionRules = std::move(sessionRules);
  e.PersistentRules = std::move(persistentRules);
  return e;
}

// The items come last here but ahead of the flag and the message in the struct. The flag isn't
// worked out from the items: an empty list passed with false stays an available answer with
// nothing in it.
RuntimeInfoResultEvent NewRuntimeInfoResultEvent(std::string sessionID, std::string query,
                                                 std::string title, std::string message,
                                                 bool unavailable,
                                                 std::vector<RuntimeInfoItem> items) {
  RuntimeInfoResultEvent e;
  e.Base = NewBaseEvent("runtime_info_result", std::move(sessionID));
  e.Query = std::move(query);
  e.Title = std::move(title);
  e.Message = std::move(message);
  e.Unavailable = unavailable;
  e.Items = std::move(items);
  return e;
}

// The root pid is stored without checking that one of the items has it, so the caller has to keep
// the two consistent.
RuntimeProcessListResultEvent NewRuntimeProcessListResultEvent(
    std::string sessionID, int64_t rootPID, std::vector<RuntimeProcessItem> items,
    std::string message) {
  RuntimeProcessListResultEvent e;
  e.Base = NewBaseEvent("runtime_process_list_result", std::move(sessionID));
  e.RootPID = rootPID;
  e.Items = std::move(items);
  e.Message = std::move(message);
  return e;
}

// After the pid come seven strings in a row, and the compiler can't tell them apart. Check the
// order at each call, above all for command and cwd and for the two output texts.
RuntimeProcessLogResultEvent NewRuntimeProcessLogResultEvent(
    std::string sessionID, int64_t pid, std::string executionID, std::string command,
    std::string cwd, std::string source, std::string stdoutText, std::string stderrText,
    std::string message) {
  RuntimeProcessLogResultEvent e;
  e.Base = NewBaseEvent("runtime_process_log_result", std::move(sessionID));
  e.PID = pid;
  e.ExecutionID = std::move(executionID);
  e.Command = std::move(command);
  e.CWD = std::move(cwd);
  e.Source = std::move(source);
  // The parameters end in Text because stdout and stderr are macros of the C standard I/O header.
  // A parameter with the bare name could be expanded by the preprocessor and break the signature.
  e.Stdout = std::move(stdoutText);
  e.Stderr = std::move(stderrText);
  e.Message = std::move(message);
  return e;
}

// As with the catalogs, a missing list is kept apart from a list with no entries, so an empty
// directory should be passed as an empty vector and not as nullopt.
FSListResultEvent NewFSListResultEvent(std::string sessionID, std::string currentPath,
                                       std::optional<std::vector<FSItem>> items) {
  FSListResultEvent e;
  e.Base = NewBaseEvent("fs_list_result", std::move(sessionID));
  e.CurrentPath = std::move(currentPath);
  e.Items = std::move(items);
  return e;
}

// The size is the caller's figure and isn't compared with the length of content. For example,
// content "abc" with size 10 gives an event that says 10.
FSReadResultEvent NewFSReadResultEvent(std::string sessionID, std::string path, std::string content,
                                       int64_t size, std::string lang, std::string encoding,
                                       bool isText) {
  FSReadResultEvent e;
  e.Base = NewBaseEvent("fs_read_result", std::move(sessionID));
  e.Path = std::move(path);
  e.Content = std::move(content);
  e.Size = size;
  e.Lang = std::move(lang);
  e.Encoding = std::move(encoding);
  e.IsText = isText;
  return e;
}

// Takes the same parameters in the same order as the read builder, so only the function name
// decides whether the event reports a read or a write.
FSWriteResultEvent NewFSWriteResultEvent(std::string sessionID, std::string path,
                                         std::string content, int64_t size, std::string lang,
                                         std::string encoding, bool isText) {
  FSWriteResultEvent e;
  e.Base = NewBaseEvent("fs_write_result", std::move(sessionID));
  e.Path = std::move(path);
  e.Content = std::move(content);
  e.Size = size;
  e.Lang = std::move(lang);
  e.Encoding = std::move(encoding);
  e.IsText = isText;
  return e;
}

// The size sits between content and the MIME type, which splits the strings into two runs. Within
// each run a swap, such as status with message, still compiles.
MediaPreviewResultEvent NewMediaPreviewResultEvent(std::string sessionID, std::string attachmentID,
                                                   std::string path, std::string content,
                                                   int64_t size, std::string mimeType,
                                                   std::string status, std::string message) {
  MediaPreviewResultEvent e;
  e.Base = NewBaseEvent("media_preview_result", std::move(sessionID));
  e.AttachmentID = std::move(attachmentID);
  e.Path = std::move(path);
  e.Content = std::move(content);
  e.Size = size;
  e.MIMEType = std::move(mimeType);
  e.Status = std::move(status);
  e.Message = std::move(message);
  return e;
}

// Whether the action is a duplicate is decided by the caller. No earlier id is looked up or
// remembered here.
ClientActionAckEvent NewClientActionAckEvent(std::string sessionID, std::string action,
                                             std::string clientActionID, std::string status,
                                             bool duplicate) {
  ClientActionAckEvent e;
  e.Base = NewBaseEvent("client_action_ack", std::move(sessionID));
  e.Action = std::move(action);
  e.ClientActionID = std::move(clientActionID);
  e.Status = std::move(status);
  e.Duplicate = duplicate;
  return e;
}

// The two flags are stored independently of the lists, so an empty device list with adbAvailable
// true is kept as it is.
ADBDevicesResultEvent NewADBDevicesResultEvent(
    std::string sessionID, std::vector<ADBDevice> devices, std::string selectedSerial,
    std::vector<std::string> availableAVDs, std::string preferredAVD, bool adbAvailable,
    bool emulatorAvailable, std::string suggestedAction, std::string message) {
  ADBDevicesResultEvent e;
  e.Base = NewBaseEvent("adb_devices_result", std::move(sessionID));
  e.Devices = std::move(devices);
  e.SelectedSerial = std::move(selectedSerial);
  e.AvailableAVDs = std::move(availableAVDs);
  e.PreferredAVD = std::move(preferredAVD);
  e.ADBAvailable = adbAvailable;
  e.EmulatorAvailable = emulatorAvailable;
  e.SuggestedAction = std::move(suggestedAction);
  e.Message = std::move(message);
  return e;
}

// Width, height and interval are three neighbouring integers, so their order at the call needs
// care. Zero and negative values are stored unchanged.
ADBStreamStateEvent NewADBStreamStateEvent(std::string sessionID, bool running, std::string serial,
                                           int64_t width, int64_t height, int64_t intervalMS,
                                           std::string message) {
  ADBStreamStateEvent e;
  e.Base = NewBaseEvent("adb_stream_state", std::move(sessionID));
  e.Running = running;
  e.Serial = std::move(serial);
  e.Width = width;
  e.Height = height;
  e.IntervalMS = intervalMS;
  e.Message = std::move(message);
  return e;
}

// The image comes before the three numbers here and after them in the struct. Moving it matters
// most in this builder, because a copy would duplicate the whole picture text for each frame.
ADBFrameEvent NewADBFrameEvent(std::string sessionID, std::string serial, std::string format,
                               std::string image, int64_t width, int64_t height, int64_t seq) {
  ADBFrameEvent e;
  e.Base = NewBaseEvent("adb_frame", std::move(sessionID));
  e.Serial = std::move(serial);
  e.Format = std::move(format);
  e.Image = std::move(image);
  e.Width = width;
  e.Height = height;
  e.Seq = seq;
  return e;
}

// The SDP type comes before the SDP text, and both are plain strings. Neither is parsed, so a
// malformed description passes through unchanged.
ADBWebRTCAnswerEvent NewADBWebRTCAnswerEvent(std::string sessionID, std::string serial,
                                             std::string sdpType, std::string sdp) {
  ADBWebRTCAnswerEvent e;
  e.Base = NewBaseEvent("adb_webrtc_answer", std::move(sessionID));
  e.Serial = std::move(serial);
  e.Type = std::move(sdpType);
  e.SDP = std::move(sdp);
  return e;
}

// Running comes first, then connected. The pair isn't checked, so running true with connected
// false is accepted, as is the reverse.
ADBWebRTCStateEvent NewADBWebRTCStateEvent(std::string sessionID, bool running, bool connected,
                                           std::string serial, int64_t width, int64_t height,
                                           std::string message) {
  ADBWebRTCStateEvent e;
  e.Base = NewBaseEvent("adb_webrtc_state", std::move(sessionID));
  e.Running = running;
  e.Connected = connected;
  e.Serial = std::move(serial);
  e.Width = width;
  e.Height = height;
  e.Message = std::move(message);
  return e;
}

// The optional passes through untouched, so nullopt reaches the encoder as null and an empty
// vector as a list.
RelayDeviceListResultEvent NewRelayDeviceListResultEvent(
    std::string sessionID, std::optional<std::vector<RelayTrustedDevice>> devices) {
  RelayDeviceListResultEvent e;
  e.Base = NewBaseEvent("relay_device_list_result", std::move(sessionID));
  e.Devices = std::move(devices);
  return e;
}

// All four parameters are strings. The fingerprint isn't checked to be hexadecimal, nor the status
// to be a known word.
RelayDeviceRegisterResultEvent NewRelayDeviceRegisterResultEvent(std::string sessionID,
                                                                 std::string deviceID,
                                                                 std::string fingerprintHex,
                                                                 std::string status) {
  RelayDeviceRegisterResultEvent e;
  e.Base = NewBaseEvent("relay_device_register_result", std::move(sessionID));
  e.DeviceID = std::move(deviceID);
  e.FingerprintHex = std::move(fingerprintHex);
  e.Status = std::move(status);
  return e;
}

// Has one string less than the register builder, because a revocation reports no fingerprint.
RelayDeviceRevokeResultEvent NewRelayDeviceRevokeResultEvent(std::string sessionID,
                                                             std::string deviceID,
                                                             std::string status) {
  RelayDeviceRevokeResultEvent e;
  e.Base = NewBaseEvent("relay_device_revoke_result", std::move(sessionID));
  e.DeviceID = std::move(deviceID);
  e.Status = std::move(status);
  return e;
}

// The second argument is the node's own fingerprint and not a device id, although the neighbouring
// relay builders take a device id in that position.
RelayDeviceRotateResultEvent NewRelayDeviceRotateResultEvent(std::string sessionID,
                                                             std::string nodeFingerprintHex,
                                                             std::string status) {
  RelayDeviceRotateResultEvent e;
  e.Base = NewBaseEvent("relay_device_rotate_result", std::move(sessionID));
  e.NodeFingerprintHex = std::move(nodeFingerprintHex);
  e.Status = std::move(status);
  return e;
}

// These lines generate the code of MakeEvent for each event type in this translation unit,
// matching the extern declarations in the header. An event declared there but left out here would
// compile wherever it is used and then fail at link time. C++ also requires the definition to
// follow the extern declaration, which including the header first ensures.
template EventPtr MakeEvent<SkillCatalogResultEvent>(SkillCatalogResultEvent);
template EventPtr MakeEvent<MemoryListResultEvent>(MemoryListResultEvent);
template EventPtr MakeEvent<CatalogSyncStatusEvent>(CatalogSyncStatusEvent);
template EventPtr MakeEvent<CatalogSyncResultEvent>(CatalogSyncResultEvent);
template EventPtr MakeEvent<SkillSyncResultEvent>(SkillSyncResultEvent);
template EventPtr MakeEvent<PermissionRuleListResultEvent>(PermissionRuleListResultEvent);
template EventPtr MakeEvent<RuntimeInfoResultEvent>(RuntimeInfoResultEvent);
template EventPtr MakeEvent<RuntimeProcessListResultEvent>(RuntimeProcessListResultEvent);
template EventPtr MakeEvent<RuntimeProcessLogResultEvent>(RuntimeProcessLogResultEvent);
template EventPtr MakeEvent<FSListResultEvent>(FSListResultEvent);
template EventPtr MakeEvent<FSReadResultEvent>(FSReadResultEvent);
template EventPtr MakeEvent<FSWriteResultEvent>(FSWriteResultEvent);
template EventPtr MakeEvent<MediaPreviewResultEvent>(MediaPreviewResultEvent);
template EventPtr MakeEvent<ClientActionAckEvent>(ClientActionAckEvent);
template EventPtr MakeEvent<ADBDevicesResultEvent>(ADBDevicesResultEvent);
template EventPtr MakeEvent<ADBStreamStateEvent>(ADBStreamStateEvent);
template EventPtr MakeEvent<ADBFrameEvent>(ADBFrameEvent);
template EventPtr MakeEvent<ADBWebRTCAnswerEvent>(ADBWebRTCAnswerEvent);
template EventPtr MakeEvent<ADBWebRTCStateEvent>(ADBWebRTCStateEvent);
template EventPtr MakeEvent<RelayDeviceListResultEvent>(RelayDeviceListResultEvent);
template EventPtr MakeEvent<RelayDeviceRegisterResultEvent>(RelayDeviceRegisterResultEvent);
template EventPtr MakeEvent<RelayDeviceRevokeResultEvent>(RelayDeviceRevokeResultEvent);
template EventPtr MakeEvent<RelayDeviceRotateResultEvent>(RelayDeviceRotateResultEvent);

}  // namespace quarvel::protocol
