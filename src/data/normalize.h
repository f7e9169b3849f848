#pragma once
// The canonical form of every record the store reads or writes: defaults filled, lists trimmed,
// de-duplicated and ordered, adjacent duplicate timeline rows collapsed, the session's source
// inferred, its two runtimes merged and its summary derived again. All are pure functions.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/records.h"

namespace quarvel::data {

ProjectionSnapshot normalizeProjection(ProjectionSnapshot p);
std::vector<SnapshotLogEntry> dedupeAdjacentLogEntries(std::vector<SnapshotLogEntry> rows);
// earlier first
bool equivalentAdjacentLogEntry(const SnapshotLogEntry& earlier, const SnapshotLogEntry& later);
std::string displayLogEntryDedupeKey(const SnapshotLogEntry& row);
std::string snapshotLogEntryDedupeKey(const SnapshotLogEntry& row);
std::string snapshotLogEntryAttachmentDedupeKey(const std::vector<TimelineAttachment>& items);
std::string logEntryDisplayTimestamp(const SnapshotLogEntry& row);
std::string logEntryDisplayText(const SnapshotLogEntry& row);
std::string normalizeLogEntryText(std::string_view text);

// now: the fallback time of a title when the record has no creation time.
SessionRecord normalizeSessionRecord(SessionRecord r, Time now);
SessionRecord normalizeSessionRecordLightweight(SessionRecord r);
std::string inferNativeSource(const SessionRecord& r);
std::string nativeSourceFromValue(std::string_view value);
bool isQuarvelOwnedSummary(const SessionSummary& s);

// ttl <= 0 or a zero now: nothing expires; limit <= 0: no limit.
std::vector<ClientActionRecord> normalizeClientActionRecords(std::vector<ClientActionRecord> items,
                                                             Time now, std::chrono::nanoseconds ttl,
                                                             int64_t limit);
SessionRuntime mergeSessionRuntime(const SessionRuntime& base, const SessionRuntime& overlay);
SessionContext normalizeSessionContext(SessionContext c);
std::vector<std::string> normalizeStringSlice(const std::vector<std::string>& items);
SkillCatalogSnapshot normalizeSkillCatalogSnapshot(SkillCatalogSnapshot s);
MemoryCatalogSnapshot normalizeMemoryCatalogSnapshot(MemoryCatalogSnapshot s);
std::vector<SkillDefinition> normalizeSkillCatalog(const std::vector<SkillDefinition>& items);
std::vector<MemoryItem> normalizeMemoryCatalog(const std::vector<MemoryItem>& items);
std::vector<PermissionRule> normalizePermissionRules(const std::vector<PermissionRule>& items);

// What the store remembers of a session between operations.
struct sessionRecordMeta {
  SessionSummary Summary;
  std::vector<ClientActionRecord> ClientActions;
  data::SessionContext SessionContext;
  bool SessionContextSet = false;
};

sessionRecordMeta sessionMetaFromRecord(const SessionRecord& r, Time now);
sessionRecordMeta sessionMetaFromLightweightRecord(const SessionRecord& r);

}  // namespace quarvel::data
