/*
 * Answers HTTP/1.1 requests on a loopback port from a test's callback and keeps a copy of each
 * request. The listener runs serve for a connection, which loops: read, record and copy the
 * callback under the mutex, run the callback unlocked, wait out its delay, then write the answer.
 * The destructor sets the stopping flag and wakes the waiters before it stops the listener, so a
 * long delay does not hold up the end of a test.
 */
#include "support/fake_speech_service.h"

#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>

#include "support/loopback_listener.h"

namespace quarvel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct FakeSpeechService::Impl {
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::function<SpeechAnswer(const SpeechRequest&)> script;
  std::vector<SpeechRequest> requests;

  void serve(tcp::socket& sock) {
    // Outlives the loop because a read may take in bytes of the next request, which the next round
    // needs.
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      beast::error_code ec;
      http::read(sock, buf, req, ec);
      if (ec) return;
      SpeechRequest got;
      got.method = std::string(req.method_string());
      got.target = std::string(req.target());
      for (const auto& f : req) {
        std::string name(f.name_string());
        // Field names are case-insensitive in HTTP, so one spelling serves for lookups. A repeated
        // field keeps its last value.
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        got.headers[name] = std::string(f.value());
      }
      got.body = req.body();
      std::function<SpeechAnswer(const SpeechRequest&)> fn;
      {
        std::lock_guard lk(mu);
        requests.push_back(got);
        fn = script;
      }
      // Called with the lock released, so the script may itself use Script or Requests.
      SpeechAnswer a = fn ? fn(got) : SpeechAnswer{};
      if (a.delay.count() > 0) {
        std::unique_lock lk(mu);
        cv.wait_for(lk, a.delay, [&] { return stopping.load(); });
      }
      http::response<http::string_body> resp{static_cast<http::status>(a.status), 11};
      if (a.contentType && !a.contentType->empty())
        resp.set(http::field::content_type, *a.contentType);
      resp.body() = a.body;
      resp.keep_alive(req.keep_alive());
      // Derives Content-Length from the body, so the body has to be set first.
      resp.prepare_payload();
      http::write(sock, resp, ec);
      if (ec || !req.keep_alive()) break;
    }
  }
  // Last: its connection threads use the members above until it has stopped.
  LoopbackListener listener{[this](tcp::socket& s) { serve(s); }};
};

FakeSpeechService::FakeSpeechService() : impl_(std::make_unique<Impl>()) {}

FakeSpeechService::~FakeSpeechService() {
  {
    // Answers waiting out their delay go at once.
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  impl_->listener.Stop();
}

int FakeSpeechService::Port() const {
  return impl_->listener.Port();
}

void FakeSpeechService::Script(std::function<SpeechAnswer(const SpeechRequest&)> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->script = std::move(fn);
}

std::vector<SpeechRequest> FakeSpeechService::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

}  // namespace quarvel::testing
