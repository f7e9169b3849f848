#include "gateway/dispatch_forward.h"

#include "data/store.h"
#include "gateway/native_bridge.h"
#include "logx/logx.h"
#include "protocol/catalog_events.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::gateway {

namespace {

const std::string kAndroidUnavailable =
    "Android device control and screen mirroring are not available in this build";

}  // namespace

// ---- Android screen control

void ForwardedActions::ADBTap(const protocol::ADBTapRequestEvent& req) {
  if (req.X < 0 || req.Y < 0) {
    ctx_.EmitSelectedError("adb tap 坐标必须为非负整数");
    return;
  }
  ctx_.EmitSelectedError(kAndroidUnavailable);
}

void ForwardedActions::ADBSwipe(const protocol::ADBSwipeRequestEvent& req) {
  if (req.StartX < 0 || req.StartY < 0 || req.EndX < 0 || req.EndY < 0) {
    ctx_.EmitSelectedError("adb swipe 坐标必须为非负整数");
    return;
  }
  ctx_.EmitSelectedError(kAndroidUnavailable);
}

void ForwardedActions::ADBKeyevent(const protocol::ADBKeyeventRequestEvent& req) {
  if (util::TrimSpace(req.Keycode).empty()) {
    ctx_.EmitSelectedError("adb keyevent keycode 不能为空");
    return;
  }
  ctx_.EmitSelectedError(kAndroidUnavailable);
}

void ForwardedActions::ADBUnavailable() {
  ctx_.EmitSelectedError(kAndroidUnavailable);
}

void ForwardedActions::ADBStreamStop() {
  // No screenshot stream or WebRTC bridge ever runs here, so stopping always finds them stopped.
  ctx_.EmitEvent(protocol::NewADBStreamStateEvent(ctx_.SelectedSessionID(), false, "", 0, 0, 0,
                                                  "ADB 画面预览已停止"));
}

void ForwardedActions::ADBWebRTCOffer(const protocol::ADBWebRTCOfferRequestEvent& req) {
  logx::Info("ws",
             "incoming adb_webrtc_offer: {} serial={} "
             "sdpType={} sdpBytes={} iceServers={}",
             ctx_.Log(), util::Quote(req.Serial), util::Quote(req.Type),
             util::TrimSpace(req.SDP).size(), req.ICEServers.size());
  logx::Warn("ws", "adb_webrtc_offer failed: {} serial={} err={}", ctx_.Log(),
             util::Quote(req.Serial), kAndroidUnavailable);
  ctx_.EmitSelectedError(kAndroidUnavailable);
}

void ForwardedActions::ADBWebRTCStop() {
  logx::Info("ws", "incoming adb_webrtc_stop: {}", ctx_.Log());
  ctx_.EmitEvent(protocol::NewADBWebRTCStateEvent(ctx_.SelectedSessionID(), false, false, "", 0, 0,
                                                  "ADB WebRTC 调试已停止"));
}

// ---- Catalogs

void ForwardedActions::MemoryList() {
  bridge_.EmitMemoryListResult(ctx_.Emitter(), store_, ctx_.Context(), ctx_.SelectedSessionID());
}

void ForwardedActions::MemoryUpsert(const protocol::MemoryRequestEvent& req) {
  const std::string cwd =
      bridge_.ResolveCatalogSyncCWD(store_, ctx_.Context(), ctx_.SelectedSessionID(),
                                    firstNonEmptyString({req.CWD, ctx_.SessionListFilterCWD()}));
  if (auto st = bridge_.UpsertMemoryItem(store_, ctx_.Context(), req.Item, cwd); !st) {
    ctx_.EmitSelectedError(st.error().Message());
    return;
  }
  MemoryList();
}

void ForwardedActions::SkillCatalogGet() {
  bridge_.EmitSkillCatalogResult(ctx_.Emitter(), store_, ctx_.Context(), ctx_.SelectedSessionID());
}

void ForwardedActions::SkillCatalogUpsert(const protocol::SkillCatalogRequestEvent& req) {
  if (auto st = bridge_.UpsertLocalSkill(store_, ctx_.Context(), req.Skill); !st) {
    ctx_.EmitSelectedError(st.error().Message());
    return;
  }
  bridge_.SkillCatalogChanged(store_);
  SkillCatalogGet();
}

void ForwardedActions::CatalogSyncPull(const std::string& domain,
                                       const protocol::ClientEvent& envelope,
                                       const std::string& requestCWD) {
  if (!store_) {
    ctx_.EmitSelectedError("session store unavailable");
    return;
  }
  const std::string action = domain + "_sync_pull";
  const std::string sessionID = ctx_.SelectedTrimmed();
  if (!ctx_.AcceptClientAction(sessionID, action, envelope)) {
    logx::Info("ws",
               "duplicate client action ignored: {} "
               "action={} clientActionID={}",
               ctx_.Log(sessionID), action, envelope.ClientActionID);
    return;
  }
  std::string syncDir;
  if (domain == "memory") {
    syncDir = bridge_.ResolveCatalogSyncCWD(
        store_, ctx_.Context(), sessionID,
        firstNonEmptyString({requestCWD, ctx_.SessionListFilterCWD()}));
  }
  const util::ContextPtr work = util::WithoutCancel(ctx_.Context());
  NativeBridge& bridge = bridge_;
  std::function<void(const EventFunc&)> pull;
  if (domain == "memory") {
    pull = [&bridge, work, sessionID, syncDir, id = ctx_.ConnectionID(),
            addr = ctx_.RemoteAddr()](const EventFunc& emit) {
      bridge.RunMemorySyncPull(work, sessionID, syncDir, id, addr, emit);
    };
  } else {
    pull = [&bridge, work, sessionID](const EventFunc& emit) {
      bridge.RunSkillSyncPull(work, sessionID, emit);
    };
  }
  startPull_(work, domain, sessionID, std::move(pull));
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
