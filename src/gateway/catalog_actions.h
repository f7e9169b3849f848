#pragma once
// The skill and memory catalog actions of a connection: the catalog answers, the edits saved
// from the phone and the pulls from the agents' own files. Answers go to the asking connection
// only; a pull runs as a background action of the gateway and sends its own events.

#include <functional>
#include <string>

#include "gateway/action_context.h"
#include "protocol/requests.h"

namespace quarvel::data {
class Store;
}

namespace quarvel::gateway {

class Catalogs;

class CatalogActions {
 public:
  using EventFunc = std::function<void(const protocol::EventPtr&)>;
  // Starts a catalog pull of domain ("memory", "skill") for sessionID as a background action
  // under work: one of each kind in the process; pull sends its events through the call it is
  // given.
  using StartCatalogPull =
      std::function<void(const util::ContextPtr& work, const std::string& domain,
                         const std::string& sessionID, std::function<void(const EventFunc&)> pull)>;

  // store may be null (no session store).
  CatalogActions(ActionContext& ctx, data::Store* store, Catalogs& catalogs,
                 StartCatalogPull startPull)
      : ctx_(ctx), store_(store), catalogs_(catalogs), startPull_(std::move(startPull)) {}

  void MemoryList();
  void MemoryUpsert(const protocol::MemoryRequestEvent& req);
  void SkillCatalogGet();
  void SkillCatalogUpsert(const protocol::SkillCatalogRequestEvent& req);
  // skill_sync_pull and memory_sync_pull; requestCWD is the memory pull's fallback folder.
  void SyncPull(const std::string& domain, const protocol::ClientEvent& envelope,
                const std::string& requestCWD);

 private:
  // The memory actions' folder: the session's, else the request's, else the list filter's.
  std::string memoryCWD(const std::string& sessionID, const std::string& requestCWD) const;

  ActionContext& ctx_;
  data::Store* store_;
  Catalogs& catalogs_;
  StartCatalogPull startPull_;
};

}  // namespace quarvel::gateway
