#include "gateway/native_bridge.h"

#include <algorithm>
#include <unordered_map>

#include "projection/normalizer.h"
#include "protocol/catalog_events.h"
#include "protocol/run_events.h"
#include "util/json.h"
#include "util/text.h"
#include "util/time.h"

namespace quarvel::gateway {

util::Result<data::SessionRecord> NativeBridge::LoadSessionRecord(const util::ContextPtr& ctx,
                                                                  data::Store* store,
                                                                  const std::string& sessionID) {
  if (!store) return util::Fail("session store unavailable");
  return store->GetSession(ctx, std::string(util::TrimSpace(sessionID)));
}

// ---- Default catalog side: no catalog writer is wired into this bridge.

util::Status NativeBridge::UpsertLocalSkill(data::Store* store, const util::ContextPtr&,
                                            const protocol::SkillDefinition& skill) {
  if (!store) return util::Fail("session store unavailable");
  if (util::IsBlank(skill.Name)) return util::Fail("skill name is required");
  return util::Fail("skill catalog authoring is not available");
}

util::Status NativeBridge::UpsertMemoryItem(data::Store* store, const util::ContextPtr&,
                                            const protocol::MemoryItem& item, const std::string&) {
  if (!store) return util::Fail("session store unavailable");
  if (util::IsBlank(item.Title)) return util::Fail("memory title is required");
  return util::Fail("memory catalog authoring is not available");
}

std::string NativeBridge::ResolveCatalogSyncCWD(data::Store* store, const util::ContextPtr& ctx,
                                                const std::string& sessionID,
                                                const std::string& fallbackCWD) {
  if (!store || util::IsBlank(sessionID)) return std::string(util::TrimSpace(fallbackCWD));
  auto rec = store->GetSession(ctx, std::string(util::TrimSpace(sessionID)));
  if (rec) {
    std::string cwd = firstNonEmptyString({rec->Projection.Runtime.CWD, rec->Summary.Runtime.CWD});
    if (!cwd.empty()) return cwd;
  }
  return std::string(util::TrimSpace(fallbackCWD));
}

namespace {

// The stored catalog in its wire form (both describe the same JSON record), or the error event
// of the read or of a record that does not convert.
template <class WireItem, class Snapshot, class Make>
void emitStoredCatalog(const NativeBridge::Emit& emit, const std::string& sessionID,
                       const util::Result<Snapshot>& snapshot, Make make) {
  auto fail = [&](const std::string& msg) {
    emit(protocol::MakeEvent(protocol::NewErrorEvent(sessionID, msg, "")));
  };
  if (!snapshot) return fail(snapshot.error().Message());
  auto meta = util::json::Decode<protocol::CatalogMetadata>(util::json::Encode(snapshot->Meta));
  auto items = util::json::Decode<std::vector<WireItem>>(util::json::Encode(snapshot->Items));
  if (!meta) return fail(meta.error().Message());
  if (!items) return fail(items.error().Message());
  emit(protocol::MakeEvent(make(sessionID, std::move(*meta), std::move(*items))));
}

}  // namespace

void NativeBridge::EmitSkillCatalogResult(const Emit& emit, data::Store* store,
                                          const util::ContextPtr& ctx,
                                          const std::string& sessionID) {
  if (!store) return;
  emitStoredCatalog<protocol::SkillDefinition>(emit, sessionID, store->GetSkillCatalogSnapshot(ctx),
                                               protocol::NewSkillCatalogResultEvent);
}

void NativeBridge::EmitMemoryListResult(const Emit& emit, data::Store* store,
                                        const util::ContextPtr& ctx, const std::string& sessionID) {
  if (!store) return;
  emitStoredCatalog<protocol::MemoryItem>(emit, sessionID, store->GetMemoryCatalogSnapshot(ctx),
                                          protocol::NewMemoryListResultEvent);
}

namespace {

void answerSyncUnavailable(const NativeBridge::Emit& emit, const std::string& sessionID,
                           const std::string& domain) {
  const std::string text = domain + " catalog sync is not available in this build";
  emit(
      protocol::MakeEvent(protocol::NewCatalogSyncResultEvent(sessionID, domain, false, text, {})));
  emit(protocol::MakeEvent(protocol::NewErrorEvent(sessionID, text, "")));
}

}  // namespace

void NativeBridge::RunSkillSyncPull(const util::ContextPtr&, const std::string& sessionID,
                                    const Emit& emit) {
  answerSyncUnavailable(emit, sessionID, "skill");
}

void NativeBridge::RunMemorySyncPull(const util::ContextPtr&, const std::string& sessionID,
                                     const std::string&, const std::string&, const std::string&,
                                     const Emit& emit) {
  answerSyncUnavailable(emit, sessionID, "memory");
}

util::Status ClaudeTranscriptBridge::WriteSessionToJSONL(
    const std::string& cwd, const std::string& claudeUUID,
    const std::vector<TranscriptEvent>& events) {
  return data::claudesync::WriteSessionToJSONL(cwd, claudeUUID, events, env_);
}

util::Result<std::optional<data::SessionSummary>> ClaudeTranscriptBridge::AppendTranscriptRows(
    const util::ContextPtr& ctx, data::Store* store, const data::SessionRecord& stored) {
  const auto& s = stored.Summary;
  const std::string uuid(util::TrimSpace(s.ClaudeSessionUUID));
  const std::string cwd = firstNonEmptyString({s.Runtime.CWD, stored.Projection.Runtime.CWD});
  if (uuid.empty() || cwd.empty()) return std::optional<data::SessionSummary>();
  QUARVEL_TRY_ASSIGN(const auto read, data::claudesync::ReadJSONLAppendEntries(
                                          cwd, uuid, s.JSONLSyncEntryCount, env_));
  if (read.Rows.empty()) return std::optional<data::SessionSummary>();
  auto* appender = data::StoreAs<data::SessionLogEntryAppendStore>(store);
  if (!appender) {
    return util::Fail(
        "session log entry append store unavailable for claude jsonl refresh: " + s.ID);
  }
  QUARVEL_TRY_ASSIGN(auto summary,
                     appender->AppendSessionLogEntries(ctx, s.ID, read.Rows,
                                                       {data::WithJSONLSyncEntryCount(read.Count)}));
  return std::optional<data::SessionSummary>(std::move(summary));
}

}  // namespace quarvel::gateway
