#pragma once
// The accepting half of the loopback stand-ins for outside services (the speech service, APNs):
// a listener on 127.0.0.1 with a free port that serves each connection on a thread of its own,
// and on Stop shuts every connection down and joins all threads.

#include <atomic>
#include <boost/asio.hpp>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quarvel::testing {

class LoopbackListener {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  // serve runs once per connection, on the connection's thread.
  explicit LoopbackListener(std::function<void(Socket&)> serve);
  ~LoopbackListener() { Stop(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int Port() const { return port_; }
  // Ends accepting, shuts down every connection and waits for their threads. Idempotent.
  void Stop();

 private:
  void acceptLoop();

  std::function<void(Socket&)> serve_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread accepter_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // guards sockets_ and conns_
  std::list<std::shared_ptr<Socket>> sockets_;
  std::vector<std::thread> conns_;
};

}  // namespace quarvel::testing
