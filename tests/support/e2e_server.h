#pragma once
// The server binary as a child process and a small HTTP and WebSocket client for end-to-end
// tests: the real quarvel-server on a free loopback port with a temporary HOME.
//
// The binary is the one this tree built, or the one QUARVEL_SERVER_BIN names in the environment
// (a ThreadSanitizer build of it, for example).

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data/file_store.h"
#include "platform/child.h"
#include "support/temp_dir.h"

namespace quarvel::testing::e2e {

extern const std::string kToken;

// The server binary the tests start.
std::string ServerBinary();

int freePort();

// The server as a child process, with everything it writes collected.
class Server {
 public:
  // launcher: a program and its first arguments that start the server in its place (a shell
  // that sets limits, the run script); the server's own arguments follow them.
  Server(std::vector<std::string> args, std::map<std::string, std::string> env,
         bool withToken = true, std::vector<std::string> launcher = {});
  ~Server();

  int port() const { return port_; }
  int pid() const { return child_->Pid(); }
  const std::string& home() const { return home_.path(); }

  // Waits until the output holds the text; false after the timeout.
  bool WaitFor(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for a whole line starting with prefix and returns it (without its line end); "" after
  // the timeout.
  std::string WaitForLine(const std::string& prefix,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string Output();
  // The exit status once the process has ended on its own.
  int Exit();

 private:
  void collect(const std::shared_ptr<platform::PipeReader>& r);

  TempDir home_{"quarvel-e2e"};
  int port_;
  std::unique_ptr<platform::Child> child_;
  std::vector<std::thread> readers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
};

// ---- A small HTTP and WebSocket client

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

Response request(int port, const std::string& method, const std::string& target,
                 std::map<std::string, std::string> headers = {});
Response get(int port, const std::string& target, std::map<std::string, std::string> headers = {});

// Sends raw bytes and returns whatever the server answers before it closes (or 2 s pass).
std::string rawExchange(int port, const std::string& bytes, bool readAnswer = true);

class WsClient {
 public:
  WsClient(int port, const std::string& target);
  // The events the server sent on connecting, in order.
  const std::vector<boost::json::object>& Greeting() const { return greeting_; }
  // Every event from now up to and including the first of that type.
  std::vector<boost::json::object> Until(const std::string& type);
  // Every event from now up to and including the first that done accepts.
  std::vector<boost::json::object> UntilMatch(
      const std::function<bool(const boost::json::object&)>& done);
  // The same within a deadline: when it passes first, the connection is shut down, the wait
  // ends with a test failure and the events read so far are returned (the last one does not
  // match then).
  std::vector<boost::json::object> UntilMatchWithin(
      std::chrono::milliseconds timeout,
      const std::function<bool(const boost::json::object&)>& done);
  void Send(const std::string& text);
  boost::json::object Receive();
  boost::json::object Call(const std::string& text);
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& ws() { return ws_; }

 private:
  // Receive, naming the events that this wait already got when it fails.
  boost::json::object receiveDuring(const std::vector<boost::json::object>& got);
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  std::vector<boost::json::object> greeting_;
};

// A member as text: strings as they are, other values as JSON, "<missing>" when absent.
std::string str(const boost::json::object& o, const char* key);
std::string typeOf(const boost::json::object& o);
std::vector<std::string> typesOf(const std::vector<boost::json::object>& events);
// The event has that type and, when key is given, that member's text is value.
bool isType(const boost::json::object& e, const char* type, const char* key = nullptr,
            const char* value = nullptr);
// The position of the first event at or after from that matches, or events.size().
size_t find(const std::vector<boost::json::object>& events, size_t from,
            const std::function<bool(const boost::json::object&)>& match);

// The stored record of a session, read through the store files of the server whose HOME is home
// (empty when it cannot be read).
data::SessionRecord StoredSession(const std::string& home, const std::string& id);
// Polls the stored record until pred holds; false once limit passed.
bool StoredEventually(const std::string& home, const std::string& id,
                      const std::function<bool(const data::SessionRecord&)>& pred,
                      std::chrono::milliseconds limit);
// Whether the record holds a row of kind (and label, unless empty) whose text contains text.
bool HasRow(const data::SessionRecord& rec, const std::string& kind, const std::string& label,
            const std::string& text);

}  // namespace quarvel::testing::e2e
