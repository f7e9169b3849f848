#include "transport/websocket_conn.h"

#include <atomic>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/text.h"

namespace quarvel::transport {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

namespace {

constexpr size_t kMaxMessageBytes = 64u << 20;
// The read buffer a WebSocket keeps between messages; a larger one is given back after its
// message.
constexpr size_t kKeptReadBufferBytes = 16u << 10;

struct WsState : std::enable_shared_from_this<WsState> {
  WsState(std::shared_ptr<IoRuntime> rt, beast::tcp_stream&& s, std::chrono::nanoseconds timeout)
      : io(std::move(rt)),
        ws(std::move(s)),
        writeTimer(ws.get_executor()),
        closeTimer(ws.get_executor()),
        writeTimeout(timeout) {}
  ~WsState() {
    if (closerID != 0) io->RemoveCloser(closerID);
  }

  // Lets a server close or stop end this connection.
  void RegisterCloser() {
    closerID = io->AddCloser([weak = weak_from_this()] {
      if (auto st = weak.lock()) net::post(st->ws.get_executor(), [st] { st->closeSocket(true); });
    });
  }

  // On the strand. A close handshake in progress is left to finish (it is bounded by its own
  // timer) unless force is set.
  void closeSocket(bool force) {
    if (closing && !force) return;
    writeTimer.cancel();
    closeTimer.cancel();
    auto& sock = beast::get_lowest_layer(ws).socket();
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  // On the strand: sends a close frame with the code, waits (at most the write time-out) for the
  // peer's answer, then closes the socket. Reads and writes fail from here on.
  void closeWith(websocket::close_code code) {
    if (closing) return;
    closing = true;
    closeTimer.expires_after(writeTimeout);
    closeTimer.async_wait([st = shared_from_this()](boost::system::error_code ec) {
      if (!ec) st->closeSocket(true);
    });
    ws.async_close(websocket::close_reason(code),
                   [st = shared_from_this()](boost::system::error_code) { st->closeSocket(true); });
  }

  std::shared_ptr<IoRuntime> io;  // first: the stream and timers below live on its executor
  websocket::stream<beast::tcp_stream> ws;
  net::steady_timer writeTimer;
  net::steady_timer closeTimer;
  std::chrono::nanoseconds writeTimeout;
  beast::flat_buffer readBuf;
  bool closing = false;  // strand only
  uint64_t closerID = 0;
};

class WsClientConn final : public ClientConn {
 public:
  WsClientConn(std::shared_ptr<WsState> st, std::string remote, std::string origin)
      : st_(std::move(st)), remote_(std::move(remote)), origin_(std::move(origin)) {}
  ~WsClientConn() override { (void)Close(); }

  util::Status Close() override {
    if (closed_.exchange(true)) return util::Ok();
    // Refused only while the server stops, which closes every socket itself.
    (void)st_->io->Post(st_->ws.get_executor(), [st = st_] { st->closeSocket(false); });
    return util::Ok();
  }

  std::string Origin() const override { return origin_; }
  std::string RemoteAddr() const override { return remote_; }

  util::Status ReadJSON(boost::json::value& target) override {
    struct Op : IoCall {
      boost::system::error_code ec;
      bool text = true;
      std::string data;
    };
    auto op = std::make_shared<Op>();
    bool posted = st_->io->Post(st_->ws.get_executor(), [st = st_, op] {
      if (st->closing) {
        IoRuntime::Complete(*op, [&] { op->ec = net::error::operation_aborted; });
        return;
      }
      st->readBuf.clear();
      st->ws.async_read(st->readBuf, [st, op](boost::system::error_code ec, size_t) {
        bool text = true;
        std::string data;
        if (!ec) {
          text = st->ws.got_text();
          if (text) data = beast::buffers_to_string(st->readBuf.data());
        }
        st->readBuf.clear();
        // A large message's buffer is not kept by a connection that goes idle after it.
        if (st->readBuf.capacity() > kKeptReadBufferBytes) st->readBuf.shrink_to_fit();
        IoRuntime::Complete(*op, [&] {
          op->ec = ec;
          op->text = text;
          op->data = std::move(data);
        });
      });
    });
    if (!posted) return util::Fail(kErrClosedConn);
    IoRuntime::Wait(*op);
    if (op->ec) {
      if (op->ec == websocket::error::closed) return util::Fail(util::Error::Of(util::kErrEOF));
      return util::Fail(netError(op->ec));
    }
    if (!op->text) {
      // The peer learns why the connection ends: 1003, data of a type this end does not take.
      (void)st_->io->Post(st_->ws.get_executor(),
                          [st = st_] { st->closeWith(websocket::close_code::unknown_data); });
      return util::Fail("only text messages are supported");
    }
    auto parsed = util::json::Parse(op->data);
    if (!parsed) return util::Fail(util::Error(parsed.error().Message(), &kErrInvalidJSON));
    target = std::move(*parsed);
    return util::Ok();
  }

  util::Status WriteJSON(std::string_view json) override {
    std::vector<std::string> one(1);
    one[0].reserve(json.size() + 1);
    one[0].append(json);
    return writeMessages(std::move(one)).status;
  }

  // The messages go out back to back on the connection's strand, with one hand-over to the
  // I/O threads and one wake-up of the caller for the whole batch.
  BatchWrite WriteJSONBatch(std::vector<std::string> messages) override {
    return writeMessages(std::move(messages));
  }

 private:
  struct WriteCall : IoCall {
    std::vector<std::string> msgs;
    size_t written = 0;
    boost::system::error_code ec;
  };

  // On the strand: writes the call's messages from the first one not yet written, each within
  // its own write deadline, and completes the call after the last one or the first failure.
  static void writeFrom(const std::shared_ptr<WsState>& st, const std::shared_ptr<WriteCall>& c) {
    if (st->closing) {
      IoRuntime::Complete(*c, [&] { c->ec = net::error::operation_aborted; });
      return;
    }
    if (c->written == c->msgs.size()) {
      IoRuntime::Complete(*c, [] {});
      return;
    }
    st->writeTimer.expires_after(st->writeTimeout);
    st->writeTimer.async_wait([st](boost::system::error_code ec) {
      if (!ec) st->closeSocket(true);  // the deadline passed: give the connection up
    });
    st->ws.async_write(net::buffer(c->msgs[c->written]),
                       [st, c](boost::system::error_code ec, size_t) {
                         st->writeTimer.cancel();
                         if (ec) {
                           IoRuntime::Complete(*c, [&] { c->ec = ec; });
                           return;
                         }
                         ++c->written;
                         writeFrom(st, c);
                       });
  }

  // Each message is its JSON text followed by a line feed, one text frame.
  BatchWrite writeMessages(std::vector<std::string> messages) {
    BatchWrite out;
    if (messages.empty()) return out;
    auto call = std::make_shared<WriteCall>();
    call->msgs = std::move(messages);
    for (auto& m : call->msgs) m.push_back('\n');
    bool posted = st_->io->Post(st_->ws.get_executor(), [st = st_, call] { writeFrom(st, call); });
    if (!posted) {
      out.status = util::Fail(kErrClosedConn);
      return out;
    }
    IoRuntime::Wait(*call);
    out.written = call->written;
    if (call->ec) out.status = util::Fail(netError(call->ec));
    return out;
  }

  std::shared_ptr<WsState> st_;
  std::string remote_;
  std::string origin_;
  std::atomic<bool> closed_{false};
};

}  // namespace

util::Result<std::unique_ptr<ClientConn>> AcceptWebSocket(
    std::shared_ptr<IoRuntime> io, beast::tcp_stream&& stream, const HttpRequest& req,
    std::chrono::nanoseconds writeTimeout, const std::function<bool()>& serverClosed) {
  // The handshake as Beast reads it; fields it cannot hold play no part in a handshake.
  http::request<http::empty_body> handshake(http::string_to_verb(req.method), req.target,
                                            req.versionMajor * 10 + req.versionMinor);
  for (const auto& [k, v] : req.header.Items()) {
    if (k.size() + 2 <= 0xffff && v.size() <= 0xffff) handshake.insert(k, v);
  }
  auto st = std::make_shared<WsState>(std::move(io), std::move(stream), writeTimeout);
  st->ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(http::field::server); }));
  boost::system::error_code ec;
  st->ws.accept(handshake, ec);
  if (ec) return util::Fail(netError(ec));
  beast::get_lowest_layer(st->ws).expires_never();
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = websocket::stream_base::none();
  opt.idle_timeout = websocket::stream_base::none();
  opt.keep_alive_pings = false;
  st->ws.set_option(opt);
  st->ws.read_message_max(kMaxMessageBytes);
  st->ws.text(true);
  st->RegisterCloser();
  // A server close that came during the handshake found no closer yet.
  if (serverClosed()) {
    net::post(st->ws.get_executor(), [st] { st->closeSocket(true); });
    return util::Fail("http: Server closed");
  }
  std::string origin(util::TrimSpace(req.header.Get("Origin")));
  return std::make_unique<WsClientConn>(std::move(st), req.remoteAddr, std::move(origin));
}

}  // namespace quarvel::transport
