// The runtime event path inside the live session: every event a session's runtime produces is
// stamped, reduced into the live timeline, saved and delivered here, in cursor order.

#include "session/live_event_path.h"

#include "projection/ai_status.h"
#include "projection/assistant_replies.h"
#include "projection/normalizer.h"
#include "projection/reducer.h"
#include "protocol/events.h"
#include "session/live_session.h"
#include "util/text.h"

namespace quarvel::session {

using protocol::EventPtr;

namespace {

// The merge of a stored record keeps only the two terminal streams; a live timeline with other
// streams takes the full path.
bool terminalStreamsSurviveMerge(const std::map<std::string, std::string>& raw) {
  return raw.size() == 2 && raw.contains("stdout") && raw.contains("stderr");
}

// The white space the merge of a stored record trims off both ends of a terminal stream.
struct TrimmedEnds {
  std::string head, tail;
};

// Trims each terminal stream in place the way the merge does (so a line ending in white space
// leaves the text as the full path would see it) and returns what was cut. Only the ends are
// touched: the cost is that of the white space removed, not of the text.
std::map<std::string, TrimmedEnds> trimTerminalInPlace(std::map<std::string, std::string>& raw) {
  std::map<std::string, TrimmedEnds> cut;
  for (auto& [stream, text] : raw) {
    const size_t keep = util::TrimRightSpace(text).size();
    const size_t head = keep - util::TrimLeftSpace(std::string_view(text).substr(0, keep)).size();
    if (keep == text.size() && head == 0) continue;
    TrimmedEnds& ends = cut[stream];
    ends.tail.assign(text, keep);
    ends.head.assign(text, 0, head);
    text.resize(keep);
    text.erase(0, head);
  }
  return cut;
}

// Puts back what trimTerminalInPlace cut, for an event that changed nothing.
void restoreTerminalEnds(std::map<std::string, std::string>& raw,
                         std::map<std::string, TrimmedEnds> cut) {
  for (auto& [stream, ends] : cut) {
    std::string& text = raw[stream];
    text.insert(0, ends.head);
    text.append(ends.tail);
  }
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

EventPtr LiveSession::stampForResume(const EventPtr& event, size_t listenerCount) {
  EventPtr marked = projection::MarkSystemBootstrapEvent(event);
  if (util::TrimSpace(sessionID_).empty()) return marked;
  EventPtr stamped = appendPending(marked);
  if (listenerCount == 0) {
    if (EventPtr notice = detachedResumeNoticeEvent(sessionID_, stamped)) {
      (void)appendPending(notice);
    }
  }
  return stamped;
}

void LiveSession::applyRuntimeEvent(LiveEventHost& host, EventPtr event, bool buildProjection,
                                    bool persist) {
  // One session's timeline changes one event at a time. What is stamped under the timeline lock
  // is queued in cursor order and delivered after the lock was released: listeners and the push
  // trigger never run under it, and whatever tasks emit, the connections see cursor order.
  //
  // When the live projection does not hold the stored record as it is now, the record is read
  // here, before the timeline lock: a slow store (or its retry wait) then holds up only this
  // event. The lock then checks that no write came in between.
  std::optional<StoredReadAhead> ahead;
  if (buildProjection && persist) {
    if (auto revision = host.storedRevision()) {
      bool inPlace = false;
      (void)readCurrentLiveProjection(*revision, [&](const data::ProjectionSnapshot& live) {
        inPlace = terminalStreamsSurviveMerge(live.RawTerminalByStream);
      });
      if (!inPlace) ahead = StoredReadAhead{*revision, host.readStored()};
    }
  }
  {
    std::lock_guard timeline(timelineMu_);
    event = stampForResume(event, host.listenerCount());
    queueDelivery(event, true);
    if (buildProjection) reduceAndPersist(host, event, persist, std::move(ahead));
  }
  deliverQueued([&](const Delivery& d) { host.deliver(d.event, d.push); });
}

void LiveSession::reduceAndPersist(LiveEventHost& host, const EventPtr& event, bool persist,
                                   std::optional<StoredReadAhead> ahead) {
  if (const auto* log = event->Get<protocol::LogEvent>();
      log && projection::IsVisibleAssistantReplyLog(*log)) {
    writeArmedUserRows();
  }

  // The store's revision is read before its record: a write between the two shows as a newer
  // revision at the next event, which then reads the record again.
  std::optional<StoredRevision> storeRevision;
  if (persist) {
    storeRevision = host.storedRevision();
    if (storeRevision && reduceInPlace(host, event, *storeRevision)) return;
  }

  // The record read ahead is still the stored one when no write came since its revision.
  std::optional<data::ProjectionSnapshot> stored;
  if (ahead && storeRevision && ahead->revision == *storeRevision)
    stored = std::move(ahead->stored);
  if (!stored) stored = host.readStored();
  auto update = projection::ApplyEventToProjection(
      host.withLiveTimeline(host.overlayLiveService(std::move(*stored))), event);
  // The status is taken from the projection before persistence takes it over (without a copy).
  const std::optional<data::ControllerSnapshot> live = host.liveController();
  auto status = projection::AIStatusEventForBackendEvent(sessionID_, live ? &*live : nullptr,
                                                         update.Snapshot, event.get());
  if (update.Changed && persist) host.persist(std::move(update.Snapshot), storeRevision);
  if (status) queueStatus(host, protocol::MakeEvent(std::move(*status)));
  if (update.Changed) {
    if (int64_t cursor = eventCursorFromEvent(event); cursor > 0) markPersisted(cursor);
  }
}

// The event reduced into the live projection in place, when the live projection already holds
// the stored record as it is now: the store's copy then adds nothing, and merging it again would
// only cost a read and a merge of the whole timeline per event (and bring back, as second rows,
// the stored versions of rows the live timeline has grown since). The live service's state is
// laid over the projection as the full path does; the rows, terminal text and executions stay
// in place instead of being copied through the merge, the terminal text trimmed at its ends as the
// merge trims it. False, with nothing changed, when the live projection is not known to be current
// or holds terminal streams the merge would drop.
bool LiveSession::reduceInPlace(LiveEventHost& host, const EventPtr& event,
                                const StoredRevision& storeRevision) {
  // The overlay of the live service over the projection's own controller and runtime: what the
  // full path makes of the stored record's, which the live projection holds.
  data::ProjectionSnapshot stub;
  if (!readCurrentLiveProjection(storeRevision, [&](const data::ProjectionSnapshot& live) {
        stub.Runtime = live.Runtime;
        stub.Controller = live.Controller;
      })) {
    return false;
  }
  data::ProjectionSnapshot overlay = host.overlayLiveService(std::move(stub));
  const std::optional<data::ControllerSnapshot> liveController = host.liveController();

  bool current = false, changed = false;
  std::optional<protocol::AIStatusEvent> status;
  const bool applied =
      withCurrentLiveProjection(storeRevision, [&](data::ProjectionSnapshot& live) -> size_t {
        const size_t rowCount = live.LogEntries.size();
        if (!terminalStreamsSurviveMerge(live.RawTerminalByStream)) return rowCount;
        current = true;
        const data::ControllerSnapshot keptController = live.Controller;
        const data::SessionRuntime keptRuntime = live.Runtime;
        auto rows = std::move(live.LogEntries);
        auto terminal = std::move(live.RawTerminalByStream);
        auto trimmed = trimTerminalInPlace(terminal);
        auto executions = std::move(live.TerminalExecutions);
        data::ProjectionSnapshot merged = host.mergeForCache(std::move(overlay), std::move(live));
        merged.LogEntries = std::move(rows);
        merged.RawTerminalByStream = std::move(terminal);
        merged.TerminalExecutions = std::move(executions);
        auto update = projection::ApplyEventToProjection(std::move(merged), event);
        changed = update.Changed;
        status = projection::AIStatusEventForBackendEvent(
            sessionID_, liveController ? &*liveController : nullptr, update.Snapshot, event.get());
        live = std::move(update.Snapshot);
        if (changed) {
          live = projection::NormalizeProjectionSnapshot(std::move(live));
        } else {
          // An event that changes nothing leaves the live projection as it was.
          live.Controller = keptController;
          live.Runtime = keptRuntime;
          restoreTerminalEnds(live.RawTerminalByStream, std::move(trimmed));
        }
        return update.KeptRows;
      });
  if (!applied || !current) return false;
  if (changed) host.persistLive();
  if (status) queueStatus(host, protocol::MakeEvent(std::move(*status)));
  if (changed) {
    if (int64_t cursor = eventCursorFromEvent(event); cursor > 0) markPersisted(cursor);
  }
  return true;
}

void LiveSession::queueStatus(const LiveEventHost& host, EventPtr status) {
  // Under the timeline lock: delivered after it, behind the event it follows.
  status = stampForResume(status, host.listenerCount());
  queueDelivery(std::move(status), false);
}

}  // namespace quarvel::session
