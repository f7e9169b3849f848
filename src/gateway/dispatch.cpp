/*
 * Runs one client connection from greeting to teardown inside a single blocking call. After the
 * writer and reader are started, a loop takes turns between finished background work and incoming
 * messages, so both are handled on the calling thread. A message is decoded and dispatched, or
 * answered with an error event; a background result is emitted unless the client has moved to
 * another session. Teardown follows a normal end and an exception alike, and its order matters
 * because the client object is only borrowed. The folder helpers at the top stand apart: they
 * bring paths to one spelling so that sessions can be filtered by working directory.
 */
#include "gateway/dispatch.h"

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "gateway/async_actions.h"
#include "gateway/client_conn.h"
#include "gateway/connection.h"
#include "gateway/dispatch_internal.h"
#include "gateway/handler.h"
#include "gateway/projection_snapshots.h"
#include "gateway/session_list_merge.h"
#include "logx/logx.h"
#include "projection/agent_state_views.h"
#include "projection/ai_status.h"
#include "projection/history_views.h"
#include "projection/normalizer.h"
#include "projection/session_delta.h"
#include "protocol/client_message.h"
#include "protocol/events.h"
#include "util/bounded_queue.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::gateway {

using protocol::EventPtr;
using protocol::MakeEvent;

// Both bounds go to the store with each action marker; the marker kept in the live session is
// given neither.
constexpr std::chrono::hours kClientActionDedupeTTL{24};
constexpr int kClientActionDedupeLimit = 500;

// ---- Working directories
// -------------------------------------------------------------------------------

std::string trimWindowsDevicePathPrefix(std::string_view value) {
  // The UNC form has to be tested first because it also begins with the shorter prefix:
  // \\?\UNC\srv\share becomes \\srv\share, where the second test would leave UNC\srv\share.
  if (value.starts_with(R"(\\?\UNC\)")) return std::string(R"(\\)") + std::string(value.substr(8));
  if (value.starts_with(R"(\\?\)")) return std::string(value.substr(4));
  return std::string(value);
}

std::string normalizeSessionCWD(std::string_view raw) {
  std::string value(util::TrimSpace(raw));
  if (value.empty()) return value;
  value = trimWindowsDevicePathPrefix(value);
  namespace fs = std::filesystem;
  // Error codes keep a missing or unreadable folder from throwing. Such a path stays absolute but
  // unresolved and is then only tidied as text, so a session whose folder was deleted can still be
  // matched.
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(value), ec);
  if (ec) p = fs::path(value);
  fs::path resolved = fs::canonical(p, ec);
  // Stripped again after resolving, so that a prefix in the resolved form cannot make two
  // spellings of one folder differ.
  if (!ec && !resolved.empty()) p = fs::path(trimWindowsDevicePathPrefix(resolved.string()));
  std::string out = p.lexically_normal().string();
  // Turns "/a/b/" into "/a/b" but leaves roots whole: "/" is kept by the length test and "C:\" by
  // the drive test, since "C:" alone means the current folder on that drive.
  while (out.size() > 1 && (out.back() == '/' || out.back() == '\\') &&
         !(out.size() == 3 && out[1] == ':')) {
    out.pop_back();
  }
  return out;
}

std::vector<data::SessionSummary> filterStoreSessionsByCWD(
    const std::vector<data::SessionSummary>& items, std::string_view filterCWD) {
  const std::string filter = normalizeSessionCWD(filterCWD);
  // A blank filter means every session, not only those without a folder.
  if (filter.empty()) return items;
  std::vector<data::SessionSummary> out;
  for (const auto& item : items) {
    // A session started without a folder belongs to every folder's list.
    const std::string cwd = normalizeSessionCWD(item.Runtime.CWD);
    // The match is on the whole path, so a session in /a/b is not in the list for /a.
    if (cwd.empty() || cwd == filter) out.push_back(item);
  }
  return out;
}

namespace dispatch_detail {

// ---- Set-up, greeting, loop, clean-up
// ------------------------------------------------------------------

void clientDispatcher::Serve() {
  std::optional<std::string> panicValue;
  std::string stack;
  try {
    conn_->StartWriter();
    conn_->StartReader();
    logx::Info("ws", "connection established: {}", Log());
    // The callback captures the connection pointer and not the dispatcher, so an event arriving
    // from elsewhere goes through the connection without touching dispatcher state.
    unregisterFreshness_ = h_.registerFreshnessSubscriber(
        connectionID_, [conn = conn_](const EventPtr& e) { return conn->FreshnessEmit(e); });
    greet();
    loop();
  } catch (...) {
    // Text and stack are taken inside the handler, while the exception is still current; cleanup
    // needs them after the handler has ended.
    panicValue = logx::CurrentExceptionText();
    stack = logx::StackTrace();
  }
  cleanup(panicValue, stack);
}

RuntimeServicePtr clientDispatcher::SelectedService() const {
  return selection().first;
}

// The callbacks look up the selected session, the list generation and the live projection when
// they are called, so they see later changes. They hold the handler by reference, so it has to
// outlive the returned sources.
SessionSources clientDispatcher::sessionSources(Handler& h) {
  return {records_,
          h.SessionStore,
          h.Clock,
          h.TimerClock(),
          h.bridge(),
          h.runtimeSessions(),
          h.projectionWriter(),
          h.timelineLocks(),
          [&h] { return h.currentSessionListGeneration(); },
          [conn = conn_] { return conn->SelectedSessionID(); },
          [&h](const std::string& id, data::ProjectionSnapshot base) {
            return h.mergeActiveLiveProjection(id, std::move(base));
          },
          [&h](const util::ContextPtr& ctx, gatewayAsyncActionOptions options) {
            return h.tryStartAsyncAction(ctx, std::move(options));
          }};
}

CatalogActions::StartCatalogPull clientDispatcher::catalogPullStarter() {
  // Captures this, so the returned starter must not be called once the dispatcher is gone.
  return [this](const util::ContextPtr& work, const std::string& domain,
                const std::string& sessionID, std::function<void(const EventFunc&)> pull) {
    (void)h_.tryStartAsyncAction(
        work, catalogSyncPullOptions(domain, connectionID_, remoteAddr_, sessionID, std::move(pull),
                                     Emitter()));
  };
}

util::Status clientDispatcher::writeAndWait(const EventPtr& event) {
  // Shared with the queued request, so the writer can still fulfil the promise after this method
  // has given up and returned.
  auto done = std::make_shared<std::promise<util::Status>>();
  std::future<util::Status> written = done->get_future();
  const util::ContextPtr& ctx = conn_->Context();
  if (!conn_->Queues().TryEnqueue(ctx, WriteRequest{event, done})) {
    return util::Fail("gateway write queue full for event " +
                      gatewayItemTypeName(OutgoingItem(event)));
  }
  // Waiting in short steps lets the loop notice a cancelled connection, whose writer may never
  // fulfil the promise.
  constexpr auto kPoll = std::chrono::milliseconds(10);
  for (;;) {
    if (written.wait_for(kPoll) == std::future_status::ready) return written.get();
    // After cancellation the promise is checked once more, because the write may have finished
    // just after the timed wait ran out. Only then is the writer's error, or failing that the
    // context's, returned.
    if (!ctx->Done()) continue;
    // The writer reports a failed write itself; an ended connection leaves the request unwritten.
    if (written.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      return written.get();
    }
    if (auto err = conn_->TakeWriterError()) {
      // Put back for the loop, which logs it when it ends.
      conn_->SignalWriterFailure(*err);
      return util::Fail(std::move(*err));
    }
    return util::ContextErr(ctx);
  }
}

void clientDispatcher::greet() {
  emitEvent(protocol::NewSessionStateEvent(selected(), "active", "connected"));
  data::ControllerSnapshot c = selection().first->ControllerSnapshot();
  // A controller without a state is announced as IDLE, so the client gets a definite state on
  // connecting.
  emitEvent(protocol::NewAgentStateEvent(selected(), c.State.empty() ? "IDLE" : c.State, "空闲",
                                         false, c.CurrentCommand, c.LastStep, c.LastTool));
  // Without a store the greeting ends after the two state events, since the catalogs and the
  // session list follow only when there is one.
  if (!h_.SessionStore) return;
  EventFunc emitFn = [conn = conn_](const EventPtr& e) { conn->Emit(e); };
  emitSkillCatalogResult(emitFn, h_.SessionStore.get(), conn_->Context(), selected());
  emitMemoryListResult(emitFn, h_.SessionStore.get(), conn_->Context(), selected());
  sessions_.RefreshList();
}

void clientDispatcher::loop() {
  const util::ContextPtr& ctx = conn_->Context();
  constexpr size_t kSources = 5;
  for (;;) {
    if (ctx->Done()) return;
    // Each pass gets its own child context, armed before the sources are checked. A result that
    // arrives after its queue was found empty then cancels waitCtx and the wait below returns;
    // arming later could leave that result lying until the next message.
    auto [waitCtx, wake] = util::WithCancel(ctx);
    waker_->Arm(wake);
    // One ready source per pass, taken in turn so no source starves another.
    bool handled = false;
    // With nextSource_ at 3 the order is 3, 4, 0, 1, 2. The start moves on by one after each pass,
    // whichever source was ready, so steady client messages cannot hold back results.
    for (size_t i = 0; i < kSources && !handled; ++i) {
      const size_t source = (nextSource_ + i) % kSources;
      switch (source) {
        case 0:
          if (auto r = asyncActions_.Results().TryPop()) {
            handleAsyncResultAndPending(std::move(*r));
            handled = true;
          }
          break;
        case 1:
          handled = sessions_.ApplyLoadResult();
          break;
        case 2:
          handled = sessions_.ApplyListResult();
          break;
        case 3:
          handled = sessions_.ApplyResumeResult();
          break;
        default:
          if (auto item = conn_->ReadCh().TryPop()) {
            if (!handleRead(*item)) {
              waker_->Arm(nullptr);
              return;
            }
            handled = true;
          }
          break;
      }
    }
    nextSource_ = (nextSource_ + 1) % kSources;
    if (handled) {
      // Disarmed before the pass's context is cancelled, so the waker no longer holds a wake
      // function that belongs to a finished pass.
      waker_->Arm(nullptr);
      wake();
      continue;
    }
    // Nothing ready: wait for a message, a result (which cancels waitCtx) or the end.
    auto item = conn_->ReadCh().Pop(waitCtx);
    waker_->Arm(nullptr);
    wake();
    // A wake-up by a result and the end of the connection both come back without an item; the
    // parent context tells them apart, as a result cancels only the child.
    if (!item) {
      if (ctx->Done()) {
        if (auto err = conn_->TakeWriterError()) {
          logx::Error("ws",
                      "writer terminated with error: {} "
                      "err={}",
                      Log(), err->Message());
        }
        return;
      }
      continue;  // woken by a result
    }
    if (!handleRead(*item)) return;
  }
}

// Returns false only for a read error, which ends the loop. A message that fails to decode still
// returns true, so a bad request does not cost the client its connection.
bool clientDispatcher::handleRead(const gatewayReadResult& item) {
  if (item.err) {
    // The reader has stopped: a failed read, or a message that is no JSON object.
    logx::Info("ws", "connection read loop ended: {} err={}", Log(), item.err->Message());
    return false;
  }
  if (item.payload) {
    relayDevices_.Track();
    handleMessage(*item.payload);
  }
  return true;
}

void clientDispatcher::cleanup(const std::optional<std::string>& panicValue,
                               const std::string& stack) {
  if (unregisterFreshness_) unregisterFreshness_();
  // Cancelled before JoinWriter below, so that the writer has been told to stop before this thread
  // waits for it.
  conn_->Cancel();
  const std::string sel = selectedTrimmed();
  auto [svc, rt] = selection();
  // With a session selected, only this connection's hold on it is released, under the same id it
  // attached with. The service is cleaned up directly just when no session is selected.
  if (!sel.empty()) {
    h_.runtimeSessions().Release(sel, connectionID_);
  } else if (svc) {
    svc->Cleanup();
  }
  // The screenshot stream, then the WebRTC session, end with the connection.
  android_.ConnectionEnded();
  conn_->JoinWriter();
  logx::Info("ws", "connection closed: {}", Log());
  conn_->Cancel();
  if (panicValue) {
    logx::Error("ws", "serve panic recovered: {} panic={}\n{}", Log(), *panicValue, stack);
    // Straight to the client: the writer has ended.
    (void)client_.WriteJSON(
        MakeEvent(protocol::NewErrorEvent(selected(), "internal server error", stack))->Encode());
  }
  relayDevices_.Forget();
  (void)client_.Close();
  // The client goes when this returns; a late emit into the ended connection must not reach it.
  conn_->ReleaseClient();
  // The connection's own background reads end on its cancelled context (a delta's store read
  // runs to its end); none of them outlives the connection.
  tasks_.Join();
}

// ---- One message
// ---------------------------------------------------------------------------------------

void clientDispatcher::handleMessage(const boost::json::value& payload) {
  auto req = protocol::DecodeClientMessage(payload);
  if (req) {
    dispatch(*req);
    return;
  }
  const util::Error& failure = req.error();
  const std::string msg = failure.Message();
  // Every decoding error wraps its detail: the log line names it alone.
  const std::string detail = failure.Cause() ? failure.Cause()->Message() : "";
  // In each branch the client receives the full message, while the log line carries the wrapped
  // detail.
  if (util::Is(failure, protocol::kErrInvalidJSON)) {
    logx::Warn("ws", "invalid websocket json payload: {} err={}", Log(), detail);
    emitSelectedError(msg);
    return;
  }
  if (util::Is(failure, protocol::kErrUnknownAction)) {
    logx::Warn("ws", "unknown action: {} action={}", Log(), detail);
    emitSelectedError(msg);
    return;
  }
  // "invalid <name> request: <err>": the log line names the same request.
  const std::string& head = failure.OwnMessage();
  using protocol::Action;
  // An error that names no action falls back to kPing, which has no case of its own here and so
  // takes the default branch.
  switch (protocol::InvalidRequestAction(failure).value_or(Action::kPing)) {
    case Action::kRelayDeviceRegister:
    case Action::kRelayDeviceRevoke:
      // These two failures are logged without the session and carry an error code, unlike the
      // other invalid requests.
      logx::Warn("ws", "{}: {} err={}", head, Log().NoSession(), detail);
      emitSelectedError(msg, "e2ee_handshake_failed");
      return;
    // Permission rule failures skip the log but still reach the error event after the switch.
    case Action::kPermissionRuleList:
    case Action::kPermissionRuleUpsert:
    case Action::kPermissionRuleDelete:
    case Action::kPermissionRulesSetEnabled:
      break;
    default:
      logx::Warn("ws", "{}: {} err={}", head, Log(), detail);
      break;
  }
  emitSelectedError(msg);
}

// ---- Client actions
// ---------------------------------------------------------------------------

bool clientDispatcher::acceptClientAction(const std::string& sessionID, const std::string& action,
                                          const protocol::ClientEvent& envelope) {
  const std::string clientActionID(util::TrimSpace(envelope.ClientActionID));
  // Without an id a repeat cannot be recognised, so the action is let through and no
  // acknowledgement is sent.
  if (clientActionID.empty()) return true;
  std::string target(util::TrimSpace(sessionID));
  if (target.empty()) target = selectedTrimmed();
  const util::Time now = h_.Clock->Now().UTC();
  bool duplicate = false;
  // A repeat is looked for in two places, the store and then the live session, and a hit in either
  // counts. With neither a given nor a selected session both are skipped, so the action passes as
  // new.
  if (h_.SessionStore && !target.empty()) {
    data::ClientActionRecord record{clientActionID, std::string(util::TrimSpace(action)),
                                    "accepted", now};
    auto marked = h_.SessionStore->MarkClientAction(
        conn_->Context(), target, record, kClientActionDedupeTTL, kClientActionDedupeLimit);
    // A marker that cannot be stored refuses the action. The client gets an error event in place
    // of the acknowledgement, and the live session is left unmarked, so a retry with the same id
    // is not taken for a repeat there.
    if (!marked) {
      logx::Warn("ws",
                 "persist client action marker failed: {}"
                 " action={} clientActionID={} err={}",
                 Log(target), action, clientActionID, marked.error().Message());
      emitError(target, "记录操作确认失败：" + marked.error().Message());
      return false;
    }
    duplicate = *marked;
  }
  if (!target.empty()) {
    if (auto rt = h_.runtimeSessions().Ensure(target)) {
      rt->Live().touchClientMessage(now);
      if (!rt->Live().markClientAction(clientActionID, now)) duplicate = true;
    }
  }
  // A repeat is acknowledged as "accepted" too, with the duplicate flag set, so a client that
  // resends after losing the first acknowledgement still gets one. Only the return value tells the
  // caller that the action was seen before.
  emitEvent(
      protocol::NewClientActionAckEvent(target, action, clientActionID, "accepted", duplicate));
  return !duplicate;
}

// ---- Session switch
// -----------------------------------------------------------------------------------

void clientDispatcher::switchRuntimeSession(const std::string& nextRaw) {
  logx::Info(
      "ws", "switch runtime session: {}",
      Log().NoSession().Field("previousSessionID", selected()).Field("nextSessionID", nextRaw));
  const std::string next(util::TrimSpace(nextRaw));
  const std::string current = selectedTrimmed();
  auto& registry = h_.runtimeSessions();
  // Selecting the current session again attaches without releasing first, so this connection's
  // hold is not dropped in between. If the registry returns nothing, the previous service is kept.
  if (!next.empty() && next == current) {
    auto rt = registry.Attach(next, connectionID_, conn_->Listener());
    auto [oldSvc, oldRt] = selection();
    records_->select(next, rt ? rt->Service() : oldSvc, rt);
    return;
  }
  auto [oldSvc, oldRt] = selection();
  // The old session is let go before the new one is attached, by the same rule as in cleanup:
  // release a selected session, otherwise clean up the unattached service.
  if (!current.empty()) {
    registry.Release(current, connectionID_);
  } else if (oldSvc) {
    oldSvc->Cleanup();
  }
  RuntimeSessionPtr rt;
  RuntimeServicePtr svc;
  if (!next.empty()) {
    rt = registry.Attach(next, connectionID_, conn_->Listener());
    if (rt) svc = rt->Service();
  }
  // An empty id, or one for which the registry gives no session, gets an idle service, so the
  // selection is not left with a null one.
  if (!svc) svc = NewIdleRuntimeService("");
  // Leaving the old session drops its cached timeline (see ConnectionRecords::select).
  records_->select(next, svc, rt);
  // The connection keeps its own copy of the selected id, which sessionSources reads, so it has to
  // change along with the records. The early return above needs no update because the id is the
  // same.
  conn_->SetSelectedSessionID(next);
}

// ---- Background results
// --------------------------------------------------------------------------------

void clientDispatcher::handleAsyncEventResult(gatewayAsyncEventResult result) {
  const std::string key(util::TrimSpace(result.actionKey));
  // Comes before the checks that return early, so a dropped or failed result still finishes its
  // key.
  asyncActions_.finished(key);
  const std::string sessionID(util::TrimSpace(result.sessionID));
  // A result for a session the client has left is dropped, its error included. One with a blank
  // session id skips the check and is delivered.
  if (!sessionID.empty() && !sessions_.TargetIsCurrentSession(sessionID, result.action + " result")) return;
  if (result.err) {
    logx::Warn("ws", "{} failed: {} err={}", result.action,
               Log().Field("requestedSessionID", result.sessionID), result.err->Message());
    emitSelectedError(result.err->Message());
    return;
  }
  // The single event goes out before the list, and null entries are skipped.
  if (result.event) emit(result.event);
  for (const auto& e : result.events) {
    if (e) emit(e);
  }
}

void clientDispatcher::handleAsyncResultAndPending(gatewayAsyncEventResult result) {
  // Key and action are read first because the result is moved away two lines later.
  const std::string key(util::TrimSpace(result.actionKey));
  const bool delta = result.action == "session_delta_get";
  handleAsyncEventResult(std::move(result));
  // Called after the result's events have been emitted, and also when the result failed or was
  // dropped, so the delta bookkeeping hears of every keyed answer.
  if (delta && !key.empty()) deltas_.Answered(key);
}

}  // namespace dispatch_detail

// Returns only when the connection has been torn down, so the caller has to keep the handler and
// the client alive until then and may free the client afterwards.
void serveClientConnection(Handler& handler, const util::ContextPtr& parent, ClientConn& client) {
  dispatch_detail::clientDispatcher(handler, parent, client).Serve();
}

}  // namespace quarvel::gateway
