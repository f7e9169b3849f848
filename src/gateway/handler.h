#pragma once
// The gateway object that serves every client connection: the /ws route's HTTP entry and the
// per-connection loop the relay client also uses. Start-up fills PushService and, in relay
// mode, DeviceTrust and NodeIdentity before the first request; nothing changes them afterwards.

#include <memory>
#include <string>

#include "gateway/client_conn.h"
#include "gateway/http.h"
#include "push/service.h"
#include "util/context.h"

namespace quarvel::data {
class FileStore;
}
namespace quarvel::relay {
class DeviceTrustStore;
class NodeIdentityStore;
}  // namespace quarvel::relay

namespace quarvel::gateway {

class Handler {
 public:
  std::string AuthToken;
  std::shared_ptr<data::FileStore> SessionStore;
  std::shared_ptr<push::Service> PushService;
  std::shared_ptr<relay::DeviceTrustStore> DeviceTrust;
  std::shared_ptr<relay::NodeIdentityStore> NodeIdentity;

  // The route /ws: token check, WebSocket upgrade, then the connection for its whole life on
  // the calling thread.
  void ServeHTTP(ResponseWriter& w, HttpRequest& req);
  // Serves one client connection until it ends, then closes it.
  void ServeClientConn(const util::ContextPtr& ctx, ClientConn& conn);
};

// A handler with the access token and the store, and the do-nothing push service.
std::shared_ptr<Handler> NewHandler(std::string authToken, std::shared_ptr<data::FileStore> store);

}  // namespace quarvel::gateway
