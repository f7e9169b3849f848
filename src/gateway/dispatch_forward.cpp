#include "gateway/dispatch_forward.h"

#include "data/store.h"
#include "gateway/relay_devices.h"
#include "logx/logx.h"
#include "protocol/catalog_events.h"
#include "util/text.h"

namespace quarvel::gateway {

// ---- Trusted relay devices

void ForwardedActions::answerRelayDeviceResult(std::string_view failedLine,
                                               util::Result<protocol::EventPtr> result) {
  if (result) {
    ctx_.Emit(*result);
    return;
  }
  const std::string err = result.error().Message();
  logx::Warn("ws", "{} failed: connectionID={} remoteAddr={} err={}", failedLine,
             ctx_.ConnectionID(), ctx_.RemoteAddr(), err);
  ctx_.EmitSelectedError(err, relayDeviceRegisterErrorCode(err));
}

void ForwardedActions::RelayDeviceList() {
  answerRelayDeviceResult("relay device list", listRelayDevices(client_));
}

void ForwardedActions::RelayDeviceRegister(const protocol::RelayDeviceRegisterRequestEvent& req) {
  answerRelayDeviceResult("relay device registration", registerRelayDevice(client_, req));
}

void ForwardedActions::RelayDeviceRevoke(const protocol::RelayDeviceRevokeRequestEvent& req) {
  auto revoked = revokeRelayDevice(client_, req);
  const bool ok = revoked.has_value();
  answerRelayDeviceResult("relay device revoke", std::move(revoked));
  if (ok && !util::TrimSpace(req.DeviceID).empty()) {
    if (auto list = listRelayDevices(client_)) ctx_.Emit(*list);
  }
}

void ForwardedActions::RelayDeviceRotate() {
  answerRelayDeviceResult("relay device rotate", rotateRelayDevices(client_));
}

// ---- Push token

void ForwardedActions::RegisterPushToken(const protocol::RegisterPushTokenRequestEvent& req) {
  std::string target(util::TrimSpace(req.SessionID));
  if (target.empty()) target = ctx_.SelectedTrimmed();
  const std::string token(util::TrimSpace(req.Token));
  std::string platform(util::TrimSpace(req.Platform));
  logx::Info("ws",
             "register push token: {} "
             "requestedSessionID={} resolvedSessionID={} platform={} tokenPresent={}",
             ctx_.Log(), req.SessionID, target, platform, !token.empty());
  if (!store_) {
    ctx_.EmitError(target, "session store unavailable");
    return;
  }
  if (target.empty()) {
    ctx_.EmitError("", "sessionId is required");
    return;
  }
  if (token.empty()) {
    ctx_.EmitError(target, "token is required");
    return;
  }
  if (platform.empty()) platform = "ios";
  if (auto st = store_->SavePushToken(ctx_.Context(), target, token, platform); !st) {
    logx::Error("ws", "save push token failed: sessionID={} platform={} err={}", target, platform,
                st.error().Message());
    ctx_.EmitError(target, "failed to save push token");
    return;
  }
  logx::Info("ws", "push token registered: sessionID={} platform={}", target, platform);
}

}  // namespace quarvel::gateway
