/*
 * Starts the server binary as a child process and talks to it over loopback HTTP, raw TCP and
 * WebSocket, so that tests see it from outside. Two reader threads append the child's output to
 * one buffer under a mutex, and the wait methods sleep on a condition variable until that buffer
 * holds what they look for. The WebSocket waits are built on Receive, which turns a failed or
 * stalled read into an exception. The helpers at the end search received events and read session
 * records from the store files under the server's HOME.
 */
#include "support/e2e_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "util/json.h"

namespace quarvel::testing::e2e {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Reaches the child as AUTH_TOKEN unless withToken is false or the caller's env already holds that
// name.
const std::string kToken = "e2e-secret-token";

std::string ServerBinary() {
  // An empty variable counts as unset. The fallback is the macro of the same name, fixed when the
  // tests are compiled.
  const char* chosen = std::getenv("QUARVEL_SERVER_BIN");
  return chosen && *chosen ? std::string(chosen) : std::string(QUARVEL_SERVER_BIN);
}

int freePort() {
  net::io_context ioc;
  // Port 0 makes the kernel pick an unused port. The acceptor closes on return, which frees the
  // number for the server to bind.
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

Server::Server(std::vector<std::string> args, std::map<std::string, std::string> env,
               bool withToken, std::vector<std::string> launcher)
    : port_(freePort()) {
  // emplace never replaces an entry, so values in the caller's env win over these defaults and
  // over those copied from the test's own environment below.
  env.emplace("HOME", home_.path());
  env.emplace("PORT", std::to_string(port_));
  if (withToken) env.emplace("AUTH_TOKEN", kToken);
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.emplace(name, v);
  }
  std::vector<std::string> envList;
  for (const auto& [k, v] : env) envList.push_back(k + "=" + v);
  std::string path = ServerBinary();
  if (!launcher.empty()) {
    path = launcher.front();
    // The launcher takes the server's place as the program, so it must start the server itself.
    // With launcher {"sh", "run.sh"} and args {"-v"}, path becomes "sh" and args {"run.sh", "-v"}.
    args.insert(args.begin(), launcher.begin() + 1, launcher.end());
  }
  child_ = std::make_unique<platform::Child>(
      nullptr,
      platform::ChildOptions{
          .Path = path, .Args = std::move(args), .Env = std::move(envList), .Dir = home_.path()});
  auto err = child_->StderrPipe();
  auto out = child_->StdoutPipe();
  EXPECT_TRUE(err && out);
  auto st = child_->Start();
  EXPECT_TRUE(st) << (st ? "" : st.error().Message());
  // Both pipes need a reader of their own: a child that fills a pipe nobody drains would block in
  // its write. The two streams mix in output_ in the order their chunks arrive.
  readers_.emplace_back([this, r = *err] { collect(r); });
  readers_.emplace_back([this, r = *out] { collect(r); });
}

// The child is killed first because the readers return only once a read fails or yields nothing.
// They must be joined before the members go, since they use mu_, cv_ and output_, and destroying a
// joinable std::thread ends the process.
Server::~Server() {
  (void)child_->Kill();
  (void)child_->Wait();
  for (auto& t : readers_) t.join();
}

bool Server::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return output_.find(text) != std::string::npos; });
}

std::string Server::WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  std::string line;
  cv_.wait_for(lk, timeout, [&] {
    size_t at = output_.find(prefix);
    // A line that has arrived only in part has no newline yet, so the wait goes on until the rest
    // is there. The result runs from the first occurrence of prefix up to that newline.
    size_t end = at == std::string::npos ? at : output_.find('\n', at);
    if (end == std::string::npos) return false;
    line = output_.substr(at, end - at);
    return true;
  });
  return line;
}

std::string Server::Output() {
  std::lock_guard lk(mu_);
  return output_;
}

// Blocks without a timeout, as it does not kill the child. Joining the readers first means Output
// is complete afterwards, and clearing them keeps the destructor from joining twice. The result is
// -99 when there is no exit code.
int Server::Exit() {
  (void)child_->Wait();
  for (auto& t : readers_) t.join();
  readers_.clear();
  return child_->ExitCode().value_or(-99);
}

void Server::collect(const std::shared_ptr<platform::PipeReader>& r) {
  char buf[4096];
  for (;;) {
    auto n = r->Read(buf, sizeof buf);
    if (!n || *n == 0) return;
    std::lock_guard lk(mu_);
    output_.append(buf, *n);
    cv_.notify_all();
  }
}

Response request(int port, const std::string& method, const std::string& target,
                 std::map<std::string, std::string> headers) {
  net::io_context ioc;
  beast::tcp_stream s(ioc);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, "127.0.0.1");
  // set replaces a field of the same name, so a Host given by the caller overrides the one above.
  for (const auto& [k, v] : headers) req.set(k, v);
  http::write(s, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // 64 << 20 is 67108864 bytes (64 MiB); a larger body makes the read throw.
  parser.body_limit(64 << 20);
  // An answer to HEAD may announce a Content-Length but carries no body, so without this the
  // parser would wait for bytes that never come.
  if (method == "HEAD") parser.skip(true);
  http::read(s, buf, parser);
  Response out;
  auto& res = parser.get();
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // When a header is repeated, the last value is the one kept.
    out.headers[name] = std::string(f.value());
  }
  out.body = res.body();
  return out;
}

Response get(int port, const std::string& target, std::map<std::string, std::string> headers) {
  return request(port, "GET", target, std::move(headers));
}

std::string rawExchange(int port, const std::string& bytes, bool readAnswer) {
  net::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  net::write(s, net::buffer(bytes));
  if (!readAnswer) return "";
  struct timeval tv {
    2, 0
  };
  // The limit applies to each recv, not to the whole exchange: every chunk that arrives starts a
  // new 2 s wait. A timeout gives -1 and a closed connection 0, and both end the loop with what
  // was read so far.
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

WsClient::WsClient(int port, const std::string& target) : ws_(ioc_) {
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  ws_.next_layer().connect(ep);
  ws_.handshake("127.0.0.1:" + std::to_string(port), target);
  ws_.text(true);
  // The greeting ends with the session list, which the server's store always answers.
  greeting_ = Until("session_list_result");
}

// Gives up after 1000 events and returns them without a match, so callers that depend on the match
// should check the last one. UntilMatch does the same after 5000.
std::vector<boost::json::object> WsClient::Until(const std::string& type) {
  std::vector<boost::json::object> out;
  for (int i = 0; i < 1000; ++i) {
    out.push_back(receiveDuring(out));
    auto it = out.back().find("type");
    if (it != out.back().end() && it->value().is_string() && it->value().get_string() == type) {
      break;
    }
  }
  return out;
}

std::vector<boost::json::object> WsClient::UntilMatch(
    const std::function<bool(const boost::json::object&)>& done) {
  std::vector<boost::json::object> out;
  for (int i = 0; i < 5000; ++i) {
    out.push_back(receiveDuring(out));
    if (done(out.back())) break;
  }
  return out;
}

std::vector<boost::json::object> WsClient::UntilMatchWithin(
    std::chrono::milliseconds timeout,
    const std::function<bool(const boost::json::object&)>& done) {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool expired = false;
  const int fd = ws_.next_layer().native_handle();
  // A blocking read cannot be given a deadline; shutting the socket down ends it.
  std::thread watchdog([&] {
    std::unique_lock lk(mu);
    // The predicate is checked before sleeping, so a match that came before this thread ran is not
    // missed. On a timeout the shutdown makes the pending read fail, and Receive then throws into
    // the catch below.
    if (!cv.wait_for(lk, timeout, [&] { return finished; })) {
      expired = true;
      ::shutdown(fd, SHUT_RDWR);
    }
  });
  std::vector<boost::json::object> out;
  try {
    for (;;) {
      out.push_back(Receive());
      if (done(out.back())) break;
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "no matching event within " << timeout.count() << " ms (" << e.what() << "); "
                  << out.size() << " events read";
  }
  {
    std::lock_guard lk(mu);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  // expired can be read without the lock because the watchdog has been joined. done runs a second
  // time on the last event here, so it should give the same answer for the same event.
  if (expired && !out.empty() && done(out.back())) {
    // Matched just as the deadline passed: the connection is gone all the same.
    ADD_FAILURE() << "the deadline of " << timeout.count() << " ms passed";
  }
  return out;
}

boost::json::object WsClient::receiveDuring(const std::vector<boost::json::object>& got) {
  try {
    return Receive();
  } catch (const std::exception& e) {
    std::string seen;
    for (const auto& o : got) seen += " " + boost::json::serialize(o);
    throw std::runtime_error(std::string(e.what()) + "; this wait got before:" + seen);
  }
}

void WsClient::Send(const std::string& text) {
  ws_.write(net::buffer(text));
}

boost::json::object WsClient::Receive() {
  // A read that gets nothing for a minute fails the test where it waited, instead of hanging
  // until the suite's timeout.
  beast::flat_buffer buf;
  boost::system::error_code readErr;
  bool read = false;
  ws_.async_read(buf, [&](boost::system::error_code e, size_t) {
    readErr = e;
    read = true;
  });
  // run_for leaves the context stopped once its work runs out, and a stopped context would return
  // at once on the next call without running the read.
  ioc_.restart();
  ioc_.run_for(std::chrono::seconds(60));
  if (!read) {
    // The pending read still refers to buf and the locals captured above, so it is cancelled and
    // its handler run to the end before the throw unwinds them.
    ws_.next_layer().cancel();
    ioc_.restart();
    ioc_.run();
    throw std::runtime_error("no event within 60 s");
  }
  if (readErr) throw boost::system::system_error(readErr);
  EXPECT_TRUE(ws_.got_text());
  std::string text = beast::buffers_to_string(buf.data());
  EXPECT_TRUE(text.ends_with("\n")) << text;
  auto v = util::json::Parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  // Text that is not a JSON object fails the test but does not throw; the caller goes on with an
  // empty object.
  return v && v->is_object() ? v->get_object() : boost::json::object{};
}

boost::json::object WsClient::Call(const std::string& text) {
  Send(text);
  return Receive();
}

std::string str(const boost::json::object& o, const char* key) {
  auto it = o.find(key);
  // A member whose value is this very string looks the same as an absent one.
  if (it == o.end()) return "<missing>";
  return it->value().is_string() ? std::string(it->value().get_string())
                                 : boost::json::serialize(it->value());
}

std::string typeOf(const boost::json::object& o) {
  return str(o, "type");
}

std::vector<std::string> typesOf(const std::vector<boost::json::object>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(typeOf(e));
  return out;
}

bool isType(const boost::json::object& e, const char* type, const char* key, const char* value) {
  if (str(e, "type") != type) return false;
  // value must not be null when key is given, because it is compared with a std::string.
  return key == nullptr || str(e, key) == value;
}

size_t find(const std::vector<boost::json::object>& events, size_t from,
            const std::function<bool(const boost::json::object&)>& match) {
  for (size_t i = from; i < events.size(); ++i) {
    if (match(events[i])) return i;
  }
  return events.size();
}

data::SessionRecord StoredSession(const std::string& home, const std::string& id) {
  // The store is opened anew on each call, which lets a polling caller pick up what the server has
  // written since.
  auto store = data::NewFileStore(home + "/.quarvel/sessions");
  EXPECT_TRUE(store);
  if (!store) return {};
  auto rec = (*store)->GetSession(util::Background(), id);
  return rec ? *rec : data::SessionRecord{};
}

bool StoredEventually(const std::string& home, const std::string& id,
                      const std::function<bool(const data::SessionRecord&)>& pred,
                      std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Until the session can be read, pred gets an empty record, so it must reject one to make the
    // wait meaningful. With a limit of zero pred is never called.
    if (pred(StoredSession(home, id))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool HasRow(const data::SessionRecord& rec, const std::string& kind, const std::string& label,
            const std::string& text) {
  for (const auto& row : rec.Projection.LogEntries) {
    // An empty text matches every message, which leaves kind and label to decide.
    if (row.Kind == kind && (label.empty() || row.Label == label) &&
        row.Message.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace quarvel::testing::e2e
