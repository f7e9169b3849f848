// The listener and the accept loop; each connection is served on a thread of its own.

#include "transport/http_server.h"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "logx/logx.h"
#include "transport/accept_retry.h"
#include "transport/http_connection.h"
#include "transport/http_session.h"
#include "transport/io_runtime.h"
#include "transport/net.h"
#include "transport/server_shared.h"
#include "util/duration.h"
#include "util/thread_name.h"

namespace quarvel::transport {

// State shared by the accept loop, Close and the connection threads. Serve and Close touch the
// acceptor only through acceptStrand, so an accept and the closing never overlap. A connection
// moves from live to finished under mu as the last step of its thread, and is joined from there.
struct HttpServer::Impl : ServerShared {
  Impl(HandlerFunc h, HttpServerOptions o)
      : ServerShared{std::move(h), std::move(o), std::make_shared<IoRuntime>(2)},
        acceptStrand(net::make_strand(io->Context())),
        acceptor(acceptStrand) {}

  // Joins the threads of connections that have ended (not the caller's own).
  void reapFinished() {
    std::vector<std::shared_ptr<HttpConnection>> done;
    {
      std::lock_guard lk(mu);
      done.swap(finished);
    }
    // Joined without mu, so a slow exit does not hold up other threads that need the lock to
    // finish. The caller's own connection is still in live at this point, so no thread joins
    // itself.
    for (auto& c : done) c->thread.join();
  }

  net::strand<net::io_context::executor_type> acceptStrand;
  tcp::acceptor acceptor;

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool closed = false;
  uint64_t nextID = 0;
  std::map<uint64_t, std::shared_ptr<HttpConnection>> live;  // connections whose thread runs
  std::vector<std::shared_ptr<HttpConnection>> finished;     // ended, their threads not yet joined
};

HttpServer::HttpServer(HandlerFunc handler, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() {
  // Close posts work to the I/O threads, so it has to come before they are stopped.
  Close();
  impl_->io->Stop();
}

util::Status HttpServer::Listen(std::string_view addr) {
  auto fail = [&](util::Error cause) {
    return util::Fail(util::Wrap(fmt::format("listen tcp {}", addr), std::move(cause)));
  };
  // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80"; the brackets
  // are dropped below.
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
  // Five digits at most keep stoi from overflowing: "99999" passes here and fails the range check,
  // while "-1" or "http" leaves port at -1.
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
      // With this option off, the one IPv6 socket takes IPv4 clients too.
      acc.set_option(net::ip::v6_only(false), ec);
    }
    if (ec) {  // no IPv6 on this machine: every IPv4 interface then
      ec.clear();
      ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
      // The open may have succeeded and only the option failed; opening an acceptor that is still
      // open is an error.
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
  // Must precede bind. It lets a restarted server take its port while old connections linger in
  // TIME_WAIT.
  acc.set_option(net::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) {
    // Converted first, because close overwrites ec.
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
  // 0 when the acceptor has no open socket.
  return ec ? 0 : ep.port();
}

// Runs on the caller's thread: each turn posts one accept to the I/O threads, blocks until it
// completes and starts a thread for the new connection. It returns an error even after an orderly
// Close.
util::Status HttpServer::Serve() {
  Impl& impl = *impl_;
  AcceptRetry retry;
  for (;;) {
    // Threads that end while the loop waits for a client stay unjoined until the next turn or
    // Close.
    impl.reapFinished();
    struct Accept : IoCall {
      explicit Accept(net::io_context& ioc) : socket(net::make_strand(ioc)) {}
      boost::system::error_code ec;
      tcp::socket socket;
      tcp::endpoint peer;
    };
    // Shared with the completion handler, so the socket and peer it writes to live as long as it
    // does.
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
        // Tested first, since Close itself makes the pending accept fail and that should end as
        // "Server closed", not as an accept error.
        std::lock_guard lk(impl.mu);
        if (impl.closed) break;
      }
      // The listener itself is gone, so trying again could not succeed.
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
      // Waiting on cv instead of sleeping lets Close cut the delay short.
      impl.cv.wait_for(lk, step.delay, [&] { return impl.closed; });
      continue;
    }
    retry.Succeeded();
    boost::system::error_code ec;
    op->socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<HttpConnection>();
    conn->remote = formatEndpoint(op->peer);
    std::tie(conn->ctx, conn->cancel) = util::WithCancel(util::Background());
    conn->stream = std::make_unique<beast::tcp_stream>(std::move(op->socket));
    std::string startError;
    {
      std::lock_guard lk(impl.mu);
      // Close sets closed and copies live under this same lock, so a new connection is either in
      // that copy or dropped here.
      if (impl.closed) break;
      conn->id = ++impl.nextID;
      auto body = [&impl, conn] {
        util::SetCurrentThreadName("q-http-conn");
        // An exception leaving the thread function would terminate the process.
        try {
          ServeConnection(*conn, impl);
        } catch (...) {
          logx::LogCurrentException("http", "http connection panic");
        }
        conn->cancel();
        // Serve holds mu while it starts this thread, so even a very short connection cannot
        // remove itself before it has been added to live.
        std::lock_guard lk(impl.mu);
        impl.live.erase(conn->id);
        impl.finished.push_back(conn);
        impl.cv.notify_all();
      };
      try {
        conn->thread = impl.opts.startConnectionThread ? impl.opts.startConnectionThread(body)
                                                       : std::thread(body);
        // Added only once the thread exists, so a failed start leaves nothing in live for Close to
        // wait for.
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
  std::vector<std::shared_ptr<HttpConnection>> open;
  {
    std::lock_guard lk(impl.mu);
    impl.closed = true;
    // Copied so the connections can be closed without mu, which their threads need to leave live.
    for (const auto& [id, c] : impl.live) open.push_back(c);
  }
  impl.cv.notify_all();
  (void)impl.io->Post(impl.acceptStrand, [acc = &impl.acceptor] {
    boost::system::error_code ec;
    acc->close(ec);  // ends a pending accept
  });
  for (auto& c : open) c->Close();
  impl.io->CloseAll();  // the WebSockets
  // A handler that calls Close is itself in live until it returns, so waiting for its own thread
  // would never end.
  const auto self = std::this_thread::get_id();
  {
    std::unique_lock lk(impl.mu);
    impl.cv.wait(lk, [&] {
      for (const auto& [id, c] : impl.live) {
        // Read under mu, the lock Serve held when it assigned the thread.
        if (c->thread.get_id() != self) return false;
      }
      return true;
    });
  }
  impl.reapFinished();
}

}  // namespace quarvel::transport
