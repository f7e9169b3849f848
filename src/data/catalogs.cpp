// The store-wide records: the skill and memory catalogs and the global permission rules, each
// read and replaced whole; and the client actions acknowledged per session.

#include "data/normalize.h"
#include "data/store_ops.h"
#include "util/text.h"

namespace quarvel::data {

using util::Fail;
using util::Ok;
using util::Result;
using util::Status;

namespace {

constexpr int kDefaultClientActionLimit = 500;

}  // namespace

// The lock that the read helper asks for comes from the operation object, so that object has to
// stay in scope until the read is over. Check runs first: when it fails, its error is returned and
// the file is not read.
Result<SkillCatalogSnapshot> FileStore::GetSkillCatalogSnapshot(const ContextPtr& ctx) {
  storeOperation op(*this, ctx);
  const StoreLock& lock = op.lock();
  QUARVEL_TRY(op.Check());
  return readSkillCatalogSnapshotLocked(lock);
}

Result<MemoryCatalogSnapshot> FileStore::GetMemoryCatalogSnapshot(const ContextPtr& ctx) {
  storeOperation op(*this, ctx);
  const StoreLock& lock = op.lock();
  QUARVEL_TRY(op.Check());
  return readMemoryCatalogSnapshotLocked(lock);
}

Result<PermissionRuleSnapshot> FileStore::GetPermissionRuleSnapshot(const ContextPtr& ctx) {
  storeOperation op(*this, ctx);
  const StoreLock& lock = op.lock();
  QUARVEL_TRY(op.Check());
  return readPermissionRuleSnapshotLocked(lock);
}

Result<std::vector<SkillDefinition>> FileStore::ListSkillCatalog(const ContextPtr& ctx) {
  QUARVEL_TRY_ASSIGN(auto snapshot, GetSkillCatalogSnapshot(ctx));
  return std::move(snapshot.Items);
}

Result<std::vector<MemoryItem>> FileStore::ListMemoryCatalog(const ContextPtr& ctx) {
  QUARVEL_TRY_ASSIGN(auto snapshot, GetMemoryCatalogSnapshot(ctx));
  return std::move(snapshot.Items);
}

// Stores the normalized form of its argument, so a later read can return the items in another
// order. Nothing is merged with the old file: an item left out of the snapshot is gone after the
// save.
Status FileStore::SaveSkillCatalogSnapshot(const ContextPtr& ctx,
                                           const SkillCatalogSnapshot& snapshot) {
  storeOperation op(*this, ctx);
  const StoreLock& lock = op.lock();
  if (auto st = op.Check(); !st) return st;
  return writeJSONFileLocked(lock, skillCatalogPath_, normalizeSkillCatalogSnapshot(snapshot),
                             "encode skill catalog");
}

Status FileStore::SaveMemoryCatalogSnapshot(const ContextPtr& ctx,
                                            const MemoryCatalogSnapshot& snapshot) {
  storeOperation op(*this, ctx);
  const StoreLock& lock = op.lock();
  if (auto st = op.Check(); !st) return st;
  return writeJSONFileLocked(lock, memoryCatalogPath_, normalizeMemoryCatalogSnapshot(snapshot),
                             "encode memory catalog");
}

Status FileStore::SavePermissionRuleSnapshot(const ContextPtr& ctx,
                                             const PermissionRuleSnapshot& snapshot) {
  storeOperation op(*this, ctx);
  const StoreLock& lock = op.lock();
  if (auto st = op.Check(); !st) return st;
  // Only the rule list is normalized. The global switch is copied as it is, so switching the rules
  // off still stores them.
  PermissionRuleSnapshot normalized{snapshot.Enabled, normalizePermissionRules(snapshot.Items)};
  return writeJSONFileLocked(lock, permissionRulesPath_, normalized, "encode permission rules");
}

// The interface declares these two, but nothing calls them and they have no defined behaviour;
// they refuse rather than report a save that did not happen.
Status FileStore::SaveSkillCatalog(const ContextPtr&, const std::vector<SkillDefinition>&) {
  return Fail("save skill catalog: not supported, save a catalog snapshot instead");
}

Status FileStore::SaveMemoryCatalog(const ContextPtr&, const std::vector<MemoryItem>&) {
  return Fail("save memory catalog: not supported, save a catalog snapshot instead");
}

// Returns true when the id is already on record for the session, and false when this call recorded
// it. A repeat returns before the write, so the stored entry keeps its first status and time.
Result<bool> FileStore::MarkClientAction(const ContextPtr& ctx, const std::string& sessionID,
                                         const ClientActionRecord& action,
                                         std::chrono::nanoseconds ttl, int limit) {
  storeOperation op(*this, ctx);
  const StoreLock& lock = op.lock();
  QUARVEL_TRY(op.Check());
  const std::string id(util::TrimSpace(sessionID));
  // Built from trimmed copies, so "  a-1 " matches a stored "a-1".
  ClientActionRecord entry;
  entry.ClientActionID = std::string(util::TrimSpace(action.ClientActionID));
  entry.Action = std::string(util::TrimSpace(action.Action));
  entry.Status = std::string(util::TrimSpace(action.Status));
  entry.AckedAt = action.AckedAt;
  if (id.empty()) return Fail("session id is required");
  bumpSessionRevisionLocked(lock, id);
  if (entry.ClientActionID.empty()) return Fail("client action id is required");
  // One reading of the clock serves the default stamp and both pruning passes, so they agree on
  // what has expired.
  const Time now = clock().Now().UTC();
  if (entry.AckedAt.IsZero()) entry.AckedAt = now;

  legacyProjectionKeys legacy;
  QUARVEL_TRY_ASSIGN(auto record, readSessionWithoutLogEntriesLocked(lock, id, &legacy));
  const int64_t max = limit <= 0 ? kDefaultClientActionLimit : limit;
  // Pruning comes before the duplicate search, so an expired id counts as new: with a ttl of 24
  // hours, an id marked 25 hours ago is recorded again and the call returns false.
  auto kept = normalizeClientActionRecords(record.ClientActions, now, ttl, max);
  for (const auto& k : kept) {
    if (k.ClientActionID == entry.ClientActionID) return true;
  }
  if (entry.Status.empty()) entry.Status = "accepted";
  kept.push_back(std::move(entry));
  // The new entry can take the list one over the limit, so it is trimmed again: 500 kept plus one
  // makes 501, and the oldest is dropped.
  record.ClientActions = normalizeClientActionRecords(std::move(kept), now, ttl, max);
  // A record file still in the legacy layout keeps its rows, diffs and terminal data.
  QUARVEL_TRY(writeSessionRecordOnlyLocked(lock, record, legacy.Any() ? &legacy : nullptr));
  // Reached only when the write succeeded, so the cached meta does not run ahead of the file.
  cacheSessionMetaLocked(lock, record);
  return false;
}

}  // namespace quarvel::data
