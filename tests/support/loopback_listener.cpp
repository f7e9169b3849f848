/*
 * One thread accepts connections and gives each its own thread, which runs the callback and then
 * shuts the socket down. The accept loop and Stop share the socket and thread lists under mu_.
 */
#include "support/loopback_listener.h"

namespace quarvel::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

LoopbackListener::LoopbackListener(std::function<void(Socket&)> serve)
    : serve_(std::move(serve)),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      port_(acceptor_.local_endpoint().port()) {
  accepter_ = std::thread([this] { acceptLoop(); });
}

void LoopbackListener::acceptLoop() {
  for (;;) {
    auto sock = std::make_shared<Socket>(io_);
    boost::system::error_code ec;
    acceptor_.accept(*sock, ec);
    // stopping_ is set before Stop connects, so the wake-up connection ends the loop and is not
    // served.
    if (ec || stopping_) return;
    std::lock_guard lk(mu_);
    sockets_.push_back(sock);
    conns_.emplace_back([this, sock] {
      serve_(*sock);
      boost::system::error_code ignored;
      sock->shutdown(tcp::socket::shutdown_both, ignored);
    });
  }
}

void LoopbackListener::Stop() {
  if (stopping_.exchange(true)) return;
  boost::system::error_code ec;
  {
    // A blocking accept is not woken by closing the acceptor: connect once to end the loop.
    tcp::socket wake(io_);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_)),
                 ec);
    accepter_.join();
  }
  acceptor_.close(ec);
  std::vector<std::thread> conns;
  {
    std::lock_guard lk(mu_);
    // The accept thread is already joined, so nothing joins the lists after this pass. Shutting
    // down ends reads that would block the joins below.
    for (auto& s : sockets_) s->shutdown(tcp::socket::shutdown_both, ec);
    conns = std::move(conns_);
  }
  for (auto& t : conns) t.join();
}

}  // namespace quarvel::testing
