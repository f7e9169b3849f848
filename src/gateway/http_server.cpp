// The network side of HTTP and WebSocket on Beast. This is the one file that includes Beast, so
// its heavy headers are compiled once.

#include "gateway/http_server.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "gateway/client_conn.h"
#include "logx/logx.h"
#include "util/clock.h"
#include "util/duration.h"
#include "util/json.h"
#include "util/text.h"
#include "util/thread_name.h"

namespace quarvel::gateway {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kMaxHeaderBytes = (1u << 20) + 4096;  // 1 MiB of fields plus the request line
// One field's name or value this long is refused as an oversized header (431), like a header
// over the whole limit.
constexpr size_t kMaxFieldBytes = 64u << 10;
// A body the route left unread is read and thrown away up to this size, so the connection can
// carry the next request; a longer one closes the connection instead.
constexpr uint64_t kMaxDiscardedBodyBytes = 256u << 10;
constexpr size_t kMaxMessageBytes = 64u << 20;
// The read buffer a WebSocket keeps between messages; a larger one is given back after its
// message.
constexpr size_t kKeptReadBufferBytes = 16u << 10;
// How long and how much a connection closed after an error answer goes on reading what the
// client still sends, so the client reads the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 8u << 20;

const char* const kErrClosedConn = "use of closed network connection";

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

util::Error netError(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == net::error::get_system_category()) {
    return util::Error::FromErrno(ec.value());
  }
  return util::Error(ec.message());
}

bool outOfDescriptors(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

// ---- The I/O threads and blocking calls over them -------------------------------------------

// The wait state of one blocking call made over the I/O threads: its own lock and condition, so
// the I/O thread that completes the call wakes only the caller waiting for it. Every call's state
// derives from this and is a shared object that the posted handler and the waiting caller both
// hold.
struct IoCall {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// The io_context and its threads. The server and every WebSocket connection share it, so a
// connection that outlives the server still has a live executor, and its calls end with an error
// instead of waiting for I/O threads that are gone. A call posted before the runtime stops is
// always completed: the threads run until no operation is left, and the runtime's own Stop
// closes every socket first.
class IoRuntime {
 public:
  explicit IoRuntime(int threads) : work_(net::make_work_guard(ioc_)) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this] {
        util::SetCurrentThreadName("q-io");
        // A handler that throws must not take the thread, and the calls still queued on it,
        // away.
        for (;;) {
          try {
            ioc_.run();
            return;
          } catch (...) {
            logx::LogCurrentException("http", "http: I/O handler panic");
          }
        }
      });
  }
  ~IoRuntime() { Stop(); }
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  net::io_context& Context() { return ioc_; }

  // Hands fn to the executor; false once the runtime is stopping (fn is then dropped).
  template <class Executor, class Fn>
  bool Post(const Executor& ex, Fn&& fn) {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    net::post(ex, std::forward<Fn>(fn));
    return true;
  }

  // Marks a call done after fill has stored its outcome, and wakes its caller.
  template <class Fill>
  static void Complete(IoCall& call, Fill&& fill) {
    {
      std::lock_guard lk(call.mu);
      fill();
      call.done = true;
    }
    call.cv.notify_one();
  }

  // Waits for a posted call.
  static void Wait(IoCall& call) {
    std::unique_lock lk(call.mu);
    call.cv.wait(lk, [&] { return call.done; });
  }

  // Closers end open sockets when the server closes or stops; each WebSocket registers one.
  uint64_t AddCloser(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    closers_.emplace(++nextCloser_, std::move(fn));
    return nextCloser_;
  }
  void RemoveCloser(uint64_t id) {
    std::lock_guard lk(mu_);
    closers_.erase(id);
  }
  void CloseAll() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lk(mu_);
      for (const auto& [id, fn] : closers_) fns.push_back(fn);
    }
    for (auto& fn : fns) fn();
  }

  // Refuses new calls, closes what is still open and lets the I/O threads finish the calls in
  // flight.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    CloseAll();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

 private:
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::mutex mu_;  // guards stopping_ and the closers
  bool stopping_ = false;
  uint64_t nextCloser_ = 0;
  std::map<uint64_t, std::function<void()>> closers_;
};

// ---- WebSocket client connection ----------------------------------------------------------------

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

// ---- The server's record of one connection ---------------------------------------------------

struct Connection {
  uint64_t id = 0;
  std::string remote;  // "ip:port", taken when the connection was accepted
  util::ContextPtr ctx;
  std::function<void()> cancel;
  std::unique_ptr<beast::tcp_stream> stream;
  std::thread thread;  // set under the server's lock

  std::mutex mu;         // guards the two flags
  bool closed = false;   // the server has closed it
  bool httpOpen = true;  // still served over HTTP (not yet handed to a WebSocket)

  // From any thread: ends the request context and wakes a blocked HTTP read or write. A
  // WebSocket is closed through its own closer.
  void Close() {
    {
      std::lock_guard lk(mu);
      closed = true;
      if (httpOpen) {
        boost::system::error_code ec;
        stream->socket().shutdown(tcp::socket::shutdown_both, ec);
      }
    }
    cancel();
  }
};

// ---- Request parsing and bodies ---------------------------------------------------------------

// Parses one request straight into an HttpRequest. Body bytes go where the current sink says:
// into a string for a route that reads the body, nowhere when they are thrown away.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(HttpRequest& req) : req_(req) {
    header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    body_limit(boost::none);  // each sink has its own limit
  }

  void SetSink(std::string* sink, uint64_t limit) {
    sink_ = sink;
    limit_ = limit;
    taken_ = 0;
  }

 private:
  static std::string str(beast::string_view v) { return std::string(v.data(), v.size()); }

  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, boost::system::error_code&) override {
    req_.method = str(method);
    req_.target = str(target);
    req_.versionMajor = version / 10;
    req_.versionMinor = version % 10;
  }
  void on_response_impl(int, beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     boost::system::error_code& ec) override {
    if (name.size() >= kMaxFieldBytes || value.size() >= kMaxFieldBytes) {
      ec = http::error::header_limit;
      return;
    }
    req_.header.Add(str(name), str(value));
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::system::error_code&) override {}
  size_t on_body_impl(beast::string_view body, boost::system::error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view,
                            boost::system::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                            boost::system::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(boost::system::error_code&) override {}

  size_t take(beast::string_view body, boost::system::error_code& ec) {
    if (taken_ + body.size() > limit_) {
      ec = http::error::body_limit;
      return 0;
    }
    taken_ += body.size();
    if (sink_ != nullptr) sink_->append(body.data(), body.size());
    return body.size();
  }

  HttpRequest& req_;
  std::string* sink_ = nullptr;
  uint64_t limit_ = 0;
  uint64_t taken_ = 0;
};

// The body of the request being served, read only when the route asks for it.
class ConnBody final : public RequestBody {
 public:
  ConnBody(beast::tcp_stream& stream, beast::flat_buffer& buf, RequestParser& parser,
           const HttpRequest& req)
      : stream_(stream),
        buf_(buf),
        parser_(parser),
        expectContinue_(
            util::EqualFoldASCII(util::TrimSpace(req.header.Get("Expect")), "100-continue")) {}

  util::Result<std::string> ReadAll(size_t maxBytes) override {
    if (read_) return util::Fail("http: request body already read");
    read_ = true;
    if (parser_.is_done()) return std::string();
    if (auto n = parser_.content_length(); n && *n > maxBytes) {
      broken_ = true;
      return util::Fail("http: request body too large");
    }
    boost::system::error_code ec;
    if (expectContinue_) {
      std::string_view go = "HTTP/1.1 100 Continue\r\n\r\n";
      net::write(stream_, net::buffer(go.data(), go.size()), ec);
    }
    std::string out;
    parser_.SetSink(&out, maxBytes);
    if (!ec) http::read(stream_, buf_, parser_, ec);
    parser_.SetSink(nullptr, 0);
    if (ec) {
      broken_ = true;
      if (ec == http::error::body_limit) return util::Fail("http: request body too large");
      return util::Fail(netError(ec));
    }
    return out;
  }

  // Whether the connection may carry another request once the answer is sent, as far as the
  // body is concerned: it has been read, or what is left is small enough to throw away.
  bool Reusable() const {
    if (broken_) return false;
    if (parser_.is_done()) return true;
    if (expectContinue_ && !read_) return false;  // the client still waits to send it
    auto n = parser_.content_length();
    return !n || *n <= kMaxDiscardedBodyBytes;
  }

  // After the route: reads what it left of the body without keeping it. False when the
  // connection cannot carry another request.
  bool Discard() {
    if (!Reusable()) return false;
    if (parser_.is_done()) return true;
    parser_.SetSink(nullptr, kMaxDiscardedBodyBytes);
    boost::system::error_code ec;
    http::read(stream_, buf_, parser_, ec);
    return !ec;
  }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buf_;
  RequestParser& parser_;
  bool expectContinue_;
  bool read_ = false;
  bool broken_ = false;
};

// ---- One HTTP connection ------------------------------------------------------------------------

bool bodyAllowed(int code) {
  return !(code >= 100 && code < 200) && code != 204 && code != 304;
}

// What the server shares with the code serving its connections.
struct ServerShared {
  HandlerFunc handler;
  HttpServerOptions opts;
  std::shared_ptr<IoRuntime> io;
};

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Connection& conn, const ServerShared& server, const HttpRequest& req,
             const ConnBody& body, bool keepAlive)
      : conn_(conn),
        server_(server),
        body_(body),
        head_(req.method == "HEAD"),
        keepAlive_(keepAlive),
        http10_(req.versionMajor == 1 && req.versionMinor == 0) {}

  HttpHeaders& Header() override { return header_; }

  void WriteHeader(int code) override {
    if (wroteHeader_ || upgraded_) return;
    wroteHeader_ = true;
    code_ = code;
    std::string cl = header_.Get("Content-Length");
    if (!cl.empty() && bodyAllowed(code)) {
      try {
        contentLength_ = std::stoll(cl);
        streaming_ = contentLength_ >= 0;
      } catch (...) {
        streaming_ = false;
      }
      if (streaming_) sendHead();
    }
  }

  bool Write(std::string_view data) override {
    if (upgraded_) return false;
    if (!wroteHeader_) WriteHeader(200);
    if (failed_) return false;
    if (!bodyAllowed(code_)) return true;
    if (!streaming_) {
      buffer_.append(data);
      return true;
    }
    if (head_) return true;
    int64_t room = contentLength_ - written_;
    if (static_cast<int64_t>(data.size()) > room) data = data.substr(0, static_cast<size_t>(room));
    if (data.empty()) return true;
    boost::system::error_code ec;
    net::write(*conn_.stream, net::buffer(data.data(), data.size()), ec);
    if (ec) {
      failed_ = true;
      return false;
    }
    written_ += static_cast<int64_t>(data.size());
    return true;
  }

  util::Result<std::unique_ptr<ClientConn>> UpgradeWebSocket(const HttpRequest& req) override {
    if (wroteHeader_ || upgraded_) return util::Fail("websocket: response already written");
    {
      std::lock_guard lk(conn_.mu);
      if (conn_.closed) return util::Fail("http: Server closed");
      conn_.httpOpen = false;  // from here the WebSocket's own closer ends the connection
    }
    upgraded_ = true;
    // The handshake as Beast reads it; fields it cannot hold play no part in a handshake.
    http::request<http::empty_body> handshake(http::string_to_verb(req.method), req.target,
                                              req.versionMajor * 10 + req.versionMinor);
    for (const auto& [k, v] : req.header.Items()) {
      if (k.size() + 2 <= 0xffff && v.size() <= 0xffff) handshake.insert(k, v);
    }
    auto st = std::make_shared<WsState>(server_.io, std::move(*conn_.stream),
                                        server_.opts.webSocketWriteTimeout);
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
    {
      // A server close that came during the handshake found no closer yet.
      std::lock_guard lk(conn_.mu);
      if (conn_.closed) {
        net::post(st->ws.get_executor(), [st] { st->closeSocket(true); });
        return util::Fail("http: Server closed");
      }
    }
    std::string origin(util::TrimSpace(req.header.Get("Origin")));
    return std::make_unique<WsClientConn>(std::move(st), req.remoteAddr, std::move(origin));
  }

  // Sends what is still buffered. False when the connection cannot carry another request.
  bool Finish() {
    if (upgraded_) return false;
    if (!wroteHeader_) WriteHeader(200);
    if (failed_) return false;
    if (streaming_) return written_ == contentLength_ || head_ ? keepAlive_ && !failed_ : false;
    if (bodyAllowed(code_)) {
      if (!header_.Has("Content-Type") && !buffer_.empty()) {
        header_.Set("Content-Type", DetectContentType(buffer_));
      }
      if (!head_ || !buffer_.empty()) {
        header_.Set("Content-Length", std::to_string(buffer_.size()));
      }
    }
    sendHead();
    if (!failed_ && !head_ && bodyAllowed(code_) && !buffer_.empty()) {
      boost::system::error_code ec;
      net::write(*conn_.stream, net::buffer(buffer_), ec);
      if (ec) failed_ = true;
    }
    return keepAlive_ && !failed_;
  }

  bool Upgraded() const { return upgraded_; }

 private:
  void sendHead() {
    // A body too long to throw away ends the connection after this answer.
    if (!body_.Reusable()) keepAlive_ = false;
    std::string head = fmt::format("HTTP/1.{} {} {}\r\n", http10_ ? 0 : 1, code_,
                                   StatusText(code_).empty() ? "status code" : StatusText(code_));
    if (!header_.Has("Date")) {
      header_.Set("Date", FormatHTTPDate(server_.opts.clock->Now()));
    }
    if (!keepAlive_) {
      header_.Set("Connection", "close");
    } else if (http10_) {
      header_.Set("Connection", "keep-alive");
    }
    for (const auto& [k, v] : header_.Items()) {
      // A field value never carries a line break into the answer.
      std::string value = util::ReplaceAll(util::ReplaceAll(v, "\r", " "), "\n", " ");
      head += k;
      head += ": ";
      head += value;
      head += "\r\n";
    }
    head += "\r\n";
    boost::system::error_code ec;
    net::write(*conn_.stream, net::buffer(head), ec);
    if (ec) failed_ = true;
  }

  Connection& conn_;
  const ServerShared& server_;
  const ConnBody& body_;
  HttpHeaders header_;
  int code_ = 200;
  bool wroteHeader_ = false;
  bool streaming_ = false;
  bool failed_ = false;
  bool upgraded_ = false;
  bool head_;
  bool keepAlive_;
  bool http10_;
  int64_t contentLength_ = 0;
  int64_t written_ = 0;
  std::string buffer_;
};

void writeRawError(beast::tcp_stream& stream, int code) {
  std::string text = fmt::format("{} {}", code, StatusText(code));
  std::string msg = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", text,
      text);
  boost::system::error_code ec;
  net::write(stream, net::buffer(msg), ec);
}

// After an answer that leaves part of the request unread (431, 413): stops sending, then reads
// and drops what the client still sends until it stops, kLingerBytes have come or kLingerTime
// has passed. Closing at once would reset a connection that still holds unread bytes: the client
// could lose the answer, and its write of the rest of the request would fail ("broken pipe").
void lingerBeforeClose(beast::tcp_stream& stream, IoRuntime& io) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  struct Op : IoCall {
    boost::system::error_code ec;
    size_t n = 0;
    std::array<char, 16384> scratch;
  };
  const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  size_t total = 0;
  while (total < kLingerBytes) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto op = std::make_shared<Op>();
    bool posted = io.Post(stream.get_executor(), [&stream, op, left] {
      stream.expires_after(left);
      stream.async_read_some(net::buffer(op->scratch),
                             [op](boost::system::error_code ec, size_t n) {
                               IoRuntime::Complete(*op, [&] {
                                 op->ec = ec;
                                 op->n = n;
                               });
                             });
    });
    if (!posted) break;
    IoRuntime::Wait(*op);
    if (op->ec) break;
    total += op->n;
  }
}

// Serves the requests of one connection, one after another, until it ends or becomes a
// WebSocket (whose life the handler then runs on this thread).
void serveConnection(Connection& conn, const ServerShared& server) {
  beast::tcp_stream& stream = *conn.stream;
  beast::flat_buffer buf;
  for (;;) {
    HttpRequest req;
    RequestParser parser(req);
    boost::system::error_code ec;
    http::read_header(stream, buf, parser, ec);
    if (ec) {
      if (ec == http::error::header_limit) {
        writeRawError(stream, 431);
        lingerBeforeClose(stream, *server.io);
      } else if (ec == http::error::body_limit) {
        writeRawError(stream, 413);
        lingerBeforeClose(stream, *server.io);
      } else if (ec != http::error::end_of_stream &&
                 ec.category() != net::error::get_system_category() &&
                 ec.category() != net::error::get_misc_category() &&
                 ec != http::error::partial_message) {
        writeRawError(stream, 400);
      }
      break;
    }
    req.remoteAddr = conn.remote;
    req.ctx = conn.ctx;
    if (auto target = ParseRequestTarget(req.target, req); !target || req.method.empty()) {
      writeRawError(stream, 400);
      break;
    }
    if (req.versionMajor == 1 && req.versionMinor == 1 && !req.header.Has("Host")) {
      std::string m =
          "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
          "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host header";
      net::write(stream, net::buffer(m), ec);
      break;
    }
    ConnBody body(stream, buf, parser, req);
    req.body = &body;
    ConnWriter w(conn, server, req, body, parser.keep_alive());
    bool alive = true;
    try {
      server.handler(w, req);
    } catch (...) {
      logx::LogCurrentException("http", "http: panic serving " + conn.remote);
      alive = false;
    }
    if (w.Upgraded()) return;  // the stream belonged to the WebSocket, which has ended
    if (!w.Finish() || !alive || !body.Discard()) break;
  }
  std::lock_guard lk(conn.mu);
  conn.httpOpen = false;
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

}  // namespace

// ---- Server ----------------------------------------------------------------------------------

struct HttpServer::Impl : ServerShared {
  Impl(HandlerFunc h, HttpServerOptions o)
      : ServerShared{std::move(h), std::move(o), std::make_shared<IoRuntime>(2)},
        acceptStrand(net::make_strand(io->Context())),
        acceptor(acceptStrand) {}

  // Joins the threads of connections that have ended (not the caller's own).
  void reapFinished() {
    std::vector<std::shared_ptr<Connection>> done;
    {
      std::lock_guard lk(mu);
      done.swap(finished);
    }
    for (auto& c : done) c->thread.join();
  }

  net::strand<net::io_context::executor_type> acceptStrand;
  tcp::acceptor acceptor;

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool closed = false;
  uint64_t nextID = 0;
  std::map<uint64_t, std::shared_ptr<Connection>> live;  // connections whose thread runs
  std::vector<std::shared_ptr<Connection>> finished;     // ended, their threads not yet joined
};

HttpServer::HttpServer(HandlerFunc handler, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() {
  Close();
  impl_->io->Stop();
}

util::Status HttpServer::Listen(std::string_view addr) {
  auto fail = [&](util::Error cause) {
    return util::Fail(util::Wrap(fmt::format("listen tcp {}", addr), std::move(cause)));
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return util::Fail(
        util::Wrap(fmt::format("listen tcp {}", addr),
                   util::Error(fmt::format("address {}: missing port in address", addr))));
  }
  std::string host(addr.substr(0, colon));
  std::string portText(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  int port = -1;
  bool digits = !portText.empty() && portText.size() <= 5 &&
                portText.find_first_not_of("0123456789") == std::string::npos;
  if (digits) port = std::stoi(portText);
  if (port < 0 || port > 65535) {
    return util::Fail(
        util::Error(fmt::format("listen tcp: address tcp/{}: unknown port", portText)));
  }
  boost::system::error_code ec;
  auto& acc = impl_->acceptor;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
    acc.open(tcp::v6(), ec);
    if (!ec) {
      acc.set_option(net::ip::v6_only(false), ec);
    }
    if (ec) {  // no IPv6 on this machine: every IPv4 interface then
      ec.clear();
      ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
      acc.close(ec);
      acc.open(tcp::v4(), ec);
    }
  } else {
    auto address = net::ip::make_address(host, ec);
    if (ec) return fail(util::Error(fmt::format("lookup {}: no such host", host)));
    ep = tcp::endpoint(address, static_cast<unsigned short>(port));
    acc.open(ep.protocol(), ec);
  }
  if (ec) return fail(util::Wrap("socket", netError(ec)));
  acc.set_option(net::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) {
    auto err = netError(ec);
    acc.close(ec);
    return fail(util::Wrap("bind", std::move(err)));
  }
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    auto err = netError(ec);
    acc.close(ec);
    return fail(util::Wrap("listen", std::move(err)));
  }
  return util::Ok();
}

int HttpServer::Port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

AcceptRetry::Step AcceptRetry::Failed(bool outOfDescriptors) {
  delay_ = delay_.count() == 0 ? std::chrono::milliseconds(5)
                               : std::min(delay_ * 2, std::chrono::milliseconds(1000));
  bool log = !outOfDescriptors || !toldOutOfDescriptors_;
  toldOutOfDescriptors_ = toldOutOfDescriptors_ || outOfDescriptors;
  return {delay_, log};
}

void AcceptRetry::Succeeded() {
  delay_ = std::chrono::milliseconds(0);
  toldOutOfDescriptors_ = false;
}

util::Status HttpServer::Serve() {
  Impl& impl = *impl_;
  AcceptRetry retry;
  for (;;) {
    impl.reapFinished();
    struct Accept : IoCall {
      explicit Accept(net::io_context& ioc) : socket(net::make_strand(ioc)) {}
      boost::system::error_code ec;
      tcp::socket socket;
      tcp::endpoint peer;
    };
    auto op = std::make_shared<Accept>(impl.io->Context());
    bool posted = impl.io->Post(impl.acceptStrand, [acc = &impl.acceptor, op] {
      acc->async_accept(op->socket, op->peer, [op](boost::system::error_code ec) {
        IoRuntime::Complete(*op, [&] { op->ec = ec; });
      });
    });
    if (!posted) break;
    IoRuntime::Wait(*op);
    if (op->ec) {
      {
        std::lock_guard lk(impl.mu);
        if (impl.closed) break;
      }
      if (op->ec == net::error::bad_descriptor || op->ec == net::error::operation_aborted) {
        return util::Fail(util::Wrap("accept", netError(op->ec)));
      }
      // Out of descriptors and the like: wait a little and go on, as a busy server should.
      auto step = retry.Failed(outOfDescriptors(op->ec));
      if (step.log) {
        logx::Error("http", "http: Accept error: accept: {}; retrying in {}",
                    netError(op->ec).Message(), util::FormatDuration(step.delay));
      }
      std::unique_lock lk(impl.mu);
      impl.cv.wait_for(lk, step.delay, [&] { return impl.closed; });
      continue;
    }
    retry.Succeeded();
    boost::system::error_code ec;
    op->socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Connection>();
    conn->remote = formatEndpoint(op->peer);
    std::tie(conn->ctx, conn->cancel) = util::WithCancel(util::Background());
    conn->stream = std::make_unique<beast::tcp_stream>(std::move(op->socket));
    std::string startError;
    {
      std::lock_guard lk(impl.mu);
      if (impl.closed) break;
      conn->id = ++impl.nextID;
      auto body = [&impl, conn] {
        util::SetCurrentThreadName("q-http-conn");
        try {
          serveConnection(*conn, impl);
        } catch (...) {
          logx::LogCurrentException("http", "http connection panic");
        }
        conn->cancel();
        std::lock_guard lk(impl.mu);
        impl.live.erase(conn->id);
        impl.finished.push_back(conn);
        impl.cv.notify_all();
      };
      try {
        conn->thread = impl.opts.startConnectionThread ? impl.opts.startConnectionThread(body)
                                                       : std::thread(body);
        impl.live.emplace(conn->id, conn);
      } catch (const std::system_error& e) {
        startError = e.what();
      }
    }
    if (!startError.empty()) {
      logx::Error("http",
                  "http: cannot serve connection from {}: start thread: {}; connection dropped",
                  conn->remote, startError);
      conn->stream->socket().close(ec);
    }
  }
  return util::Fail("http: Server closed");
}

void HttpServer::Close() {
  Impl& impl = *impl_;
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lk(impl.mu);
    impl.closed = true;
    for (const auto& [id, c] : impl.live) open.push_back(c);
  }
  impl.cv.notify_all();
  (void)impl.io->Post(impl.acceptStrand, [acc = &impl.acceptor] {
    boost::system::error_code ec;
    acc->close(ec);  // ends a pending accept
  });
  for (auto& c : open) c->Close();
  impl.io->CloseAll();  // the WebSockets
  const auto self = std::this_thread::get_id();
  {
    std::unique_lock lk(impl.mu);
    impl.cv.wait(lk, [&] {
      for (const auto& [id, c] : impl.live) {
        if (c->thread.get_id() != self) return false;
      }
      return true;
    });
  }
  impl.reapFinished();
}

}  // namespace quarvel::gateway
