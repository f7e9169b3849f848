/*
 * Reaches the speech service over HTTP: one call posts text and format as JSON and returns the
 * audio, the other probes its health. Both use the base URL and time-out fixed at construction and
 * sort failures alike: a time-out becomes ErrProviderTimeout, another transport error is wrapped,
 * and a status outside 2xx becomes a message with the code and error body.
 */
#include "tts/provider.h"

#include "util/http_client.h"
#include "util/json.h"
#include "util/text.h"

namespace quarvel::tts {

namespace {

constexpr size_t kSynthesizeErrorBodyLimit = 4096;
constexpr size_t kHealthErrorBodyLimit = 1024;

bool is2xx(long status) {
  return status >= 200 && status <= 299;
}

// The trimmed error body, or the status line when it is blank.
std::string errorMessage(const util::HttpClientResponse& resp) {
  std::string msg = util::TrimSpaceCopy(resp.Body);
  return msg.empty() ? resp.StatusLine : msg;
}

}  // namespace

// A time-out may come as the typed error or only as message text; either one counts.
bool isTimeoutError(const util::Error& err) {
  return err.Is(util::kErrHTTPTimeout) ||
         util::Contains(util::ToLower(err.Message()), "context deadline exceeded");
}

// A zero or negative time-out becomes 30 seconds. Trailing slashes are dropped because the paths
// added later begin with one: "host/tts//" becomes "host/tts".
ChatTTSHTTPProvider::ChatTTSHTTPProvider(std::string baseURL, std::chrono::milliseconds timeout)
    : baseURL_(util::TrimSpaceCopy(baseURL)),
      timeout_(timeout.count() > 0 ? timeout : std::chrono::seconds(30)) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
}

util::Result<ProviderResult> ChatTTSHTTPProvider::Synthesize(const util::ContextPtr& ctx,
                                                             const ProviderRequest& req) {
  std::string body;
  util::json::Writer w(body);
  w.Char('{');
  w.Key("text");
  w.String(req.Text);
  w.Char(',');
  w.Key("format");
  w.String(req.Format);
  w.Char('}');
  util::HttpClientRequest r;
  r.Method = "POST";
  r.URL = baseURL_ + "/synthesize";
  r.Headers = {{"Content-Type", "application/json"}, {"Accept", "audio/wav"}};
  r.Body = std::move(body);
  r.Timeout = timeout_;
  r.ErrorBodyLimit = kSynthesizeErrorBodyLimit;
  auto resp = util::HttpDo(ctx, r);
  if (!resp) {
    if (isTimeoutError(resp.error())) return util::Fail(ErrProviderTimeout);
    return util::Fail(util::Wrap("call python service", resp.error()));
  }
  // Tested before the content type, so a JSON or HTML error page is reported by its status and not
  // as an unsupported type.
  if (!is2xx(resp->Status)) {
    return util::Fail("python service returned " + std::to_string(resp->Status) + ": " +
                      errorMessage(*resp));
  }
  std::string contentType = util::TrimSpaceCopy(resp->Header("Content-Type"));
  // A missing type is taken as the one the Accept header asked for.
  if (contentType.empty()) contentType = "audio/wav";
  // Only the test uses lower case: "Audio/WAV" passes and is returned as it was written.
  if (!util::HasPrefix(util::ToLower(contentType), "audio/")) {
    return util::Fail("python service returned unsupported content type: " + contentType);
  }
  if (resp->Body.empty()) return util::Fail(ErrEmptyAudioResponse);
  return ProviderResult{std::move(contentType), std::move(resp->Body)};
}

util::Status ChatTTSHTTPProvider::HealthCheck(const util::ContextPtr& ctx) {
  util::HttpClientRequest r;
  r.Method = "GET";
  r.URL = baseURL_ + "/healthz";
  r.Timeout = timeout_;
  r.ErrorBodyLimit = kHealthErrorBodyLimit;
  // A healthy answer's body is not read: at most this much of it is taken in.
  r.MaxBody = 1 << 20;
  auto resp = util::HttpDo(ctx, r);
  if (!resp) {
    if (isTimeoutError(resp.error())) return util::Fail(ErrProviderTimeout);
    return util::Fail(util::Wrap("call python healthz", resp.error()));
  }
  if (is2xx(resp->Status)) return util::Ok();
  return util::Fail("python healthz returned " + std::to_string(resp->Status) + ": " +
                    errorMessage(*resp));
}

}  // namespace quarvel::tts
