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

// The destination is chosen in a fixed order: the runtime, then the fallback, then a function that
// does nothing. The result can therefore be called without testing for an empty function. The
// lambda keeps its own copy of o.Runtime, so it does not refer back to o.
EventFunc sessionEmitter(const runtimeEventProcessor& o) {
  if (o.Runtime) {
    return [rt = o.Runtime](const EventPtr& e) { rt->emit(e); };
  }
  if (o.Emit) return o.Emit;
  return [](const EventPtr&) {};
}

}  // namespace

// An event is stamped through the live entry only when there is both a runtime and a non-blank ID.
// An ID of spaces counts as blank and gets the bootstrap mark, as does every event that
// applyAndPersistRuntimeEvent passes with a null runtime.
EventPtr prepareSessionEventForResume(RuntimeSession* runtime, const std::string& sessionID,
                                      const EventPtr& event) {
  if (!runtime || util::TrimSpace(sessionID).empty())
    return projection::MarkSystemBootstrapEvent(event);
  return runtime->Live().stampForResume(event, runtime->listenerCount());
}

// A blank ID gives a sink with only the fallback set, so processRuntimeEvent passes events
// straight to it. With an ID, projection building and persistence are switched on, and the
// fallback is used only if the registry returns no runtime.
EventFunc Handler::runtimeEventSinkForSession(std::string_view rawID, EventFunc fallback) {
  const std::string id = util::TrimSpaceCopy(rawID);
  runtimeEventProcessor o;
  o.Emit = std::move(fallback);
  if (!id.empty()) {
    o.SessionID = id;
    o.Runtime = registry_->Ensure(id);
    // The service is taken once, when the sink is made; later events through the same sink use
    // this handle and do not ask the runtime again.
    o.Service = o.Runtime ? o.Runtime->Service() : nullptr;
    o.Context = o.BuildProjection = o.Persist = true;
    if (o.Runtime) loadLiveTimeline(id, *o.Runtime, o.Service.get());
  }
  return runtimeEventSink(std::move(o));
}

namespace {

// Stored timelines of at least this many rows are read when a sink is made (loadLiveTimeline);
// a shorter one is read by the first event in less time than lines arrive.
constexpr int64_t kLiveTimelineReadAheadRows = 1000;

}  // namespace

// A sink is made when a session is about to produce events (a run, an input): a long stored
// timeline is read now, before any output waits for it, and becomes the live timeline, so the
// first event is reduced in place like every later one. Reading and normalising 100,000 rows on
// the first line would stall it for a few hundred milliseconds, and the lines that pile up behind
// it would reach the connections in one burst that their queues cannot hold.
void Handler::loadLiveTimeline(const std::string& sessionID, RuntimeSession& runtime,
                               const RuntimeService* service) {
  // Only an entry without a projection is filled here, so making a second sink for a session in
  // progress does not repeat the read.
  if (!SessionStore || runtime.Live().hasLatestProjection()) return;
  // The revision is read before the record: a write in between shows as a newer revision at
  // the first event, which then reads the record again.
  const auto revision = currentStoredRevision(SessionStore.get(), sessionID);
  // Without a revision there is nothing to tag the installed projection with, and a later write
  // could not be told from the one read here.
  if (!revision) return;
  auto* summaries = data::StoreAs<data::SessionSummaryStore>(SessionStore.get());
  if (!summaries) return;
  auto [ctx, cancel] = runtimeEventContext();
  auto summary = summaries->GetSessionSummary(ctx, sessionID);
  // The summary gives the row count before the full record is read: 999 rows stop here, 1000 go on
  // to GetSession.
  if (!summary || summary->EntryCount < kLiveTimelineReadAheadRows) {
    cancel();
    return;
  }
  auto record = SessionStore->GetSession(ctx, sessionID);
  cancel();
  // A record that cannot be read is left to the first event, which reads and reports it.
  if (!record) return;
  (void)runtime.Live().installStoredProjection(
      finalizeProjectionSnapshotForRuntimeService(sessionID, service,
                                                  std::move(record->Projection)),
      *revision);
}

EventFunc Handler::runtimeEventSink(runtimeEventProcessor options) {
  // The trimmed ID is taken before options is moved into the lambda. The sink holds a plain
  // pointer to this Handler, so the Handler must outlive every sink it hands out.
  const std::string id = util::TrimSpaceCopy(options.SessionID);
  return [this, options = std::move(options), id](const EventPtr& event) {
    processRuntimeEvent(options, id, event);
  };
}

// A case that returns has consumed the event; one that breaks lets it go on to
// applyAndPersistRuntimeEvent. A new case must choose between the two, since a consumed event is
// neither reduced nor stored by this path.
void Handler::processRuntimeEvent(const runtimeEventProcessor& options,
                                  const std::string& sessionID, const EventPtr& event) {
  if (!event) return;
  const EventFunc emitSession = sessionEmitter(options);
  // With no session there is no timeline to reduce into, so the event goes out as it came, without
  // a resume stamp.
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
      // The authoring result itself is not forwarded: the session receives either a refreshed list
      // or an error event.
      processCatalogAuthoringEvent(options, sessionID, emitSession, event);
      return;
    default:
      break;
  }
  applyAndPersistRuntimeEvent(options, sessionID, emitSession, event);
}

// Returns true when the prompt needs no further handling. Prompts that do not block on a
// permission return false at once and take the normal path.
bool Handler::processPermissionPromptEvent(const runtimeEventProcessor& options,
                                           const std::string& sessionID,
                                           const EventFunc& emitSession, const EventPtr& event) {
  if (util::TrimSpace(event->Meta().BlockingKind) != "permission") return false;
  const std::string requestID = util::TrimSpaceCopy(event->Meta().PermissionRequestID);
  // The check for an earlier answer comes before auto-apply, so a repeated request is dropped and
  // not applied a second time. Without a request ID there is nothing to compare, and the prompt
  // goes directly to auto-apply.
  if (!requestID.empty() && options.BuildProjection) {
    // This snapshot merges the stored record with the live projection, so an ID resolved in the
    // live entry counts even if the store does not have it yet.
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
  // Returning false means "not handled", so with no context or no callback the event continues to
  // the client as usual.
  if (!options.Context || !AutoApplyPermission) return false;
  auto [ctx, cancel] = runtimeEventContext();
  // The callback gets two ways out. emitSession sends directly, while events given to
  // emitAndPersist enter processRuntimeEvent again and are reduced and saved like the runtime's
  // own.
  EventFunc emitAndPersist = runtimeEventSinkForSession(sessionID, options.Emit);
  const bool applied =
      AutoApplyPermission(ctx, sessionID, event, options.Service, emitSession, emitAndPersist);
  // The context is cancelled as soon as the callback returns, so the callback must finish its work
  // with ctx before then.
  cancel();
  return applied;
}

// Each known domain follows the same order: check the payload, check the context, write the item,
// then emit the list read back from the store. A failure at any check or at the write ends the
// method with one error event and no list.
void Handler::processCatalogAuthoringEvent(const runtimeEventProcessor& options,
                                           const std::string& sessionID,
                                           const EventFunc& emitSession, const EventPtr& event) {
  const auto* rec = event->Get<protocol::CatalogAuthoringResultEvent>();
  auto sendError = [&](std::string msg) {
    // Errors go through emitSession and so skip the reduce and persist steps of this path.
    emitSession(protocol::MakeEvent(protocol::NewErrorEvent(sessionID, std::move(msg), "")));
  };
  if (rec->Domain == "memory") {
    if (!rec->Memory) return sendError("catalog authoring 缺少 memory payload");
    if (!options.Context) return sendError("runtime event context unavailable");
    // The status is declared outside the block because the write's context ends with it; the list
    // below is read under a fresh context.
    util::Status st;
    {
      auto [ctx, cancel] = runtimeEventContext();
      const std::string cwd = resolveCatalogSyncCWD(SessionStore.get(), ctx, sessionID, "");
      st = catalogs_->upsertMemoryItem(SessionStore.get(), ctx, *rec->Memory, cwd);
      cancel();
    }
    if (!st) return sendError(st.error().Message());
    auto [ctx, cancel] = runtimeEventContext();
    emitMemoryListResult(emitSession, SessionStore.get(), ctx, sessionID);
    cancel();
    return;
  }
  if (rec->Domain == "skill") {
    if (!rec->Skill) return sendError("catalog authoring 缺少 skill payload");
    if (!options.Context) return sendError("runtime event context unavailable");
    util::Status st;
    {
      auto [ctx, cancel] = runtimeEventContext();
      st = catalogs_->upsertLocalSkill(SessionStore.get(), ctx, *rec->Skill);
      cancel();
    }
    if (!st) return sendError(st.error().Message());
    // This runs only after a successful write and before the list is emitted. The memory branch
    // has no matching step.
    catalogs_->skillCatalogChanged();
    auto [ctx, cancel] = runtimeEventContext();
    emitSkillCatalogResult(emitSession, SessionStore.get(), ctx, sessionID);
    cancel();
    return;
  }
  sendError("未知 catalog authoring domain");
}

// What a session's live event path needs of the gateway: its connections and push service, the
// store and persistence worker, the live service's state.
class Handler::liveEventHost final : public session::LiveEventHost {
 public:
  // The host keeps references, not copies, so it may live only as long as the call that builds it.
  // It also needs options.Runtime to be set, because listenerCount and persistLive use it
  // unchecked.
  liveEventHost(Handler& h, const runtimeEventProcessor& options, const std::string& sessionID,
                const EventFunc& emitSession)
      : h_(h), options_(options), sessionID_(sessionID), emitSession_(emitSession) {}

  // The connections get the event before the push callback does, and push=false limits it to the
  // connections.
  void deliver(const EventPtr& event, bool push) override {
    emitSession_(event);
    if (push && h_.PushTrigger) h_.PushTrigger(sessionID_, event);
  }
  size_t listenerCount() const override { return options_.Runtime->listenerCount(); }
  std::optional<StoredRevision> storedRevision() override {
    return currentStoredRevision(h_.SessionStore.get(), sessionID_);
  }
  data::ProjectionSnapshot readStored() override {
    return h_.readStoredProjectionForEvent(sessionID_);
  }
  // The revision decides how this is saved: with one, the projection replaces the live entry's and
  // the worker saves from the entry; without one, it is first combined with the entry and then
  // queued whole.
  void persist(data::ProjectionSnapshot projection,
               std::optional<StoredRevision> storeRevision) override {
    h_.persistRuntimeProjection(sessionID_, std::move(projection), false, storeRevision);
  }
  // The entry is queued and no projection is passed, so the event path makes no copy here.
  void persistLive() override {
    h_.writer_->enqueueLive(h_.SessionStore, sessionID_, false, options_.Runtime->LiveShared());
  }
  data::ProjectionSnapshot overlayLiveService(data::ProjectionSnapshot projection) override {
    return finalizeProjectionSnapshotForRuntimeService(sessionID_, options_.Service.get(),
                                                       std::move(projection));
  }
  std::optional<session::LiveServiceKey> liveServiceKey() override {
    if (!options_.Service) return std::nullopt;
    return options_.Service->StateKey();
  }
  std::optional<data::ControllerSnapshot> liveController() override {
    // An empty result means there is no service, which differs from a service whose controller
    // state is empty.
    if (!options_.Service) return std::nullopt;
    return options_.Service->ControllerSnapshot();
  }
  data::ProjectionSnapshot mergeForCache(data::ProjectionSnapshot current,
                                         data::ProjectionSnapshot incoming) override {
    return mergeProjectionSnapshotsForCache(std::move(current), std::move(incoming));
  }
  data::ProjectionSnapshot withLiveTimeline(data::ProjectionSnapshot stored) override {
    return h_.mergeActiveLiveProjection(sessionID_, std::move(stored));
  }

 private:
  Handler& h_;
  const runtimeEventProcessor& options_;
  const std::string& sessionID_;
  const EventFunc& emitSession_;
};

// With a runtime, the live entry drives all the steps and calls back through the host for delivery
// and storage. The host can sit on the stack because applyRuntimeEvent receives it by reference
// for this call. Without a runtime, the steps below run here in order.
void Handler::applyAndPersistRuntimeEvent(const runtimeEventProcessor& options,
                                          const std::string& sessionID,
                                          const EventFunc& emitSession, EventPtr event) {
  if (options.Runtime) {
    liveEventHost host(*this, options, sessionID, emitSession);
    options.Runtime->Live().applyRuntimeEvent(host, std::move(event), options.BuildProjection,
                                              options.Persist);
    return;
  }
  event = prepareSessionEventForResume(nullptr, sessionID, event);
  // The event is sent before it is reduced, so delivery does not wait for the store to be read.
  emitSession(event);
  if (PushTrigger) PushTrigger(sessionID, event);
  if (options.BuildProjection) reduceAndPersistRuntimeEvent(options, sessionID, emitSession, event);
}

// An event of a session without a live entry: reduced over the stored record and saved as a
// whole; its status goes out at once.
void Handler::reduceAndPersistRuntimeEvent(const runtimeEventProcessor& options,
                                           const std::string& sessionID,
                                           const EventFunc& emitSession, const EventPtr& event) {
  auto update = projection::ApplyEventToProjection(
      buildRuntimeProjectionSnapshotForEvent(sessionID, options.Service.get()), event);
  // The status is taken from the projection before persistence takes it over (without a copy).
  data::ControllerSnapshot live;
  if (options.Service) live = options.Service->ControllerSnapshot();
  // The service state is passed as null when there is no service; otherwise the
  // default-constructed live would look like a real controller state.
  auto status = projection::AIStatusEventForBackendEvent(
      sessionID, options.Service ? &live : nullptr, update.Snapshot, event.get());
  // An event that leaves the projection unchanged causes no write, though its status may still be
  // sent below.
  if (update.Changed && options.Persist)
    persistRuntimeProjection(sessionID, std::move(update.Snapshot), false);
  if (status) emitSession(protocol::MakeEvent(std::move(*status)));
}

// Returns the stored record alone, without the service's state or the live timeline;
// buildRuntimeProjectionSnapshotForEvent adds both.
data::ProjectionSnapshot Handler::readStoredProjectionForEvent(const std::string& sessionID) {
  auto [ctx, cancel] = runtimeEventContext();
  auto stored =
      readProjectionFromSessionStoreRaw(SessionStore.get(), ctx, sessionID, "runtime-event", "",
                                        timings_.StoreRetryRead, *timerClock_);
  cancel();
  return stored;
}

// The snapshot is built in three layers: the stored record, then the state of the service, then
// the live projection. A caller that already has the stored record passes it in and saves the
// read.
data::ProjectionSnapshot Handler::buildRuntimeProjectionSnapshotForEvent(
    const std::string& sessionID, const RuntimeService* service,
    std::optional<data::ProjectionSnapshot> stored) {
  if (!stored) stored = readStoredProjectionForEvent(sessionID);
  return mergeActiveLiveProjection(sessionID, finalizeProjectionSnapshotForRuntimeService(
                                                  sessionID, service, std::move(*stored)));
}

data::ProjectionSnapshot Handler::mergeActiveLiveProjection(const std::string& sessionID,
                                                            data::ProjectionSnapshot base) {
  // Get is used here, not Ensure, so looking at a session does not create an entry for it. The
  // live projection is the second, incoming side of the merge, the same order as in mergeForCache.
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
  // This check comes first, so without a store the live entry is not updated here either.
  if (!SessionStore) {
    logx::Warn("ws",
               "skip runtime projection persistence because session store is unavailable: "
               "sessionID={}",
               sessionID);
    return;
  }
  const std::string id = util::TrimSpaceCopy(sessionID);
  if (id.empty()) return;
  // Normalising comes before the branch, so the live entry and the worker receive the projection
  // in the same form.
  projection = projection::NormalizeProjectionSnapshot(std::move(projection));
  auto rt = registry_->Get(id);
  if (rt && storeRevision) {
    // The entry holds the projection; the worker copies it when it saves.
    rt->Live().replaceLatestProjection(std::move(projection), storeRevision);
    writer_->enqueueLive(SessionStore, id, force, rt->LiveShared());
    return;
  }
  // What gets queued is the projection returned by the entry, not the one passed in. With no
  // entry, the normalised projection is queued as it is.
  if (rt) projection = rt->Live().updateLatestProjection(std::move(projection));
  writer_->enqueue(SessionStore, id, force, std::move(projection));
}

}  // namespace quarvel::gateway
