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

std::string firstNonEmptyString(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = util::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

namespace {

std::string rowIdentity(const data::SnapshotLogEntry& e) {
  std::string key;
  auto add = [&](std::string_view s) {
    key.append(s);
    key.push_back('\x1f');
  };
  add(e.Kind);
  add(e.Message);
  add(e.Label);
  add(e.Timestamp);
  add(e.Stream);
  add(e.Text);
  add(e.ExecutionID);
  add(e.Phase);
  add(e.ExitCode ? std::to_string(*e.ExitCode) : std::string("-"));
  if (e.Context) {
    add(e.Context->ID);
    add(e.Context->Type);
    add(e.Context->Message);
    add(e.Context->Path);
    add(e.Context->Title);
    add(e.Context->Timestamp);
  }
  return key;
}

}  // namespace

std::vector<data::SnapshotLogEntry> mergeSnapshotLogEntries(
    const std::vector<data::SnapshotLogEntry>& base,
    const std::vector<data::SnapshotLogEntry>& overlay) {
  // Rows are counted, not only named: a timeline may hold the same row twice (the same short
  // reply twice in one second), and each overlay row beyond as many equal rows of the base is
  // one the base lacks.
  std::vector<data::SnapshotLogEntry> out = base;
  std::unordered_map<std::string, size_t> inBase;
  inBase.reserve(base.size());
  for (const auto& e : base) ++inBase[rowIdentity(e)];
  for (const auto& e : overlay) {
    auto it = inBase.find(rowIdentity(e));
    if (it != inBase.end() && it->second > 0) {
      --it->second;
    } else {
      out.push_back(e);
    }
  }
  return out;
}

std::map<std::string, std::string> mergeRawTerminalByStream(
    const std::map<std::string, std::string>& base,
    const std::map<std::string, std::string>& overlay) {
  std::map<std::string, std::string> out;
  for (const char* stream : {"stdout", "stderr"}) {
    auto pick = [&](const std::map<std::string, std::string>& m) -> std::string_view {
      auto it = m.find(stream);
      return it == m.end() ? std::string_view() : util::TrimSpace(it->second);
    };
    std::string_view o = pick(overlay);
    out[stream] = std::string(o.empty() ? pick(base) : o);
  }
  return out;
}

std::vector<data::TerminalExecution> mergeTerminalExecutions(
    const std::vector<data::TerminalExecution>& base,
    const std::vector<data::TerminalExecution>& overlay) {
  std::vector<data::TerminalExecution> out = base;
  for (const auto& o : overlay) {
    auto it = util::IsBlank(o.ExecutionID)
                  ? out.end()
                  : std::find_if(out.begin(), out.end(),
                                 [&](const auto& b) { return b.ExecutionID == o.ExecutionID; });
    if (it == out.end()) {
      out.push_back(o);
      continue;
    }
    auto over = [](std::string& dst, const std::string& src) {
      if (!util::IsBlank(src)) dst = src;
    };
    over(it->Command, o.Command);
    over(it->CWD, o.CWD);
    over(it->StartedAt, o.StartedAt);
    over(it->FinishedAt, o.FinishedAt);
    if (o.ExitCode) it->ExitCode = o.ExitCode;
    over(it->Stdout, o.Stdout);
    over(it->Stderr, o.Stderr);
  }
  return out;
}

std::vector<data::SnapshotLogEntry> mergeCodexMirrorLogEntries(
    const std::vector<data::SnapshotLogEntry>& base,
    const std::vector<data::SnapshotLogEntry>& overlay) {
  std::vector<data::SnapshotLogEntry> merged = mergeSnapshotLogEntries(base, overlay);
  std::vector<std::pair<int64_t, size_t>> order;
  order.reserve(merged.size());
  for (size_t i = 0; i < merged.size(); ++i) {
    auto t = util::Time::ParseRFC3339(util::TrimSpace(merged[i].Timestamp));
    order.emplace_back(t ? t->UnixNanos() : 0, i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<data::SnapshotLogEntry> out;
  out.reserve(merged.size());
  for (const auto& [t, i] : order) out.push_back(std::move(merged[i]));
  return out;
}

data::ProjectionSnapshot mergeNativeMirrorProjection(data::ProjectionSnapshot fresh,
                                                     const data::ProjectionSnapshot& existing,
                                                     std::string_view source) {
  data::ProjectionSnapshot out = projection::NormalizeProjectionSnapshot(std::move(fresh));
  const data::ProjectionSnapshot old = projection::NormalizeProjectionSnapshot(existing);
  if (old.SessionContextSet || old.SessionContext.Configured) {
    out.SessionContext = old.SessionContext;
    out.SessionContextSet = true;
  }
  if (old.PermissionRulesEnabled || !old.PermissionRules.empty()) {
    out.PermissionRulesEnabled = old.PermissionRulesEnabled;
    out.PermissionRules = old.PermissionRules;
  }
  out.RawTerminalByStream =
      mergeRawTerminalByStream(out.RawTerminalByStream, old.RawTerminalByStream);
  out.TerminalExecutions = mergeTerminalExecutions(out.TerminalExecutions, old.TerminalExecutions);
  out.Controller = projection::MergeControllerSnapshot(out.Controller, old.Controller);
  out.Runtime = projection::MergeStoreSessionRuntime(out.Runtime, old.Runtime);
  if (out.ContextWindowUsage.TokenLimit <= 0 && old.ContextWindowUsage.TokenLimit > 0) {
    out.ContextWindowUsage = old.ContextWindowUsage;
  }
  if (util::IsBlank(out.Runtime.Source)) out.Runtime.Source = std::string(source);
  return projection::NormalizeProjectionSnapshot(std::move(out));
}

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
  auto read = data::claudesync::ReadJSONLAppendEntries(cwd, uuid, s.JSONLSyncEntryCount, env_);
  if (!read) return util::Fail(read.error());
  if (read->Rows.empty()) return std::optional<data::SessionSummary>();
  auto* appender = data::StoreAs<data::SessionLogEntryAppendStore>(store);
  if (!appender) {
    return util::Fail(
        "session log entry append store unavailable for claude jsonl refresh: " + s.ID);
  }
  auto summary = appender->AppendSessionLogEntries(ctx, s.ID, read->Rows,
                                                   {data::WithJSONLSyncEntryCount(read->Count)});
  if (!summary) return util::Fail(summary.error());
  return std::optional<data::SessionSummary>(std::move(*summary));
}

}  // namespace quarvel::gateway
