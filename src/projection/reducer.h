#pragma once
// The event reducer: one runtime event of a session into the change it makes to the session's
// timeline. Pure: the snapshot goes in by value, the new one comes out with a flag that says
// whether the event changed anything.

#include <string>
#include <vector>

#include "data/records.h"
#include "projection/attachments.h"
#include "protocol/events.h"

namespace quarvel::projection {

struct ProjectionUpdate {
  data::ProjectionSnapshot Snapshot;
  bool Changed = false;
  // How many leading rows of the timeline the event left as they were (every row when it
  // changed none): a copy of the timeline taken before the event needs only the rows from here
  // on refreshed. Never more than the rows the timeline holds after the event.
  size_t KeptRows = 0;
};

// The snapshot is normalised first and returned normalised on every path. No event, an event
// the timeline does not record, or a thinking event without content changes nothing.
ProjectionUpdate ApplyEventToProjection(data::ProjectionSnapshot snapshot,
                                        const protocol::EventValue* event,
                                        const AttachmentHost& host = HostAttachmentHost());
inline ProjectionUpdate ApplyEventToProjection(data::ProjectionSnapshot snapshot,
                                               const protocol::EventPtr& event,
                                               const AttachmentHost& host = HostAttachmentHost()) {
  return ApplyEventToProjection(std::move(snapshot), event.get(), host);
}

data::SnapshotContext thinkingSnapshotContextFromEvent(const protocol::ThinkingEvent& event);
// Replaces, at its own place, the newest "thinking" row of the same context id; false when
// there is none (or the id is blank). replacedAt, when given, receives the replaced row's index.
bool upsertThinkingLogEntry(std::vector<data::SnapshotLogEntry>& entries,
                            data::SnapshotLogEntry entry, size_t* replacedAt = nullptr);
// Replaces the first diff with the same context id, else the same path; else appends.
void upsertSnapshotDiff(std::vector<data::DiffContext>& diffs, data::DiffContext diff);

}  // namespace quarvel::projection
