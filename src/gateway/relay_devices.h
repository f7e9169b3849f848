#pragma once
// Trusted relay devices as a connection manages them: the end-to-end encryption facts a relayed
// connection reports, the gate every device action passes, and the error codes of the answers.
// This build holds no trusted-device or node-identity store, so a device action that passes the
// encryption gate ends at the missing store; on a direct (LAN) connection every device action
// is refused because device management needs an end-to-end encrypted relay connection.

#include <optional>
#include <string>
#include <string_view>

#include "gateway/client_conn.h"
#include "protocol/event.h"
#include "protocol/requests.h"
#include "util/error.h"

namespace quarvel::gateway {

struct RelayE2EEInfo {
  bool Enabled = false;
  std::string SessionID, ClientID, HandshakeID, DeviceID;
};

// What a relayed connection offers beside ClientConn.
class RelayE2EEConnection {
 public:
  virtual ~RelayE2EEConnection() = default;
  virtual RelayE2EEInfo E2EEInfo() const = 0;
  virtual void SetRelayE2EEDeviceID(const std::string& deviceID) = 0;
  virtual util::Status RotateRelaySession() = 0;
};

// The connection's encryption facts when it offers them with a session, client and handshake id.
std::optional<RelayE2EEInfo> relayE2EEInfo(const ClientConn& client);

util::Result<protocol::EventPtr> listRelayDevices(const ClientConn& client);
util::Result<protocol::EventPtr> registerRelayDevice(
    const ClientConn& client, const protocol::RelayDeviceRegisterRequestEvent& req);
util::Result<protocol::EventPtr> revokeRelayDevice(
    const ClientConn& client, const protocol::RelayDeviceRevokeRequestEvent& req);
util::Result<protocol::EventPtr> rotateRelayDevices(const ClientConn& client);

// The first of "e2ee_required", "e2ee_handshake_failed", "device_revoked", "device_unknown" that
// the text contains, else "e2ee_handshake_failed".
std::string relayDeviceRegisterErrorCode(std::string_view errorText);

}  // namespace quarvel::gateway
