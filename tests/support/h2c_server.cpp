/*
 * Speaks cleartext HTTP/2 on loopback through nghttp2, answers from a test's script and records
 * the requests. For a connection, serve moves bytes between the socket and an nghttp2 session,
 * whose callbacks gather each request by stream ID. When a request is complete, onFrame records
 * it, wakes WaitForRequests, runs the script and queues the answer, which readAnswer feeds out as
 * serve flushes. Recorded requests and the script are shared under a mutex; stream state belongs
 * to one connection and needs none.
 */
#include "support/h2c_server.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>

#include "support/loopback_listener.h"

namespace quarvel::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Compares the first seven characters without regard to case: "BEARER abc" gives "abc", while
// "Basic abc" gives an empty string. The lookup relies on HTTP/2 field names being lower-case.
std::string H2cRequest::BearerToken() const {
  auto it = headers.find("authorization");
  if (it == headers.end()) return "";
  const std::string& v = it->second;
  if (v.size() < 7) return "";
  std::string scheme = v.substr(0, 7);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme == "bearer " ? v.substr(7) : "";
}

struct H2cServer::Impl {
  mutable std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::function<H2cAnswer(const H2cRequest&)> script;
  std::vector<H2cRequest> requests;

  void serve(tcp::socket& sock);
  // Last: its connection threads use the members above until it has stopped.
  LoopbackListener listener{[this](tcp::socket& s) { serve(s); }};
};

namespace {

struct stream {
  H2cRequest req;
  std::string answer;
  // How much of answer readAnswer has handed over; never more than its size.
  size_t sent = 0;
};

// Lives on the stack of serve and reaches the callbacks as their user pointer, so the session must
// not outlive it.
struct connection {
  H2cServer::Impl* server = nullptr;
  nghttp2_session* session = nullptr;
  std::map<int32_t, stream> streams;
};

// Called again until it sets the EOF flag. With room for 16384 bytes, a 20000-byte answer goes out
// as 16384 and then 3616 with EOF. An empty answer gives 0 bytes and EOF at once.
ssize_t readAnswer(nghttp2_session*, int32_t streamID, uint8_t* buf, size_t length, uint32_t* flags,
                   nghttp2_data_source*, void* user) {
  auto* c = static_cast<connection*>(user);
  auto it = c->streams.find(streamID);
  if (it == c->streams.end()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  stream& s = it->second;
  const size_t n = std::min(length, s.answer.size() - s.sent);
  std::copy_n(s.answer.data() + s.sent, n, buf);
  s.sent += n;
  if (s.sent == s.answer.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<connection*>(user);
  // Trailers have another category, so they do not replace the stream's entry and lose what was
  // gathered.
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    c->streams[frame->hd.stream_id] = stream{};
  }
  return 0;
}

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* c = static_cast<connection*>(user);
  auto it = c->streams.find(frame->hd.stream_id);
  if (it == c->streams.end()) return 0;
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":path") {
    it->second.req.path = v;
  } else if (n == ":method") {
    it->second.req.method = v;
  } else if (!n.empty() && n[0] != ':') {
    // A repeated field keeps its last value. Pseudo-headers other than the path and method are
    // dropped.
    it->second.req.headers[n] = v;
  }
  return 0;
}

int onData(nghttp2_session*, uint8_t, int32_t streamID, const uint8_t* data, size_t len,
           void* user) {
  auto* c = static_cast<connection*>(user);
  auto it = c->streams.find(streamID);
  if (it != c->streams.end()) it->second.req.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int onFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<connection*>(user);
  // END_STREAM marks the request as complete: on the HEADERS frame when there is no body,
  // otherwise on the last DATA frame or on trailers.
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    return 0;
  }
  auto it = c->streams.find(frame->hd.stream_id);
  if (it == c->streams.end()) return 0;
  std::function<H2cAnswer(const H2cRequest&)> script;
  {
    std::lock_guard lk(c->server->mu);
    c->server->requests.push_back(it->second.req);
    script = c->server->script;
    c->server->cv.notify_all();
  }
  // Runs unlocked, so the script may call the server's own methods. It runs on the connection's
  // thread, so a slow script holds up the other streams of that connection.
  H2cAnswer answer = script ? script(it->second.req) : H2cAnswer{};
  // Kept in the stream because readAnswer reads it after this function has returned. The header
  // strings may be locals, since nghttp2 copies them when the response is submitted.
  it->second.answer = answer.body;
  const std::string status = std::to_string(answer.status);
  const std::string length = std::to_string(answer.body.size());
  auto nv = [](const char* n, const std::string& v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.c_str())), strlen(n), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  const std::string json = "application/json";
  nghttp2_nv headers[] = {nv(":status", status), nv("content-type", json),
                          nv("content-length", length)};
  nghttp2_data_provider provider{};
  provider.read_callback = readAnswer;
  nghttp2_submit_response(session, frame->hd.stream_id, headers, 3, &provider);
  return 0;
}

int onClose(nghttp2_session*, int32_t streamID, uint32_t, void* user) {
  static_cast<connection*>(user)->streams.erase(streamID);
  return 0;
}

}  // namespace

void H2cServer::Impl::serve(tcp::socket& sock) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onClose);
  connection c;
  c.server = this;
  nghttp2_session_server_new(&c.session, cbs, &c);
  // The session keeps its own copy of the callbacks, so the set can go now.
  nghttp2_session_callbacks_del(cbs);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  // Only queued here. The first flush sends it, as HTTP/2 wants SETTINGS to be the server's first
  // frame.
  nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings, 1);

  // Sends all pending output. True means nothing is left, false that nghttp2 or the socket failed.
  auto flush = [&] {
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(c.session, &data);
      if (n <= 0) return n == 0;
      boost::system::error_code ec;
      asio::write(sock, asio::buffer(data, static_cast<size_t>(n)), ec);
      if (ec) return false;
    }
  };
  char buf[16384];
  // Flushes before each read, or the client could wait for an answer while the server waits for
  // the client.
  while (flush()) {
    if (!nghttp2_session_want_read(c.session) && !nghttp2_session_want_write(c.session)) break;
    boost::system::error_code ec;
    size_t n = sock.read_some(asio::buffer(buf), ec);
    if (ec) break;
    if (nghttp2_session_mem_recv(c.session, reinterpret_cast<uint8_t*>(buf), n) < 0) break;
  }
  nghttp2_session_del(c.session);
}

H2cServer::H2cServer() : impl_(std::make_unique<Impl>()) {
  port_ = impl_->listener.Port();
}

H2cServer::~H2cServer() {
  impl_->listener.Stop();
}

void H2cServer::Script(std::function<H2cAnswer(const H2cRequest&)> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->script = std::move(fn);
}

std::vector<H2cRequest> H2cServer::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

std::vector<H2cRequest> H2cServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  // A timeout is no error: the caller gets the requests so far, perhaps fewer than n.
  impl_->cv.wait_for(lk, timeout, [&] { return impl_->requests.size() >= n; });
  return impl_->requests;
}

}  // namespace quarvel::testing
