#pragma once
// The gateway's code around the store's two catalogs, skills and memories: the catalog answers
// to the client, local edits from the phone or from an agent, the write-back of local memories
// into Claude Code's project memory folder, and the pulls that replace a catalog's external
// items with the agents' own files, with their state machine and their fixed event sequences.
//
// Every change of a catalog reads its snapshot and saves it whole; the store serialises each
// read and each save, not the pair. So one lock per catalog is held around every read, change
// and save here (edits, agent-authored items, both syncs), and no change saved meanwhile is lost.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "data/records.h"
#include "data/skills/external_files.h"
#include "data/store.h"
#include "protocol/event.h"
#include "protocol/records.h"
#include "util/context.h"
#include "util/error.h"

namespace quarvel::gateway {

using CatalogEmit = std::function<void(const protocol::EventPtr&)>;

// Store items as the client sees them; times as RFC 3339 whole seconds, empty when zero.
std::vector<protocol::SkillDefinition> toProtocolSkillDefinitions(
    const std::vector<data::SkillDefinition>& items);
std::vector<protocol::MemoryItem> toProtocolMemoryItems(const std::vector<data::MemoryItem>& items);

// A local item that is not "synced" or is drifted keeps the catalog drifted after a sync.
bool catalogHasDraftSkill(const std::vector<data::SkillDefinition>& items);
bool catalogHasDraftMemory(const std::vector<data::MemoryItem>& items);

// "skill_catalog_result" / "memory_list_result" for sessionID with the stored catalog, or an
// "error" event: "session store unavailable" without a store, else the read's error text.
void emitSkillCatalogResult(const CatalogEmit& emit, data::Store* store,
                            const util::ContextPtr& ctx, const std::string& sessionID);
void emitMemoryListResult(const CatalogEmit& emit, data::Store* store, const util::ContextPtr& ctx,
                          const std::string& sessionID);

// The session's working directory (timeline runtime first, then summary runtime), else the
// fallback; normalised.
std::string resolveCatalogSyncCWD(data::Store* store, const util::ContextPtr& ctx,
                                  const std::string& sessionID, const std::string& fallbackCWD);
// "codex" for a session that runs Codex, else "claude" (also when the session cannot be read).
std::string resolveCatalogSourceOfTruth(data::Store* store, const util::ContextPtr& ctx,
                                        const std::string& sessionID);

class Catalogs {
 public:
  // files: where the agents' files are read and local memories written (the process's home and
  // file system when empty). skillCatalogChanged installs a new skill launcher.
  Catalogs(data::skills::LoaderEnv files, std::function<void()> skillCatalogChanged);

  // A skill saved from the phone or by an agent: a local draft of that name.
  util::Status upsertLocalSkill(data::Store* store, const util::ContextPtr& ctx,
                                const protocol::SkillDefinition& item);
  // A memory saved from the phone or by an agent: a draft of that id (a new id when blank); a
  // local one is written to the Claude project memory folder of cwd as well.
  util::Status upsertMemoryItem(data::Store* store, const util::ContextPtr& ctx,
                                const protocol::MemoryItem& item, const std::string& cwd);
  // "<folder>/<id>.md" with the memory's front matter and content; only for source "local". An
  // id that is not a plain file name is refused before anything is written.
  util::Status writeMemoryItemToDisk(const data::MemoryItem& item, std::string_view cwd) const;

  // The catalog's external items replaced by the agents' files; local items kept and shadowing
  // files of their name.
  util::Status syncExternalSkills(data::Store* store, const util::ContextPtr& ctx,
                                  const std::string& sourceOfTruth);
  util::Status syncExternalMemories(data::Store* store, const util::ContextPtr& ctx,
                                    const std::string& cwd, const std::string& sourceOfTruth);

  // The pulls: "catalog_sync_status", then the result events and the catalog, or the failure
  // events, all through emit.
  void runSkillSyncPull(data::Store* store, const util::ContextPtr& ctx,
                        const std::string& sessionID, const CatalogEmit& emit);
  void runMemorySyncPull(data::Store* store, const util::ContextPtr& ctx,
                         const std::string& sessionID, const std::string& syncCWD,
                         const std::string& connectionID, const std::string& remoteAddr,
                         const CatalogEmit& emit);

  // Installs a new skill launcher; called after every change of the skill catalog.
  void skillCatalogChanged() const {
    if (onSkillCatalogChanged_) onSkillCatalogChanged_();
  }

 private:
  data::skills::LoaderEnv files_;
  std::function<void()> onSkillCatalogChanged_;
  std::mutex skillMu_;   // held around every read, change and save of the skill catalog
  std::mutex memoryMu_;  // the same for the memory catalog
};

}  // namespace quarvel::gateway
