#pragma once
// Trusted relay devices as a connection manages them: the end-to-end encryption facts a relayed
// connection reports, the gate every device action passes, the four device operations over the
// trusted-device store and the node identity, the error codes of their answers, and the
// registry of the connections bound to a trusted device, so that revoking a device closes its
// relay connections and a node rotation restarts every relay session. On a direct (LAN)
// connection every device action is refused: device management needs an end-to-end encrypted
// relay connection.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/client_conn.h"
#include "protocol/catalog_events.h"
#include "protocol/requests.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/time.h"

namespace quarvel::relay::e2ee {
class DeviceTrustStore;
class NodeIdentityStore;
struct TrustedDevice;
}  // namespace quarvel::relay::e2ee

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

// A served connection as the registry holds it. Close and RotateRelaySession may come from
// another connection's task (a revoke, a rotation) while this connection ends: Release, called
// by the connection's own task before its client goes, waits for such a call and makes every
// later one do nothing.
class RelayTrackedClient {
 public:
  explicit RelayTrackedClient(ClientConn& client) : client_(&client) {}
  RelayTrackedClient(const RelayTrackedClient&) = delete;
  RelayTrackedClient& operator=(const RelayTrackedClient&) = delete;

  void Close();
  // RotateRelaySession where the client offers it, else Close; errors are ignored.
  void RotateOrClose();
  void Release();

 private:
  std::mutex mu_;  // held across every call into the client
  ClientConn* client_;
};
using RelayTrackedClientPtr = std::shared_ptr<RelayTrackedClient>;

// The connections bound to a trusted device. A connection id is tracked exactly when it is in
// its device's set, and no device keeps an empty set. take* hand the connections back so that
// the caller closes or restarts them after the mutex is released.
class RelayDeviceConnectionRegistry {
 public:
  // Trims both ids; does nothing when either is blank or the client is absent. A connection
  // belongs to the device it was tracked with last.
  void track(std::string_view connectionID, std::string_view deviceID,
             RelayTrackedClientPtr client);
  void forget(std::string_view connectionID);
  std::vector<RelayTrackedClientPtr> takeDevice(std::string_view deviceID);
  std::vector<RelayTrackedClientPtr> takeAll();

  // For tests: the tracked connection ids of a device, and whether both maps agree.
  std::set<std::string> connectionsOf(std::string_view deviceID) const;
  size_t size() const;
  bool consistent() const;

 private:
  struct relayDeviceConnection {
    std::string deviceID;
    RelayTrackedClientPtr client;
  };
  void forgetLocked(const std::string& connectionID);

  mutable std::mutex mu_;  // guards both maps for the whole of each operation
  std::map<std::string, relayDeviceConnection> connectionByID_;
  std::map<std::string, std::set<std::string>> idsByDevice_;
};

// What the device operations work on: the stores start-up opens in relay mode (absent outside
// it), the registry of the gateway, and the clock of the registration and revocation times.
struct RelayDeviceServices {
  std::shared_ptr<relay::e2ee::DeviceTrustStore> DeviceTrust;
  std::shared_ptr<relay::e2ee::NodeIdentityStore> NodeIdentity;
  std::shared_ptr<RelayDeviceConnectionRegistry> Conns;
  const util::Clock* Clock = &util::RealClock();
};

// The gate of list, revoke and rotate: an encrypted connection, a trusted-device store, a bound
// device; the connection's facts unchanged.
util::Result<RelayE2EEInfo> relayDeviceManagementInfo(const RelayDeviceServices& s,
                                                      const ClientConn& client);
util::Result<protocol::RelayDeviceRegisterResultEvent> registerRelayDevice(
    const RelayDeviceServices& s, ClientConn& client,
    const protocol::RelayDeviceRegisterRequestEvent& req);
util::Result<protocol::RelayDeviceListResultEvent> listRelayDevices(const RelayDeviceServices& s,
                                                                    const ClientConn& client);
// Closes the revoked device's tracked connections before it returns.
util::Result<protocol::RelayDeviceRevokeResultEvent> revokeRelayDevice(
    const RelayDeviceServices& s, const ClientConn& client,
    const protocol::RelayDeviceRevokeRequestEvent& req);
// A new node identity, then every trusted device forgotten; relay sessions are left running
// (the caller restarts them once the answer reached the phone).
util::Result<protocol::RelayDeviceRotateResultEvent> rotateRelayDevices(
    const RelayDeviceServices& s, const ClientConn& client);

// Tracks the connection when it is encrypted and bound to a device; otherwise an earlier entry
// of it stays.
void trackRelayE2EEConnection(RelayDeviceServices& s, std::string_view connectionID,
                              const ClientConn& client, const RelayTrackedClientPtr& tracked);
void forgetRelayE2EEConnection(const RelayDeviceServices& s, std::string_view connectionID);
void closeRelayDeviceConnections(const RelayDeviceServices& s, std::string_view deviceID);
// Takes every tracked connection and restarts its relay session (or closes it).
void closeAllRelayDeviceConnections(const RelayDeviceServices& s);

// The devices as the phone lists them, in the given order.
std::vector<protocol::RelayTrustedDevice> relayTrustedDevices(
    const std::vector<relay::e2ee::TrustedDevice>& devices, std::string_view currentHandshakeID,
    std::string_view currentDeviceID);
// The empty text for the zero time, else the trusted-device file's form.
std::string relayDeviceOptionalTime(util::Time t);

// The first of "e2ee_required", "e2ee_handshake_failed", "device_revoked", "device_unknown"
// that the text contains, else "e2ee_handshake_failed".
std::string relayDeviceRegisterErrorCode(std::string_view errorText);

}  // namespace quarvel::gateway
