/*
 * Answers a ping with a pong built directly as JSON text, and follows it with the task status
 * unless a session switch is pending.
 */
#include "gateway/ping_action.h"

#include <string>

#include "gateway/dispatch_pages.h"
#include "gateway/write_queues.h"
#include "util/json.h"

namespace quarvel::gateway {

void PingAction::Ping(const protocol::PingRequest& req) {
  // Read once, so the id inside the JSON and the one beside it on the queued object agree.
  const std::string sel = ctx_.SelectedSessionID();
  std::string out;
  util::json::Writer w(out);
  w.Char('{');
  w.Key("type");
  w.String("pong");
  w.Char(',');
  w.Key("sessionId");
  w.String(sel);
  w.Char(',');
  w.Key("ts");
  w.String(clock_.Now().UTC().FormatRFC3339Nano());
  if (auto id = req.EchoID()) {
    w.Char(',');
    w.Key("pingId");
    w.String(*id);
  }
  w.Char('}');
  PlainObject pong;
  pong.JSON = std::move(out);
  pong.Type = "pong";
  pong.SessionID = sel;
  emitPlain_(std::move(pong));
  if (!ctx_.PendingSwitchTarget().empty()) return;
  pages_.EmitTaskSnapshotAndStatus("heartbeat", false);
}

}  // namespace quarvel::gateway
