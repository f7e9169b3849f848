// The runtime event path inside the live session: every event a session's runtime produces is
// stamped, reduced into the live timeline, saved and delivered here, in cursor order.

#include "session/live_event_path.h"

#include <utility>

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
bool terminalStreamsSurviveMerge(const std::map<std::string, util::SharedText>& raw) {
  return raw.size() == 2 && raw.contains("stdout") && raw.contains("stderr");
}

// Trims each terminal stream in place the way the merge does (so a line ending in white space
// leaves the text as the full path would see it) and returns the untrimmed texts of the streams
// it cut. Only the ends are looked at, and the trimmed text shares the untrimmed one's bytes.
std::map<std::string, util::SharedText> trimTerminalInPlace(
    std::map<std::string, util::SharedText>& raw) {
  std::map<std::string, util::SharedText> cut;
  for (auto& [stream, text] : raw) {
    const auto ends = text.SpaceAtEnds();
    if (ends.lead == 0 && ends.trail == 0) continue;
    util::SharedText trimmed = text.Slice(ends.lead, text.size() - ends.lead - ends.trail);
    cut[stream] = std::exchange(text, std::move(trimmed));
  }
  return cut;
}

// Puts back what trimTerminalInPlace cut, for an event that changed nothing.
void restoreTerminalEnds(std::map<std::string, util::SharedText>& raw,
                         std::map<std::string, util::SharedText> cut) {
  for (auto& [stream, text] : cut) raw[stream] = std::move(text);
}

// The merge of a stored record meets each live execution with its stored twin (the live
// projection holds the stored record here) and trims the twin's texts; an execution whose id is
// blank or has blanks around it is never met as a twin, so such executions take the full path.
bool executionsSurviveMerge(const std::vector<data::TerminalExecution>& executions) {
  for (const auto& e : executions) {
    if (e.ExecutionID.empty() || util::TrimSpace(e.ExecutionID).size() != e.ExecutionID.size())
      return false;
  }
  return true;
}

// What trimExecutionsInPlace cut from one execution: the fields as they were (the output
// streams sharing their bytes with the trimmed ones).
struct TrimmedExecution {
  size_t index = 0;
  std::string command, cwd, startedAt, finishedAt;
  util::SharedText stdoutText, stderrText;
};

bool trimmedAlready(const data::TerminalExecution& e) {
  auto same = [](const std::string& t) { return util::TrimSpace(t).size() == t.size(); };
  auto sameText = [](const util::SharedText& t) {
    const auto ends = t.SpaceAtEnds();
    return ends.lead == 0 && ends.trail == 0;
  };
  return same(e.Command) && same(e.CWD) && same(e.StartedAt) && same(e.FinishedAt) &&
         sameText(e.Stdout) && sameText(e.Stderr);
}

// Trims every execution's texts in place as the merge trims a stored twin's, and returns what
// was cut (only executions that had anything to cut).
std::vector<TrimmedExecution> trimExecutionsInPlace(std::vector<data::TerminalExecution>& execs) {
  std::vector<TrimmedExecution> cut;
  for (size_t i = 0; i < execs.size(); ++i) {
    auto& e = execs[i];
    if (trimmedAlready(e)) continue;
    TrimmedExecution& t = cut.emplace_back();
    t.index = i;
    t.command = e.Command;
    t.cwd = e.CWD;
    t.startedAt = e.StartedAt;
    t.finishedAt = e.FinishedAt;
    e.Command = std::string(util::TrimSpace(e.Command));
    e.CWD = std::string(util::TrimSpace(e.CWD));
    e.StartedAt = std::string(util::TrimSpace(e.StartedAt));
    e.FinishedAt = std::string(util::TrimSpace(e.FinishedAt));
    t.stdoutText = std::exchange(e.Stdout, e.Stdout.TrimmedSpace());
    t.stderrText = std::exchange(e.Stderr, e.Stderr.TrimmedSpace());
  }
  return cut;
}

// Puts back what trimExecutionsInPlace cut, for an event that changed nothing.
void restoreExecutions(std::vector<data::TerminalExecution>& execs,
                       std::vector<TrimmedExecution> cut) {
  for (auto& t : cut) {
    if (t.index >= execs.size()) continue;
    auto& e = execs[t.index];
    e.Command = std::move(t.command);
    e.CWD = std::move(t.cwd);
    e.StartedAt = std::move(t.startedAt);
    e.FinishedAt = std::move(t.finishedAt);
    e.Stdout = std::move(t.stdoutText);
    e.Stderr = std::move(t.stderrText);
  }
}

// A projection's front: all of it but its rows, terminal text and executions.
bool sameFront(const data::ProjectionSnapshot& a, const data::ProjectionSnapshot& b) {
  return a.Kept() == b.Kept() && a.Diffs == b.Diffs && a.CurrentDiff == b.CurrentDiff &&
         a.ReviewGroups == b.ReviewGroups && a.ActiveReviewGroup == b.ActiveReviewGroup;
}

void assignFront(data::ProjectionSnapshot& to, const data::ProjectionSnapshot& from) {
  to.Kept() = from.Kept();
  to.Diffs = from.Diffs;
  to.CurrentDiff = from.CurrentDiff;
  to.ReviewGroups = from.ReviewGroups;
  to.ActiveReviewGroup = from.ActiveReviewGroup;
}

data::ProjectionSnapshot frontOf(const data::ProjectionSnapshot& p) {
  data::ProjectionSnapshot front;
  assignFront(front, p);
  return front;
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

EventPtr LiveSession::stampForResume(EventPtr event, size_t listenerCount) {
  EventPtr marked = projection::MarkSystemBootstrapEvent(event);
  // Only marked holds the event now, so stamping may take it over instead of copying it.
  event.reset();
  if (util::TrimSpace(sessionID_).empty()) return marked;
  EventPtr stamped = appendPending(std::move(marked));
  if (listenerCount == 0) {
    if (EventPtr notice = detachedResumeNoticeEvent(sessionID_, stamped)) {
      (void)appendPending(std::move(notice));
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
        inPlace = terminalStreamsSurviveMerge(live.RawTerminalByStream) &&
                  executionsSurviveMerge(live.TerminalExecutions);
      });
      if (!inPlace) ahead = StoredReadAhead{*revision, host.readStored()};
    }
  }
  {
    std::lock_guard timeline(timelineMu_);
    event = stampForResume(std::move(event), host.listenerCount());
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
  // full path makes of the stored record's, which the live projection holds. The service's key
  // is read before its snapshots, so a reused merge never hides a change.
  const std::optional<LiveServiceKey> key = host.liveServiceKey();
  bool reuse = false;
  data::ProjectionSnapshot stub;
  // The front the merge below starts from, kept to know whether its result may be reused.
  std::optional<data::ProjectionSnapshot> input;
  if (!readCurrentLiveProjection(storeRevision, [&](const data::ProjectionSnapshot& live) {
        reuse = key && mergedFront_ && mergedFront_->key == *key &&
                sameFront(live, mergedFront_->input);
        if (reuse) return;
        stub.Runtime = live.Runtime;
        stub.Controller = live.Controller;
        if (key) input = frontOf(live);
      })) {
    return false;
  }
  std::optional<data::ProjectionSnapshot> overlay;
  std::optional<data::ControllerSnapshot> madeController;
  if (!reuse) {
    overlay = host.overlayLiveService(std::move(stub));
    madeController = host.liveController();
  }
  const std::optional<data::ControllerSnapshot>& liveController =
      reuse ? mergedFront_->controller : madeController;

  bool current = false, changed = false;
  std::optional<protocol::AIStatusEvent> status;
  const bool applied =
      withCurrentLiveProjection(storeRevision, [&](data::ProjectionSnapshot& live) -> size_t {
        const size_t rowCount = live.LogEntries.size();
        if (!terminalStreamsSurviveMerge(live.RawTerminalByStream) ||
            !executionsSurviveMerge(live.TerminalExecutions)) {
          return rowCount;
        }
        // Changed since it was looked at: the full path takes the event.
        if (reuse && !sameFront(live, mergedFront_->input)) return rowCount;
        current = true;
        const data::ControllerSnapshot keptController = live.Controller;
        const data::SessionRuntime keptRuntime = live.Runtime;
        auto rows = std::move(live.LogEntries);
        auto terminal = std::move(live.RawTerminalByStream);
        auto trimmed = trimTerminalInPlace(terminal);
        auto executions = std::move(live.TerminalExecutions);
        auto trimmedExecutions = trimExecutionsInPlace(executions);
        data::ProjectionSnapshot merged;
        if (reuse) {
          merged = std::move(live);
          if (!sameFront(merged, mergedFront_->merged)) assignFront(merged, mergedFront_->merged);
        } else {
          // Reused only when the front did not change since the overlay was made from it.
          if (input && !sameFront(live, *input)) input.reset();
          merged = host.mergeForCache(std::move(*overlay), std::move(live));
          if (input) {
            mergedFront_ = mergedFront{*key, std::move(*input), frontOf(merged), madeController};
          } else {
            mergedFront_.reset();
          }
        }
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
          restoreExecutions(live.TerminalExecutions, std::move(trimmedExecutions));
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
  status = stampForResume(std::move(status), host.listenerCount());
  queueDelivery(std::move(status), false);
}

}  // namespace quarvel::session
