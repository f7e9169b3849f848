/*
 * Carries out the skill and memory catalog requests of one connection. Lists and edits run on the
 * calling thread; a saved edit is answered with the whole catalog as now stored, a failed one with
 * an error event. A sync pull is only prepared here, as a closure handed to startPull_.
 */
#include "gateway/catalog_actions.h"

#include "gateway/catalogs.h"
#include "logx/logx.h"
#include "projection/command_rules.h"

namespace quarvel::gateway {

std::string CatalogActions::memoryCWD(const std::string& sessionID,
                                      const std::string& requestCWD) const {
  return resolveCatalogSyncCWD(
      store_, ctx_.Context(), sessionID,
      projection::firstNonEmptyString({requestCWD, ctx_.SessionListFilterCWD()}));
}

void CatalogActions::MemoryList() {
  emitMemoryListResult(ctx_.Emitter(), store_, ctx_.Context(), ctx_.SelectedSessionID());
}

void CatalogActions::MemoryUpsert(const protocol::MemoryRequestEvent& req) {
  const std::string cwd = memoryCWD(ctx_.SelectedSessionID(), req.CWD);
  if (auto st = catalogs_.upsertMemoryItem(store_, ctx_.Context(), req.Item, cwd); !st) {
    ctx_.EmitSelectedError(st.error().Message());
    return;
  }
  MemoryList();
}

void CatalogActions::SkillCatalogGet() {
  emitSkillCatalogResult(ctx_.Emitter(), store_, ctx_.Context(), ctx_.SelectedSessionID());
}

void CatalogActions::SkillCatalogUpsert(const protocol::SkillCatalogRequestEvent& req) {
  if (auto st = catalogs_.upsertLocalSkill(store_, ctx_.Context(), req.Skill); !st) {
    ctx_.EmitSelectedError(st.error().Message());
    return;
  }
  // Comes after the error return above, so the change is announced once the skill is stored.
  catalogs_.skillCatalogChanged();
  SkillCatalogGet();
}

void CatalogActions::SyncPull(const std::string& domain, const protocol::ClientEvent& envelope,
                              const std::string& requestCWD) {
  if (!store_) {
    ctx_.EmitSelectedError("session store unavailable");
    return;
  }
  const std::string action = domain + "_sync_pull";
  const std::string sessionID = ctx_.SelectedTrimmed();
  // Has to come before the start: a repeated client action is logged and dropped without an
  // answer.
  if (!ctx_.AcceptClientAction(sessionID, action, envelope)) {
    logx::Info("ws",
               "duplicate client action ignored: {} "
               "action={} clientActionID={}",
               ctx_.Log(sessionID), action, envelope.ClientActionID);
    return;
  }
  // The pull outlives the connection that asked for it; its events still go to that connection.
  const util::ContextPtr work = util::WithoutCancel(ctx_.Context());
  data::Store* store = store_;
  Catalogs& catalogs = catalogs_;
  std::function<void(const EventFunc&)> pull;
  if (domain == "memory") {
    // Copies what it needs from the connection and resolves the folder now, because the closure
    // may run after the connection has ended. The store and the Catalogs are not copied and must
    // outlive the pull.
    pull = [&catalogs, store, work, sessionID, syncDir = memoryCWD(sessionID, requestCWD),
            id = ctx_.ConnectionID(), addr = ctx_.RemoteAddr()](const EventFunc& emit) {
      catalogs.runMemorySyncPull(store, work, sessionID, syncDir, id, addr, emit);
    };
  } else {
    // Any domain other than "memory" takes this branch.
    pull = [&catalogs, store, work, sessionID](const EventFunc& emit) {
      catalogs.runSkillSyncPull(store, work, sessionID, emit);
    };
  }
  startPull_(work, domain, sessionID, std::move(pull));
}

}  // namespace quarvel::gateway
