#pragma once
// The interface through which the rest of the system reaches the session store, and the
// optional single-purpose interfaces an implementation may also offer. A caller holding a Store
// asks for an optional one with dynamic_cast (see StoreAs) and falls back when it is missing.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "data/records.h"
#include "util/context.h"
#include "util/error.h"

namespace quarvel::data {

using util::ContextPtr;
using util::Result;
using util::Status;

struct PushToken {
  std::string Token;
  std::string Platform;
};

class Store {
 public:
  virtual ~Store() = default;
  virtual Result<SessionSummary> CreateSession(const ContextPtr& ctx, const std::string& title) = 0;
  virtual Status DeleteSession(const ContextPtr& ctx, const std::string& sessionID) = 0;
  virtual Result<MemoryCatalogSnapshot> GetMemoryCatalogSnapshot(const ContextPtr& ctx) = 0;
  virtual Result<PermissionRuleSnapshot> GetPermissionRuleSnapshot(const ContextPtr& ctx) = 0;
  virtual Result<PushToken> GetPushToken(const ContextPtr& ctx, const std::string& sessionID) = 0;
  virtual Result<SessionRecord> GetSession(const ContextPtr& ctx, const std::string& sessionID) = 0;
  virtual Result<SkillCatalogSnapshot> GetSkillCatalogSnapshot(const ContextPtr& ctx) = 0;
  virtual Result<std::vector<MemoryItem>> ListMemoryCatalog(const ContextPtr& ctx) = 0;
  virtual Result<std::vector<SessionSummary>> ListSessions(const ContextPtr& ctx) = 0;
  virtual Result<std::vector<SkillDefinition>> ListSkillCatalog(const ContextPtr& ctx) = 0;
  // Records the action; true when its id was already recorded (a duplicate).
  virtual Result<bool> MarkClientAction(const ContextPtr& ctx, const std::string& sessionID,
                                        const ClientActionRecord& action,
                                        std::chrono::nanoseconds ttl, int limit) = 0;
  // Declared for completeness; nothing calls it.
  virtual Status SaveMemoryCatalog(const ContextPtr& ctx, const std::vector<MemoryItem>& items) = 0;
  virtual Status SaveMemoryCatalogSnapshot(const ContextPtr& ctx,
                                           const MemoryCatalogSnapshot& snapshot) = 0;
  virtual Status SavePermissionRuleSnapshot(const ContextPtr& ctx,
                                            const PermissionRuleSnapshot& snapshot) = 0;
  virtual Result<SessionSummary> SaveProjection(const ContextPtr& ctx, const std::string& sessionID,
                                                const ProjectionSnapshot& projection) = 0;
  virtual Status SavePushToken(const ContextPtr& ctx, const std::string& sessionID,
                               const std::string& token, const std::string& platform) = 0;
  // Declared for completeness; nothing calls it.
  virtual Status SaveSkillCatalog(const ContextPtr& ctx,
                                  const std::vector<SkillDefinition>& items) = 0;
  virtual Status SaveSkillCatalogSnapshot(const ContextPtr& ctx,
                                          const SkillCatalogSnapshot& snapshot) = 0;
  virtual Result<SessionSummary> UpsertSession(const ContextPtr& ctx,
                                               const SessionRecord& record) = 0;

  // Whether the store offers the optional interface it implements (see StoreAs); a store that
  // implements one may still withhold it, as test doubles do to exercise the fallbacks.
  virtual bool Offers(const std::type_info& optionalInterface) const {
    (void)optionalInterface;
    return true;
  }
};

// ---- Save options
// --------------------------------------------------------------------------------

struct ProjectionSaveOptions {
  // When present, a save or append sets the summary's jsonlSyncEntryCount to it.
  std::optional<int64_t> JSONLSyncEntryCount;
  // When present: the timeline's first Rows rows are those that the save which left the
  // session at store revision Revision (SessionRevisionStore) wrote. A store that can tell that
  // save was the session's last change writes only the rows after them; otherwise the hint is
  // ignored. What is stored is the same either way.
  struct keptLogEntries {
    uint64_t Revision = 0;
    int64_t Rows = 0;
  };
  std::optional<keptLogEntries> KeptLogEntries;
  // When present: the timeline's first Rows rows are, unchanged, rows that a read of the whole
  // session returned at store revision Revision (nothing of this process saved them). A store
  // that can tell its files still hold exactly those rows, in the form a save would give
  // them, writes only the rows after them; otherwise the hint is ignored. What is stored is the
  // same either way. Apart from KeptLogEntries, which speaks of rows as a save was given them:
  // a timeline with adjacent repeats is saved without them, so its rows are not the file's.
  std::optional<keptLogEntries> ReadLogEntries;
};

using ProjectionSaveOption = std::function<void(ProjectionSaveOptions&)>;

ProjectionSaveOption WithJSONLSyncEntryCount(int64_t count);
ProjectionSaveOption WithKeptLogEntries(uint64_t revision, int64_t rows);
ProjectionSaveOption WithReadLogEntries(uint64_t revision, int64_t rows);

// A fresh options record with the options applied in order (empty ones skipped).
ProjectionSaveOptions ApplyProjectionSaveOptions(const std::vector<ProjectionSaveOption>& opts);

// ---- Optional interfaces
// -------------------------------------------------------------------------

class ProjectionOptionStore {
 public:
  virtual ~ProjectionOptionStore() = default;
  virtual Result<SessionSummary> SaveProjectionWithOptions(
      const ContextPtr& ctx, const std::string& sessionID, const ProjectionSnapshot& projection,
      const std::vector<ProjectionSaveOption>& opts = {}) = 0;
};

class SessionSummaryStore {
 public:
  virtual ~SessionSummaryStore() = default;
  virtual Result<SessionSummary> GetSessionSummary(const ContextPtr& ctx,
                                                   const std::string& sessionID) = 0;
};

class NativeSessionDeletionStore {
 public:
  virtual ~NativeSessionDeletionStore() = default;
  virtual Result<NativeSessionDeletionSet> DeletedNativeSessionIDs(const ContextPtr& ctx) = 0;
};

class SessionLogEntryAppendStore {
 public:
  virtual ~SessionLogEntryAppendStore() = default;
  virtual Result<SessionSummary> AppendSessionLogEntries(
      const ContextPtr& ctx, const std::string& sessionID,
      const std::vector<SnapshotLogEntry>& entries,
      const std::vector<ProjectionSaveOption>& opts = {}) = 0;
};

class SessionHistoryWindowStore {
 public:
  virtual ~SessionHistoryWindowStore() = default;
  virtual Result<SessionHistoryWindow> GetSessionHistoryWindow(
      const ContextPtr& ctx, const SessionHistoryWindowRequest& req) = 0;
};

class SessionRuntimeMetaStore {
 public:
  virtual ~SessionRuntimeMetaStore() = default;
  virtual Result<SessionRuntimeMetadata> GetSessionRuntimeMetadata(
      const ContextPtr& ctx, const std::string& sessionID) = 0;
};

class SessionDiffPageStore {
 public:
  virtual ~SessionDiffPageStore() = default;
  virtual Result<SessionDiffPage> GetSessionDiffPage(const ContextPtr& ctx,
                                                     const SessionDiffPageRequest& req) = 0;
};

class SessionTerminalRangeStore {
 public:
  virtual ~SessionTerminalRangeStore() = default;
  virtual Result<SessionTerminalRange> GetSessionTerminalRange(
      const ContextPtr& ctx, const SessionTerminalRangeRequest& req) = 0;
};

class SessionTerminalExecutionPageStore {
 public:
  virtual ~SessionTerminalExecutionPageStore() = default;
  virtual Result<SessionTerminalExecutionPage> GetSessionTerminalExecutionPage(
      const ContextPtr& ctx, const SessionTerminalExecutionPageRequest& req) = 0;
};

class SessionTerminalExecutionStore {
 public:
  virtual ~SessionTerminalExecutionStore() = default;
  virtual Result<SessionTerminalExecutionSnapshot> GetSessionTerminalExecution(
      const ContextPtr& ctx, const SessionTerminalExecutionRequest& req) = 0;
};

class SessionContextStore {
 public:
  virtual ~SessionContextStore() = default;
  virtual Result<SessionContextSnapshot> GetSessionContext(const ContextPtr& ctx,
                                                           const std::string& sessionID) = 0;
  virtual Result<SessionSummary> SaveSessionContext(const ContextPtr& ctx,
                                                    const SessionContextSnapshot& snapshot) = 0;
};

class SessionPermissionRuleStore {
 public:
  virtual ~SessionPermissionRuleStore() = default;
  virtual Result<SessionPermissionRuleSnapshot> GetSessionPermissionRuleSnapshot(
      const ContextPtr& ctx, const std::string& sessionID) = 0;
  virtual Result<SessionSummary> SaveSessionPermissionRuleSnapshot(
      const ContextPtr& ctx, const SessionPermissionRuleSnapshot& snapshot) = 0;
};

// A count that moves with every operation of this process that may change a session's stored
// record (the first write of a session moves it from 0). Equal counts at two moments mean that
// nobody changed the record in between, so a copy read at the first moment is still current.
class SessionRevisionStore {
 public:
  virtual ~SessionRevisionStore() = default;
  virtual uint64_t SessionRevision(const std::string& sessionID) = 0;
};

// The optional interface I of a store, or nullptr when it does not offer it.
template <class I>
I* StoreAs(Store* store) {
  I* found = dynamic_cast<I*>(store);
  return found && store->Offers(typeid(I)) ? found : nullptr;
}

}  // namespace quarvel::data
