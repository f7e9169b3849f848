#pragma once
// The heartbeat of a connection (ping): a "pong" object with the selected session and the time,
// echoing the ping's id; then, unless a session switch is pending, the selected session's task
// snapshot and AI status, so a phone that only pings stays current.

#include <functional>

#include "gateway/action_context.h"
#include "protocol/requests.h"
#include "util/clock.h"

namespace quarvel::gateway {

class PageQueries;
struct PlainObject;

class PingAction {
 public:
  // emitPlain queues a plain JSON object to this connection (the pong is no event).
  PingAction(ActionContext& ctx, PageQueries& pages, const util::Clock& clock,
             std::function<void(PlainObject)> emitPlain)
      : ctx_(ctx), pages_(pages), clock_(clock), emitPlain_(std::move(emitPlain)) {}

  void Ping(const protocol::PingRequest& req);

 private:
  ActionContext& ctx_;
  PageQueries& pages_;
  const util::Clock& clock_;
  std::function<void(PlainObject)> emitPlain_;
};

}  // namespace quarvel::gateway
