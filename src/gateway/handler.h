#pragma once
// The gateway object that serves every client connection and owns the gateway's shared state:
// the registry of live runtime sessions, the projection writer, the single-flight keys of
// background actions, the session-list freshness state and its subscribers. Start-up fills the
// exported fields before the first request; nothing changes them afterwards.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "data/skills/external_files.h"
#include "data/skills/launcher.h"
#include "data/store.h"
#include "gateway/catalogs.h"
#include "gateway/android_service.h"
#include "gateway/async_action_options.h"
#include "gateway/client_conn.h"
#include "gateway/gateway_timings.h"
#include "gateway/native_bridge.h"
#include "gateway/permission_rule_sets.h"
#include "gateway/projection_writer.h"
#include "gateway/runtime_registry.h"
#include "gateway/runtime_service.h"
#include "push/service.h"
#include "transport/http_request.h"
#include "transport/response_writer.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/wait_group.h"

namespace quarvel::relay::e2ee {
class DeviceTrustStore;
class NodeIdentityStore;
}  // namespace quarvel::relay::e2ee

namespace quarvel::gateway {

class RelayDeviceConnectionRegistry;

// The options of one session's runtime-event sink.
struct runtimeEventProcessor {
  std::string SessionID;
  RuntimeSessionPtr Runtime;  // cursors, replay and delivery go through it when set
  RuntimeServicePtr Service;
  EventFunc Emit;  // fallback delivery without a Runtime
  bool Context = false;
  bool BuildProjection = false;
  bool Persist = false;
};

// How the Handler is built: the clock of its timers, its durations, the factory of session
// services, the native-history bridge and Android device control.
struct HandlerOptions {
  const util::Clock* Clock = nullptr;  // the real clock when null
  GatewayTimings Timings;
  ServiceFactory NewService;             // idle services when empty
  std::shared_ptr<NativeBridge> Bridge;  // the default bridge when null
  // Where the catalog pulls read the agents' files and local memories are written.
  data::skills::LoaderEnv CatalogFiles;
  // Android device control and screen mirroring; none in this build when null.
  std::shared_ptr<AndroidService> Android;
};

class Handler {
 public:
  explicit Handler(HandlerOptions opts = {});
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  std::string AuthToken;
  // The session store; optional interfaces are found with data::StoreAs.
  std::shared_ptr<data::Store> SessionStore;
  std::shared_ptr<push::Service> PushService;
  // Android device control for every connection (from the options); null without it.
  std::shared_ptr<AndroidService> Android;
  // In relay mode the trusted phones and the node identity the relay agent uses too; empty
  // outside relay mode.
  std::shared_ptr<relay::e2ee::DeviceTrustStore> DeviceTrust;
  std::shared_ptr<relay::e2ee::NodeIdentityStore> NodeIdentity;
  // The connections bound to a trusted device; the constructor creates it empty.
  std::shared_ptr<RelayDeviceConnectionRegistry> relayDeviceConns;
  // The clock of the pongs' timestamps.
  const util::Clock* Clock = &util::RealClock();

  // The route /ws: token check, WebSocket upgrade, then the connection for its whole life on
  // the calling thread.
  void ServeHTTP(transport::ResponseWriter& w, transport::HttpRequest& req);
  // Serves one client connection until it ends, then closes it.
  void ServeClientConn(const util::ContextPtr& ctx, ClientConn& conn);
  // Cleans every runtime session up, waits for the running background actions, saves what is
  // pending and stops the timers. Background actions no longer start afterwards.
  void Close();

  // ---- Shared state of the gateway's parts (used by them and by their tests).
  const GatewayTimings& Timings() const { return timings_; }
  const util::Clock& TimerClock() const { return *timerClock_; }
  RuntimeSessionRegistry& runtimeSessions() { return *registry_; }
  HandlerProjectionWriter& projectionWriter() { return *writer_; }
  NativeBridge& bridge() { return *bridge_; }
  // The per-session timeline locks of the live sessions, for writers of a stored session.
  SessionTimelineLocks& timelineLocks() { return *timelineLocks_; }
  PermissionRuleSets& permissionRuleSets() { return permissionRuleSets_; }
  Catalogs& catalogs() { return *catalogs_; }

  // The current skill launcher (one over SessionStore until the first replacement); a caller
  // keeps the one it took across a replacement.
  std::shared_ptr<const data::skills::CommandLauncher> currentSkillLauncher() const;
  void replaceSkillLauncher(std::shared_ptr<const data::skills::CommandLauncher> launcher);

  // Decides on a push notification for one runtime event; returns at once.
  std::function<void(const std::string& sessionID, const protocol::EventPtr& event)> PushTrigger;
  // Answers a permission prompt or interaction by a stored rule; true when it was applied.
  std::function<bool(const util::ContextPtr& ctx, const std::string& sessionID,
                     const protocol::EventPtr& event, const RuntimeServicePtr& service,
                     const EventFunc& emit, const EventFunc& emitAndPersist)>
      AutoApplyPermission;

  // Freshness hints.
  uint64_t bumpSessionListGeneration();
  uint64_t currentSessionListGeneration() const;
  void handleProjectionPersisted(const std::string& sessionID, const data::SessionSummary& summary);
  uint64_t scheduleSessionListFreshnessBump(std::string_view sessionID,
                                            const data::SessionSummary& summary);
  void flushSessionListFreshnessState(const std::string& sessionID);
  void emitSessionUpdatedHint(std::string_view sessionID, uint64_t generation,
                              std::string_view reason);
  std::function<void()> registerFreshnessSubscriber(
      std::string_view id, std::function<bool(const protocol::EventPtr&)> emit);
  void publishFreshnessEvent(const protocol::EventPtr& event);

  // The runtime event path.
  EventFunc runtimeEventSinkForSession(std::string_view sessionID, EventFunc fallback);
  EventFunc runtimeEventSink(runtimeEventProcessor options);
  void processRuntimeEvent(const runtimeEventProcessor& options, const std::string& sessionID,
                           const protocol::EventPtr& event);
  std::pair<util::ContextPtr, std::function<void()>> runtimeEventContext() const;
  // stored: the session's stored projection when the caller read it already.
  data::ProjectionSnapshot buildRuntimeProjectionSnapshotForEvent(
      const std::string& sessionID, const RuntimeService* service,
      std::optional<data::ProjectionSnapshot> stored = std::nullopt);
  // With a store revision, the projection holds the stored record of that revision (see
  // RuntimeSession::updateLatestProjection).
  void persistRuntimeProjection(const std::string& sessionID, data::ProjectionSnapshot projection,
                                bool force, std::optional<StoredRevision> storeRevision = {});
  data::ProjectionSnapshot mergeActiveLiveProjection(const std::string& sessionID,
                                                     data::ProjectionSnapshot base);

  // Single-flight background actions.
  bool tryStartAsyncAction(const util::ContextPtr& ctx, gatewayAsyncActionOptions options);
  bool asyncActionRunning(const std::string& key) const;

 private:
  void onCleanup(const std::string& sessionID);
  class liveEventHost;
  void applyAndPersistRuntimeEvent(const runtimeEventProcessor& options,
                                   const std::string& sessionID, const EventFunc& emitSession,
                                   protocol::EventPtr event);
  // The reduction and save of an event of a session without a live entry.
  void reduceAndPersistRuntimeEvent(const runtimeEventProcessor& options,
                                    const std::string& sessionID, const EventFunc& emitSession,
                                    const protocol::EventPtr& event);
  data::ProjectionSnapshot readStoredProjectionForEvent(const std::string& sessionID);
  void loadLiveTimeline(const std::string& sessionID, RuntimeSession& runtime,
                        const RuntimeService* service);
  bool processPermissionPromptEvent(const runtimeEventProcessor& options,
                                    const std::string& sessionID, const EventFunc& emitSession,
                                    const protocol::EventPtr& event);
  bool tryAutoApplyRuntimePermission(const runtimeEventProcessor& options,
                                     const std::string& sessionID, const EventFunc& emitSession,
                                     const protocol::EventPtr& event);
  void processCatalogAuthoringEvent(const runtimeEventProcessor& options,
                                    const std::string& sessionID, const EventFunc& emitSession,
                                    const protocol::EventPtr& event);

  const util::Clock* timerClock_;
  const GatewayTimings timings_;
  std::shared_ptr<NativeBridge> bridge_;
  std::unique_ptr<HandlerProjectionWriter> writer_;
  std::unique_ptr<RuntimeSessionRegistry> registry_;
  std::unique_ptr<SessionTimelineLocks> timelineLocks_;
  PermissionRuleSets permissionRuleSets_;
  std::unique_ptr<Catalogs> catalogs_;
  mutable std::shared_mutex skillLauncherMu_;  // guards skillLauncher_
  std::shared_ptr<const data::skills::CommandLauncher> skillLauncher_;

  // The single-flight keys and the count of running actions. The actions' tasks share it, so a
  // task ending after Close stopped waiting for it touches nothing of the Handler.
  struct asyncActionState {
    std::mutex mu;  // guards keys and closed
    std::set<std::string> keys;
    bool closed = false;  // Close started: no action starts any more
    util::WaitGroup running;
  };
  const std::shared_ptr<asyncActionState> asyncActions_;
  // Waits until every running action has returned.
  void stopAsyncActions();

  std::atomic<uint64_t> sessionListGeneration_{0};
  struct sessionListFreshnessState {
    util::TimerService::TimerId timer = 0;
    bool dirty = false;
    std::string fingerprint;
    uint64_t generation = 0;
  };
  std::mutex sessionListFreshMu_;  // guards sessionListFreshStates_
  std::map<std::string, sessionListFreshnessState> sessionListFreshStates_;
  std::shared_mutex freshnessSubsMu_;  // guards freshnessSubscribers_
  std::map<std::string, std::function<bool(const protocol::EventPtr&)>> freshnessSubscribers_;
  // Shared with the freshness timers, which may fire while the Handler goes away.
  struct timerGuard {
    std::mutex mu;
    Handler* handler = nullptr;
  };
  std::shared_ptr<timerGuard> guard_;
};

// The session-list fingerprint of a summary: 18 fields joined by the byte 0x1F.
std::string sessionSummaryFreshnessFingerprint(const data::SessionSummary& summary);

using session::detachedResumeNoticeEvent;
// Marks agent start-up chatter, stamps and retains the event, adds a resume notice while nobody
// listens; the event to deliver.
protocol::EventPtr prepareSessionEventForResume(RuntimeSession* runtime,
                                                const std::string& sessionID,
                                                const protocol::EventPtr& event);

// A handler with the access token and the store, and the do-nothing push service.
std::shared_ptr<Handler> NewHandler(std::string authToken, std::shared_ptr<data::Store> store,
                                    HandlerOptions opts = {});

}  // namespace quarvel::gateway
