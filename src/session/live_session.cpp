#include "session/live_session.h"

#include "projection/normalizer.h"
#include "util/text.h"

namespace quarvel::session {

using protocol::EventKind;
using protocol::EventPtr;

int64_t eventCursorFromEvent(const protocol::EventValue* event) {
  if (!event) return 0;
  switch (event->Kind()) {
    case EventKind::kEnvelope:
    case EventKind::kLog:
    case EventKind::kAgentState:
    case EventKind::kError:
    case EventKind::kAIStatus:
    case EventKind::kFileDiff:
    case EventKind::kStepUpdate:
    case EventKind::kProgress:
    case EventKind::kPromptRequest:
    case EventKind::kInteractionRequest:
    case EventKind::kRuntimePhase:
    case EventKind::kContextWindowUsage:
    case EventKind::kSessionState:
    case EventKind::kSessionResumeNotice:
    case EventKind::kSessionResumeResult:
    case EventKind::kSessionHistory:
    case EventKind::kSessionCreated:
    case EventKind::kSessionListResult:
    case EventKind::kSessionContextResult:
    case EventKind::kReviewState:
    case EventKind::kPermissionAutoApplied:
    case EventKind::kPermissionRuleListResult:
    case EventKind::kRuntimeInfoResult:
    case EventKind::kRuntimeProcessListResult:
    case EventKind::kRuntimeProcessLogResult:
    case EventKind::kFSListResult:
    case EventKind::kFSReadResult:
    case EventKind::kCatalogAuthoringResult:
    case EventKind::kCatalogSyncResult:
    case EventKind::kCatalogSyncStatus:
    case EventKind::kSkillCatalogResult:
    case EventKind::kSkillSyncResult:
    case EventKind::kMemoryListResult:
      return event->Envelope().EventCursor;
    default:
      return 0;
  }
}

namespace {

// Room for at least want rows and half as many again once the vector would have to grow for
// them, so that it grows seldom and never while a lock of the session is held.
void reserveRowsToGrow(std::vector<data::SnapshotLogEntry>& rows, size_t want) {
  constexpr size_t kSlack = 64;
  if (rows.capacity() >= want + kSlack) return;
  rows.reserve(want + want / 2 + kSlack);
}

}  // namespace

LiveSession::LiveSession(std::string sessionID, const util::Clock& clock,
                         util::Duration clientActionMemory)
    : sessionID_(std::move(sessionID)), clock_(clock), clientActionMemory_(clientActionMemory) {}

LiveSession::~LiveSession() = default;

void LiveSession::noteOutput() {
  std::unique_lock lk(mu_);
  lastOutputAt_ = clock_.Now();
}

EventPtr LiveSession::appendPending(EventPtr event) {
  if (!event) return nullptr;
  std::unique_lock lk(mu_);
  ++pendingCursor_;
  EventPtr stamped = protocol::ApplyEventCursor(std::move(event), pendingCursor_);
  lastOutputAt_ = clock_.Now();
  pendingEvents_.push_back(stamped);
  while (pendingEvents_.size() > kLiveSessionPendingLimit) pendingEvents_.pop_front();
  return stamped;
}

int64_t LiveSession::latestCursor() const {
  std::shared_lock lk(mu_);
  return pendingCursor_;
}

util::Time LiveSession::lastOutputTime() const {
  std::shared_lock lk(mu_);
  return lastOutputAt_;
}

std::vector<EventPtr> LiveSession::pendingSince(int64_t cursor) const {
  std::shared_lock lk(mu_);
  std::vector<EventPtr> out;
  for (const auto& e : pendingEvents_) {
    if (eventCursorFromEvent(e) > cursor) out.push_back(e);
  }
  return out;
}

EventPtr LiveSession::LatestPendingPermissionPrompt(std::string_view requestID) const {
  const std::string_view want = util::TrimSpace(requestID);
  if (want.empty()) return nullptr;
  std::shared_lock lk(mu_);
  for (auto it = pendingEvents_.rbegin(); it != pendingEvents_.rend(); ++it) {
    const auto& e = *it;
    if (e->Kind() != EventKind::kPromptRequest) continue;
    if (util::TrimSpace(e->Meta().BlockingKind) != "permission") continue;
    if (util::TrimSpace(e->Meta().PermissionRequestID) == want) return e;
  }
  return nullptr;
}

EventPtr LiveSession::LatestPendingPrompt() const {
  std::shared_lock lk(mu_);
  for (auto it = pendingEvents_.rbegin(); it != pendingEvents_.rend(); ++it) {
    if ((*it)->Kind() == EventKind::kPromptRequest) return *it;
  }
  return nullptr;
}

void LiveSession::touchClientMessage(util::Time at) {
  std::unique_lock lk(mu_);
  lastClientMessageAt_ = at;
}

util::Time LiveSession::lastClientMessageTime() const {
  std::shared_lock lk(mu_);
  return lastClientMessageAt_;
}

bool LiveSession::markClientAction(std::string_view rawID, util::Time seenAt) {
  const std::string id(util::TrimSpace(rawID));
  if (id.empty()) return true;
  if (seenAt.IsZero()) seenAt = clock_.Now();
  std::unique_lock lk(mu_);
  if (clientActions_.contains(id)) return false;
  clientActions_.emplace(id, seenAt);
  if (clientActions_.size() > kClientActionMemoryLimit) {
    const util::Time cutoff = seenAt.Add(-clientActionMemory_);
    std::erase_if(clientActions_, [&](const auto& kv) { return kv.second.Before(cutoff); });
  }
  if (clientActions_.size() > kClientActionMemoryLimit) {
    // Cut to the lower mark, in no particular order.
    while (clientActions_.size() > kClientActionMemoryKeep) {
      clientActions_.erase(clientActions_.begin());
    }
  }
  return true;
}

size_t LiveSession::clientActionCount() const {
  std::shared_lock lk(mu_);
  return clientActions_.size();
}

data::ProjectionSnapshot LiveSession::updateLatestProjection(
    data::ProjectionSnapshot projection, std::optional<StoredRevision> storeRevision) {
  projection = projection::NormalizeProjectionSnapshot(std::move(projection));
  std::unique_lock lk(projectionMu_);
  latestProjection_ = projection;
  setLiveStoreRevisionLocked(storeRevision);
  saveReplaced_ = true;
  return projection;
}

void LiveSession::replaceLatestProjection(data::ProjectionSnapshot projection,
                                          std::optional<StoredRevision> storeRevision) {
  projection = projection::NormalizeProjectionSnapshot(std::move(projection));
  std::unique_lock lk(projectionMu_);
  latestProjection_ = std::move(projection);
  setLiveStoreRevisionLocked(storeRevision);
  saveReplaced_ = true;
}

void LiveSession::setLiveStoreRevisionLocked(std::optional<StoredRevision> r) {
  if (!r) {
    // Nothing is known of the new projection: neither what the store holds nor whether it
    // holds what earlier saves wrote.
    liveStoreRevision_.reset();
    ownSaves_.reset();
    savingFrom_.reset();
    replacedUnknown_ = true;
    return;
  }
  // The new projection holds the one it replaces, so also every state of it that was saved.
  if (ownSaves_ && ownSaves_->covers(*r)) r->Revision = ownSaves_->To;
  liveStoreRevision_ = r;
}

std::optional<data::ProjectionSnapshot> LiveSession::latestProjectionSnapshot() const {
  std::shared_lock lk(projectionMu_);
  return latestProjection_;
}

bool LiveSession::hasLatestProjection() const {
  std::shared_lock lk(projectionMu_);
  return latestProjection_.has_value();
}

bool LiveSession::installStoredProjection(data::ProjectionSnapshot projection,
                                          StoredRevision storeRevision) {
  projection = projection::NormalizeProjectionSnapshot(std::move(projection));
  // The first save's copy is taken here as well, so that it does not copy the whole timeline
  // under the projection's lock while events wait for it. Both timelines get room to grow
  // here, outside every lock: a vector that grows moves all its rows, which at this length
  // would stall the event (or the save's refresh) that adds the next row.
  reserveRowsToGrow(projection.LogEntries, projection.LogEntries.size());
  data::ProjectionSnapshot copy = projection;
  reserveRowsToGrow(copy.LogEntries, copy.LogEntries.size());
  std::lock_guard save(saveMu_);
  std::unique_lock lk(projectionMu_);
  if (latestProjection_) return false;
  latestProjection_ = std::move(projection);
  setLiveStoreRevisionLocked(storeRevision);
  saveCopy_ = std::move(copy);
  saveCopyKeptRows_ = 0;
  installedRead_ = storeRevision;
  snapshotRead_.reset();
  saveKeptRows_ = latestProjection_->LogEntries.size();
  saveReplaced_ = false;
  replacedUnknown_ = false;
  return true;
}

namespace {

// Brings one text up to date with the live one it was copied from: the copy shares the live
// text's bytes, so taking it whole costs a pointer per piece.
void refreshGrowingText(util::SharedText& copy, const util::SharedText& live) {
  copy = live;
}

// A text of a row that may have grown since the copy was taken (joined terminal lines, a
// streamed reply): the copy takes only what was added when it is still a prefix of the live text,
// compared whole, since a row at the same place may be another row by now.
void refreshRowText(std::string& copy, const std::string& live) {
  if (copy.size() <= live.size() && std::string_view(live).substr(0, copy.size()) == copy) {
    copy.append(live, copy.size(), std::string::npos);
    return;
  }
  copy = live;
}

// Brings a row of the copy up to date with the live row at its place: every field is taken again
// but the message, which is taken as it grew. The live row's texts are set aside while its
// other fields are copied (the caller holds the live projection exclusively).
void refreshRow(data::SnapshotLogEntry& copy, data::SnapshotLogEntry& live) {
  std::string message = std::exchange(copy.Message, {});
  std::string liveMessage = std::exchange(live.Message, {});
  copy = live;  // the text shared
  live.Message = std::move(liveMessage);
  refreshRowText(message, live.Message);
  copy.Message = std::move(message);
}

// The same for the executions: their output streams grow like the terminal text, so only what
// was added is taken; an execution list that no longer lines up is copied whole.
void refreshExecutions(std::vector<data::TerminalExecution>& copy,
                       const std::vector<data::TerminalExecution>& live) {
  if (copy.size() > live.size()) copy.resize(live.size());
  for (size_t i = 0; i < live.size(); ++i) {
    const data::TerminalExecution& l = live[i];
    if (i == copy.size()) {
      copy.push_back(l);
      continue;
    }
    data::TerminalExecution& c = copy[i];
    if (c.ExecutionID != l.ExecutionID) {
      c = l;
      continue;
    }
    c.Command = l.Command;
    c.CWD = l.CWD;
    c.StartedAt = l.StartedAt;
    c.FinishedAt = l.FinishedAt;
    c.ExitCode = l.ExitCode;
    refreshGrowingText(c.Stdout, l.Stdout);
    refreshGrowingText(c.Stderr, l.Stderr);
  }
}

}  // namespace

const data::ProjectionSnapshot* LiveSession::snapshotForSave() {
  std::lock_guard save(saveMu_);
  if (saveCopy_) {
    // The copy's rows get their room before the projection's lock: the refresh below appends
    // the live rows added since, and a vector that grows moves every row it holds, which the
    // session's events would wait for.
    size_t liveRows = 0;
    {
      std::shared_lock lk(projectionMu_);
      if (latestProjection_) liveRows = latestProjection_->LogEntries.size();
    }
    reserveRowsToGrow(saveCopy_->LogEntries, liveRows);
  }
  std::unique_lock lk(projectionMu_);
  if (!latestProjection_) return nullptr;
  data::ProjectionSnapshot& live = *latestProjection_;
  snapshotRead_.reset();
  if (!saveCopy_ || saveReplaced_) {
    saveCopy_ = live;
    saveCopyKeptRows_ = 0;
    installedRead_.reset();
  } else {
    // The rows kept from a copy installed with the stored record are the rows that read gave.
    snapshotRead_ = std::exchange(installedRead_, std::nullopt);
    data::ProjectionSnapshot& copy = *saveCopy_;
    const size_t kept = std::min({saveKeptRows_, copy.LogEntries.size(), live.LogEntries.size()});
    saveCopyKeptRows_ = kept;
    // The rows after the kept ones: a row at a place both have is refreshed (the last row of a
    // running command grows with every line and would otherwise be copied whole on every save),
    // the others are cut or copied.
    auto& rows = copy.LogEntries;
    auto& liveRows = live.LogEntries;
    if (rows.size() > liveRows.size()) rows.resize(liveRows.size());
    for (size_t i = kept; i < rows.size(); ++i) refreshRow(rows[i], liveRows[i]);
    rows.insert(rows.end(), liveRows.begin() + static_cast<std::ptrdiff_t>(rows.size()),
                liveRows.end());
    copy.Kept() = live.Kept();
    copy.Diffs = live.Diffs;
    copy.CurrentDiff = live.CurrentDiff;
    copy.ReviewGroups = live.ReviewGroups;
    copy.ActiveReviewGroup = live.ActiveReviewGroup;
    std::erase_if(copy.RawTerminalByStream,
                  [&](const auto& kv) { return !live.RawTerminalByStream.contains(kv.first); });
    for (const auto& [stream, text] : live.RawTerminalByStream) {
      refreshGrowingText(copy.RawTerminalByStream[stream], text);
    }
    refreshExecutions(copy.TerminalExecutions, live.TerminalExecutions);
  }
  saveKeptRows_ = live.LogEntries.size();
  saveReplaced_ = false;
  replacedUnknown_ = false;
  return &*saveCopy_;
}

size_t LiveSession::keptRowsOfLastSnapshot() {
  std::lock_guard save(saveMu_);
  return saveCopyKeptRows_;
}

std::optional<StoredRevision> LiveSession::readRevisionOfLastSnapshot() {
  std::lock_guard save(saveMu_);
  return snapshotRead_;
}

void LiveSession::queueDelivery(EventPtr event, bool push) {
  if (!event) return;
  std::lock_guard lk(deliveryMu_);
  deliveries_.emplace_back(++deliveryQueuedSeq_, Delivery{std::move(event), push});
}

void LiveSession::deliverQueued(const std::function<void(const Delivery&)>& deliver) {
  std::unique_lock lk(deliveryMu_);
  const uint64_t mine = deliveryQueuedSeq_;
  for (;;) {
    if (deliveredSeq_ >= mine) return;
    if (!delivering_) break;
    // Another call delivers; from inside its own loop this call must not wait for itself.
    if (deliveringThread_ == std::this_thread::get_id()) return;
    deliveryCv_.wait(lk);
  }
  delivering_ = true;
  deliveringThread_ = std::this_thread::get_id();
  struct stop {
    LiveSession& s;
    std::unique_lock<std::mutex>& lk;
    ~stop() {
      if (!lk.owns_lock()) lk.lock();
      s.delivering_ = false;
      s.deliveringThread_ = {};
      s.deliveryCv_.notify_all();
    }
  } onExit{*this, lk};
  while (!deliveries_.empty()) {
    auto [seq, item] = std::move(deliveries_.front());
    deliveries_.pop_front();
    lk.unlock();
    // A throwing listener ends this loop: what is still queued goes out with the next call.
    struct delivered {
      LiveSession& s;
      std::unique_lock<std::mutex>& lk;
      uint64_t seq;
      ~delivered() {
        lk.lock();
        s.deliveredSeq_ = seq;
        s.deliveryCv_.notify_all();
      }
    } mark{*this, lk, seq};
    deliver(item);
  }
}

void LiveSession::saveStarted(const StoredRevision& before) {
  std::unique_lock lk(projectionMu_);
  // Only a save of what the projection holds now writes a state of it.
  if (replacedUnknown_) {
    savingFrom_.reset();
    return;
  }
  savingFrom_ = before;
}

void LiveSession::saveEnded() {
  std::unique_lock lk(projectionMu_);
  savingFrom_.reset();
}

bool LiveSession::behindStore(const StoredRevision& now) {
  std::shared_lock lk(projectionMu_);
  return latestProjection_ && liveStoreRevision_ && !holdsStoreRevisionLocked(now);
}

void LiveSession::savedAtRevision(const StoredRevision& before, const StoredRevision& after) {
  // The save wrote a copy of this projection (or of an older state of it) and nothing else
  // changed the record: the projection still holds everything the store holds.
  std::unique_lock lk(projectionMu_);
  if (replacedUnknown_ || before.Store != after.Store || after.Revision != before.Revision + 1) {
    ownSaves_.reset();
  } else if (ownSaves_ && ownSaves_->Store == before.Store && ownSaves_->To == before.Revision) {
    ownSaves_->To = after.Revision;
  } else {
    ownSaves_ = ownSaves{before.Store, before.Revision, after.Revision};
  }
  if (liveStoreRevision_ == before) {
    liveStoreRevision_ = after;
  } else if (liveStoreRevision_ && ownSaves_ && ownSaves_->covers(*liveStoreRevision_)) {
    liveStoreRevision_->Revision = ownSaves_->To;
  }
}

}  // namespace quarvel::session
