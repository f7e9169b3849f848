/*
 * Declares one object that plays the base store and its optional interfaces at once, next to the
 * controls a test uses to steer and inspect it. A test sets up data, withheld interfaces, failures
 * or a hook, passes the object to the code under test, then reads back the calls and the saved
 * options. Both sides may run on different threads, since they share their state under a single
 * mutex. The private enter and find are the common path behind the interface methods.
 */
#pragma once
// An in-memory session store that implements every optional interface and can withhold any of
// them (StoreAs then answers nullptr), so callers' fallbacks run. Every call is recorded by name,
// and a test can make the next calls of a method fail.

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "data/store.h"

namespace quarvel::testing {

// Inherits the optional interfaces directly, so the object always has them as base classes.
// Withholding one changes only what Offers answers; its methods still work when called.
class FakeStore final : public data::Store,
                        public data::ProjectionOptionStore,
                        public data::SessionSummaryStore,
                        public data::NativeSessionDeletionStore,
                        public data::SessionLogEntryAppendStore,
                        public data::SessionHistoryWindowStore,
                        public data::SessionRuntimeMetaStore,
                        public data::SessionDiffPageStore,
                        public data::SessionTerminalRangeStore,
                        public data::SessionTerminalExecutionPageStore,
                        public data::SessionTerminalExecutionStore,
                        public data::SessionContextStore,
                        public data::SessionPermissionRuleStore {
 public:
  using ContextPtr = util::ContextPtr;
  template <class T>
  using Result = util::Result<T>;
  using Status = util::Status;

  // Capabilities: withhold or offer again one optional interface.
  template <class I>
  void Withhold() {
    // The key is the interface type itself, so it must be the same type that Offers is later asked
    // about. Withholding it twice has no further effect.
    std::lock_guard lk(mu_);
    withheld_.insert(std::type_index(typeid(I)));
  }
  template <class I>
  void Offer() {
    std::lock_guard lk(mu_);
    // Does nothing when the interface is not withheld. After WithholdAll it brings back a single
    // interface, which lets a test check one fallback at a time.
    withheld_.erase(std::type_index(typeid(I)));
  }
  // Withholds every optional interface: a store with the base interface only.
  void WithholdAll();
  // Looked up afresh on each call, so a test can withhold an interface while the store is in use.
  bool Offers(const std::type_info& optionalInterface) const override;

  // The next `times` calls of the method named (e.g. "GetSession") fail with err.
  void FailNext(const std::string& method, util::Error err, int times = 1);
  // Names of the methods called, in order.
  std::vector<std::string> Calls() const;
  // Includes calls that failed with an injected error, since the name is recorded before the
  // failure is chosen. A call still inside its hook is not counted yet.
  size_t CallCount(const std::string& method) const;
  // Runs at the start of every call, before an injected failure, with no lock held (a test
  // can hold a call there).
  void OnCall(std::function<void(const std::string& method)> hook);
  // The options of the last SaveProjectionWithOptions, applied.
  data::ProjectionSaveOptions LastSaveOptions() const;
  // Stores a record as it is (no normalisation).
  void Put(const data::SessionRecord& record);
  // The native sessions the user deleted, as DeletedNativeSessionIDs answers them.
  void SetDeletedNativeSessions(data::NativeSessionDeletionSet deleted) {
    // Set directly, without passing through enter, so it does not show up in Calls.
    std::lock_guard lk(mu_);
    deleted_ = std::move(deleted);
  }

  // data::Store
  Result<data::SessionSummary> CreateSession(const ContextPtr& ctx,
                                             const std::string& title) override;
  // Fails when the ID is unknown, so a second delete of the same session is an error.
  Status DeleteSession(const ContextPtr& ctx, const std::string& sessionID) override;
  Result<data::MemoryCatalogSnapshot> GetMemoryCatalogSnapshot(const ContextPtr& ctx) override;
  Result<data::PermissionRuleSnapshot> GetPermissionRuleSnapshot(const ContextPtr& ctx) override;
  // Answers an empty token, not an error, when none was saved.
  Result<data::PushToken> GetPushToken(const ContextPtr& ctx,
                                       const std::string& sessionID) override;
  // The record is a copy; changing it has no effect until it is saved again.
  Result<data::SessionRecord> GetSession(const ContextPtr& ctx,
                                         const std::string& sessionID) override;
  Result<data::SkillCatalogSnapshot> GetSkillCatalogSnapshot(const ContextPtr& ctx) override;
  // The items of the catalog snapshot; both getters read the same stored value.
  Result<std::vector<data::MemoryItem>> ListMemoryCatalog(const ContextPtr& ctx) override;
  // Sorted by session ID as text.
  Result<std::vector<data::SessionSummary>> ListSessions(const ContextPtr& ctx) override;
  Result<std::vector<data::SkillDefinition>> ListSkillCatalog(const ContextPtr& ctx) override;
  // True means the action was seen before, false that it is new. The ttl is ignored.
  Result<bool> MarkClientAction(const ContextPtr& ctx, const std::string& sessionID,
                                const data::ClientActionRecord& action,
                                std::chrono::nanoseconds ttl, int limit) override;
  // Leaves the snapshot's fields other than its items alone.
  Status SaveMemoryCatalog(const ContextPtr& ctx,
                           const std::vector<data::MemoryItem>& items) override;
  Status SaveMemoryCatalogSnapshot(const ContextPtr& ctx,
                                   const data::MemoryCatalogSnapshot& snapshot) override;
  Status SavePermissionRuleSnapshot(const ContextPtr& ctx,
                                    const data::PermissionRuleSnapshot& snapshot) override;
  // Creates the session when it does not exist.
  Result<data::SessionSummary> SaveProjection(const ContextPtr& ctx, const std::string& sessionID,
                                              const data::ProjectionSnapshot& projection) override;
  Status SavePushToken(const ContextPtr& ctx, const std::string& sessionID,
                       const std::string& token, const std::string& platform) override;
  Status SaveSkillCatalog(const ContextPtr& ctx,
                          const std::vector<data::SkillDefinition>& items) override;
  Status SaveSkillCatalogSnapshot(const ContextPtr& ctx,
                                  const data::SkillCatalogSnapshot& snapshot) override;
  // Inserts or replaces the record whole, under the ID in its summary.
  Result<data::SessionSummary> UpsertSession(const ContextPtr& ctx,
                                             const data::SessionRecord& record) override;

  // Optional interfaces
  Result<data::SessionSummary> SaveProjectionWithOptions(
      const ContextPtr& ctx, const std::string& sessionID,
      const data::ProjectionSnapshot& projection,
      const std::vector<data::ProjectionSaveOption>& opts = {}) override;
  Result<data::SessionSummary> GetSessionSummary(const ContextPtr& ctx,
                                                 const std::string& sessionID) override;
  Result<data::NativeSessionDeletionSet> DeletedNativeSessionIDs(const ContextPtr& ctx) override;
  // Needs an existing session, unlike the projection saves, and ignores opts.
  Result<data::SessionSummary> AppendSessionLogEntries(
      const ContextPtr& ctx, const std::string& sessionID,
      const std::vector<data::SnapshotLogEntry>& entries,
      const std::vector<data::ProjectionSaveOption>& opts = {}) override;
  // Answers a slice of the log with its start index and the total, and a record without log rows.
  Result<data::SessionHistoryWindow> GetSessionHistoryWindow(
      const ContextPtr& ctx, const data::SessionHistoryWindowRequest& req) override;
  Result<data::SessionRuntimeMetadata> GetSessionRuntimeMetadata(
      const ContextPtr& ctx, const std::string& sessionID) override;
  // Answers every diff of the session in one page.
  Result<data::SessionDiffPage> GetSessionDiffPage(
      const ContextPtr& ctx, const data::SessionDiffPageRequest& req) override;
  Result<data::SessionTerminalRange> GetSessionTerminalRange(
      const ContextPtr& ctx, const data::SessionTerminalRangeRequest& req) override;
  Result<data::SessionTerminalExecutionPage> GetSessionTerminalExecutionPage(
      const ContextPtr& ctx, const data::SessionTerminalExecutionPageRequest& req) override;
  // Has two failures with different messages: no such session, and no such execution in it.
  Result<data::SessionTerminalExecutionSnapshot> GetSessionTerminalExecution(
      const ContextPtr& ctx, const data::SessionTerminalExecutionRequest& req) override;
  // A session with no saved context gets a snapshot with only its ID; an unknown session is an
  // error.
  Result<data::SessionContextSnapshot> GetSessionContext(const ContextPtr& ctx,
                                                         const std::string& sessionID) override;
  Result<data::SessionSummary> SaveSessionContext(
      const ContextPtr& ctx, const data::SessionContextSnapshot& snapshot) override;
  Result<data::SessionPermissionRuleSnapshot> GetSessionPermissionRuleSnapshot(
      const ContextPtr& ctx, const std::string& sessionID) override;
  // Fails, and stores nothing, when the session named in the snapshot is unknown.
  Result<data::SessionSummary> SaveSessionPermissionRuleSnapshot(
      const ContextPtr& ctx, const data::SessionPermissionRuleSnapshot& snapshot) override;

 private:
  // Records the call; the injected error when one is due.
  Status enter(const char* method);
  // Returns a copy, or an error when the ID is unknown.
  Result<data::SessionRecord> find(const std::string& sessionID) const;  // mu_ held

  // Not recursive, so a method that holds it must not call another that locks it, enter included.
  mutable std::mutex mu_;  // guards every field below
  // Uses type_index because a type_info can be neither copied nor ordered as a set key.
  std::set<std::type_index> withheld_;
  // Errors waiting per method name, the next one at the front. A name that no method passes to
  // enter is simply never used.
  std::map<std::string, std::vector<util::Error>> failures_;
  std::vector<std::string> calls_;
  // Copied out under the mutex and run without it.
  std::function<void(const std::string&)> onCall_;
  data::ProjectionSaveOptions lastSaveOptions_;
  // The key equals the Summary.ID of the record; the code that inserts keeps the two the same.
  std::map<std::string, data::SessionRecord> sessions_;
  std::map<std::string, data::PushToken> pushTokens_;
  // Held apart from the record, so replacing a session through UpsertSession or Put keeps its
  // context. The same goes for sessionRules_.
  std::map<std::string, data::SessionContextSnapshot> contexts_;
  std::map<std::string, data::SessionPermissionRuleSnapshot> sessionRules_;
  data::MemoryCatalogSnapshot memory_;
  data::SkillCatalogSnapshot skills_;
  data::PermissionRuleSnapshot rules_;
  data::NativeSessionDeletionSet deleted_;
  // The number in the next ID that CreateSession hands out.
  int64_t nextID_ = 1;
};

}  // namespace quarvel::testing
