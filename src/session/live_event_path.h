#pragma once
// What a live session needs of whoever serves it while a runtime event passes through it on its
// way to the listeners, the replay ring, the push service, the timeline and the store. The
// session does the reduction, the stamping and the order; the host delivers, reads and writes.

#include <cstddef>
#include <optional>
#include <string>

#include "data/records.h"
#include "protocol/event.h"
#include "session/live_projection_source.h"
#include "session/requests.h"

namespace quarvel::session {

class LiveEventHost {
 public:
  virtual ~LiveEventHost() = default;

  // ---- Delivery.
  // Hands a stamped event to the session's listeners and, when push is set, to the push service.
  // Called with no lock of the session held.
  virtual void deliver(const protocol::EventPtr& event, bool push) = 0;
  virtual size_t listenerCount() const = 0;

  // ---- The store.
  // The stored record's revision, when the store tells revisions.
  virtual std::optional<StoredRevision> storedRevision() = 0;
  // The stored record's timeline (empty when it cannot be read).
  virtual data::ProjectionSnapshot readStored() = 0;
  // Saves the projection, which holds the stored record at storeRevision when one is given;
  // the live timeline becomes it.
  virtual void persist(data::ProjectionSnapshot projection,
                       std::optional<StoredRevision> storeRevision) = 0;
  // Saves the live timeline as it is now (the worker takes it from the session).
  virtual void persistLive() = 0;

  // ---- The live service.
  // The projection with the live service's state laid over its controller and runtime.
  virtual data::ProjectionSnapshot overlayLiveService(data::ProjectionSnapshot projection) = 0;
  // The live service's controller, when a service runs.
  virtual std::optional<data::ControllerSnapshot> liveController() = 0;
  // The live service's state that overlayLiveService and liveController read, taken before
  // them: equal keys give equal answers. None when the host cannot tell (nothing is reused).
  virtual std::optional<LiveServiceKey> liveServiceKey() { return std::nullopt; }
  // Two timelines merged, the incoming one over the current one, as every reader merges them.
  virtual data::ProjectionSnapshot mergeForCache(data::ProjectionSnapshot current,
                                                 data::ProjectionSnapshot incoming) = 0;
  // The stored record with the session's live timeline merged over it, as readers see it.
  virtual data::ProjectionSnapshot withLiveTimeline(data::ProjectionSnapshot stored) = 0;
};

// Builds the resume notice for an event that arrived while no connection listened.
protocol::EventPtr detachedResumeNoticeEvent(const std::string& sessionID,
                                             const protocol::EventPtr& event);

}  // namespace quarvel::session
