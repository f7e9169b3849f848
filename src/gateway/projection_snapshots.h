#pragma once
// Stateless helpers with which the gateway reads, adjusts, merges and copies session timelines:
// the user's row of a turn, the live service laid over a loaded timeline, the merge rule of a
// timeline cache, store reads with one retry, mirror ids, the cursors of views, the wire form of
// summaries and the redacted preview of client text in log lines.

#include <optional>
#include <string>
#include <vector>

#include "data/records.h"
#include "data/store.h"
#include "gateway/runtime_registry.h"
#include "gateway/runtime_service.h"
#include "protocol/records.h"

namespace quarvel::gateway {

inline constexpr size_t wsDebugPreviewLimit = 240;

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
data::ProjectionSnapshot emptyProjectionSnapshot();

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

// value unless it is blank after trimming, else defaultValue.
std::string fallback(std::string_view value, std::string_view defaultValue);
std::string redactLogSecrets(std::string_view value);
std::string wsDebugPreview(std::string_view value);

}  // namespace quarvel::gateway
