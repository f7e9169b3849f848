#pragma once
// The trusted relay device actions of a connection (relay_device_register, relay_device_list,
// relay_device_revoke, relay_device_rotate) and the connection's place in the registry of
// device-bound connections: tracked on every message once it is encrypted and bound to a
// device, forgotten when it ends. Answers go to the asking connection only; a failure is logged
// and answered with a coded "error" event, and the connection stays open.

#include <functional>
#include <string>

#include "gateway/action_context.h"
#include "gateway/client_conn.h"
#include "gateway/relay_devices.h"
#include "protocol/requests.h"

namespace quarvel::gateway {

class RelayDeviceActions {
 public:
  // Writes one event to the phone and waits until it was written (or the connection ended).
  using WriteAndWait = std::function<util::Status(const protocol::EventPtr&)>;

  // stopServing ends the connection (the rotation's answer could not be written).
  RelayDeviceActions(ActionContext& ctx, ClientConn& client, RelayDeviceServices services,
                     WriteAndWait writeAndWait, std::function<void()> stopServing)
      : ctx_(ctx),
        client_(client),
        services_(std::move(services)),
        tracked_(std::make_shared<RelayTrackedClient>(client)),
        writeAndWait_(std::move(writeAndWait)),
        stopServing_(std::move(stopServing)) {}

  void Register(const protocol::RelayDeviceRegisterRequestEvent& req);
  void List();
  void Revoke(const protocol::RelayDeviceRevokeRequestEvent& req);
  void Rotate();

  // Before each message is dispatched.
  void Track();
  // When the connection ends, before its client goes: out of the registry, and a revoke or
  // rotation of another connection no longer reaches the client.
  void Forget();

 private:
  // Logs "<failedLine>: connectionID=… remoteAddr=… err=…" and answers with the coded error.
  void answerFailure(std::string_view failedLine, const util::Error& err);

  ActionContext& ctx_;
  ClientConn& client_;
  RelayDeviceServices services_;
  RelayTrackedClientPtr tracked_;
  WriteAndWait writeAndWait_;
  std::function<void()> stopServing_;
};

}  // namespace quarvel::gateway
