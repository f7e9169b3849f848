#include "gateway/dispatch_relay_devices.h"

#include "logx/logx.h"
#include "protocol/catalog_events.h"

namespace quarvel::gateway {

void RelayDeviceActions::answerFailure(std::string_view failedLine, const util::Error& err) {
  const std::string msg = err.Message();
  logx::Warn("ws", "{}: {} err={}", failedLine, ctx_.Log().NoSession(), msg);
  ctx_.EmitSelectedError(msg, relayDeviceRegisterErrorCode(msg));
}

void RelayDeviceActions::Register(const protocol::RelayDeviceRegisterRequestEvent& req) {
  auto registered = registerRelayDevice(services_, client_, req);
  if (!registered) {
    answerFailure("relay device registration failed", registered.error());
    return;
  }
  // The connection is bound now: revoking this device reaches it from here on.
  Track();
  ctx_.EmitEvent(std::move(*registered));
}

void RelayDeviceActions::List() {
  auto list = listRelayDevices(services_, client_);
  if (!list) {
    answerFailure("relay device list failed", list.error());
    return;
  }
  ctx_.EmitEvent(std::move(*list));
}

void RelayDeviceActions::Revoke(const protocol::RelayDeviceRevokeRequestEvent& req) {
  auto revoked = revokeRelayDevice(services_, client_, req);
  if (!revoked) {
    answerFailure("relay device revoke failed", revoked.error());
    return;
  }
  ctx_.EmitEvent(std::move(*revoked));
  // The fresh list shows the device revoked; a failure of it sends nothing.
  if (auto list = listRelayDevices(services_, client_)) ctx_.EmitEvent(std::move(*list));
}

void RelayDeviceActions::Rotate() {
  auto rotated = rotateRelayDevices(services_, client_);
  if (!rotated) {
    answerFailure("relay device rotate failed", rotated.error());
    return;
  }
  // The phone learns the new fingerprint before its relay session goes away; when the answer
  // cannot be written, the relay sessions stay as they are.
  if (auto written = writeAndWait_(protocol::MakeEvent(std::move(*rotated))); !written) {
    logx::Warn("ws", "relay device rotate result write failed: {} err={}", ctx_.Log().NoSession(),
               written.error().Message());
    stopServing_();
    return;
  }
  closeAllRelayDeviceConnections(services_);
}

void RelayDeviceActions::Track() {
  trackRelayE2EEConnection(services_, ctx_.ConnectionID(), client_, tracked_);
}

void RelayDeviceActions::Forget() {
  forgetRelayE2EEConnection(services_, ctx_.ConnectionID());
  tracked_->Release();
}

}  // namespace quarvel::gateway
