#pragma once
// One connection's toolkit for session records and timelines: which source serves a read (the
// connection's projection cache, the stored runtime metadata, the stored history windows, the
// full stored record, the native history or the live runtime session), the connection's cache of
// timelines it changed or loaded, and the hand-over of a changed timeline for persistence.
// Safe from the connection's loop task and its background tasks at once.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "data/records.h"
#include "data/store.h"
#include "gateway/runtime_registry.h"
#include "gateway/runtime_service.h"
#include "platform/fs.h"
#include "util/context.h"
#include "util/error.h"

namespace quarvel::gateway {

class Handler;

// The connection's selected session and the handles it holds, read together.
struct ConnectionSelection {
  std::string SessionID;
  RuntimeServicePtr Service;
  RuntimeSessionPtr Runtime;
};

// A history window and whether it may be used.
struct loadedSessionHistoryWindow {
  data::SessionHistoryWindow window;
  bool ok = false;
};

class ConnectionRecords {
 public:
  ConnectionRecords(Handler& h, util::ContextPtr connectionCtx, std::string connectionID,
                    std::string remoteAddr, platform::FileSystem& fs = platform::OsFS());

  // ---- The connection's selection, read by other tasks as one consistent copy.
  ConnectionSelection selection() const;
  // Makes `id` (trimmed) the selected session with its handles. Leaving a session drops its
  // cached timeline: other devices may extend the session meanwhile, and a later change made
  // from the stale copy would overwrite their rows when saved.
  void select(std::string_view id, RuntimeServicePtr service, RuntimeSessionPtr runtime);

  // ---- The projection cache. Values are normalised private copies; callers get copies.
  // Stores the projection (merged with the cached one when merge is on); with merge off it also
  // becomes the latest projection of the session's live entry, when there is one.
  data::ProjectionSnapshot cacheProjection(std::string_view id, data::ProjectionSnapshot projection,
                                           bool merge);
  std::pair<data::ProjectionSnapshot, bool> cachedProjection(std::string_view id) const;
  // Drops a session's entry: the connection left it, and other devices may extend it meanwhile.
  void evictProjection(std::string_view id);
  size_t cachedProjectionCount() const;

  // Caches (merging), updates the live entry and queues the save (at once when forced).
  void persistProjection(std::string_view id, data::ProjectionSnapshot projection, bool force);
  void persistProjectionNow(std::string_view id, data::ProjectionSnapshot projection) {
    persistProjection(id, std::move(projection), true);
  }

  // ---- Timelines.
  // A fresh context with the projection read limit, depending on nothing else.
  std::pair<util::ContextPtr, std::function<void()>> sessionProjectionContext() const;
  data::ProjectionSnapshot finalizeProjectionSnapshotForService(std::string_view id,
                                                                const RuntimeService* service,
                                                                data::ProjectionSnapshot loaded);
  // The stored record without rows as a timeline; (empty, false) with a WARN line on failure.
  std::pair<data::ProjectionSnapshot, bool> readProjectionFromRuntimeMetadata(std::string_view id);
  // Cache, else the runtime metadata for a session running right now, else the full stored
  // record completed from its transcript; then the live service and the live timeline.
  data::ProjectionSnapshot buildProjectionSnapshotForService(std::string_view id,
                                                             const RuntimeServicePtr& service);
  // Cache, else the stored timeline as it is (the one read ahead while it is current); then the
  // live completion.
  data::ProjectionSnapshot buildRawProjectionSnapshotForService(
      std::string_view id, const RuntimeServicePtr& service,
      std::optional<StoredReadAhead> ahead = std::nullopt);
  // The stored timeline that buildRawProjectionSnapshotForService would read, read now, before
  // the caller takes the session's timeline lock; none when the cache holds the session or the
  // store tells no revisions (the build then reads it itself).
  std::optional<StoredReadAhead> readRawProjectionAhead(std::string_view id);
  // Cache, else the stored runtime metadata; then the live completion. Never a full read.
  data::ProjectionSnapshot buildMetadataProjectionSnapshotForService(
      std::string_view id, const RuntimeServicePtr& service);
  data::ProjectionSnapshot buildProjectionSnapshotFor(std::string_view id);
  data::ProjectionSnapshot buildProjectionSnapshotForMutation(std::string_view action,
                                                              std::string_view id);

  // ---- Runtime handles.
  // The selected session's handles, else the registry's entry (created when missing), else
  // none with the connection's own service.
  std::pair<RuntimeSessionPtr, RuntimeServicePtr> runtimeForSession(std::string_view id);
  // Whether a live runner is running exactly this session right now.
  bool activeRuntimeRecord(std::string_view id) const;

  // ---- Stored records.
  util::Result<data::SessionRecord> loadStoredSessionRecordForRequest(std::string_view id);
  util::Result<data::SessionRecord> loadSessionRecordForRequest(std::string_view id);
  util::Result<data::SessionRecord> loadSessionDeltaRecord(std::string_view id);

  // ---- History windows.
  struct historyWindowRead {
    data::SessionHistoryWindow window;
    bool present = false;  // the store offers windows
    std::optional<util::Error> err;
  };
  historyWindowRead loadSessionHistoryWindow(std::string_view id, int64_t before, int64_t limit);
  util::Result<loadedSessionHistoryWindow> loadUsableSessionHistoryWindow(std::string_view id,
                                                                          int64_t before,
                                                                          int64_t limit);
  bool canUseLoadedSessionHistoryWindow(const data::SessionRecord& record) const;

  // ---- Session context and metadata.
  util::Result<data::SessionContext> readSessionContextForAction(std::string_view action,
                                                                 std::string_view id);
  std::string lookupClaudeSessionUUID(std::string_view id);
  void updateProjectionMeta(const data::SessionRecord& record);

  Handler& handler() const { return h_; }
  // The connection's own context (full record loads end with the connection).
  const util::ContextPtr& context() const { return ctx_; }
  const std::string& connectionID() const { return connectionID_; }
  const std::string& remoteAddr() const { return remoteAddr_; }

 private:
  data::ProjectionSnapshot liveCompletion(std::string_view id, const RuntimeService* service,
                                          data::ProjectionSnapshot loaded);
  util::ContextPtr detached() const { return util::WithoutCancel(ctx_); }

  Handler& h_;
  const util::ContextPtr ctx_;
  const std::string connectionID_;
  const std::string remoteAddr_;
  platform::FileSystem& fs_;

  mutable std::mutex selMu_;  // guards sel_
  ConnectionSelection sel_;

  mutable std::mutex cacheMu_;  // guards cache_
  std::map<std::string, data::ProjectionSnapshot, std::less<>> cache_;
};

}  // namespace quarvel::gateway
