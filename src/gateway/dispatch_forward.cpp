// Actions handed to other services: Android screen control, the skill and memory catalogs,
// trusted relay devices and the push token. Every answer goes to the asking connection only.
// Services this server does not include answer with an error naming what is missing, after the
// request's own checks.

#include "gateway/dispatch_internal.h"
#include "gateway/relay_devices.h"
#include "logx/logx.h"
#include "protocol/catalog_events.h"
#include "util/quote.h"

namespace quarvel::gateway::dispatch_detail {

namespace {

const std::string kAndroidUnavailable =
    "Android device control and screen mirroring are not available in this build";

}  // namespace

// ---- Android screen control

void clientDispatcher::handleADBTap(const protocol::ADBTapRequestEvent& req) {
  if (req.X < 0 || req.Y < 0) {
    emitSelectedError("adb tap 坐标必须为非负整数");
    return;
  }
  emitSelectedError(kAndroidUnavailable);
}

void clientDispatcher::handleADBSwipe(const protocol::ADBSwipeRequestEvent& req) {
  if (req.StartX < 0 || req.StartY < 0 || req.EndX < 0 || req.EndY < 0) {
    emitSelectedError("adb swipe 坐标必须为非负整数");
    return;
  }
  emitSelectedError(kAndroidUnavailable);
}

void clientDispatcher::handleADBKeyevent(const protocol::ADBKeyeventRequestEvent& req) {
  if (util::TrimSpace(req.Keycode).empty()) {
    emitSelectedError("adb keyevent keycode 不能为空");
    return;
  }
  emitSelectedError(kAndroidUnavailable);
}

void clientDispatcher::handleADBUnavailable() {
  emitSelectedError(kAndroidUnavailable);
}

void clientDispatcher::handleADBStreamStop() {
  // No screenshot stream or WebRTC bridge ever runs here, so stopping always finds them stopped.
  emitEvent(protocol::NewADBStreamStateEvent(selected(), false, "", 0, 0, 0, "ADB 画面预览已停止"));
}

void clientDispatcher::handleADBWebRTCOffer(const protocol::ADBWebRTCOfferRequestEvent& req) {
  logx::Info("ws",
             "incoming adb_webrtc_offer: connectionID={} sessionID={} remoteAddr={} serial={} "
             "sdpType={} sdpBytes={} iceServers={}",
             connectionID_, selected(), remoteAddr_, util::Quote(req.Serial), util::Quote(req.Type),
             util::TrimSpace(req.SDP).size(), req.ICEServers.size());
  logx::Warn("ws",
             "adb_webrtc_offer failed: connectionID={} sessionID={} remoteAddr={} serial={} err={}",
             connectionID_, selected(), remoteAddr_, util::Quote(req.Serial), kAndroidUnavailable);
  emitSelectedError(kAndroidUnavailable);
}

void clientDispatcher::handleADBWebRTCStop() {
  logx::Info("ws", "incoming adb_webrtc_stop: connectionID={} sessionID={} remoteAddr={}",
             connectionID_, selected(), remoteAddr_);
  emitEvent(protocol::NewADBWebRTCStateEvent(selected(), false, false, "", 0, 0,
                                             "ADB WebRTC 调试已停止"));
}

// ---- Catalogs

void clientDispatcher::handleMemoryList() {
  h_.bridge().EmitMemoryListResult([this](const EventPtr& e) { emit(e); }, h_.SessionStore.get(),
                                   conn_->Context(), selected());
}

void clientDispatcher::handleMemoryUpsert(const protocol::MemoryRequestEvent& req) {
  const std::string cwd =
      h_.bridge().ResolveCatalogSyncCWD(h_.SessionStore.get(), conn_->Context(), selected(),
                                        firstNonEmptyString({req.CWD, sessionListFilterCWD_}));
  if (auto st =
          h_.bridge().UpsertMemoryItem(h_.SessionStore.get(), conn_->Context(), req.Item, cwd);
      !st) {
    emitSelectedError(st.error().Message());
    return;
  }
  handleMemoryList();
}

void clientDispatcher::handleSkillCatalogGet() {
  h_.bridge().EmitSkillCatalogResult([this](const EventPtr& e) { emit(e); }, h_.SessionStore.get(),
                                     conn_->Context(), selected());
}

void clientDispatcher::handleSkillCatalogUpsert(const protocol::SkillCatalogRequestEvent& req) {
  if (auto st = h_.bridge().UpsertLocalSkill(h_.SessionStore.get(), conn_->Context(), req.Skill);
      !st) {
    emitSelectedError(st.error().Message());
    return;
  }
  h_.bridge().SkillCatalogChanged(h_.SessionStore.get());
  handleSkillCatalogGet();
}

void clientDispatcher::handleCatalogSyncPull(const std::string& domain,
                                             const protocol::ClientEvent& envelope,
                                             const std::string& requestCWD) {
  if (!h_.SessionStore) {
    emitSelectedError("session store unavailable");
    return;
  }
  const std::string action = domain + "_sync_pull";
  const std::string sessionID = selectedTrimmed();
  if (!acceptClientAction(sessionID, action, envelope)) {
    logx::Info("ws",
               "duplicate client action ignored: connectionID={} sessionID={} remoteAddr={} "
               "action={} clientActionID={}",
               connectionID_, sessionID, remoteAddr_, action, envelope.ClientActionID);
    return;
  }
  std::string syncDir;
  if (domain == "memory") {
    syncDir =
        h_.bridge().ResolveCatalogSyncCWD(h_.SessionStore.get(), conn_->Context(), sessionID,
                                          firstNonEmptyString({requestCWD, sessionListFilterCWD_}));
  }
  const util::ContextPtr work = util::WithoutCancel(conn_->Context());
  EventFunc emitFn = [conn = conn_](const EventPtr& e) { conn->Emit(e); };
  NativeBridge& bridge = h_.bridge();
  std::function<void(const EventFunc&)> pull;
  if (domain == "memory") {
    pull = [&bridge, work, sessionID, syncDir, id = connectionID_,
            addr = remoteAddr_](const EventFunc& emit) {
      bridge.RunMemorySyncPull(work, sessionID, syncDir, id, addr, emit);
    };
  } else {
    pull = [&bridge, work, sessionID](const EventFunc& emit) {
      bridge.RunSkillSyncPull(work, sessionID, emit);
    };
  }
  (void)h_.tryStartAsyncAction(work, catalogSyncPullOptions(domain, connectionID_, remoteAddr_,
                                                            sessionID, std::move(pull), emitFn));
}

// ---- Trusted relay devices

void clientDispatcher::answerRelayDeviceResult(std::string_view failedLine,
                                               util::Result<EventPtr> result) {
  if (result) {
    emit(*result);
    return;
  }
  const std::string err = result.error().Message();
  logx::Warn("ws", "{} failed: connectionID={} remoteAddr={} err={}", failedLine, connectionID_,
             remoteAddr_, err);
  emitSelectedError(err, relayDeviceRegisterErrorCode(err));
}

void clientDispatcher::handleRelayDeviceList() {
  answerRelayDeviceResult("relay device list", listRelayDevices(client_));
}

void clientDispatcher::handleRelayDeviceRegister(
    const protocol::RelayDeviceRegisterRequestEvent& req) {
  answerRelayDeviceResult("relay device registration", registerRelayDevice(client_, req));
}

void clientDispatcher::handleRelayDeviceRevoke(const protocol::RelayDeviceRevokeRequestEvent& req) {
  auto revoked = revokeRelayDevice(client_, req);
  const bool ok = revoked.has_value();
  answerRelayDeviceResult("relay device revoke", std::move(revoked));
  if (ok && !util::TrimSpace(req.DeviceID).empty()) {
    if (auto list = listRelayDevices(client_)) emit(*list);
  }
}

void clientDispatcher::handleRelayDeviceRotate() {
  answerRelayDeviceResult("relay device rotate", rotateRelayDevices(client_));
}

// ---- Push token

void clientDispatcher::handleRegisterPushToken(const protocol::RegisterPushTokenRequestEvent& req) {
  std::string target(util::TrimSpace(req.SessionID));
  if (target.empty()) target = selectedTrimmed();
  const std::string token(util::TrimSpace(req.Token));
  std::string platform(util::TrimSpace(req.Platform));
  logx::Info("ws",
             "register push token: connectionID={} sessionID={} remoteAddr={} "
             "requestedSessionID={} resolvedSessionID={} platform={} tokenPresent={}",
             connectionID_, selected(), remoteAddr_, req.SessionID, target, platform,
             !token.empty());
  if (!h_.SessionStore) {
    emitError(target, "session store unavailable");
    return;
  }
  if (target.empty()) {
    emitError("", "sessionId is required");
    return;
  }
  if (token.empty()) {
    emitError(target, "token is required");
    return;
  }
  if (platform.empty()) platform = "ios";
  if (auto st = h_.SessionStore->SavePushToken(conn_->Context(), target, token, platform); !st) {
    logx::Error("ws", "save push token failed: sessionID={} platform={} err={}", target, platform,
                st.error().Message());
    emitError(target, "failed to save push token");
    return;
  }
  logx::Info("ws", "push token registered: sessionID={} platform={}", target, platform);
}

}  // namespace quarvel::gateway::dispatch_detail
