#pragma once
// The per-connection dispatcher's own declarations, shared by the files that serve its actions.
// Not part of the gateway's interface: only the dispatcher's source files include it.

#include <fmt/format.h>

#include <array>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gateway/action_context.h"
#include "gateway/android_actions.h"
#include "gateway/action_targets.h"
#include "gateway/async_actions.h"
#include "gateway/catalog_actions.h"
#include "gateway/client_conn.h"
#include "gateway/connection.h"
#include "gateway/connection_records.h"
#include "gateway/dispatch_decisions.h"
#include "gateway/dispatch_delta.h"
#include "gateway/dispatch_exec.h"
#include "gateway/dispatch_files.h"
#include "gateway/dispatch_forward.h"
#include "gateway/dispatch_pages.h"
#include "gateway/dispatch_queries.h"
#include "gateway/dispatch_relay_devices.h"
#include "gateway/handler.h"
#include "gateway/loop_queue.h"
#include "gateway/ping_action.h"
#include "gateway/projection_snapshots.h"
#include "gateway/session_actions.h"
#include "gateway/slash_commands.h"
#include "projection/agent_state_views.h"
#include "protocol/client_message.h"
#include "protocol/events.h"
#include "session/requests.h"
#include "util/bounded_queue.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/task_runner.h"
#include "util/text.h"

namespace quarvel::gateway::dispatch_detail {

using protocol::EventPtr;
using protocol::MakeEvent;

using gateway::deliveryFailureMessage;
using gateway::inputFailureMessage;
using gateway::shouldTreatInputAsAICommand;
// The families the dispatcher's action table sorts the actions into.
enum class actionFamily {
  kConnection,  // ping and retired actions
  kSession,     // session list, create, delete, load and resume
  kQuery,       // pages, deltas, context and task snapshots, runtime queries
  kExec,        // exec, input, AI turns, stop, compaction, slash commands and skills
  kDecision,    // plan, review and permission decisions, the permission mode and stored rules
  kFile,        // files and media previews
  kForwarded,   // trusted relay devices and the push token
  kCatalog,     // the skill and memory catalogs
  kAndroid,     // Android devices, the screenshot stream and WebRTC mirroring
};

class clientDispatcher final : private ActionContext {
 public:
  clientDispatcher(Handler& h, const util::ContextPtr& parent, ClientConn& client)
      : h_(h),
        client_(client),
        connectionID_(fmt::format("conn-{}", util::MonotonicUnixNano())),
        conn_(std::make_shared<ConnectionCore>(h, parent, client, connectionID_)),
        remoteAddr_(conn_->RemoteAddr()),
        waker_(std::make_shared<loopWaker>()),
        asyncActions_(h, conn_, kAsyncEventResultQueueSize, [w = waker_] { w->Wake(); }),
        records_(
            std::make_shared<ConnectionRecords>(h, conn_->Context(), connectionID_, remoteAddr_)),
        targets_(*this, *records_, h.runtimeSessions(), h.SessionStore, *h.Clock),
        exec_(*this, targets_, h.SessionStore, [&h] { return h.currentSkillLauncher(); }, h.Android),
        decisions_(*this, targets_, h.permissionRuleSets(), asyncActions_, h.SessionStore),
        pages_(*this, querySources(h), h.TimerClock(), h.Timings().ContextWindowUsageQuery),
        deltas_(*this, querySources(h), h.bridge()),
        files_(*this),
        queries_(*this, h.SessionStore.get(), h.Android),
        forwarded_(*this, h.SessionStore.get(), client),
        catalogs_(*this, h.SessionStore.get(), h.catalogs(), catalogPullStarter()),
        android_(*this, h.Android, [conn = conn_] { return conn->SelectedSessionID(); }),
        relayDevices_(
            *this, client, {h.DeviceTrust, h.NodeIdentity, h.relayDeviceConns, h.Clock},
            [this](const EventPtr& e) { return writeAndWait(e); }, [this] { conn_->Cancel(); }),
        sessions_(*this, sessionSources(h), targets_, pages_, waker_),
        ping_(*this, pages_, *h.Clock,
              [conn = conn_](PlainObject pong) { conn->Emit(OutgoingItem(std::move(pong))); }) {
    records_->select("", NewIdleRuntimeService(""), nullptr);
  }

  // The family of an action in the action table; none for an action the table does not serve.
  static std::optional<actionFamily> familyOf(protocol::Action action);

  void Serve();

 private:
  // ---- The action context the families see.
  void Emit(const EventPtr& e) override { conn_->Emit(e); }
  std::function<void(const EventPtr&)> Emitter() const override {
    return [conn = conn_](const EventPtr& e) { conn->Emit(e); };
  }
  std::string SelectedSessionID() const override { return conn_->SelectedSessionID(); }
  RuntimeServicePtr SelectedService() const override;
  std::string SessionListFilterCWD() const override { return sessions_.FilterCWD(); }
  const util::ContextPtr& Context() const override { return conn_->Context(); }
  bool AcceptClientAction(const std::string& sessionID, const std::string& action,
                          const protocol::ClientEvent& envelope) override {
    return acceptClientAction(sessionID, action, envelope);
  }
  bool TargetIsCurrentSession(const std::string& sessionID, std::string_view label) const override {
    return sessions_.TargetIsCurrentSession(sessionID, label);
  }
  void SessionListChanged() override { invalidateSessionListCacheForMutation(); }
  std::string PendingSwitchTarget() const override { return sessions_.PendingSwitchTarget(); }
  void SpawnTask(util::TaskRunner::Options opts, std::function<void()> fn) override {
    tasks_.Spawn(std::move(opts), std::move(fn));
  }
  void SwitchSession(const std::string& sessionID) override { switchRuntimeSession(sessionID); }
  EventFunc RuntimeEventSink(const std::string& sessionID) override {
    return h_.runtimeEventSinkForSession(sessionID, Emitter());
  }
  bool StartAsyncAction(gatewayAsyncActionOptions options) override {
    return h_.tryStartAsyncAction(conn_->Context(), std::move(options));
  }
  const std::string& ConnectionID() const override { return connectionID_; }
  const std::string& RemoteAddr() const override { return remoteAddr_; }
  CatalogActions::StartCatalogPull catalogPullStarter();
  // Queues the event as a write request without waiting and waits for the first of its write,
  // the writer's failure and the connection's end; "gateway write queue full for event <type>"
  // when the queue has no room.
  util::Status writeAndWait(const EventPtr& event);

  QuerySources querySources(Handler& h) {
    return {records_, asyncActions_, h.runtimeSessions(), h.SessionStore, h.Clock};
  }
  SessionSources sessionSources(Handler& h);

  // ---- helpers
  std::string selected() const { return SelectedSessionID(); }
  std::string selectedTrimmed() const { return SelectedTrimmed(); }
  void emit(const EventPtr& e) { Emit(e); }
  template <class E>
  void emitEvent(E event) {
    EmitEvent(std::move(event));
  }
  void emitError(std::string sessionID, std::string msg, std::string code = "") {
    EmitError(std::move(sessionID), std::move(msg), std::move(code));
  }
  void emitSelectedError(std::string msg, std::string code = "") {
    EmitSelectedError(std::move(msg), std::move(code));
  }
  std::pair<RuntimeServicePtr, RuntimeSessionPtr> selection() const {
    ConnectionSelection sel = records_->selection();
    return {std::move(sel.Service), std::move(sel.Runtime)};
  }

  void greet();
  void loop();
  void cleanup(const std::optional<std::string>& panicValue, const std::string& stack);
  // One item of the reader; false when the reader has stopped and the loop must end.
  bool handleRead(const gatewayReadResult& item);
  void handleMessage(const boost::json::value& payload);
  void dispatch(const protocol::ClientRequest& req);

  // The action table (dispatch_table.cpp): each action's family and the call that serves it.
  using serveFn = std::function<void(clientDispatcher&, const protocol::ClientRequest&)>;
  struct route {
    actionFamily family{};
    serveFn serve;  // empty for an action this server does not serve
  };
  static const std::array<route, protocol::kActionCount>& routes();
  template <class F, class R>
  static serveFn call(F clientDispatcher::*family, void (F::*handle)(const R&));
  template <class F>
  static serveFn call(F clientDispatcher::*family, void (F::*handle)());

  [[maybe_unused]] bool acceptClientAction(const std::string& sessionID, const std::string& action,
                                           const protocol::ClientEvent& envelope);
  void invalidateSessionListCacheForMutation() { (void)h_.bumpSessionListGeneration(); }

  // Moves the connection to the session (none when blank): attaches it to the session's live
  // entry and releases the one it leaves.
  void switchRuntimeSession(const std::string& next);

  void handleAsyncEventResult(gatewayAsyncEventResult result);
  // The result, then the delta request parked behind it.
  void handleAsyncResultAndPending(gatewayAsyncEventResult result);

  Handler& h_;
  ClientConn& client_;
  const std::string connectionID_;
  std::shared_ptr<ConnectionCore> conn_;
  const std::string remoteAddr_;
  std::shared_ptr<loopWaker> waker_;
  AsyncEventActions asyncActions_;

  // The connection's records, timelines and projection cache; holds the selection's handles.
  std::shared_ptr<ConnectionRecords> records_;

  // Loop-only bookkeeping.
  std::function<void()> unregisterFreshness_;
  size_t nextSource_ = 0;

  // The families served outside the dispatcher, each through the action context and the
  // handles it is given.
  ActionTargets targets_;
  ExecActions exec_;
  DecisionActions decisions_;
  PageQueries pages_;
  DeltaQueries deltas_;
  FileActions files_;
  QueryActions queries_;
  ForwardedActions forwarded_;
  CatalogActions catalogs_;
  AndroidActions android_;
  RelayDeviceActions relayDevices_;
  SessionActions sessions_;
  PingAction ping_;

  // Background reads of this connection (list, load, delta); last, so they end before the
  // members they deliver to are destroyed.
  util::TaskGroup tasks_;
};

}  // namespace quarvel::gateway::dispatch_detail
