#pragma once
// What a session's live timeline and the persistence worker that saves it know of each other:
// the store revision a timeline is known to hold, and the source the worker takes a timeline
// from when it saves.

#include <cstdint>
#include <optional>

#include "data/records.h"
#include "data/store.h"

namespace quarvel::session {

// One revision of a session's record in one store (data::SessionRevisionStore).
struct StoredRevision {
  const data::Store* Store = nullptr;
  uint64_t Revision = 0;
  bool operator==(const StoredRevision&) const = default;
};

// A stored timeline read before a session's timeline lock is taken, with the store revision read
// just before it: while the store's revision has not moved, nobody wrote the record since, so it
// is still the stored one. A slow read (or its retry wait) then holds up only its reader.
struct StoredReadAhead {
  StoredRevision revision;
  data::ProjectionSnapshot stored;
};

// A timeline that lives elsewhere and changes often (a session's live projection): the worker
// takes it only when it saves, and tells it which store revisions its save moved between.
class liveProjectionSource {
 public:
  virtual ~liveProjectionSource() = default;
  // The timeline to save, or none; valid until the next call, which the worker never makes
  // while a save of that session runs.
  virtual const data::ProjectionSnapshot* snapshotForSave() = 0;
  // How many leading rows of the timeline the last snapshotForSave returned are those of the
  // timeline it returned before, or of the stored record it was installed from (0 after a first
  // call without one, or when the timeline was replaced whole in between): the worker's next
  // save writes only the rows after them.
  virtual size_t keptRowsOfLastSnapshot() = 0;
  // When the kept rows of the last snapshotForSave are rows a read of the whole stored record
  // returned (a timeline installed from the store, not yet saved), the revision of that read:
  // the store may then keep them in place (data::WithReadLogEntries).
  virtual std::optional<StoredRevision> readRevisionOfLastSnapshot() { return std::nullopt; }
  virtual void savedAtRevision(const StoredRevision& before, const StoredRevision& after) = 0;
  // The save of the timeline last returned starts at store revision before / has ended (after
  // savedAtRevision, when that is called). While it runs, the store may already tell the
  // revision it writes.
  virtual void saveStarted(const StoredRevision& before) { (void)before; }
  virtual void saveEnded() {}
  // Whether the timeline is known to hold the store's record at a revision that another
  // writer's save has since left behind (now is the store's revision): saved as it is, the
  // timeline would undo that write.
  virtual bool behindStore(const StoredRevision& now) {
    (void)now;
    return false;
  }
};

}  // namespace quarvel::session
