#pragma once
// The session delta of a connection (session_delta_get): what changed in a session since the
// counts the phone knows, from the cheapest source that can tell (the live timeline, the stored
// runtime metadata with a window of the new rows, else the whole record). One delta per session
// runs at a time; a request that arrives meanwhile waits for its answer and then runs once.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "gateway/action_context.h"
#include "gateway/dispatch_pages.h"
#include "protocol/requests.h"
#include "util/clock.h"

namespace quarvel::gateway {

class NativeBridge;

class DeltaQueries {
 public:
  DeltaQueries(ActionContext& ctx, QuerySources sources, NativeBridge& bridge)
      : ctx_(ctx), d_(std::move(sources)), bridge_(bridge) {}

  void SessionDelta(const protocol::SessionDeltaRequestEvent& req);
  // The answer of the delta with this key was handled: the request that waited for it runs.
  void Answered(const std::string& key);

 private:
  void start(const std::string& target, const std::string& key,
             protocol::SessionDeltaRequestEvent req);

  ActionContext& ctx_;
  QuerySources d_;
  NativeBridge& bridge_;
  std::set<std::string> inFlight_;
  // Per key of a running delta, the newest request that waits for it, with its target.
  std::map<std::string, std::pair<std::string, protocol::SessionDeltaRequestEvent>> pending_;
};

}  // namespace quarvel::gateway
