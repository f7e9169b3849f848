#include "gateway/handler.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "gateway/connection.h"
#include "gateway/dispatch.h"
#include "gateway/permission_decisions.h"
#include "gateway/relay_devices.h"
#include "logx/logx.h"
#include "protocol/client_message.h"
#include "protocol/run_events.h"
#include "session/service.h"
#include "transport/http_text.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/secure_compare.h"
#include "util/text.h"

namespace quarvel::gateway {

Handler::Handler(HandlerOptions opts)
    : timerClock_(opts.Clock ? opts.Clock : &util::RealClock()),
      timings_(opts.Timings),
      bridge_(opts.Bridge ? std::move(opts.Bridge) : std::make_shared<NativeBridge>()),
      asyncActions_(std::make_shared<asyncActionState>()),
      guard_(std::make_shared<timerGuard>()) {
  guard_->handler = this;
  Clock = timerClock_;
  catalogs_ = std::make_unique<Catalogs>(std::move(opts.CatalogFiles), [this] {
    replaceSkillLauncher(data::skills::NewLauncher(SessionStore));
  });
  PushService = std::make_shared<push::NoopService>();
  Android = std::move(opts.Android);
  relayDeviceConns = std::make_shared<RelayDeviceConnectionRegistry>();
  writer_ = std::make_unique<HandlerProjectionWriter>(
      [this](const std::string& id, const data::SessionSummary& summary) {
        handleProjectionPersisted(id, summary);
      },
      *timerClock_, timings_, bridge_);
  ServiceFactory newService = std::move(opts.NewService);
  registry_ = std::make_unique<RuntimeSessionRegistry>(
      [newService](const std::string& id) -> RuntimeServicePtr {
        RuntimeServicePtr svc = newService ? newService(id) : nullptr;
        return svc ? svc : NewIdleRuntimeService(id);
      },
      *timerClock_, timings_, [this](const std::string& id) { onCleanup(id); });
  timelineLocks_ = RegistryTimelineLocks(*registry_);
  bridge_->UseTimelineLocks(timelineLocks_.get());
  writer_->UseTimelineLocks(timelineLocks_.get());
  permissionRuleSets_.UseTimelineLocks(timelineLocks_.get());
  AutoApplyPermission = [this](const util::ContextPtr& ctx, const std::string& sessionID,
                               const protocol::EventPtr& event, const RuntimeServicePtr& service,
                               const EventFunc& emit, const EventFunc& emitAndPersist) {
    auto applied = maybeAutoApplyPermissionEvent(
        ctx, SessionStore.get(), permissionRuleSets_, sessionID, event,
        service.get(), emit, emitAndPersist, *Clock);
    if (!applied) {
      logx::Warn("ws", "permission rule auto-apply failed: sessionID={} err={}", sessionID,
                 applied.error().Message());
      return false;
    }
    return *applied;
  };
}

Handler::~Handler() {
  Close();
  // The locks go with the registry; a bridge that outlives this handler keeps none of them.
  bridge_->UseTimelineLocks(nullptr);
}

std::shared_ptr<Handler> NewHandler(std::string authToken, std::shared_ptr<data::Store> store,
                                    HandlerOptions opts) {
  auto h = std::make_shared<Handler>(std::move(opts));
  h->AuthToken = std::move(authToken);
  h->SessionStore = std::move(store);
  h->replaceSkillLauncher(data::skills::NewLauncher(h->SessionStore));
  return h;
}

std::shared_ptr<const data::skills::CommandLauncher> Handler::currentSkillLauncher() const {
  {
    std::shared_lock lock(skillLauncherMu_);
    if (skillLauncher_) return skillLauncher_;
  }
  // A Handler built without NewHandler: a launcher over the store it has now.
  return data::skills::NewLauncher(SessionStore);
}

void Handler::replaceSkillLauncher(std::shared_ptr<const data::skills::CommandLauncher> launcher) {
  std::unique_lock lock(skillLauncherMu_);
  skillLauncher_ = std::move(launcher);
}

void Handler::onCleanup(const std::string& sessionID) {
  const std::string id(util::TrimSpace(sessionID));
  if (!SessionStore || id.empty()) return;
  // The session's pending save lands first and none runs meanwhile, so no older snapshot that
  // still says executing overwrites this afterwards.
  writer_->withSessionSettled(SessionStore, id, [&] {
    // Read and stored under the session's timeline lock, as a load's merge is, so neither
    // stores over the other. The registry keeps the entry being cleaned up as the lock's owner
    // meanwhile, so taking the lock here makes no new entry.
    auto timeline = registry_->LockTimeline(id);
    auto [ctx, cancel] = runtimeEventContext();
    auto rec = SessionStore->GetSession(ctx, id);
    if (rec) {
      rec->Summary.ExecutionActive = false;
      // The store derives the flag from the saved controller state: nothing runs any more.
      if (!util::TrimSpace(rec->Projection.Controller.State).empty())
        rec->Projection.Controller.State = "IDLE";
      (void)SessionStore->UpsertSession(ctx, *rec);
    }
    cancel();
  });
}

std::pair<util::ContextPtr, std::function<void()>> Handler::runtimeEventContext() const {
  return util::WithTimeout(util::WithClock(util::Background(), *timerClock_),
                           timings_.EventContext);
}

void Handler::Close() {
  // The actions may still use the runtime sessions, the writer and the bridge: the sessions'
  // clean-up ends runs an action may wait for, and the writer closes only after the last action.
  {
    std::lock_guard lk(asyncActions_->mu);
    asyncActions_->closed = true;
  }
  if (registry_) registry_->CleanupAll();
  stopAsyncActions();
  if (writer_) {
    // The sessions are cleaned up: the last saves take no timeline lock, which would bring
    // entries back into the registry.
    writer_->UseTimelineLocks(nullptr);
    writer_->close();
  }
  {
    std::lock_guard gl(guard_->mu);
    guard_->handler = nullptr;
  }
  std::vector<util::TimerService::TimerId> timers;
  {
    std::lock_guard lk(sessionListFreshMu_);
    for (auto& [id, st] : sessionListFreshStates_) {
      if (st.timer) timers.push_back(st.timer);
    }
    sessionListFreshStates_.clear();
  }
  for (auto t : timers) (void)timerClock_->Timers().Stop(t);
  std::unique_lock lk(freshnessSubsMu_);
  freshnessSubscribers_.clear();
}

// ---- /ws
// -----------------------------------------------------------------------------------------

namespace {

// True when a comma-separated header holds the token (case-insensitive).
bool headerHasToken(const transport::HttpRequest& req, std::string_view name,
                    std::string_view token) {
  for (const auto& [k, v] : req.header.Items()) {
    if (!util::EqualFoldASCII(k, name)) continue;
    for (std::string_view part : util::Split(v, ",")) {
      if (util::EqualFoldASCII(util::TrimSpace(part), token)) return true;
    }
  }
  return false;
}

// A handshake key is the base64 text of 16 bytes.
bool validChallengeKey(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    if (!ok) return false;
  }
  // The last character before the padding carries only two bits.
  return std::string_view("AQgw").find(key[21]) != std::string_view::npos;
}

// The handshake checks a WebSocket server makes before switching protocols: the status to
// answer and the reason, or 0 when the request is a proper handshake.
std::pair<int, std::string> checkHandshake(const transport::HttpRequest& req) {
  const std::string bad = "websocket: the client is not using the websocket protocol: ";
  if (!headerHasToken(req, "Connection", "upgrade")) {
    return {400, bad + "'upgrade' token not found in 'Connection' header"};
  }
  if (!headerHasToken(req, "Upgrade", "websocket")) {
    return {400, bad + "'websocket' token not found in 'Upgrade' header"};
  }
  if (req.method != "GET") return {405, bad + "request method is not GET"};
  if (!headerHasToken(req, "Sec-Websocket-Version", "13")) {
    return {400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  }
  if (!validChallengeKey(util::TrimSpace(req.header.Get("Sec-Websocket-Key")))) {
    return {400,
            "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 "
            "encoded value of 16-byte in length"};
  }
  return {0, ""};
}

}  // namespace

void Handler::ServeHTTP(transport::ResponseWriter& w, transport::HttpRequest& req) {
  std::string token = req.QueryGet("token");
  if (token.empty() || !util::ConstantTimeEqual(token, AuthToken)) {
    logx::Warn("ws", "reject unauthorized request: remoteAddr={}", req.remoteAddr);
    transport::HttpError(w, "unauthorized", 401);
    return;
  }
  auto [status, reason] = checkHandshake(req);
  if (status != 0) {
    logx::Error("ws", "websocket upgrade failed: remoteAddr={} err={}", req.remoteAddr, reason);
    w.Header().Set("Sec-Websocket-Version", "13");
    transport::HttpError(w, transport::StatusText(status), status);
    return;
  }
  auto conn = w.UpgradeWebSocket(req);
  if (!conn) {
    logx::Error("ws", "websocket upgrade failed: remoteAddr={} err={}", req.remoteAddr,
                conn.error().Message());
    return;
  }
  ServeClientConn(req.ctx ? req.ctx : util::Background(), **conn);
}

void Handler::ServeClientConn(const util::ContextPtr& parent, ClientConn& client) {
  serveClientConnection(*this, parent, client);
}

}  // namespace quarvel::gateway
