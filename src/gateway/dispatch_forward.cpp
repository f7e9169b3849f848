/*
 * Checks a push token request and saves it in the session store, answering the client only on
 * failure; success leaves just a log line.
 */
#include "gateway/dispatch_forward.h"

#include "data/store.h"
#include "logx/logx.h"
#include "util/text.h"

namespace quarvel::gateway {

// ---- Push token

void ForwardedActions::RegisterPushToken(const protocol::RegisterPushTokenRequestEvent& req) {
  // A blank ID falls back to the selected session, so the target is empty only when neither names
  // one.
  std::string target(util::TrimSpace(req.SessionID));
  if (target.empty()) target = ctx_.SelectedTrimmed();
  const std::string token(util::TrimSpace(req.Token));
  std::string platform(util::TrimSpace(req.Platform));
  // Records whether a token came, never the token itself, and the platform before a blank one
  // becomes "ios".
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
    // The store's own error stays in the log; the client gets a fixed text.
    ctx_.EmitError(target, "failed to save push token");
    return;
  }
  logx::Info("ws", "push token registered: sessionID={} platform={}", target, platform);
}

}  // namespace quarvel::gateway
