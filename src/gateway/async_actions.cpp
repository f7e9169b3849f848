#include "gateway/async_actions.h"

#include <fmt/format.h>

#include <atomic>

#include "gateway/conn_log.h"
#include "gateway/handler.h"
#include "logx/logx.h"
#include "protocol/catalog_events.h"
#include "protocol/run_events.h"
#include "util/task_runner.h"
#include "util/text.h"
#include "util/thread_name.h"

namespace quarvel::gateway {

using protocol::EventPtr;

std::string gatewayAsyncActionKey(std::string_view action, std::string_view subject) {
  std::string_view a = util::TrimSpace(action), s = util::TrimSpace(subject);
  if (a.empty() || s.empty()) return "";
  std::string key(a);
  key.push_back('\0');
  key.append(s);
  return key;
}

std::function<void()> attachFreeKey(gatewayAsyncActionOptions& o) {
  auto slot = std::make_shared<std::function<void()>>();
  o.FreeKey = slot;
  return [slot] {
    if (*slot) (*slot)();
  };
}

bool Handler::asyncActionRunning(const std::string& key) const {
  std::lock_guard lk(asyncActions_->mu);
  return asyncActions_->keys.contains(key);
}

bool Handler::tryStartAsyncAction(const util::ContextPtr& ctx, gatewayAsyncActionOptions o) {
  if (!o.Run) return false;
  const std::string key = gatewayAsyncActionKey(o.Action, o.SessionID);
  if (key.empty()) return false;
  const std::shared_ptr<asyncActionState> state = asyncActions_;
  {
    std::unique_lock lk(state->mu);
    if (state->closed) return false;
    if (state->keys.contains(key)) {
      lk.unlock();
      if (o.OnBusy) o.OnBusy();
      return false;
    }
    state->keys.insert(key);
    state->running.Add();
  }
  // Frees the key once: early through FreeKey, else at the task's end. A key taken again by a
  // newer task after an early free is left to that task.
  auto freeKey = [state, key, freed = std::make_shared<std::atomic<bool>>(false)] {
    if (freed->exchange(true)) return;
    std::lock_guard lk(state->mu);
    state->keys.erase(key);
  };
  if (o.FreeKey) *o.FreeKey = freeKey;
  // The last step of a task: its key is free, and Close may go on once no task runs. Only the
  // shared state is touched here, as the Handler may be gone right after.
  std::function<void()> release = [state, freeKey] {
    freeKey();
    state->running.Done();
  };
  const std::string name = "async action " + o.Action;
  try {
    util::TaskRunner::Default().Spawn(name, [ctx, release, o = std::move(o)]() mutable {
      util::SetCurrentThreadName("q-async");
      struct finish {
        const std::function<void()>& release;
        gatewayAsyncActionOptions& o;
        ~finish() {
          // The action's captures go while the Handler still waits for this task.
          o = {};
          release();
        }
      } finishTask{release, o};
      try {
        if (!ctx || !ctx->Done()) o.Run();
      } catch (...) {
        const std::string value = logx::CurrentExceptionText();
        const std::string stack = logx::StackTrace();
        logx::Error("ws", "async action panic recovered: {} action={} panic={}\n{}",
                    ConnLog{o.ConnectionID, o.SessionID, o.RemoteAddr}, o.Action, value, stack);
        if (o.OnPanic) o.OnPanic(value, stack);
      }
    });
  } catch (...) {
    release();
    throw;
  }
  return true;
}

void Handler::stopAsyncActions() {
  if (const int running = asyncActions_->running.Count(); running > 0) {
    logx::Info("ws", "handler close waits for background actions: running={}", running);
  }
  asyncActions_->running.Wait();
}

// ---- Per-connection actions
// ----------------------------------------------------------------------

AsyncEventActions::AsyncEventActions(Handler& handler, std::shared_ptr<ConnectionCore> conn,
                                     size_t resultCapacity, std::function<void()> onResult)
    : handler_(handler),
      conn_(std::move(conn)),
      results_(std::make_shared<util::BoundedQueue<gatewayAsyncEventResult>>(resultCapacity)),
      onResult_(std::move(onResult)) {}

bool AsyncEventActions::startAsyncEventAction(const std::string& action,
                                              const std::string& actionKey,
                                              const std::string& targetSessionID,
                                              AsyncEventsBuild build) {
  const std::string busyText = fmt::format("{} is already running for this session", action);
  auto sendBusy = [this, busyText] {
    conn_->Emit(
        protocol::MakeEvent(protocol::NewErrorEvent(conn_->SelectedSessionID(), busyText, "")));
  };
  if (inFlight_.contains(actionKey)) {
    sendBusy();
    return false;
  }
  inFlight_.insert(actionKey);
  // Deliveries wait for room until the connection ends; a result for an ended connection is
  // dropped.
  auto deliver = [results = results_, conn = conn_,
                  onResult = onResult_](gatewayAsyncEventResult r) {
    if (results->Push(std::move(r), conn->Context()) && onResult) onResult();
  };
  gatewayAsyncActionOptions o;
  o.Action = action;
  o.SessionID = actionKey;
  o.ConnectionID = conn_->ConnectionID();
  o.RemoteAddr = conn_->RemoteAddr();
  // The key is free before the result is handed on: the loop may read the result and the
  // client ask again before this task has ended.
  auto answer = freeingKeyFirst(attachFreeKey(o), deliver);
  o.Run = [answer, actionKey, action, targetSessionID, build = std::move(build)] {
    auto [events, err] = build();
    answer(gatewayAsyncEventResult{actionKey, action, targetSessionID, nullptr, std::move(events),
                                   std::move(err)});
  };
  // The busy answer is applied here, on the loop that would otherwise wait on its own queue.
  bool busy = false;
  o.OnBusy = [&busy] { busy = true; };
  o.OnPanic = [answer, actionKey, action, targetSessionID](const std::string&, const std::string&) {
    answer(gatewayAsyncEventResult{
        actionKey, action, targetSessionID, nullptr, {}, util::Error("internal server error")});
  };
  if (!handler_.tryStartAsyncAction(util::WithoutCancel(conn_->Context()), std::move(o))) {
    inFlight_.erase(actionKey);
    if (busy) sendBusy();
    return false;
  }
  return true;
}

bool AsyncEventActions::startAsyncSingleEventAction(const std::string& action,
                                                    const std::string& actionKey,
                                                    const std::string& targetSessionID,
                                                    AsyncEventBuild build) {
  return startAsyncEventAction(
      action, actionKey, targetSessionID,
      [build = std::move(build)]() -> std::pair<std::vector<EventPtr>, std::optional<util::Error>> {
        auto [event, err] = build();
        std::vector<EventPtr> events;
        if (event) events.push_back(std::move(event));
        return {std::move(events), std::move(err)};
      });
}

std::function<void(gatewayAsyncEventResult)> AsyncEventActions::Deliverer() const {
  return [results = results_, conn = conn_, onResult = onResult_](gatewayAsyncEventResult r) {
    if (results->Push(std::move(r), conn->Context()) && onResult) onResult();
  };
}

void AsyncEventActions::finished(const std::string& actionKey) {
  std::string_view key = util::TrimSpace(actionKey);
  if (!key.empty()) inFlight_.erase(std::string(key));
}

// ---- Actions that answer for themselves
// ----------------------------------------------------------

gatewayAsyncActionOptions compactActionOptions(const std::string& connectionID,
                                               const std::string& remoteAddr,
                                               const std::string& targetSessionID,
                                               std::function<util::Status()> compact,
                                               EventFunc emit) {
  gatewayAsyncActionOptions o;
  o.Action = "compact";
  o.SessionID = targetSessionID;
  o.ConnectionID = connectionID;
  o.RemoteAddr = remoteAddr;
  auto answer = [emit, targetSessionID](bool accepted, std::string_view err) {
    emit(protocol::MakeEvent(protocol::NewCompactResultEvent(targetSessionID, accepted, err)));
  };
  // The running compaction's answers free its key first, so a compaction asked for right after
  // one ended is not refused as running.
  auto finalAnswer = [answer, freeKey = attachFreeKey(o)](bool accepted, std::string_view err) {
    freeKey();
    answer(accepted, err);
  };
  o.Run = [=, compact = std::move(compact)] {
    if (auto st = compact(); !st) {
      logx::Error("ws", "handle compact failed: {} err={}",
                  ConnLog{connectionID, targetSessionID, remoteAddr}, st.error().Message());
      finalAnswer(false, st.error().Message());
      return;
    }
    finalAnswer(true, "");
  };
  o.OnBusy = [=] {
    logx::Warn("ws", "reject concurrent compact: {}",
               ConnLog{connectionID, targetSessionID, remoteAddr});
    answer(false, "compact is already running for this session");
  };
  o.OnPanic = [finalAnswer](const std::string&, const std::string&) {
    finalAnswer(false, "internal server error");
  };
  return o;
}

gatewayAsyncActionOptions catalogSyncPullOptions(
    const std::string& domain, const std::string& connectionID, const std::string& remoteAddr,
    const std::string& sessionID, std::function<void(const EventFunc&)> pull, EventFunc emit) {
  gatewayAsyncActionOptions o;
  o.Action = domain == "memory" ? "memory_sync_pull" : "skill_sync_pull";
  o.SessionID = "catalog";
  o.ConnectionID = connectionID;
  o.RemoteAddr = remoteAddr;
  const std::string sid(util::TrimSpace(sessionID));
  // A failed pull's answer: its result, then the error.
  auto fail = [domain, sid](const EventFunc& to, const std::string& text) {
    to(protocol::MakeEvent(protocol::NewCatalogSyncResultEvent(sid, domain, false, text, {})));
    to(protocol::MakeEvent(protocol::NewErrorEvent(sid, text, "")));
  };
  // A pull's result says its work is over: the key is free before the result goes out, so a
  // pull the result prompts is not refused as running while this one sends what follows it.
  EventFunc pullEmit = [emit, freeKey = attachFreeKey(o)](const EventPtr& e) {
    if (e && e->Get<protocol::CatalogSyncResultEvent>()) freeKey();
    emit(e);
  };
  o.Run = [pull = std::move(pull), pullEmit] { pull(pullEmit); };
  o.OnBusy = [fail, emit, domain] { fail(emit, domain + " catalog sync is already running"); };
  o.OnPanic = [fail, pullEmit](const std::string&, const std::string&) {
    fail(pullEmit, "internal server error");
  };
  return o;
}

}  // namespace quarvel::gateway
