// The runtime event path: every event a session's runtime produces passes here on its way to the
// connections, the replay ring, the push service, the timeline and the store.

#include <fmt/format.h>

#include "gateway/handler.h"
#include "gateway/projection_snapshots.h"
#include "logx/logx.h"
#include "projection/ai_status.h"
#include "projection/assistant_replies.h"
#include "projection/normalizer.h"
#include "projection/reducer.h"
#include "protocol/events.h"
#include "util/text.h"

namespace quarvel::gateway {

using protocol::EventKind;
using protocol::EventPtr;

namespace {

EventFunc sessionEmitter(const runtimeEventProcessor& o) {
  if (o.Runtime) {
    return [rt = o.Runtime](const EventPtr& e) { rt->emit(e); };
  }
  if (o.Emit) return o.Emit;
  return [](const EventPtr&) {};
}

// The merge of a stored record trims both terminal streams and keeps only them; where that
// would change the text, an event takes the full path.
bool terminalTextSurvivesMerge(const std::map<std::string, std::string>& raw) {
  if (raw.size() != 2 || !raw.contains("stdout") || !raw.contains("stderr")) return false;
  for (const auto& [stream, text] : raw) {
    if (util::TrimSpace(text).size() != text.size()) return false;
  }
  return true;
}

}  // namespace

EventPtr detachedResumeNoticeEvent(const std::string& sessionID, const EventPtr& event) {
  if (!event) return nullptr;
  std::string noticeType, level, msg;
  if (const auto* log = event->Get<protocol::LogEvent>()) {
    if (!projection::IsVisibleAssistantReplyLog(*log)) return nullptr;
    noticeType = "assistant_reply";
    level = "info";
    msg = util::TrimSpaceCopy(log->Message);
  } else if (const auto* err = event->Get<protocol::ErrorEvent>()) {
    msg = util::TrimSpaceCopy(err->Message);
    if (msg.empty() || err->Code == "ws_closed" || err->Code == "ws_stream_error") return nullptr;
    noticeType = "error";
    level = "error";
  } else {
    return nullptr;
  }
  auto notice = protocol::NewSessionResumeNoticeEvent(sessionID, noticeType, level, "Quarvel", msg);
  notice.Base.Meta = protocol::MergeRuntimeMeta(protocol::RuntimeMeta{}, event->Meta());
  return protocol::MakeEvent(std::move(notice));
}

EventPtr prepareSessionEventForResume(RuntimeSession* runtime, const std::string& sessionID,
                                      const EventPtr& event) {
  EventPtr marked = projection::MarkSystemBootstrapEvent(event);
  if (!runtime || util::TrimSpace(sessionID).empty()) return marked;
  EventPtr stamped = runtime->Live().appendPending(marked);
  if (runtime->listenerCount() == 0) {
    if (EventPtr notice = detachedResumeNoticeEvent(sessionID, stamped)) {
      (void)runtime->Live().appendPending(notice);
    }
  }
  return stamped;
}

EventFunc Handler::runtimeEventSinkForSession(std::string_view rawID, EventFunc fallback) {
  const std::string id = util::TrimSpaceCopy(rawID);
  runtimeEventProcessor o;
  o.Emit = std::move(fallback);
  if (!id.empty()) {
    o.SessionID = id;
    o.Runtime = registry_->Ensure(id);
    o.Service = o.Runtime ? o.Runtime->Service() : nullptr;
    o.Context = o.BuildProjection = o.Persist = true;
  }
  return runtimeEventSink(std::move(o));
}

EventFunc Handler::runtimeEventSink(runtimeEventProcessor options) {
  const std::string id = util::TrimSpaceCopy(options.SessionID);
  return [this, options = std::move(options), id](const EventPtr& event) {
    processRuntimeEvent(options, id, event);
  };
}

void Handler::processRuntimeEvent(const runtimeEventProcessor& options,
                                  const std::string& sessionID, const EventPtr& event) {
  if (!event) return;
  const EventFunc emitSession = sessionEmitter(options);
  if (sessionID.empty()) {
    emitSession(event);
    return;
  }
  switch (event->Kind()) {
    case EventKind::kInteractionRequest:
      if (tryAutoApplyRuntimePermission(options, sessionID, emitSession, event)) {
        logx::Info("ws", "interaction event auto-applied: sessionID={}", sessionID);
        return;
      }
      logx::Info("ws", "interaction event forwarding to client: sessionID={} eventType=protocol.{}",
                 sessionID, event->Info().Record);
      break;
    case EventKind::kPromptRequest:
      if (processPermissionPromptEvent(options, sessionID, emitSession, event)) return;
      break;
    case EventKind::kCatalogAuthoringResult:
      processCatalogAuthoringEvent(options, sessionID, emitSession, event);
      return;
    default:
      break;
  }
  applyAndPersistRuntimeEvent(options, sessionID, emitSession, event);
}

bool Handler::processPermissionPromptEvent(const runtimeEventProcessor& options,
                                           const std::string& sessionID,
                                           const EventFunc& emitSession, const EventPtr& event) {
  if (util::TrimSpace(event->Meta().BlockingKind) != "permission") return false;
  const std::string requestID = util::TrimSpaceCopy(event->Meta().PermissionRequestID);
  if (!requestID.empty() && options.BuildProjection) {
    const auto projection =
        buildRuntimeProjectionSnapshotForEvent(sessionID, options.Service.get());
    for (const auto& resolved : projection.Controller.ResolvedPermissionIDs) {
      if (util::TrimSpace(resolved) == requestID) {
        logx::Info("ws", "permission event already resolved, skipping: sessionID={} requestID={}",
                   sessionID, requestID);
        return true;
      }
    }
  }
  if (tryAutoApplyRuntimePermission(options, sessionID, emitSession, event)) {
    logx::Info("ws", "permission event auto-applied: sessionID={}", sessionID);
    return true;
  }
  logx::Info("ws", "permission event forwarding to client: sessionID={} eventType=protocol.{}",
             sessionID, event->Info().Record);
  return false;
}

bool Handler::tryAutoApplyRuntimePermission(const runtimeEventProcessor& options,
                                            const std::string& sessionID,
                                            const EventFunc& emitSession, const EventPtr& event) {
  if (!options.Context || !AutoApplyPermission) return false;
  auto [ctx, cancel] = runtimeEventContext();
  EventFunc emitAndPersist = runtimeEventSinkForSession(sessionID, options.Emit);
  const bool applied =
      AutoApplyPermission(ctx, sessionID, event, options.Service, emitSession, emitAndPersist);
  cancel();
  return applied;
}

void Handler::processCatalogAuthoringEvent(const runtimeEventProcessor& options,
                                           const std::string& sessionID,
                                           const EventFunc& emitSession, const EventPtr& event) {
  const auto* rec = event->Get<protocol::CatalogAuthoringResultEvent>();
  auto sendError = [&](std::string msg) {
    emitSession(protocol::MakeEvent(protocol::NewErrorEvent(sessionID, std::move(msg), "")));
  };
  if (rec->Domain == "memory") {
    if (!rec->Memory) return sendError("catalog authoring 缺少 memory payload");
    if (!options.Context) return sendError("runtime event context unavailable");
    util::Status st;
    {
      auto [ctx, cancel] = runtimeEventContext();
      const std::string cwd =
          bridge_->ResolveCatalogSyncCWD(SessionStore.get(), ctx, sessionID, "");
      st = bridge_->UpsertMemoryItem(SessionStore.get(), ctx, *rec->Memory, cwd);
      cancel();
    }
    if (!st) return sendError(st.error().Message());
    auto [ctx, cancel] = runtimeEventContext();
    bridge_->EmitMemoryListResult(emitSession, SessionStore.get(), ctx, sessionID);
    cancel();
    return;
  }
  if (rec->Domain == "skill") {
    if (!rec->Skill) return sendError("catalog authoring 缺少 skill payload");
    if (!options.Context) return sendError("runtime event context unavailable");
    util::Status st;
    {
      auto [ctx, cancel] = runtimeEventContext();
      st = bridge_->UpsertLocalSkill(SessionStore.get(), ctx, *rec->Skill);
      cancel();
    }
    if (!st) return sendError(st.error().Message());
    bridge_->SkillCatalogChanged(SessionStore.get());
    auto [ctx, cancel] = runtimeEventContext();
    bridge_->EmitSkillCatalogResult(emitSession, SessionStore.get(), ctx, sessionID);
    cancel();
    return;
  }
  sendError("未知 catalog authoring domain");
}

void Handler::applyAndPersistRuntimeEvent(const runtimeEventProcessor& options,
                                          const std::string& sessionID,
                                          const EventFunc& emitSession, EventPtr event) {
  if (!options.Runtime) {
    event = prepareSessionEventForResume(nullptr, sessionID, event);
    emitSession(event);
    if (PushTrigger) PushTrigger(sessionID, event);
    if (options.BuildProjection)
      reduceAndPersistRuntimeEvent(options, sessionID, emitSession, event, {});
    return;
  }
  // One session's timeline changes one event at a time. What is stamped under the timeline lock
  // is queued in cursor order and delivered after the lock was released: listeners and the push
  // trigger never run under it, and whatever tasks emit, the connections see cursor order.
  RuntimeSession& rt = *options.Runtime;
  // When the live projection does not hold the stored record as it is now, the record is read
  // here, before the timeline lock: a slow store (or its retry wait) then holds up only this
  // event. The lock then checks that no write came in between.
  std::optional<StoredReadAhead> ahead;
  if (auto revision = currentStoredRevision(SessionStore.get(), sessionID);
      revision && options.BuildProjection && options.Persist) {
    bool inPlace = false;
    (void)rt.Live().readCurrentLiveProjection(*revision, [&](const data::ProjectionSnapshot& live) {
      inPlace = terminalTextSurvivesMerge(live.RawTerminalByStream);
    });
    if (!inPlace) ahead = StoredReadAhead{*revision, readStoredProjectionForEvent(sessionID)};
  }
  {
    std::lock_guard timeline(rt.Live().timelineMutex());
    event = prepareSessionEventForResume(&rt, sessionID, event);
    rt.Live().queueDelivery(event, true);
    if (options.BuildProjection)
      reduceAndPersistRuntimeEvent(options, sessionID, emitSession, event, std::move(ahead));
  }
  rt.Live().deliverQueued([&](const session::LiveSession::Delivery& d) {
    emitSession(d.event);
    if (d.push && PushTrigger) PushTrigger(sessionID, d.event);
  });
}

void Handler::reduceAndPersistRuntimeEvent(const runtimeEventProcessor& options,
                                           const std::string& sessionID,
                                           const EventFunc& emitSession, const EventPtr& event,
                                           std::optional<StoredReadAhead> ahead) {
  if (options.Runtime) {
    if (const auto* log = event->Get<protocol::LogEvent>();
        log && projection::IsVisibleAssistantReplyLog(*log)) {
      options.Runtime->Live().writeArmedUserRows();
    }
  }

  // The store's revision is read before its record: a write between the two shows as a newer
  // revision at the next event, which then reads the record again.
  std::optional<StoredRevision> storeRevision;
  if (auto* revisions = data::StoreAs<data::SessionRevisionStore>(SessionStore.get());
      revisions && options.Runtime && options.Persist) {
    storeRevision = StoredRevision{SessionStore.get(), revisions->SessionRevision(sessionID)};
    if (applyRuntimeEventToLiveProjection(options, sessionID, emitSession, event, *storeRevision))
      return;
  }

  // The record read ahead is still the stored one when no write came since its revision.
  std::optional<data::ProjectionSnapshot> stored;
  if (ahead && storeRevision && ahead->revision == *storeRevision)
    stored = std::move(ahead->stored);
  auto update = projection::ApplyEventToProjection(
      buildRuntimeProjectionSnapshotForEvent(sessionID, options.Service.get(), std::move(stored)),
      event);
  // The status is taken from the projection before persistence takes it over (without a copy).
  data::ControllerSnapshot live;
  if (options.Service) live = options.Service->ControllerSnapshot();
  auto status = projection::AIStatusEventForBackendEvent(
      sessionID, options.Service ? &live : nullptr, update.Snapshot, event.get());
  if (update.Changed) {
    if (options.Persist)
      persistRuntimeProjection(sessionID, std::move(update.Snapshot), false, storeRevision);
  }
  if (status) {
    emitRuntimeAIStatus(options, sessionID, emitSession, protocol::MakeEvent(std::move(*status)));
  }
  if (update.Changed && options.Runtime) {
    if (int64_t cursor = eventCursorFromEvent(event); cursor > 0) {
      options.Runtime->Live().markPersisted(cursor);
    }
  }
}

// The event reduced into the live projection in place, when the live projection already holds
// the stored record as it is now: the store's copy then adds nothing, and merging it again would
// only cost a read and a merge of the whole timeline per event (and bring back, as second rows,
// the stored versions of rows the live timeline has grown since). The live service's state is
// laid over the projection as the full path does; the rows, terminal text and executions stay
// in place instead of being copied through the merge. False, with nothing changed, when the live
// projection is not known to be current or its terminal text would change in the merge.
bool Handler::applyRuntimeEventToLiveProjection(const runtimeEventProcessor& options,
                                                const std::string& sessionID,
                                                const EventFunc& emitSession, const EventPtr& event,
                                                const StoredRevision& storeRevision) {
  RuntimeSession& rt = *options.Runtime;
  const RuntimeService* service = options.Service.get();
  // The overlay of the live service over the projection's own controller and runtime: what the
  // full path makes of the stored record's, which the live projection holds.
  data::ProjectionSnapshot stub;
  if (!rt.Live().readCurrentLiveProjection(storeRevision,
                                           [&](const data::ProjectionSnapshot& live) {
                                             stub.Runtime = live.Runtime;
                                             stub.Controller = live.Controller;
                                           })) {
    return false;
  }
  const data::ProjectionSnapshot overlay =
      finalizeProjectionSnapshotForRuntimeService(sessionID, service, std::move(stub));
  data::ControllerSnapshot liveController;
  if (service) liveController = service->ControllerSnapshot();

  bool current = false, changed = false;
  std::optional<protocol::AIStatusEvent> status;
  const bool applied = rt.Live().withCurrentLiveProjection(
      storeRevision, [&](data::ProjectionSnapshot& live) -> size_t {
        const size_t rowCount = live.LogEntries.size();
        if (!terminalTextSurvivesMerge(live.RawTerminalByStream)) return rowCount;
        current = true;
        const data::ControllerSnapshot keptController = live.Controller;
        const data::SessionRuntime keptRuntime = live.Runtime;
        auto rows = std::move(live.LogEntries);
        auto terminal = std::move(live.RawTerminalByStream);
        auto executions = std::move(live.TerminalExecutions);
        data::ProjectionSnapshot merged =
            mergeProjectionSnapshotsForCache(overlay, std::move(live));
        merged.LogEntries = std::move(rows);
        merged.RawTerminalByStream = std::move(terminal);
        merged.TerminalExecutions = std::move(executions);
        auto update = projection::ApplyEventToProjection(std::move(merged), event);
        changed = update.Changed;
        status = projection::AIStatusEventForBackendEvent(
            sessionID, service ? &liveController : nullptr, update.Snapshot, event.get());
        live = std::move(update.Snapshot);
        if (changed) {
          live = projection::NormalizeProjectionSnapshot(std::move(live));
        } else {
          // An event that changes nothing leaves the live projection as it was.
          live.Controller = keptController;
          live.Runtime = keptRuntime;
        }
        return update.KeptRows;
      });
  if (!applied || !current) return false;
  if (changed) {
    writer_->enqueueLive(SessionStore, sessionID, false, options.Runtime->LiveShared());
  }
  if (status) {
    emitRuntimeAIStatus(options, sessionID, emitSession, protocol::MakeEvent(std::move(*status)));
  }
  if (changed) {
    if (int64_t cursor = eventCursorFromEvent(event); cursor > 0) rt.Live().markPersisted(cursor);
  }
  return true;
}

void Handler::emitRuntimeAIStatus(const runtimeEventProcessor& options,
                                  const std::string& sessionID, const EventFunc& emitSession,
                                  EventPtr status) {
  if (options.Runtime) {
    // Under the timeline lock: delivered after it, behind the event it follows.
    status = prepareSessionEventForResume(options.Runtime.get(), sessionID, status);
    options.Runtime->Live().queueDelivery(std::move(status), false);
    return;
  }
  emitSession(status);
}

data::ProjectionSnapshot Handler::readStoredProjectionForEvent(const std::string& sessionID) {
  auto [ctx, cancel] = runtimeEventContext();
  auto stored =
      readProjectionFromSessionStoreRaw(SessionStore.get(), ctx, sessionID, "runtime-event", "",
                                        timings_.StoreRetryRead, *timerClock_);
  cancel();
  return stored;
}

data::ProjectionSnapshot Handler::buildRuntimeProjectionSnapshotForEvent(
    const std::string& sessionID, const RuntimeService* service,
    std::optional<data::ProjectionSnapshot> stored) {
  if (!stored) stored = readStoredProjectionForEvent(sessionID);
  return mergeActiveLiveProjection(sessionID, finalizeProjectionSnapshotForRuntimeService(
                                                  sessionID, service, std::move(*stored)));
}

data::ProjectionSnapshot Handler::mergeActiveLiveProjection(const std::string& sessionID,
                                                            data::ProjectionSnapshot base) {
  if (auto rt = registry_->Get(sessionID)) {
    if (auto live = rt->Live().latestProjectionSnapshot()) {
      return mergeProjectionSnapshotsForCache(std::move(base), std::move(*live));
    }
  }
  return projection::NormalizeProjectionSnapshot(std::move(base));
}

void Handler::persistRuntimeProjection(const std::string& sessionID,
                                       data::ProjectionSnapshot projection, bool force,
                                       std::optional<StoredRevision> storeRevision) {
  if (!SessionStore) {
    logx::Warn("ws",
               "skip runtime projection persistence because session store is unavailable: "
               "sessionID={}",
               sessionID);
    return;
  }
  const std::string id = util::TrimSpaceCopy(sessionID);
  if (id.empty()) return;
  projection = projection::NormalizeProjectionSnapshot(std::move(projection));
  auto rt = registry_->Get(id);
  if (rt && storeRevision) {
    // The entry holds the projection; the worker copies it when it saves.
    rt->Live().replaceLatestProjection(std::move(projection), storeRevision);
    writer_->enqueueLive(SessionStore, id, force, rt->LiveShared());
    return;
  }
  if (rt) projection = rt->Live().updateLatestProjection(std::move(projection));
  writer_->enqueue(SessionStore, id, force, std::move(projection));
}

}  // namespace quarvel::gateway
