#pragma once
// Stateless helpers with which the gateway reads, adjusts, merges and copies session timelines:
// the user's row of a turn, the live service laid over a loaded timeline, the merge rule of a
// timeline cache, store reads with one retry, mirror ids, the cursors of views, the wire form of
// summaries and the redacted preview of client text in log lines.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/records.h"
#include "data/store.h"
#include "gateway/runtime_registry.h"
#include "gateway/runtime_service.h"
#include "platform/fs.h"
#include "projection/agent_state_views.h"
#include "protocol/records.h"
#include "util/clock.h"
#include "util/log_preview.h"

namespace quarvel::gateway {

inline constexpr size_t wsDebugPreviewLimit = util::kLogPreviewLimit;

class NativeBridge;

// The gateway's service seen through the projection views' interface.
class liveServiceView final : public projection::LiveSessionService {
 public:
  explicit liveServiceView(const RuntimeService* svc) : svc_(svc) {}
  projection::RunnerSlotSnapshot RuntimeSnapshot() const override {
    if (!svc_) return {};
    RuntimeSlotSnapshot s = svc_->RuntimeSnapshot();
    return projection::RunnerSlotSnapshot{
        s.Running,       s.CanAcceptInteractiveInput, s.HasActiveTurn,  s.ActiveMeta,
        s.ActiveSession, s.ResumeSessionID,           s.ClaudeLifecycle};
  }
  data::ControllerSnapshot ControllerSnapshot() const override {
    return svc_ ? svc_->ControllerSnapshot() : data::ControllerSnapshot{};
  }
  bool IsRunning() const override { return svc_ && svc_->IsRunning(); }

 private:
  const RuntimeService* svc_;
};

// (projection, appended).
std::pair<data::ProjectionSnapshot, bool> appendUserProjectionEntry(
    data::ProjectionSnapshot projection, std::string_view sessionID, const std::string& text,
    const std::string& label, std::string_view connectionID, std::string_view remoteAddr,
    const std::vector<data::TimelineAttachment>& attachments, util::Time now);

// The timeline with the live controller and runner state laid over it, when the service has any.
data::ProjectionSnapshot withRuntimeSnapshot(const RuntimeService* service,
                                             data::ProjectionSnapshot snapshot);
data::ProjectionSnapshot finalizeProjectionSnapshotForRuntimeService(
    std::string_view sessionID, const RuntimeService* service, data::ProjectionSnapshot loaded);
data::ProjectionSnapshot mergeProjectionSnapshotsForCache(data::ProjectionSnapshot current,
                                                          data::ProjectionSnapshot incoming);
std::pair<data::ProjectionSnapshot, bool> projectionWithResumeRuntimeMeta(
    data::ProjectionSnapshot projection, const protocol::RuntimeMeta& meta);
// An independent copy (value types share nothing).
inline data::ProjectionSnapshot cloneProjectionSnapshot(const data::ProjectionSnapshot& s) {
  return s;
}

// The stored record, read once more under a fresh short context when the first read met a
// cancelled or expired one; (empty, false) with a WARN line when it cannot be read.
std::pair<data::SessionRecord, bool> readSessionRecordForProjection(
    data::Store* store, const util::ContextPtr& ctx, std::string_view sessionID,
    std::string_view connectionID, std::string_view remoteAddr, util::Duration retryTimeout,
    const util::Clock& clock);
// The stored projection as it is, or an empty one with both terminal streams.
data::ProjectionSnapshot readProjectionFromSessionStoreRaw(
    data::Store* store, const util::ContextPtr& ctx, std::string_view sessionID,
    std::string_view connectionID, std::string_view remoteAddr, util::Duration retryTimeout,
    const util::Clock& clock);
// The stored projection, an own Claude session completed from its native session; an empty one
// with both terminal streams when nothing was found.
data::ProjectionSnapshot readProjectionFromSessionStore(
    data::Store* store, NativeBridge& bridge, const util::ContextPtr& ctx,
    std::string_view sessionID, std::string_view connectionID, std::string_view remoteAddr,
    util::Duration retryTimeout, const util::Clock& clock);
data::ProjectionSnapshot emptyProjectionSnapshot();

// The session's revision in the store; none when the store does not tell revisions.
std::optional<StoredRevision> currentStoredRevision(data::Store* store, std::string_view sessionID);
// The timeline read ahead when the store's revision has not moved since; none otherwise.
std::optional<data::ProjectionSnapshot> storedIfCurrent(std::optional<StoredReadAhead> ahead,
                                                        data::Store* store,
                                                        std::string_view sessionID);

// For a service running this very session: the base merged with the runtime's timeline as a
// native mirror (rows in time order); otherwise the normalised base.
data::ProjectionSnapshot mergeProjectionWithOptionalRuntime(data::ProjectionSnapshot base,
                                                            data::ProjectionSnapshot runtime,
                                                            const RuntimeService* service,
                                                            std::string_view sessionID);
// Whether a stored Codex thread mirror still matches its source file (size, modification time
// and entry count); false for every other record and when the file cannot be read.
bool codexMirrorCacheMatchesSource(const data::SessionRecord& record,
                                   platform::FileSystem& fs = platform::OsFS());
// Whether the session runs: the service runs this very session, or, for sessions the system
// does not run itself (external or mirrors), the stored state says so.
bool sessionRecordRuntimeAlive(const data::SessionRecord& record, const RuntimeService* service);

std::string nativeMirrorSourceForSessionID(std::string_view sessionID);
bool isNativeMirrorSessionID(std::string_view sessionID);

struct TaskCursorSnapshot {
  int64_t LatestCursor = 0;
  util::Time LastOutputAt;
};
struct DeltaCursorSnapshot {
  int64_t LatestCursor = 0;
};
TaskCursorSnapshot taskCursorSnapshot(const RuntimeSession* runtime);
DeltaCursorSnapshot deltaCursorSnapshot(const RuntimeSession* runtime);

std::vector<protocol::SessionSummary> toProtocolSummaries(
    const std::vector<data::SessionSummary>& items);

// The timings of one session load, logged in one line when it ends.
struct projectionTraceMetrics {
  int64_t logEntries = 0, diffs = 0, terminalExecutions = 0, stdoutBytes = 0, stderrBytes = 0;
  bool operator==(const projectionTraceMetrics&) const = default;
};
projectionTraceMetrics projectionMetrics(const data::ProjectionSnapshot& projection);

class sessionLoadTrace {
 public:
  sessionLoadTrace(std::string_view connectionID, std::string_view initialSessionID,
                   std::string_view requestedSessionID, std::string_view remoteAddr,
                   std::string_view reason, const util::Clock& clock);
  void Step(std::string_view name);
  // The log line; the same text is logged at INFO by Finish.
  std::string Line(std::string_view finalSessionID, bool activeRuntimeLoad,
                   const projectionTraceMetrics& metrics) const;
  void Finish(std::string_view finalSessionID, bool activeRuntimeLoad,
              const projectionTraceMetrics& metrics) const;

 private:
  struct stage {
    std::string name;
    util::Duration duration;
  };
  std::string connectionID_, initialSessionID_, requestedSessionID_, remoteAddr_, reason_;
  const util::Clock& clock_;
  std::chrono::steady_clock::time_point startedAt_, lastStepAt_;
  std::vector<stage> stages_;
};
using sessionLoadTracePtr = std::shared_ptr<sessionLoadTrace>;
// Both do nothing on a missing trace.
void traceStep(const sessionLoadTracePtr& trace, std::string_view name);
void traceFinish(const sessionLoadTracePtr& trace, std::string_view finalSessionID,
                 bool activeRuntimeLoad, const projectionTraceMetrics& metrics);

// value unless it is blank after trimming, else defaultValue.
std::string fallback(std::string_view value, std::string_view defaultValue);
// util::RedactLogSecrets and util::LogPreview under the gateway's names.
std::string redactLogSecrets(std::string_view value);
std::string wsDebugPreview(std::string_view value);

}  // namespace quarvel::gateway
