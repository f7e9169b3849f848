#pragma once
// Catalogs and actions handed to other services: Android screen control, the skill and memory
// catalogs and the push token. Every answer goes to the asking
// connection only. Services this server does not include answer with an error naming what is
// missing, after the request's own checks.

#include <functional>
#include <string>

#include "gateway/action_context.h"
#include "gateway/client_conn.h"
#include "protocol/requests.h"

namespace quarvel::data {
class Store;
}

namespace quarvel::gateway {

class NativeBridge;

class ForwardedActions {
 public:
  using EventFunc = std::function<void(const protocol::EventPtr&)>;
  // Starts a catalog pull of domain ("memory", "skill") for sessionID as a background action
  // under work: one of each kind in the process; pull sends its events through the call it is
  // given.
  using StartCatalogPull =
      std::function<void(const util::ContextPtr& work, const std::string& domain,
                         const std::string& sessionID, std::function<void(const EventFunc&)> pull)>;

  // store may be null (no session store).
  ForwardedActions(ActionContext& ctx, data::Store* store, NativeBridge& bridge, ClientConn& client,
                   StartCatalogPull startPull)
      : ctx_(ctx),
        store_(store),
        bridge_(bridge),
        client_(client),
        startPull_(std::move(startPull)) {}

  // Android screen control.
  void ADBTap(const protocol::ADBTapRequestEvent& req);
  void ADBSwipe(const protocol::ADBSwipeRequestEvent& req);
  void ADBKeyevent(const protocol::ADBKeyeventRequestEvent& req);
  void ADBUnavailable();
  void ADBStreamStop();
  void ADBWebRTCOffer(const protocol::ADBWebRTCOfferRequestEvent& req);
  void ADBWebRTCStop();

  // Catalogs.
  void MemoryList();
  void MemoryUpsert(const protocol::MemoryRequestEvent& req);
  void SkillCatalogGet();
  void SkillCatalogUpsert(const protocol::SkillCatalogRequestEvent& req);
  void CatalogSyncPull(const std::string& domain, const protocol::ClientEvent& envelope,
                       const std::string& requestCWD);

  void RegisterPushToken(const protocol::RegisterPushTokenRequestEvent& req);

 private:
  ActionContext& ctx_;
  data::Store* store_;
  NativeBridge& bridge_;
  ClientConn& client_;
  StartCatalogPull startPull_;
};

}  // namespace quarvel::gateway
