/*
 * Answers the speech routes. Each handler goes through admit first, then calls the Service and
 * turns its result or error into an HTTP answer. Synthesis sends raw audio, or plain text on
 * failure; an admitted health check answers in JSON whether the provider is up or down.
 */
#include "tts/http_handler.h"

#include <boost/json.hpp>

#include "logx/logx.h"
#include "transport/http_request.h"
#include "transport/response_writer.h"
#include "util/json.h"
#include "util/quote.h"
#include "util/secure_compare.h"
#include "util/text.h"

namespace quarvel::tts {

namespace {

// A speech request is a short text: a bigger body is refused before it is read whole.
constexpr size_t kMaxSynthesizeBody = 64 << 10;

void writeJSON(transport::ResponseWriter& w, int status,
               const std::map<std::string, std::string>& object) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(encodeHTMLSafeJSON(object));
}

// The kind of error picks the status: a bad request gives 400, a provider time-out 504, a provider
// failure 502. An error of no listed kind gets a fixed text, so its own message does not reach the
// client.
void writeSynthesizeError(transport::ResponseWriter& w, const util::Error& err) {
  if (err.Is(ErrEmptyText) || err.Is(ErrTextTooLong) || err.Is(ErrUnsupportedFormat)) {
    transport::HttpError(w, err.Message(), 400);
  } else if (err.Is(ErrProviderTimeout)) {
    transport::HttpError(w, err.Message(), 504);
  } else if (err.Is(ErrProviderUnavailable) || err.Is(ErrEmptyAudioResponse)) {
    transport::HttpError(w, err.Message(), 502);
  } else {
    transport::HttpError(w, "internal server error", 500);
  }
}

// The request's "text" and "format" when the body is a JSON object whose members of those names
// are texts (or null); unknown keys are ignored.
bool decodeSynthesizeRequest(const std::string& body, std::string& text, std::string& format) {
  // With an error code passed in, malformed JSON is reported through ec instead of an exception.
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return false;
  for (const auto& [key, value] : v.as_object()) {
    std::string* field = nullptr;
    // Keys match in any ASCII case, and a later match overwrites an earlier one:
    // {"text":"a","Text":"b"} gives "b".
    if (util::EqualFoldASCII(key, "text")) field = &text;
    if (util::EqualFoldASCII(key, "format")) field = &format;
    // A null leaves the string as it was, the same as a missing key.
    if (field == nullptr || value.is_null()) continue;
    if (!value.is_string()) return false;
    *field = std::string(value.as_string());
  }
  // An object with neither key is accepted too; both strings then stay empty and Synthesize has to
  // judge them.
  return true;
}

}  // namespace

std::string encodeHTMLSafeJSON(const std::map<std::string, std::string>& object) {
  std::string plain;
  util::json::Writer w(plain);
  w.Char('{');
  bool first = true;
  for (const auto& [k, v] : object) {
    if (!first) w.Char(',');
    first = false;
    w.Key(k);
    w.String(v);
  }
  w.Char('}');
  // These characters stand only inside strings, so replacing them anywhere keeps the JSON.
  std::string out;
  out.reserve(plain.size() + 1);
  for (size_t i = 0; i < plain.size(); ++i) {
    const char c = plain[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < plain.size() && plain[i + 1] == '\x80' &&
               (plain[i + 2] == '\xA8' || plain[i + 2] == '\xA9')) {
      // In UTF-8, U+2028 is E2 80 A8 and U+2029 is E2 80 A9. The length test above keeps the
      // look-ahead inside the text, and the extra step of two plus the loop's own skips all three
      // bytes.
      out += plain[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

// Trimming turns a token made only of blanks into an empty one, which authorized refuses for every
// request.
HTTPHandler::HTTPHandler(std::string authToken, bool enabled, std::string provider,
                         std::shared_ptr<Service> service)
    : authToken_(util::TrimSpaceCopy(authToken)),
      enabled_(enabled),
      provider_(util::TrimSpaceCopy(provider)),
      service_(std::move(service)) {}

bool HTTPHandler::authorized(const transport::HttpRequest& r) const {
  // Without a configured token nobody gets in, rather than everybody.
  if (authToken_.empty()) return false;
  const std::string query = util::TrimSpaceCopy(r.QueryGet("token"));
  // A wrong query token is not final: the header is still tried.
  if (!query.empty() && util::ConstantTimeEqual(query, authToken_)) return true;
  const std::string header = util::TrimSpaceCopy(r.header.Get("Authorization"));
  // "bearer " is seven characters with its space, matched in any case. A bare "Bearer" has six and
  // fails the size test, which also guards the substr calls.
  if (header.size() < 7 || util::ToLowerASCII(header.substr(0, 7)) != "bearer ") return false;
  const std::string token = util::TrimSpaceCopy(std::string_view(header).substr(7));
  return !token.empty() && util::ConstantTimeEqual(token, authToken_);
}

bool HTTPHandler::admit(transport::ResponseWriter& w, const transport::HttpRequest& r,
                        std::string_view method) const {
  if (r.method != method) {
    transport::HttpError(w, "method not allowed", 405);
    return false;
  }
  // Checked before the enabled flag, so a caller without the token gets 401 whether or not speech
  // is on.
  if (!authorized(r)) {
    transport::HttpError(w, "unauthorized", 401);
    return false;
  }
  // Both handlers use service_ without a null test of their own and rely on this one.
  if (!enabled_ || !service_) {
    transport::HttpError(w, "tts is disabled", 404);
    return false;
  }
  return true;
}

void HTTPHandler::HandleSynthesize(transport::ResponseWriter& w, transport::HttpRequest& r) const {
  if (!admit(w, r, "POST")) return;
  auto body = r.ReadBody(kMaxSynthesizeBody);
  std::string text, format;
  // A failed body read, malformed JSON and a member of the wrong type all get the same 400. The
  // body test must stay first, since *body is valid only after it.
  if (!body || !decodeSynthesizeRequest(*body, text, format)) {
    transport::HttpError(w, "invalid json body", 400);
    return;
  }
  auto result = service_->Synthesize(r.ctx, text, format);
  if (!result) {
    writeSynthesizeError(w, result.error());
    return;
  }
  w.Header().Set("Content-Type", result->ContentType);
  w.Header().Set("Content-Disposition", "inline; filename=" + util::Quote(result->Filename));
  // Taken from the same buffer that Write sends, so length and body agree.
  w.Header().Set("Content-Length", std::to_string(result->Audio.size()));
  w.WriteHeader(200);
  w.Write(result->Audio);
}

void HTTPHandler::HandleHealthz(transport::ResponseWriter& w, transport::HttpRequest& r) const {
  if (!admit(w, r, "GET")) return;
  // A request without a context gets a background one as the parent of the time-out.
  auto [ctx, cancel] = util::WithTimeout(r.ctx ? r.ctx : util::Background(), HealthTimeout);
  auto st = service_->HealthCheck(ctx);
  // Called before the result is examined, so both outcomes pass through it.
  cancel();
  if (!st) {
    logx::Warn("tts", "health check failed: provider={} err={}", provider_, st.error().Message());
    // Any error other than a time-out counts as the provider being down, so there is no 500 here.
    const int status = st.error().Is(ErrProviderTimeout) ? 504 : 502;
    writeJSON(w, status,
              {{"provider", provider_}, {"status", "down"}, {"error", st.error().Message()}});
    return;
  }
  writeJSON(w, 200, {{"provider", provider_}, {"status", "ok"}});
}

std::shared_ptr<HTTPHandler> NewHTTPHandler(std::string authToken, bool enabled,
                                            std::string provider,
                                            std::shared_ptr<Service> service) {
  return std::make_shared<HTTPHandler>(std::move(authToken), enabled, std::move(provider),
                                       std::move(service));
}

}  // namespace quarvel::tts
