#include "gateway/relay_devices.h"

#include <fmt/format.h>

#include "util/text.h"

namespace quarvel::gateway {

namespace {

using util::Error;
using util::Fail;

const std::string kTrustStoreMissing = "relay device trust store is not configured";

// The gate of list, revoke and rotate.
util::Result<RelayE2EEInfo> relayDeviceManagementInfo(const ClientConn& client) {
  auto info = relayE2EEInfo(client);
  if (!info || !info->Enabled) {
    return Fail(Error("e2ee_required: relay device management requires e2ee"));
  }
  // No trusted-device store is part of this build.
  return Fail(Error(kTrustStoreMissing));
}

}  // namespace

std::optional<RelayE2EEInfo> relayE2EEInfo(const ClientConn& client) {
  const auto* relayed = dynamic_cast<const RelayE2EEConnection*>(&client);
  if (!relayed) return std::nullopt;
  RelayE2EEInfo info = relayed->E2EEInfo();
  if (info.SessionID.empty() || info.ClientID.empty() || info.HandshakeID.empty()) {
    return std::nullopt;
  }
  return info;
}

util::Result<protocol::EventPtr> listRelayDevices(const ClientConn& client) {
  QUARVEL_TRY(relayDeviceManagementInfo(client));
  return Fail(Error(kTrustStoreMissing));
}

util::Result<protocol::EventPtr> registerRelayDevice(
    const ClientConn& client, const protocol::RelayDeviceRegisterRequestEvent&) {
  auto info = relayE2EEInfo(client);
  if (!info || !info->Enabled) {
    return Fail(Error("e2ee_required: relay device registration requires e2ee"));
  }
  return Fail(Error(kTrustStoreMissing));
}

util::Result<protocol::EventPtr> revokeRelayDevice(const ClientConn& client,
                                                   const protocol::RelayDeviceRevokeRequestEvent&) {
  QUARVEL_TRY(relayDeviceManagementInfo(client));
  return Fail(Error(kTrustStoreMissing));
}

util::Result<protocol::EventPtr> rotateRelayDevices(const ClientConn& client) {
  QUARVEL_TRY(relayDeviceManagementInfo(client));
  return Fail(Error("relay node identity store is not configured"));
}

std::string relayDeviceRegisterErrorCode(std::string_view errorText) {
  for (std::string_view code :
       {"e2ee_required", "e2ee_handshake_failed", "device_revoked", "device_unknown"}) {
    if (errorText.find(code) != std::string_view::npos) return std::string(code);
  }
  return "e2ee_handshake_failed";
}

}  // namespace quarvel::gateway
