/*
 * Answers a connection's requests to register, list, revoke and rotate trusted relay devices, and
 * records which live connections belong to which device. An operation reads the connection's
 * encryption facts, checks stores and fields, calls the store, writes an audit line and builds the
 * result event; a refusal before the store call leaves no audit line. List, revoke and rotate
 * share one gate that wants a bound device, while registration has its own checks because it does
 * the binding. The registry keeps two maps under one mutex and hands clients out, so they are
 * closed or restarted after that mutex is released.
 */
#include "gateway/relay_devices.h"

#include <fmt/format.h>

#include "crypto/base64.h"
#include "relay/e2ee/device_trust.h"
#include "relay/e2ee/node_identity.h"
#include "relay/secrets.h"
#include "util/text.h"

namespace quarvel::gateway {

namespace {

using util::Error;
using util::Fail;

// These two texts carry no code, so relayDeviceRegisterErrorCode answers its fallback
// "e2ee_handshake_failed" for them.
const std::string kTrustStoreMissing = "relay device trust store is not configured";
const std::string kNodeIdentityMissing = "relay node identity store is not configured";

// A message that begins with its code, so the code is found in it again.
Error codedError(std::string_view code, std::string_view message) {
  return Error(fmt::format("{}: {}", code, message));
}

// Both halves count: relayE2EEInfo also returns facts whose Enabled is false, for a relayed
// connection without active encryption.
bool encrypted(const std::optional<RelayE2EEInfo>& info) {
  return info && info->Enabled;
}

// One audit line after a store call: "ok", or "failed" with the error's code.
void audit(std::string_view action, const RelayE2EEInfo& info, std::string_view deviceID,
           const Error* failure) {
  relay::AuditEvent e;
  e.Action = std::string(action);
  e.Result = failure ? "failed" : "ok";
  e.SessionID = info.SessionID;
  e.ClientID = info.ClientID;
  e.DeviceID = std::string(deviceID);
  // Only the code reaches the log, not the message. A store error such as "device_already_bound"
  // holds none of the known codes and is logged as "e2ee_handshake_failed".
  if (failure) e.ErrorCode = relayDeviceRegisterErrorCode(failure->Message());
  relay::LogAuditEvent(e);
}

}  // namespace

// A cross cast finds the capability: ClientConn and RelayE2EEConnection are unrelated types, so a
// connection class takes part by deriving from both.
std::optional<RelayE2EEInfo> relayE2EEInfo(const ClientConn& client) {
  const auto* relayed = dynamic_cast<const RelayE2EEConnection*>(&client);
  if (!relayed) return std::nullopt;
  RelayE2EEInfo info = relayed->E2EEInfo();
  // A missing id makes the connection look like a direct one to the callers. DeviceID may be empty
  // here, because a phone that has not registered yet has none, and Enabled is left for the caller
  // to test.
  if (info.SessionID.empty() || info.ClientID.empty() || info.HandshakeID.empty()) {
    return std::nullopt;
  }
  return info;
}

// ---- The tracked client

void RelayTrackedClient::Close() {
  // The mutex is not recursive: the client's Close must not call back into this object on the same
  // thread, or it would deadlock.
  std::lock_guard lk(mu_);
  if (client_) (void)client_->Close();
}

void RelayTrackedClient::RotateOrClose() {
  std::lock_guard lk(mu_);
  if (!client_) return;
  if (auto* rotator = dynamic_cast<RelayE2EEConnection*>(client_)) {
    (void)rotator->RotateRelaySession();
  } else {
    (void)client_->Close();
  }
}

void RelayTrackedClient::Release() {
  // Shared pointers in the registry, or in a list already taken from it, can outlive the client;
  // with the pointer cleared those leftovers do nothing.
  std::lock_guard lk(mu_);
  client_ = nullptr;
}

// ---- The registry

void RelayDeviceConnectionRegistry::track(std::string_view connectionID, std::string_view deviceID,
                                          RelayTrackedClientPtr client) {
  const std::string conn(util::TrimSpace(connectionID));
  const std::string device(util::TrimSpace(deviceID));
  if (conn.empty() || device.empty() || !client) return;
  std::lock_guard lk(mu_);
  // The old entry goes first, or a connection moved from dev-1 to dev-2 would stay in the set of
  // dev-1 and be closed when dev-1 is revoked.
  forgetLocked(conn);
  connectionByID_[conn] = {device, std::move(client)};
  idsByDevice_[device].insert(conn);
}

void RelayDeviceConnectionRegistry::forget(std::string_view connectionID) {
  const std::string conn(util::TrimSpace(connectionID));
  if (conn.empty()) return;
  std::lock_guard lk(mu_);
  forgetLocked(conn);
}

// The caller holds mu_. An unknown id is no error, so a connection that takeDevice or takeAll
// already removed can still be forgotten when it ends.
void RelayDeviceConnectionRegistry::forgetLocked(const std::string& connectionID) {
  auto it = connectionByID_.find(connectionID);
  if (it == connectionByID_.end()) return;
  // The set is looked up through the entry's own deviceID, so this has to happen before the entry
  // is erased below.
  if (auto set = idsByDevice_.find(it->second.deviceID); set != idsByDevice_.end()) {
    set->second.erase(connectionID);
    if (set->second.empty()) idsByDevice_.erase(set);
  }
  connectionByID_.erase(it);
}

std::vector<RelayTrackedClientPtr> RelayDeviceConnectionRegistry::takeDevice(
    std::string_view deviceID) {
  const std::string device(util::TrimSpace(deviceID));
  std::vector<RelayTrackedClientPtr> out;
  if (device.empty()) return out;
  std::lock_guard lk(mu_);
  auto set = idsByDevice_.find(device);
  if (set == idsByDevice_.end()) return out;
  for (const std::string& conn : set->second) {
    // The clients move out and their entries go at once. Calling forgetLocked here instead would
    // erase from the very set this loop walks.
    if (auto it = connectionByID_.find(conn); it != connectionByID_.end()) {
      out.push_back(std::move(it->second.client));
      connectionByID_.erase(it);
    }
  }
  idsByDevice_.erase(set);
  return out;
}

std::vector<RelayTrackedClientPtr> RelayDeviceConnectionRegistry::takeAll() {
  std::vector<RelayTrackedClientPtr> out;
  std::lock_guard lk(mu_);
  // The moved-from entries hold null clients until the clear below; the mutex keeps other threads
  // from seeing them.
  for (auto& [conn, entry] : connectionByID_) out.push_back(std::move(entry.client));
  connectionByID_.clear();
  idsByDevice_.clear();
  return out;
}

std::set<std::string> RelayDeviceConnectionRegistry::connectionsOf(
    std::string_view deviceID) const {
  std::lock_guard lk(mu_);
  // Looks the id up as given, without the trimming that track and takeDevice do.
  auto set = idsByDevice_.find(std::string(deviceID));
  return set == idsByDevice_.end() ? std::set<std::string>{} : set->second;
}

size_t RelayDeviceConnectionRegistry::size() const {
  std::lock_guard lk(mu_);
  return connectionByID_.size();
}

// Each id in a set must point to an entry naming that same device, so no id can be counted under
// two devices. Equal totals then rule out an entry that is in no set: 3 entries against 2 ids in
// sets gives false.
bool RelayDeviceConnectionRegistry::consistent() const {
  std::lock_guard lk(mu_);
  size_t inSets = 0;
  for (const auto& [device, ids] : idsByDevice_) {
    if (ids.empty()) return false;
    for (const std::string& conn : ids) {
      auto it = connectionByID_.find(conn);
      if (it == connectionByID_.end() || it->second.deviceID != device) return false;
    }
    inSets += ids.size();
  }
  return inSets == connectionByID_.size();
}

// ---- The operations

util::Result<RelayE2EEInfo> relayDeviceManagementInfo(const RelayDeviceServices& s,
                                                      const ClientConn& client) {
  // Encryption is tested before the stores, so a direct connection outside relay mode hears
  // "e2ee_required" and not that a store is absent.
  auto info = relayE2EEInfo(client);
  if (!encrypted(info)) {
    return Fail(codedError("e2ee_required", "relay device management requires e2ee"));
  }
  if (!s.DeviceTrust) return Fail(Error(kTrustStoreMissing));
  if (util::TrimSpace(info->DeviceID).empty()) {
    return Fail(
        codedError("device_unknown", "relay device identity is not bound to this e2ee session"));
  }
  return *info;
}

// Unlike the management gate this accepts a connection without a device, since a successful call
// is what binds one. The client is not const for that reason.
util::Result<protocol::RelayDeviceRegisterResultEvent> registerRelayDevice(
    const RelayDeviceServices& s, ClientConn& client,
    const protocol::RelayDeviceRegisterRequestEvent& req) {
  auto info = relayE2EEInfo(client);
  if (!encrypted(info)) {
    return Fail(codedError("e2ee_required", "relay device registration requires e2ee"));
  }
  if (!s.DeviceTrust) return Fail(Error(kTrustStoreMissing));
  // Trimming serves the blank test only; the store receives the three values as they were sent.
  if (util::TrimSpace(req.DeviceID).empty() || util::TrimSpace(req.DisplayName).empty() ||
      util::TrimSpace(req.DeviceCredential).empty()) {
    return Fail(codedError("device_unknown", "missing relay device registration fields"));
  }
  // Raw URL base64 has no padding and uses '-' and '_' where the standard alphabet has '+' and
  // '/'. Only the encoding is judged here; bytes that are no usable key are left for
  // RegisterDevice to refuse.
  auto key =
      crypto::Base64Decode(crypto::Base64::kRawURL, util::TrimSpace(req.DeviceIdentityPublicKey));
  if (!key) {
    return Fail(codedError("e2ee_handshake_failed", "invalid relay device identity encoding"));
  }
  auto device = s.DeviceTrust->RegisterDevice({.ID = req.DeviceID,
                                               .DisplayName = req.DisplayName,
                                               .PublicKey = std::move(*key),
                                               .DeviceCredential = req.DeviceCredential,
                                               .Now = s.Clock->Now().UTC()});
  if (!device) {
    // The audit reads the error before the return below moves it out; in the other order it would
    // look for the code in a moved-from message.
    audit("relay_device_register", *info, req.DeviceID, &device.error());
    return Fail(std::move(device.error()));
  }
  // The id bound is the one the store returned. The management gate reads it from the connection's
  // facts on later requests.
  if (auto* bindable = dynamic_cast<RelayE2EEConnection*>(&client)) {
    bindable->SetRelayE2EEDeviceID(device->ID);
  }
  audit("relay_device_register", *info, device->ID, nullptr);
  return protocol::NewRelayDeviceRegisterResultEvent(
      info->SessionID, device->ID, relay::e2ee::FingerprintHex(device->Fingerprint), "registered");
}

util::Result<protocol::RelayDeviceListResultEvent> listRelayDevices(const RelayDeviceServices& s,
                                                                    const ClientConn& client) {
  QUARVEL_TRY_ASSIGN(RelayE2EEInfo info, relayDeviceManagementInfo(s, client));
  auto devices = s.DeviceTrust->ListDevices();
  if (!devices) {
    audit("relay_device_list", info, info.DeviceID, &devices.error());
    return Fail(std::move(devices.error()));
  }
  audit("relay_device_list", info, info.DeviceID, nullptr);
  // The handshake and device ids of the asking connection let the list mark its own entry as
  // current.
  return protocol::NewRelayDeviceListResultEvent(
      info.SessionID, relayTrustedDevices(*devices, info.HandshakeID, info.DeviceID));
}

util::Result<protocol::RelayDeviceRevokeResultEvent> revokeRelayDevice(
    const RelayDeviceServices& s, const ClientConn& client,
    const protocol::RelayDeviceRevokeRequestEvent& req) {
  QUARVEL_TRY_ASSIGN(RelayE2EEInfo info, relayDeviceManagementInfo(s, client));
  const std::string target(util::TrimSpace(req.DeviceID));
  if (target.empty()) return Fail(codedError("device_unknown", "missing relay device id"));
  if (target == info.DeviceID) {
    return Fail(codedError("device_unknown", "cannot revoke the active management device"));
  }
  // The store comes first: if it refuses, the device's connections stay open, and once they are
  // closed the device is already revoked.
  auto revoked = s.DeviceTrust->RevokeDevice(target, s.Clock->Now().UTC());
  if (!revoked) {
    audit("relay_device_revoke", info, target, &revoked.error());
    return Fail(std::move(revoked.error()));
  }
  closeRelayDeviceConnections(s, target);
  audit("relay_device_revoke", info, target, nullptr);
  return protocol::NewRelayDeviceRevokeResultEvent(info.SessionID, target, "revoked");
}

util::Result<protocol::RelayDeviceRotateResultEvent> rotateRelayDevices(
    const RelayDeviceServices& s, const ClientConn& client) {
  QUARVEL_TRY_ASSIGN(RelayE2EEInfo info, relayDeviceManagementInfo(s, client));
  if (!s.NodeIdentity) return Fail(Error(kNodeIdentityMissing));
  auto identity = s.NodeIdentity->Rotate();
  if (!identity) {
    audit("relay_device_rotate", info, info.DeviceID, &identity.error());
    return Fail(std::move(identity.error()));
  }
  // A failure here does not undo the rotation: the new node identity stays in force although the
  // caller gets an error and the audit line says "failed".
  if (auto cleared = s.DeviceTrust->ClearTrustedDevicesForNodeRotation(); !cleared) {
    audit("relay_device_rotate", info, info.DeviceID, &cleared.error());
    return Fail(std::move(cleared.error()));
  }
  audit("relay_device_rotate", info, info.DeviceID, nullptr);
  return protocol::NewRelayDeviceRotateResultEvent(
      info.SessionID, relay::e2ee::FingerprintHex((*identity)->Fingerprint), "rotated");
}

// ---- Tracking

void trackRelayE2EEConnection(RelayDeviceServices& s, std::string_view connectionID,
                              const ClientConn& client, const RelayTrackedClientPtr& tracked) {
  // The registry is made before the checks, so it exists after the first call even when that
  // connection is not tracked.
  if (!s.Conns) s.Conns = std::make_shared<RelayDeviceConnectionRegistry>();
  auto info = relayE2EEInfo(client);
  if (!encrypted(info)) return;
  const std::string_view device = util::TrimSpace(info->DeviceID);
  if (device.empty()) return;
  // The device id is a view into info, which therefore has to live until track has copied it.
  s.Conns->track(connectionID, device, tracked);
}

void forgetRelayE2EEConnection(const RelayDeviceServices& s, std::string_view connectionID) {
  if (s.Conns) s.Conns->forget(connectionID);
}

void closeRelayDeviceConnections(const RelayDeviceServices& s, std::string_view deviceID) {
  if (!s.Conns) return;
  // takeDevice has released the registry mutex before the first Close, so a connection that ends
  // meanwhile can call forget without a deadlock.
  for (const auto& client : s.Conns->takeDevice(deviceID)) client->Close();
}

void closeAllRelayDeviceConnections(const RelayDeviceServices& s) {
  if (!s.Conns) return;
  for (const auto& client : s.Conns->takeAll()) client->RotateOrClose();
}

// ---- The list

std::string relayDeviceOptionalTime(util::Time t) {
  return t.IsZero() ? std::string() : relay::e2ee::formatDeviceTrustTime(t);
}

std::vector<protocol::RelayTrustedDevice> relayTrustedDevices(
    const std::vector<relay::e2ee::TrustedDevice>& devices, std::string_view currentHandshakeID,
    std::string_view currentDeviceID) {
  // Trimmed like ActiveSessionID below, so that the two can be compared; that field is matched
  // against a handshake id despite its name.
  const std::string_view handshake = util::TrimSpace(currentHandshakeID);
  std::vector<protocol::RelayTrustedDevice> out;
  out.reserve(devices.size());
  for (const auto& d : devices) {
    protocol::RelayTrustedDevice item;
    item.DeviceID = d.ID;
    item.DisplayName = d.DisplayName;
    item.FingerprintHex = relay::e2ee::FingerprintHex(d.Fingerprint);
    item.CreatedAt = relay::e2ee::formatDeviceTrustTime(d.CreatedAt);
    item.LastSeenAt = relay::e2ee::formatDeviceTrustTime(d.LastSeenAt);
    item.RevokedAt = relayDeviceOptionalTime(d.RevokedAt);
    item.ActiveSessionID = std::string(util::TrimSpace(d.ActiveSessionID));
    item.Revoked = !d.RevokedAt.IsZero();
    // Revocation wins: a revoked device is not shown as connected even if the store still holds a
    // session for it.
    item.Connected = !item.Revoked && !item.ActiveSessionID.empty();
    // Either match is enough, so two entries can be current: the device with the connection's id,
    // and another one last seen under this handshake. The test for empty keeps idle devices from
    // matching a blank handshake.
    item.CurrentDevice = d.ID == currentDeviceID ||
                         (!item.ActiveSessionID.empty() && item.ActiveSessionID == handshake);
    out.push_back(std::move(item));
  }
  return out;
}

// The order of the list decides, not the position in the text: "device_unknown: e2ee_required
// later" gives "e2ee_required".
std::string relayDeviceRegisterErrorCode(std::string_view errorText) {
  for (std::string_view code :
       {"e2ee_required", "e2ee_handshake_failed", "device_revoked", "device_unknown"}) {
    if (errorText.find(code) != std::string_view::npos) return std::string(code);
  }
  return "e2ee_handshake_failed";
}

}  // namespace quarvel::gateway
