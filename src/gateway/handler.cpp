#include "gateway/handler.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "logx/logx.h"
#include "protocol/client_message.h"
#include "protocol/run_events.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/secure_compare.h"
#include "util/text.h"

namespace quarvel::gateway {

std::shared_ptr<Handler> NewHandler(std::string authToken, std::shared_ptr<data::Store> store) {
  auto h = std::make_shared<Handler>();
  h->AuthToken = std::move(authToken);
  h->SessionStore = std::move(store);
  h->PushService = std::make_shared<push::NoopService>();
  return h;
}

// ---- /ws
// -----------------------------------------------------------------------------------------

namespace {

// True when a comma-separated header holds the token (case-insensitive).
bool headerHasToken(const HttpRequest& req, std::string_view name, std::string_view token) {
  for (const auto& [k, v] : req.header.Items()) {
    if (!util::EqualFoldASCII(k, name)) continue;
    for (std::string_view part : util::Split(v, ",")) {
      if (util::EqualFoldASCII(util::TrimSpace(part), token)) return true;
    }
  }
  return false;
}

// A handshake key is the base64 text of 16 bytes.
bool validChallengeKey(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    if (!ok) return false;
  }
  // The last character before the padding carries only two bits.
  return std::string_view("AQgw").find(key[21]) != std::string_view::npos;
}

// The handshake checks a WebSocket server makes before switching protocols: the status to
// answer and the reason, or 0 when the request is a proper handshake.
std::pair<int, std::string> checkHandshake(const HttpRequest& req) {
  const std::string bad = "websocket: the client is not using the websocket protocol: ";
  if (!headerHasToken(req, "Connection", "upgrade")) {
    return {400, bad + "'upgrade' token not found in 'Connection' header"};
  }
  if (!headerHasToken(req, "Upgrade", "websocket")) {
    return {400, bad + "'websocket' token not found in 'Upgrade' header"};
  }
  if (req.method != "GET") return {405, bad + "request method is not GET"};
  if (!headerHasToken(req, "Sec-Websocket-Version", "13")) {
    return {400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  }
  if (!validChallengeKey(util::TrimSpace(req.header.Get("Sec-Websocket-Key")))) {
    return {400,
            "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 "
            "encoded value of 16-byte in length"};
  }
  return {0, ""};
}

}  // namespace

void Handler::ServeHTTP(ResponseWriter& w, HttpRequest& req) {
  std::string token = req.QueryGet("token");
  if (token.empty() || !util::ConstantTimeEqual(token, AuthToken)) {
    logx::Warn("ws", "reject unauthorized request: remoteAddr={}", req.remoteAddr);
    HttpError(w, "unauthorized", 401);
    return;
  }
  auto [status, reason] = checkHandshake(req);
  if (status != 0) {
    logx::Error("ws", "websocket upgrade failed: remoteAddr={} err={}", req.remoteAddr, reason);
    w.Header().Set("Sec-Websocket-Version", "13");
    HttpError(w, StatusText(status), status);
    return;
  }
  auto conn = w.UpgradeWebSocket(req);
  if (!conn) {
    logx::Error("ws", "websocket upgrade failed: remoteAddr={} err={}", req.remoteAddr,
                conn.error().Message());
    return;
  }
  ServeClientConn(req.ctx ? req.ctx : util::Background(), **conn);
}

// ---- The connection loop
// -------------------------------------------------------------------------

namespace {

std::string pongJSON(const util::Clock& clock, std::string_view sessionID,
                     const protocol::PingRequest& req) {
  std::string out;
  util::json::Writer w(out);
  w.Char('{');
  w.Key("type");
  w.String("pong");
  w.Char(',');
  w.Key("sessionId");
  w.String(sessionID);
  w.Char(',');
  w.Key("ts");
  w.String(clock.Now().UTC().FormatRFC3339Nano());
  if (auto id = req.EchoID()) {
    w.Char(',');
    w.Key("pingId");
    w.String(*id);
  }
  w.Char('}');
  return out;
}

// Answers a failed request with an "error" event; the connection stays open.
util::Status writeErrorEvent(ClientConn& conn, std::string sessionID, std::string msg) {
  return conn.WriteJSON(
      util::json::Encode(protocol::NewErrorEvent(std::move(sessionID), std::move(msg), "")));
}

}  // namespace

void Handler::ServeClientConn(const util::ContextPtr& ctx, ClientConn& conn) {
  const std::string connectionID =
      fmt::format("conn-{}", util::RealClock().Now().UTC().UnixNanos());
  const std::string remoteAddr = conn.RemoteAddr();
  std::string selectedSessionID;
  while (!ctx || !ctx->Done()) {
    boost::json::value msg;
    auto read = conn.ReadJSON(msg);
    util::Status wrote;
    if (!read) {
      if (!read.error().Is(kErrInvalidJSON)) {
        logx::Info("ws",
                   "connection read loop ended: connectionID={} sessionID={} remoteAddr={} err={}",
                   connectionID, selectedSessionID, remoteAddr, read.error().Message());
        break;
      }
      wrote = writeErrorEvent(conn, selectedSessionID, "invalid json: " + read.error().Message());
    } else if (auto req = protocol::DecodeClientMessage(msg); !req) {
      wrote = writeErrorEvent(conn, selectedSessionID, req.error().Message());
    } else if (const auto* ping = req->Get<protocol::PingRequest>()) {
      wrote = conn.WriteJSON(pongJSON(*Clock, selectedSessionID, *ping));
    } else {
      // The other requests are served by the full dispatcher, which this build does not have.
      wrote = writeErrorEvent(conn, selectedSessionID, "unknown action: " + req->Envelope.Action);
    }
    if (!wrote) break;
  }
  (void)conn.Close();
}

}  // namespace quarvel::gateway
