/*
 * Keeps the stored skill and memory catalogs in step with client edits and the agents' own files,
 * and answers requests for them. One set of templates serves both catalogs; two small structs
 * supply the store calls, the item key and the answer event. An edit stores an item as a draft, a
 * sync swaps the non-local items for freshly loaded ones, and a pull wraps a sync in status and
 * result events. Each catalog has its own mutex, held from reading a snapshot to saving it back,
 * so that edits and syncs do not overwrite each other.
 */
#include "gateway/catalogs.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "gateway/dispatch.h"
#include "gateway/session_runtimes.h"
#include "logx/logx.h"
#include "platform/fs.h"
#include "platform/path_style.h"
#include "projection/command_rules.h"
#include "projection/review.h"
#include "protocol/catalog_events.h"
#include "protocol/run_events.h"
#include "util/clock.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::gateway {

namespace {

// An unset time goes out as an empty string and not as a date; others are written in UTC.
std::string wireTime(const util::Time& t) {
  return t.IsZero() ? std::string() : t.UTC().FormatRFC3339();
}

util::Time catalogNow() {
  return util::RealClock().Now().UTC();
}

void emitCatalogError(const CatalogEmit& emit, const std::string& sessionID, std::string msg) {
  emit(protocol::MakeEvent(protocol::NewErrorEvent(sessionID, std::move(msg), "")));
}

// What the two catalogs differ in; the rest of a sync, a pull and an answer is the same.
struct skillCatalog {
  using Snapshot = data::SkillCatalogSnapshot;
  using Item = data::SkillDefinition;
  static constexpr std::string_view kDomain = "skill";
  static constexpr std::string_view kVersionPrefix = "skills-";
  // Passed to the logger through fmt::runtime, so the compiler does not check it: its two
  // placeholders must match the session and error given in runPull.
  static constexpr std::string_view kSaveFailedLine =
      "save failed skill sync state failed: sessionID={} err={}";
  static util::Result<Snapshot> get(data::Store& s, const util::ContextPtr& ctx) {
    return s.GetSkillCatalogSnapshot(ctx);
  }
  static util::Status save(data::Store& s, const util::ContextPtr& ctx, const Snapshot& snap) {
    return s.SaveSkillCatalogSnapshot(ctx, snap);
  }
  // The name identifies a skill: during a sync a stored local skill wins over a loaded one of the
  // same name.
  static const std::string& key(const Item& item) { return item.Name; }
  static bool hasDraft(const std::vector<Item>& items) { return catalogHasDraftSkill(items); }
  static protocol::EventPtr answer(const std::string& sessionID, const Snapshot& snap) {
    return protocol::MakeEvent(protocol::NewSkillCatalogResultEvent(
        sessionID, projection::ToProtocolCatalogMetadata(snap.Meta),
        toProtocolSkillDefinitions(snap.Items)));
  }
};

struct memoryCatalog {
  using Snapshot = data::MemoryCatalogSnapshot;
  using Item = data::MemoryItem;
  static constexpr std::string_view kDomain = "memory";
  static constexpr std::string_view kVersionPrefix = "memory-";
  static constexpr std::string_view kSaveFailedLine =
      "save failed memory sync state failed: sessionID={} err={}";
  static util::Result<Snapshot> get(data::Store& s, const util::ContextPtr& ctx) {
    return s.GetMemoryCatalogSnapshot(ctx);
  }
  static util::Status save(data::Store& s, const util::ContextPtr& ctx, const Snapshot& snap) {
    return s.SaveMemoryCatalogSnapshot(ctx, snap);
  }
  // Memories are matched by ID, so two with the same title stay separate entries.
  static const std::string& key(const Item& item) { return item.ID; }
  static bool hasDraft(const std::vector<Item>& items) { return catalogHasDraftMemory(items); }
  static protocol::EventPtr answer(const std::string& sessionID, const Snapshot& snap) {
    return protocol::MakeEvent(protocol::NewMemoryListResultEvent(
        sessionID, projection::ToProtocolCatalogMetadata(snap.Meta),
        toProtocolMemoryItems(snap.Items)));
  }
};

// One local item that is not "synced", or that has drifted, is enough. Items from other sources do
// not count, so a "claude" item in state "draft" gives false, as does an empty list.
template <class Items>
bool hasLocalDraft(const Items& items) {
  for (const auto& item : items) {
    if (item.Source == "local" && (item.SyncState != "synced" || item.DriftDetected)) return true;
  }
  return false;
}

// Sends one event, either the catalog or an error. It reads without the catalog's mutex, so it
// shows whatever was saved last. C cannot be deduced from the arguments; callers name it.
template <class C>
void emitStoredCatalog(const CatalogEmit& emit, data::Store* store, const util::ContextPtr& ctx,
                       const std::string& sessionID) {
  if (!store) return emitCatalogError(emit, sessionID, "session store unavailable");
  auto snap = C::get(*store, ctx);
  if (!snap) return emitCatalogError(emit, sessionID, snap.error().Message());
  emit(C::answer(sessionID, *snap));
}

// Under the catalog's lock: the stored local items in their order, then every loaded item whose
// key no local item has, in load order; the catalog "synced" as of now.
template <class C, class Load>
util::Status syncExternal(std::mutex& mu, data::Store* store, const util::ContextPtr& ctx,
                          const std::string& sourceOfTruth, Load load) {
  if (!store) return util::Fail("session store unavailable");
  // Held over the load as well, so an edit waits until the sync is stored. Callers must not hold
  // mu already, since a std::mutex cannot be locked twice by one thread.
  std::lock_guard lock(mu);
  QUARVEL_TRY_ASSIGN(auto snap, C::get(*store, ctx));
  // One time for the loaded items, LastSyncedAt and the version token, so that they agree.
  const util::Time now = catalogNow();
  // A failed load returns before the save, so the stored catalog keeps its former items.
  QUARVEL_TRY_ASSIGN(auto loaded, load(now));
  std::vector<typename C::Item> items;
  std::set<std::string> localKeys;
  for (auto& item : snap.Items) {
    // Items from files are dropped here and come back only through loaded, which is how one
    // deleted at its source leaves the catalog.
    if (item.Source != "local") continue;
    localKeys.insert(C::key(item));
    items.push_back(std::move(item));
  }
  // With local A and external B stored, and A and C loaded, the result is the local A followed by
  // C: the loaded A gives way and B is gone.
  for (auto& item : loaded) {
    if (!localKeys.contains(C::key(item))) items.push_back(std::move(item));
  }
  snap.Items = std::move(items);
  snap.Meta.SourceOfTruth = sourceOfTruth;
  snap.Meta.SyncState = "synced";
  // Local drafts survive a sync, so this may stay true beside the state "synced".
  snap.Meta.DriftDetected = C::hasDraft(snap.Items);
  snap.Meta.LastSyncedAt = now;
  snap.Meta.LastError.clear();
  // The sync time in nanoseconds makes the token change from one sync to the next, even when the
  // items are the same.
  snap.Meta.VersionToken = fmt::format("{}{}", C::kVersionPrefix, now.UnixNanos());
  return C::save(*store, ctx, snap);
}

// One pull: "syncing" saved and announced, the sync, then the success or failure events.
// afterStatus runs right after the status event; onSuccess right after a successful sync.
template <class C>
void runPull(std::mutex& mu, data::Store* store, const util::ContextPtr& ctx,
             const std::string& sessionID, const CatalogEmit& emit,
             const std::function<void(const std::string& sourceOfTruth)>& afterStatus,
             const std::function<util::Status(const std::string& sourceOfTruth)>& sync,
             const std::function<void()>& onSuccess, std::string_view doneText) {
  if (!store) return emitCatalogError(emit, sessionID, "session store unavailable");
  const std::string domain(C::kDomain);
  // Settled once per pull, so the saved state, the status event and the sync name the same source.
  const std::string sourceOfTruth = resolveCatalogSourceOfTruth(store, ctx, sessionID);
  data::CatalogMetadata syncing;
  {
    // Released at the end of this block, before sync runs: syncExternal locks the same mutex and
    // would otherwise deadlock. Edits can therefore be saved between the two.
    std::lock_guard lock(mu);
    auto snap = C::get(*store, ctx);
    if (!snap) return emitCatalogError(emit, sessionID, snap.error().Message());
    snap->Meta.SourceOfTruth = sourceOfTruth;
    snap->Meta.SyncState = "syncing";
    snap->Meta.LastError.clear();
    if (auto saved = C::save(*store, ctx, *snap); !saved)
      return emitCatalogError(emit, sessionID, saved.error().Message());
    // Kept for the status event, and as the basis of the failure event in case the snapshot cannot
    // be read again.
    syncing = snap->Meta;
  }
  emit(protocol::MakeEvent(protocol::NewCatalogSyncStatusEvent(
      sessionID, domain, projection::ToProtocolCatalogMetadata(syncing))));
  if (afterStatus) afterStatus(sourceOfTruth);

  // The sync reads the snapshot afresh under its own lock, so it sees edits made since the
  // "syncing" state was saved.
  if (auto synced = sync(sourceOfTruth); !synced) {
    const std::string err = synced.error().Message();
    data::CatalogMetadata failed = syncing;
    {
      // Only the metadata changes: the items saved meanwhile (edits during the pull) stay.
      std::lock_guard lock(mu);
      // Prepared first, so the failure event has usable metadata even when the read below fails; a
      // successful read replaces it with the stored values.
      failed.SyncState = "failed";
      failed.LastError = err;
      util::Status saved;
      if (auto snap = C::get(*store, ctx); !snap) {
        // A failed read is treated like a failed save, so that one log line below covers both.
        saved = util::Fail(snap.error());
      } else {
        snap->Meta.SyncState = "failed";
        snap->Meta.LastError = err;
        failed = snap->Meta;
        saved = C::save(*store, ctx, *snap);
      }
      // Failing to record the state is logged and goes no further; the client is told the sync's
      // own error.
      if (!saved)
        logx::Error("ws", fmt::runtime(C::kSaveFailedLine), sessionID, saved.error().Message());
    }
    emit(protocol::MakeEvent(protocol::NewCatalogSyncResultEvent(
        sessionID, domain, false, err, projection::ToProtocolCatalogMetadata(failed))));
    // A failed sync thus sends two events, the result with success false and then an error with
    // the same text.
    return emitCatalogError(emit, sessionID, err);
  }
  // Runs before the final read, so the change is announced even if that read fails and the client
  // gets an error.
  if (onSuccess) onSuccess();
  // The sync has written a new sync time and version token, so the copy from the start of the pull
  // is out of date.
  auto snap = C::get(*store, ctx);
  if (!snap) return emitCatalogError(emit, sessionID, snap.error().Message());
  // Skills have one more event of their own, sent ahead of the general result.
  if (domain == "skill")
    emit(protocol::MakeEvent(protocol::NewSkillSyncResultEvent(sessionID, std::string(doneText))));
  emit(protocol::MakeEvent(
      protocol::NewCatalogSyncResultEvent(sessionID, domain, true, std::string(doneText),
                                          projection::ToProtocolCatalogMetadata(snap->Meta))));
  // The full list goes last, after the result. It comes from another read, so it may already hold
  // an edit saved since.
  emitStoredCatalog<C>(emit, store, ctx, sessionID);
}

// The runtimes of a session, timeline's first: from the runtime metadata when the store offers
// it, else from the whole record.
std::optional<std::pair<data::SessionRuntime, data::SessionSummary>> readSessionRuntime(
    data::Store* store, const util::ContextPtr& ctx, const std::string& sessionID) {
  const std::string id(util::TrimSpace(sessionID));
  // A session ID of spaces counts as none, so callers fall back to their defaults as they do
  // without a store.
  if (!store || id.empty()) return std::nullopt;
  if (auto* meta = data::StoreAs<data::SessionRuntimeMetaStore>(store)) {
    auto read = meta->GetSessionRuntimeMetadata(ctx, id);
    // A failed metadata read ends the lookup; the whole record is not tried instead.
    if (!read) return std::nullopt;
    return std::pair{read->Record.Projection.Runtime, read->Record.Summary};
  }
  auto read = store->GetSession(ctx, id);
  if (!read) return std::nullopt;
  return std::pair{read->Projection.Runtime, read->Summary};
}

// An id that names exactly one file inside the memory folder.
bool isPlainFileName(std::string_view id) {
  // Both slashes are refused whatever the platform. Two dots are refused as the whole name but not
  // inside one: "a..b" passes, ".." and "a/b" do not. A NUL would end the path early in system
  // calls that take C strings.
  return !id.empty() && id != "." && id != ".." && id.find_first_of("/\\") == std::string::npos &&
         id.find('\0') == std::string_view::npos;
}

// Builds a header between two "---" lines, then the text. ID "memory-5", title "Tea" and content
// "Green" give the header lines "name: memory-5" and "description: Tea", then "Green". An empty
// title or content leaves its part out.
std::string memoryFileContent(const data::MemoryItem& item) {
  std::string out = "---\n";
  out += fmt::format("name: {}\n", item.ID);
  if (!item.Title.empty()) out += fmt::format("description: {}\n", item.Title);
  out += "---\n";
  if (!item.Content.empty()) {
    out += item.Content;
    // Added only when missing, so content that already ends its last line gets no blank line after
    // it.
    if (!item.Content.ends_with('\n')) out += '\n';
  }
  return out;
}

}  // namespace

std::vector<protocol::SkillDefinition> toProtocolSkillDefinitions(
    const std::vector<data::SkillDefinition>& items) {
  std::vector<protocol::SkillDefinition> out;
  out.reserve(items.size());
  for (const auto& s : items) {
    // Filled by position: the order must match the fields of protocol::SkillDefinition, and two
    // neighbouring strings swapped would still compile.
    out.push_back({s.Name, s.Description, s.Prompt, s.ResultView, s.TargetType, s.Source,
                   s.SourceOfTruth, s.SyncState, s.Editable, s.DriftDetected, wireTime(s.UpdatedAt),
                   wireTime(s.LastSyncedAt)});
  }
  return out;
}

std::vector<protocol::MemoryItem> toProtocolMemoryItems(
    const std::vector<data::MemoryItem>& items) {
  std::vector<protocol::MemoryItem> out;
  out.reserve(items.size());
  for (const auto& m : items) {
    // By position as well, in the field order of protocol::MemoryItem.
    out.push_back({m.ID, m.Title, m.Content, m.Source, m.SourceOfTruth, m.SyncState, m.Editable,
                   m.DriftDetected, wireTime(m.UpdatedAt), wireTime(m.LastSyncedAt)});
  }
  return out;
}

bool catalogHasDraftSkill(const std::vector<data::SkillDefinition>& items) {
  return hasLocalDraft(items);
}

bool catalogHasDraftMemory(const std::vector<data::MemoryItem>& items) {
  return hasLocalDraft(items);
}

void emitSkillCatalogResult(const CatalogEmit& emit, data::Store* store,
                            const util::ContextPtr& ctx, const std::string& sessionID) {
  emitStoredCatalog<skillCatalog>(emit, store, ctx, sessionID);
}

void emitMemoryListResult(const CatalogEmit& emit, data::Store* store, const util::ContextPtr& ctx,
                          const std::string& sessionID) {
  emitStoredCatalog<memoryCatalog>(emit, store, ctx, sessionID);
}

std::string resolveCatalogSyncCWD(data::Store* store, const util::ContextPtr& ctx,
                                  const std::string& sessionID, const std::string& fallbackCWD) {
  if (auto read = readSessionRuntime(store, ctx, sessionID)) {
    std::string cwd = normalizeSessionCWD(read->first.CWD);
    // The summary's folder counts only when the timeline's normalises to nothing. With no timeline
    // folder and "/w" in the summary the lookup uses "/w"; with neither, it goes on to the
    // fallback.
    if (cwd.empty()) cwd = normalizeSessionCWD(read->second.Runtime.CWD);
    if (!cwd.empty()) return cwd;
  }
  return normalizeSessionCWD(fallbackCWD);
}

std::string resolveCatalogSourceOfTruth(data::Store* store, const util::ContextPtr& ctx,
                                        const std::string& sessionID) {
  auto read = readSessionRuntime(store, ctx, sessionID);
  // "claude" is also the answer without a store, for a blank session and after a failed read.
  if (!read) return "claude";
  const auto& [timeline, summary] = *read;
  // One sign is enough: the timeline's runtime, the summary's runtime or the summary's source. The
  // source is compared trimmed and without regard to case, so " Codex-Native " counts.
  if (isCodexRuntime(timeline) || isCodexRuntime(summary.Runtime) ||
      util::EqualFold(util::TrimSpace(summary.Source), "codex-native")) {
    return "codex";
  }
  return "claude";
}

Catalogs::Catalogs(data::skills::LoaderEnv files, std::function<void()> skillCatalogChanged)
    : files_(std::move(files)), onSkillCatalogChanged_(std::move(skillCatalogChanged)) {}

util::Status Catalogs::upsertLocalSkill(data::Store* store, const util::ContextPtr& ctx,
                                        const protocol::SkillDefinition& item) {
  if (!store) return util::Fail("session store unavailable");
  // Covers the read, the change and the save, so a sync cannot store its own snapshot in between
  // and lose this edit.
  std::lock_guard lock(skillMu_);
  QUARVEL_TRY_ASSIGN(auto snap, store->GetSkillCatalogSnapshot(ctx));
  data::SkillDefinition next;
  next.Name = util::TrimSpaceCopy(item.Name);
  next.Description = util::TrimSpaceCopy(item.Description);
  next.Prompt = util::TrimSpaceCopy(item.Prompt);
  next.ResultView = util::TrimSpaceCopy(item.ResultView);
  next.TargetType = util::TrimSpaceCopy(item.TargetType);
  // Source and sync state are set here whatever the client sent: an edit makes the skill a local
  // draft.
  next.Source = "local";
  next.SourceOfTruth = "claude";
  next.SyncState = "draft";
  next.Editable = true;
  next.DriftDetected = true;
  next.UpdatedAt = catalogNow();
  // Checked after trimming, so a name of spaces is refused too. Nothing has been saved at this
  // point.
  if (next.Name.empty()) return util::Fail("skill name is required");
  // Matches by name whatever the source, so editing a skill that came from a file replaces it with
  // a local one, which later syncs keep in place of the file's version.
  auto it = std::find_if(snap.Items.begin(), snap.Items.end(),
                         [&](const data::SkillDefinition& s) { return s.Name == next.Name; });
  if (it != snap.Items.end()) {
    *it = std::move(next);
  } else {
    snap.Items.push_back(std::move(next));
  }
  // One draft turns the state of the whole catalog to "draft" until a pull or sync sets it again.
  snap.Meta.SyncState = "draft";
  snap.Meta.DriftDetected = true;
  snap.Meta.SourceOfTruth = "claude";
  snap.Meta.LastError.clear();
  return store->SaveSkillCatalogSnapshot(ctx, snap);
}

util::Status Catalogs::upsertMemoryItem(data::Store* store, const util::ContextPtr& ctx,
                                        const protocol::MemoryItem& item, const std::string& cwd) {
  if (!store) return util::Fail("session store unavailable");
  // Held to the end, over the file write too, so the files of two edits are written in the order
  // in which they were saved.
  std::lock_guard lock(memoryMu_);
  QUARVEL_TRY_ASSIGN(auto snap, store->GetMemoryCatalogSnapshot(ctx));
  const util::Time now = catalogNow();
  data::MemoryItem next;
  next.ID = util::TrimSpaceCopy(item.ID);
  next.Title = util::TrimSpaceCopy(item.Title);
  next.Content = util::TrimSpaceCopy(item.Content);
  next.Source = util::TrimSpaceCopy(item.Source);
  // Another source given by the client is kept. Such an item is stored but not written to disk,
  // and the next sync drops it unless it is loaded from the files.
  if (next.Source.empty()) next.Source = "local";
  next.SourceOfTruth = "claude";
  next.SyncState = "draft";
  next.Editable = true;
  next.DriftDetected = true;
  next.UpdatedAt = now;
  // Unique even for two edits within one clock tick, so neither replaces the other.
  if (next.ID.empty()) next.ID = fmt::format("memory-{}", util::RealClock().UniqueUnixNano());
  // Returning here leaves the store as it was; an ID made just above is simply not used.
  if (next.Title.empty()) return util::Fail("memory title is required");
  auto it = std::find_if(snap.Items.begin(), snap.Items.end(),
                         [&](const data::MemoryItem& m) { return m.ID == next.ID; });
  if (it != snap.Items.end()) {
    // The sync time is the one value taken over from the old entry; the rest comes from the edit.
    next.LastSyncedAt = it->LastSyncedAt;
    *it = next;
  } else {
    snap.Items.push_back(next);
  }
  snap.Meta.SourceOfTruth = "claude";
  snap.Meta.SyncState = "draft";
  snap.Meta.DriftDetected = true;
  snap.Meta.LastError.clear();
  // The store comes first: if the save fails the function returns here, and no file is written for
  // an item the catalog does not hold.
  QUARVEL_TRY(store->SaveMemoryCatalogSnapshot(ctx, snap));
  if (next.Source == "local") {
    // The edit is already stored, so a failed write is logged and the caller still gets success.
    if (auto written = writeMemoryItemToDisk(next, cwd); !written) {
      logx::Warn("ws", "failed to write memory to disk: id={} cwd={} err={}", next.ID, cwd,
                 written.error().Message());
    }
  }
  return util::Ok();
}

util::Status Catalogs::writeMemoryItemToDisk(const data::MemoryItem& item,
                                             std::string_view cwd) const {
  if (item.Source != "local") return util::Ok();
  // Checked before anything is made or written: the file always lies in the memory folder.
  if (!isPlainFileName(item.ID))
    return util::Fail(
        fmt::format("invalid memory id {}: not a plain file name", util::Quote(item.ID)));
  // Two outcomes besides a found folder: an error ends the write, while an empty path means that
  // the folder has to be worked out below.
  auto found = data::skills::findClaudeProjectMemoryDir(files_, cwd);
  if (!found) return util::Fail(util::Wrap("find memory dir", found.error()));
  std::string dir = *found;
  const auto style = platform::HostPathStyle();
  if (dir.empty()) {
    auto home = files_.Home();
    if (!home) return util::Fail(util::Wrap("get home dir", home.error()));
    const std::string encoded = data::skills::encodeClaudeProjectPath(cwd);
    // The parts are views into home and encoded, which must live until JoinPath has run. On a
    // POSIX host, home "/home/u" and encoded "-w-app" give
    // "/home/u/.claude/projects/-w-app/memory"; with nothing encoded the folder is
    // "/home/u/.claude/projects/memory".
    std::vector<std::string_view> parts = {*home, ".claude", "projects"};
    if (!encoded.empty()) parts.push_back(encoded);
    parts.push_back("memory");
    dir = platform::JoinPath(style, parts);
  }
  platform::FileSystem& fs = files_.Files();
  // Also run for a folder that was found; its failure ends the write before a file is touched.
  if (auto made = fs.MkdirAll(dir, 0755); !made)
    return util::Fail(util::Wrap("create memory dir", made.error()));
  // The ID becomes the file name, so a later edit under the same ID writes to the same file.
  const std::string path = platform::JoinPath(style, {dir, item.ID + ".md"});
  platform::AtomicWriteOptions opts;
  opts.Mode = 0644;
  // The folder was made just above, so the write need not create it.
  opts.CreateParents = false;
  if (auto written = platform::WriteFileAtomic(fs, path, memoryFileContent(item), opts); !written)
    return util::Fail(util::Wrap("write memory file", written.error()));
  return util::Ok();
}

util::Status Catalogs::syncExternalSkills(data::Store* store, const util::ContextPtr& ctx,
                                          const std::string& sourceOfTruth) {
  // Skills are loaded by source alone; no session folder is involved. The loader runs while
  // syncExternal holds skillMu_, so it must not call back into methods that lock it.
  return syncExternal<skillCatalog>(skillMu_, store, ctx, sourceOfTruth, [&](util::Time now) {
    return data::skills::loadExternalSkillDefinitions(files_, sourceOfTruth, now);
  });
}

util::Status Catalogs::syncExternalMemories(data::Store* store, const util::ContextPtr& ctx,
                                            const std::string& cwd,
                                            const std::string& sourceOfTruth) {
  // Unlike skills, memories also depend on cwd, so pulls for two folders can load different items
  // into the one stored catalog.
  return syncExternal<memoryCatalog>(memoryMu_, store, ctx, sourceOfTruth, [&](util::Time now) {
    return data::skills::loadExternalMemoryItems(files_, sourceOfTruth, cwd, now);
  });
}

void Catalogs::runSkillSyncPull(data::Store* store, const util::ContextPtr& ctx,
                                const std::string& sessionID, const CatalogEmit& emit) {
  // The lambdas capture by reference, which holds because runPull calls them before it returns.
  // The null argument means that nothing runs after the status event; the last lambda announces
  // the changed skills before the success events go out.
  runPull<skillCatalog>(
      skillMu_, store, ctx, sessionID, emit, nullptr,
      [&](const std::string& sot) { return syncExternalSkills(store, ctx, sot); },
      [this] { skillCatalogChanged(); }, "skill 同步完成");
}

void Catalogs::runMemorySyncPull(data::Store* store, const util::ContextPtr& ctx,
                                 const std::string& sessionID, const std::string& syncCWD,
                                 const std::string& connectionID, const std::string& remoteAddr,
                                 const CatalogEmit& emit) {
  // The log line is passed in as the step after the status event because the source of truth is
  // settled inside runPull. A pull that cannot save its "syncing" state ends before this line is
  // logged.
  runPull<memoryCatalog>(
      memoryMu_, store, ctx, sessionID, emit,
      [&](const std::string& sot) {
        logx::Info("ws",
                   "memory sync pull: connectionID={} sessionID={} remoteAddr={} syncCWD={} "
                   "sourceOfTruth={}",
                   connectionID, sessionID, remoteAddr, util::Quote(syncCWD), sot);
      },
      [&](const std::string& sot) { return syncExternalMemories(store, ctx, syncCWD, sot); },
      nullptr, "memory 同步完成");
}

}  // namespace quarvel::gateway
