#include "util/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>

#include "util/clock.h"
#include "util/http_status.h"
#include "util/text.h"

namespace quarvel::util {

const ErrorKind kErrHTTPTimeout{"timeout exceeded"};

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Go's form of a method in error texts: "Get", "Post".
std::string goMethod(std::string_view method) {
  std::string out = ToLowerASCII(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

struct Transfer {
  const HttpClientRequest* req = nullptr;
  HttpClientResponse resp;
  bool tooLarge = false;
  bool errorBodyCut = false;  // the error body reached ErrorBodyLimit: the transfer ended there
  bool newHeaderBlock = true;
};

long currentStatus(CURL* c) {
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    t->newHeaderBlock = true;  // a redirect or a 1xx answer may follow with a block of its own
    return len;
  }
  if (t->newHeaderBlock && HasPrefix(line, "HTTP/")) {
    t->newHeaderBlock = false;
    t->resp.Headers.clear();
    // "HTTP/1.1 500 Internal Server Error": keep what follows the version.
    auto sp = line.find(' ');
    t->resp.StatusLine = sp == std::string_view::npos ? "" : TrimSpaceCopy(line.substr(sp + 1));
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp.Headers.emplace_back(std::string(line.substr(0, colon)),
                                 TrimSpaceCopy(line.substr(colon + 1)));
  }
  return len;
}

struct WriteState {
  Transfer* t;
  CURL* easy;
};

size_t onData(char* data, size_t size, size_t n, void* user) {
  auto* w = static_cast<WriteState*>(user);
  Transfer* t = w->t;
  const size_t len = size * n;
  const size_t limit = t->req->ErrorBodyLimit;
  if (limit > 0) {
    const long status = currentStatus(w->easy);
    if (status < 200 || status > 299) {
      const size_t room = limit > t->resp.Body.size() ? limit - t->resp.Body.size() : 0;
      t->resp.Body.append(data, std::min(room, len));
      if (t->resp.Body.size() >= limit) {
        t->errorBodyCut = true;
        return 0;  // ends the transfer; the answer stands with what was read
      }
      return len;
    }
  }
  if (t->resp.Body.size() + len > t->req->MaxBody) {
    t->tooLarge = true;
    return 0;
  }
  t->resp.Body.append(data, len);
  return len;
}

std::string statusLineFor(long status, const std::string& sent) {
  // "500 Internal Server Error" as sent; HTTP/2 sends only the code.
  const std::string code = std::to_string(status);
  if (HasPrefix(sent, code) && TrimSpace(std::string_view(sent).substr(code.size())).size() > 0) {
    return sent;
  }
  std::string_view text = HTTPStatusText(status);
  return text.empty() ? code + " status code " + code : code + " " + std::string(text);
}

}  // namespace

std::string HttpClientResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

// The multi handle owns the connection cache, so connections outlive the transfers; each
// transfer has an easy handle of its own (reusing one easy handle on a kept HTTP/2 connection
// fails in libcurl 7.88).
struct HttpClientHandle::Impl {
  CURLM* multi = nullptr;
};

HttpClientHandle::HttpClientHandle() : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->multi = curl_multi_init();
}

HttpClientHandle::~HttpClientHandle() {
  if (impl_->multi) curl_multi_cleanup(impl_->multi);
}

Result<HttpClientResponse> HttpClientHandle::Do(const ContextPtr& ctx,
                                                const HttpClientRequest& req) {
  const std::string what = goMethod(req.Method) + " " + req.URL;
  CURLM* multi = impl_->multi;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  CURL* c = easy.get();
  if (multi == nullptr || c == nullptr) return Fail(what + ": cannot create a request");
  if (ctx) {
    if (auto err = ctx->Err()) return Fail(Wrap(what, *err));
  }

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  for (const auto& [name, value] : req.Headers) {
    if (!addHeader(name + ": " + value)) return Fail(what + ": cannot build the request headers");
  }
  // A POST body goes in one piece; no "Expect: 100-continue" round trip.
  if (req.Body && !addHeader("Expect:")) return Fail(what + ": cannot build the request headers");

  Transfer t;
  t.req = &req;
  WriteState ws{&t, c};
  curl_easy_setopt(c, CURLOPT_URL, req.URL.c_str());
  if (req.Body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.Body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body->size()));
  }
  if (req.Method == "GET" && !req.Body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.Method != "POST" || !req.Body) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (req.FollowRedirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  }
  // Credentials stay with the first host (the default; set so that it never changes by accident).
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<int64_t>(1, req.Timeout.count())));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (req.Decompress) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  switch (req.Version) {
    case HttpVersion::kDefault:
      break;
    case HttpVersion::kHTTP2:
      curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
      break;
    case HttpVersion::kHTTP2PriorKnowledge:
      curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                       static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
      break;
  }
  if (!req.ClientCertP12Path.empty()) {
    curl_easy_setopt(c, CURLOPT_SSLCERT, req.ClientCertP12Path.c_str());
    curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "P12");
    curl_easy_setopt(c, CURLOPT_KEYPASSWD, req.ClientCertPassword.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ws);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  if (curl_multi_add_handle(multi, c) != CURLM_OK) return Fail(what + ": cannot start the request");
  // The context's end wakes the wait at once, whichever clock its deadline runs on.
  std::atomic<bool> ctxDone{false};
  uint64_t cb = 0;
  if (ctx) {
    cb = ctx->OnDone([&ctxDone, multi] {
      ctxDone = true;
      curl_multi_wakeup(multi);
    });
  }
  CURLcode rc = CURLE_OK;
  bool finished = false;
  while (!finished && !ctxDone) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) {
        rc = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) {
      finished = true;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
  }
  if (ctx) ctx->RemoveCallback(cb);
  curl_multi_remove_handle(multi, c);

  if (ctx) {
    if (auto err = ctx->Err()) return Fail(Wrap(what, *err));
    // The transfer's own time-out is set from the same limit as a caller's deadline and can
    // fire a moment before the context's timer marks it done; a deadline already passed is what
    // ended the request, so it is reported as such.
    auto deadline = ctx->Deadline();
    if (rc == CURLE_OPERATION_TIMEDOUT && deadline && ctx->GetClock().Steady() >= *deadline) {
      return Fail(Wrap(what, Error::Of(kErrDeadlineExceeded)));
    }
  }
  if (rc == CURLE_WRITE_ERROR && t.errorBodyCut) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    if (t.tooLarge) {
      return Fail(what + ": response body larger than " + std::to_string(req.MaxBody) + " bytes");
    }
    std::string why = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return Fail(
          Wrap(what, Error(std::string(kErrHTTPTimeout.text) + ": " + why, &kErrHTTPTimeout)));
    }
    return Fail(what + ": " + why);
  }
  t.resp.Status = currentStatus(c);
  t.resp.StatusLine = statusLineFor(t.resp.Status, t.resp.StatusLine);
  return std::move(t.resp);
}

Result<HttpClientResponse> HttpClientPool::Do(const ContextPtr& ctx, const HttpClientRequest& req) {
  std::unique_ptr<HttpClientHandle> handle;
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      handle = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!handle) handle = std::make_unique<HttpClientHandle>();
  auto resp = handle->Do(ctx, req);
  std::lock_guard lk(mu_);
  if (idle_.size() < keepIdle_) idle_.push_back(std::move(handle));
  return resp;
}

Result<HttpClientResponse> HttpDo(const ContextPtr& ctx, const HttpClientRequest& req) {
  HttpClientHandle handle;
  return handle.Do(ctx, req);
}

}  // namespace quarvel::util
