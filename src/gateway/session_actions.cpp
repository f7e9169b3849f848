// The session list, the pending session switch, session create and delete (with the fallback
// selection after deleting the selected session), and the update of the selected session's context.

#include "gateway/session_actions.h"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>

#include "data/store.h"
#include "gateway/conn_log.h"
#include "gateway/dispatch.h"
#include "gateway/dispatch_pages.h"
#include "gateway/mirror_records.h"
#include "gateway/native_bridge.h"
#include "gateway/projection_snapshots.h"
#include "gateway/projection_writer.h"
#include "gateway/runtime_registry.h"
#include "gateway/session_list_merge.h"
#include "logx/logx.h"
#include "projection/history_views.h"
#include "projection/normalizer.h"
#include "protocol/events.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::gateway {

namespace {

// Longest age at which a cached list still answers a request, bounds included: at 1500 ms it is
// reused, at 1501 ms the store is read again. The age counts from when the result was applied, not
// from when its listing began.
constexpr std::chrono::milliseconds kSessionListCacheMaxAge{1500};

}  // namespace

SessionActions::SessionActions(ActionContext& ctx, SessionSources sources, ActionTargets& targets,
                               PageQueries& pages, std::shared_ptr<loopWaker> waker)
    : ctx_(ctx),
      d_(std::move(sources)),
      targets_(targets),
      pages_(pages),
      listCh_(1, waker),
      loadCh_(1, waker),
      resumeCh_(1, waker) {}

// Takes at most one finished listing per call and returns whether there was one. The background
// task only posts its result to listCh_; the cache, the in-flight set and the callbacks are
// touched here, through applyList, and not by the task.
bool SessionActions::ApplyListResult() {
  auto r = listCh_.TryPop();
  if (!r) return false;
  applyList(std::move(*r));
  return true;
}

bool SessionActions::ApplyLoadResult() {
  auto r = loadCh_.TryPop();
  if (!r) return false;
  applyLoad(std::move(*r));
  return true;
}

bool SessionActions::ApplyResumeResult() {
  auto r = resumeCh_.TryPop();
  if (!r) return false;
  applyResume(std::move(*r));
  return true;
}

// ---- The pending switch
// --------------------------------------------------------------------------------

bool SessionActions::TargetIsCurrentSession(const std::string& sessionIDRaw,
                                            std::string_view label) const {
  const std::string target(util::TrimSpace(sessionIDRaw));
  // Without this check a blank id would pass the last comparison below whenever no switch is
  // pending, because pendingSwitchTarget_ is then empty too.
  if (target.empty()) return false;
  // A pending switch outranks the selection. With A selected and a switch to B pending, a request
  // for A is ignored and one for B is accepted; with nothing pending, A is accepted and B ignored.
  if (switchPending() && target != pendingSwitchTarget_) {
    logx::Info("ws", "ignore {} while session switch is pending: {}", label,
               ctx_.Log()
                   .Field("pendingSessionID", pendingSwitchTarget_)
                   .Field("requestedSessionID", target));
    return false;
  }
  if (target == ctx_.SelectedTrimmed() || target == pendingSwitchTarget_) return true;
  logx::Info("ws", "ignore {} for non-selected session: {}", label,
             ctx_.Log()
                 .Field("pendingSessionID", pendingSwitchTarget_)
                 .Field("requestedSessionID", target));
  return false;
}

void SessionActions::clearPendingSwitch(const std::string& sessionID) {
  const std::string id(util::TrimSpace(sessionID));
  // Clears only its own target. If a switch to A was replaced by one to B, a late call for A
  // leaves B pending.
  if (!id.empty() && id == pendingSwitchTarget_) pendingSwitchTarget_.clear();
}

// ---- Session list
// --------------------------------------------------------------------------------------

void SessionActions::List(const protocol::SessionListRequestEvent& req) {
  if (!d_.store) {
    logx::Error("ws",
                "session store unavailable for session_list: {}"
                "",
                ctx_.Log());
    ctx_.EmitSelectedError("session store unavailable");
    return;
  }
  startList(req.CWD, nullptr);
}

// Answers a list request in one of three ways: from the cache if it is fresh, by parking it while
// another listing is in flight, or by starting a task whose result reaches applyList. The callback
// gets the result after the list event has been emitted; on a cache hit that happens before this
// method returns.
void SessionActions::startList(const std::string& filterCWD, postSessionListAction after) {
  if (!d_.store) {
    logx::Warn("ws",
               "session list requested but session store unavailable: {}"
               "",
               ctx_.Log());
    ctx_.EmitSelectedError("session store unavailable", "session_list_failed");
    return;
  }
  const std::string requested = normalizeSessionCWD(filterCWD);
  // Read before the store is. If the generation moves while the task is listing, the result is
  // cached under the old number and the next request misses the cache instead of getting an
  // outdated list.
  const uint64_t generation = d_.listGeneration();
  const util::Time now = d_.clock->Now();
  if (listCache_.createdAt && listCache_.cwd == requested && listCache_.generation == generation &&
      now.Sub(*listCache_.createdAt) <= kSessionListCacheMaxAge) {
    // Copied because the list is moved into the callback's argument further down, while the cache
    // must keep its items for the next hit.
    std::vector<data::SessionSummary> copy = listCache_.items;
    // A hit counts as a newer request, so a listing still in flight for another directory becomes
    // stale and cannot replace the list sent here.
    ++latestListSequence_;
    filterCWD_ = requested;
    logx::Info("ws",
               "session list cache hit: {} cwd={} "
               "items={}",
               ctx_.Log(), util::Quote(requested), copy.size());
    ctx_.EmitEvent(
        protocol::NewSessionListResultEvent(ctx_.SelectedSessionID(), toProtocolSummaries(copy)));
    if (after) {
      // The action key is empty because no in-flight entry belongs to this result.
      after(sessionListResult{"", latestListSequence_, requested, generation, std::move(copy),
                              std::nullopt});
    }
    return;
  }
  // The directory is not part of the key, so a connection has one listing in flight at a time,
  // whichever directory it asks for.
  const std::string key = ctx_.ConnectionID() + ":session_list";
  if (listInFlight_.contains(key)) {
    // One follow-up request is kept, for the directory asked for last. While a listing runs,
    // requests for A, A and B end in a single further listing, for B; repeated requests for the
    // same directory share the follow-up and add their callbacks to it.
    if (!pendingList_ || pendingList_->filterCWD != requested) {
      pendingList_ = pendingList{requested, {}};
    }
    if (after) pendingList_->actions.push_back(std::move(after));
    return;
  }
  const uint64_t sequence = ++latestListSequence_;
  // The key and the callback are registered before the task is spawned, so applyList finds both
  // when the result comes in.
  listInFlight_.insert(key);
  if (after) postListActions_[key].push_back(std::move(after));
  const std::string sessionIDSnapshot = ctx_.SelectedTrimmed();
  auto send = listCh_.Sender(ctx_.Context());
  // The task works on captured values and does not capture this. The bridge is passed by address,
  // so it must outlive the task.
  ctx_.SpawnTask({"ws", "session_list task"}, [send, store = d_.store, bridge = &d_.bridge,
                                               ctx = ctx_.Context(), key, sequence, requested,
                                               generation, sessionIDSnapshot,
                                               connectionID = ctx_.ConnectionID(),
                                               remoteAddr = ctx_.RemoteAddr()] {
    const ConnLog log{connectionID, sessionIDSnapshot, remoteAddr};
    sessionListResult result{key, sequence, requested, generation, {}, std::nullopt};
    try {
      if (ctx->Done()) return;
      auto items = store->ListSessions(ctx);
      if (!items) {
        // A failed store read fails the whole request, since there are no items to fall back on; a
        // failed merge below does not.
        result.err = items.error();
      } else if (auto merged = bridge->MergeSessionSummaries(ctx, store.get(), *items, requested)) {
        result.items = std::move(*merged);
      } else {
        // The native sessions are left out; the store's own sessions are still listed.
        logx::Warn("ws", "merge session summaries failed: {} cwd={} err={}", log,
                   util::Quote(requested), merged.error().Message());
        result.items = filterStoreSessionsByCWD(*items, requested);
      }
    } catch (...) {
      logx::Error("ws",
                  "session_list async action panic recovered: {}"
                  " panic={}\n{}",
                  log, logx::CurrentExceptionText(), logx::StackTrace());
      // An exception is turned into an ordinary failed result so that send still runs. Without a
      // result the key would stay in listInFlight_ and later requests that miss the cache would be
      // parked. The client gets the general text; the details go to the log.
      result.items.clear();
      result.err = util::Error("internal server error");
    }
    send(std::move(result));
  });
}

// Frees the in-flight key and takes the callbacks out before judging the result, so a stale or
// failed listing also makes room for the next one. Each way out ends in drainPendingList,
// otherwise a parked request would wait for some later listing.
void SessionActions::applyList(sessionListResult result) {
  std::vector<postSessionListAction> actions;
  const std::string key(util::TrimSpace(result.actionKey));
  if (!key.empty()) {
    listInFlight_.erase(key);
    if (auto it = postListActions_.find(key); it != postListActions_.end()) {
      actions = std::move(it->second);
      postListActions_.erase(it);
    }
  }
  // Example: listing 4 is in flight for B, a cache hit for A takes number 5, and result 4 is then
  // dropped because the client has already been shown A.
  if (result.sequence != latestListSequence_) {
    logx::Info("ws",
               "ignore stale session_list result: {} "
               "sequence={} latestSequence={} cwd={}",
               ctx_.Log(), result.sequence, latestListSequence_, util::Quote(result.filterCWD));
    drainPendingList();
    return;
  }
  // Set before the error check, so after a failed listing Delete still lists the directory that
  // was asked for last.
  filterCWD_ = normalizeSessionCWD(result.filterCWD);
  if (result.err) {
    logx::Error("ws", "list sessions failed: {} err={}", ctx_.Log(), result.err->Message());
    ctx_.EmitSelectedError(result.err->Message(), "session_list_failed");
    drainPendingList();
    return;
  }
  // Reached by successful results only; a failure leaves the earlier cache entry as it was. The
  // generation is the one read when the request started, not the current one.
  listCache_ = listCache{filterCWD_, result.generation, d_.clock->Now(), result.items};
  ctx_.EmitEvent(protocol::NewSessionListResultEvent(ctx_.SelectedSessionID(),
                                                     toProtocolSummaries(result.items)));
  // Runs after the list event, so the client has the list before a callback emits events of its
  // own. The callbacks were moved into a local vector, so one that calls startList can register
  // more without disturbing this loop.
  for (auto& action : actions) {
    if (action) action(result);
  }
  drainPendingList();
}

void SessionActions::drainPendingList() {
  if (!pendingList_) return;
  // Moved out and reset before startList runs, because startList may park a request in the same
  // slot again. If the directory and generation match the result just applied, the follow-up is
  // normally answered from the cache without another store read.
  pendingList request = std::move(*pendingList_);
  pendingList_.reset();
  // Stays empty when no callbacks wait, so startList's test of after skips it; otherwise it folds
  // them into one callback that runs them in the order they were added.
  postSessionListAction wrapper;
  if (!request.actions.empty()) {
    wrapper = [actions = std::move(request.actions)](const sessionListResult& r) {
      for (const auto& a : actions) a(r);
    };
  }
  startList(request.filterCWD, std::move(wrapper));
}

// ---- Create and delete
// ---------------------------------------------------------------------------------

void SessionActions::Create(const protocol::SessionCreateRequestEvent& req) {
  logx::Info("ws",
             "incoming session_create: {} title={} "
             "cwd={} reason={}",
             ctx_.Log(), util::Quote(req.Title), util::Quote(req.CWD), util::Quote(req.Reason));
  // An auto_bind request only fills an empty selection. With a session already selected it creates
  // nothing and just refreshes the list, while any other reason creates a session even then.
  if (util::TrimSpace(req.Reason) == "auto_bind" && !ctx_.SelectedTrimmed().empty()) {
    logx::Info("ws",
               "ignore auto_bind session_create because session already selected: "
               "{}",
               ctx_.Log());
    RefreshList();
    return;
  }
  if (!d_.store) {
    logx::Error("ws",
                "session store unavailable for session_create: {}"
                "",
                ctx_.Log());
    ctx_.EmitSelectedError("session store unavailable");
    return;
  }
  auto created = d_.store->CreateSession(ctx_.Context(), req.Title);
  if (!created) {
    logx::Error("ws",
                "create session failed: {} title={} "
                "err={}",
                ctx_.Log(), util::Quote(req.Title), created.error().Message());
    ctx_.EmitSelectedError(created.error().Message());
    return;
  }
  // Called right after the create and not once at the end, because the upsert below can fail and
  // return while the new session is already in the store.
  ctx_.SessionListChanged();
  data::SessionSummary summary = *created;
  const std::string cwd = normalizeSessionCWD(req.CWD);
  // A blank directory skips the second write and the session stays as CreateSession returned it.
  // Otherwise the directory is put in the projection's runtime and merged into the summary's, so
  // both parts of the record are written together.
  if (!cwd.empty()) {
    data::SessionRecord record;
    record.Summary = summary;
    record.Projection.Runtime.CWD = cwd;
    record.Projection.Runtime.Source = "quarvel";
    record.Summary.Runtime =
        projection::MergeStoreSessionRuntime(summary.Runtime, record.Projection.Runtime);
    auto saved = d_.store->UpsertSession(ctx_.Context(), record);
    if (!saved) {
      logx::Error("ws",
                  "update created session runtime failed: {}"
                  " createdSessionID={} err={}",
                  ctx_.Log(), summary.ID, saved.error().Message());
      ctx_.EmitSelectedError(saved.error().Message());
      return;
    }
    ctx_.SessionListChanged();
    // From here on the summary returned by the store replaces the local one, both for the writer
    // and for the events sent to the client.
    summary = *saved;
    record.Summary = *saved;
    d_.writer.updateMeta(d_.store, record);
  }
  // The switch comes first because the events below read the selected id at the time they are
  // built.
  ctx_.SwitchSession(summary.ID);
  ctx_.EmitEvent(protocol::NewSessionCreatedEvent(ctx_.SelectedSessionID(),
                                                  toProtocolSummaries({summary}).front()));
  ctx_.EmitEvent(
      protocol::NewSessionStateEvent(ctx_.SelectedSessionID(), "active", "session selected"));
  RefreshList();
}

void SessionActions::Delete(const protocol::SessionDeleteRequestEvent& req) {
  if (!d_.store) {
    logx::Error("ws",
                "session store unavailable for session_delete: {}"
                " requestedSessionID={}",
                ctx_.Log(), req.SessionID);
    ctx_.EmitSelectedError("session store unavailable");
    return;
  }
  const std::string id(util::TrimSpace(req.SessionID));
  if (id.empty()) {
    ctx_.EmitSelectedError("session ID is required", "session_delete_failed");
    return;
  }
  constexpr std::string_view kNativeRefusal = "Codex 原生会话仅支持恢复，不支持在 Quarvel 内删除";
  // The lookup ignores cancellation of the connection's context; the delete further down still
  // runs under it.
  auto summary =
      lookupSessionSummaryForDelete(util::WithoutCancel(ctx_.Context()), d_.store.get(), id);
  if (!summary) {
    logx::Warn("ws", "delete session lookup failed: {} err={}",
               ctx_.Log().Field("requestedSessionID", id), summary.error().Message());
    // A native session listed but never loaded has no stored copy: it is refused all the same.
    if (isNativeMirrorSessionID(id)) {
      ctx_.EmitSelectedError(std::string(kNativeRefusal), "session_delete_failed");
      return;
    }
    ctx_.EmitSelectedError(summary.error().Message(), "session_delete_failed");
    return;
  }
  // Catches a native session that does have a stored copy, with the same text as the refusal
  // above.
  if (isExternalNativeSessionSummary(*summary)) {
    ctx_.EmitSelectedError(std::string(kNativeRefusal), "session_delete_failed");
    return;
  }
  // Decided before anything is removed, so it reflects the selection at the time of the request.
  // Both ids are trimmed, so stray blanks cannot hide a match.
  const bool deletingCurrent = id == ctx_.SelectedTrimmed();
  if (auto st = d_.store->DeleteSession(ctx_.Context(), id); !st) {
    logx::Warn("ws", "delete session failed: {} err={}", ctx_.Log().Field("requestedSessionID", id),
               st.error().Message());
    ctx_.EmitSelectedError(st.error().Message(), "session_delete_failed");
    return;
  }
  // Comes after the store has deleted the session, so a refused or failed delete returns without
  // touching its runs.
  d_.runtimes.CleanupSession(id);
  // No pending save may bring the deleted session back.
  d_.writer.forget(id);
  ctx_.SessionListChanged();
  if (deletingCurrent) {
    // The fallback is picked from a list requested after the delete. The id is captured by value
    // because the callback may run long after Delete has returned; it waits in this object's own
    // members, so this is still there when it runs.
    startList(filterCWD_,
              [this, id](const sessionListResult& r) { selectFallbackAfterDelete(id, r); });
  } else {
    RefreshList();
  }
}

// Selects the first usable session in list order, then sends its stored history. From a list of
// the deleted session, a native one, B and C, it picks B. With no candidate it switches to an
// empty id, which leaves nothing selected, and says so in the state event.
void SessionActions::selectFallbackAfterDelete(const std::string& deletedID,
                                               const sessionListResult& result) {
  std::string fallbackID;
  for (const auto& item : result.items) {
    const std::string itemID(util::TrimSpace(item.ID));
    if (isExternalNativeSessionSummary(item) || itemID.empty() || itemID == deletedID) continue;
    fallbackID = itemID;
    break;
  }
  ctx_.SwitchSession(fallbackID);
  if (fallbackID.empty()) {
    ctx_.EmitEvent(
        protocol::NewSessionStateEvent(ctx_.SelectedSessionID(), "active", "session cleared"));
    return;
  }
  // The switch above stays in force if loading fails: the client then gets an error for the
  // fallback session and no "history loaded" event.
  try {
    emitStoredSessionWindow(fallbackID, kSessionResumeHistoryLimit);
  } catch (const std::runtime_error& e) {
    logx::Warn("ws", "load fallback session window after delete failed: {} err={}",
               ctx_.Log().Field("fallbackSessionID", fallbackID), e.what());
    ctx_.EmitSelectedError(e.what());
    return;
  }
  ctx_.EmitEvent(
      protocol::NewSessionStateEvent(ctx_.SelectedSessionID(), "active", "history loaded"));
}

// Reports a failed read by throwing std::runtime_error, so a caller has to catch it. It uses
// d_.store without a check, so the store must be present.
void SessionActions::emitStoredSessionWindow(const std::string& sessionID, int limit) {
  auto record = d_.store->GetSession(util::WithoutCancel(ctx_.Context()), sessionID);
  if (!record) throw std::runtime_error(record.error().Message());
  // Kept in a local for the whole call, because the view and the cursor lookup work on raw
  // pointers taken from it.
  const ConnectionSelection sel = d_.records->selection();
  liveServiceView view(sel.Service.get());
  // The window is bounded twice, by the number of entries in limit and by the payload budget.
  ctx_.EmitEvent(projection::SessionHistoryWindowEventFromRecordWithCursorAndPayloadLimit(
      *record, projection::SessionRecordRuntimeAlive(*record, &view, false), limit,
      projection::DeltaCursorSnapshot{deltaCursorSnapshot(sel.Runtime.get()).LatestCursor},
      kRelaySafePayloadBudgetBytes, *d_.clock));
}

// ---- Session context
// -----------------------------------------------------------------------------------

void SessionActions::ContextUpdate(const protocol::SessionContextUpdateRequestEvent& req) {
  // The selected id is read once, so the save, the cache update and any error text refer to the
  // same session.
  const std::string target = ctx_.SelectedTrimmed();
  if (target.empty()) {
    ctx_.EmitSelectedError("请先创建或加载会话后再更新 session context");
    return;
  }
  if (!d_.store) {
    ctx_.EmitSelectedError("session store unavailable");
    return;
  }
  // Null when the store does not offer session contexts; that fails this request alone.
  auto* contexts = data::StoreAs<data::SessionContextStore>(d_.store.get());
  if (!contexts) {
    ctx_.EmitSelectedError(fmt::format(
        "session_context_update requires session context store for session {}", target));
    return;
  }
  // Built from the request alone. Nothing is merged in from the former context, so a skill or
  // memory id left out of the request is not carried over.
  data::SessionContext context{req.EnabledSkillNames, req.EnabledMemoryIDs, true};
  // Under the session's timeline lock, as every writer of the stored session: a load of a
  // mirror that read the stored copy before this update stores its merge before it, not after.
  auto saved = [&] {
    // Held for the save only: the lambda's scope releases it before the cache is updated and the
    // events go out.
    auto held = d_.timelineLocks.Lock(target);
    return contexts->SaveSessionContext(util::WithoutCancel(ctx_.Context()),
                                        data::SessionContextSnapshot{target, context});
  }();
  if (!saved) {
    ctx_.EmitSelectedError(saved.error().Message());
    return;
  }
  // Updates a projection that is already cached, so later readers of it do not see the former
  // context. A session without a cached projection gets no entry here.
  if (auto [cached, found] = d_.records->cachedProjection(target); found) {
    cached.SessionContext = context;
    cached.SessionContextSet = true;
    (void)d_.records->cacheProjection(target, std::move(cached), false);
  }
  ctx_.SessionListChanged();
  // Sent only once the save has succeeded, and carries the lists that were saved.
  ctx_.EmitEvent(protocol::NewSessionContextResultEvent(
      ctx_.SelectedSessionID(), {context.EnabledSkillNames, context.EnabledMemoryIDs}));
}

}  // namespace quarvel::gateway
