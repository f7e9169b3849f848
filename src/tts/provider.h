#pragma once
// The speech proxy's call to the local speech service (ChatTTS behind a small HTTP interface):
// POST <base>/synthesize with {"text","format"} answers audio; GET <base>/healthz answers 2xx
// while the service is up. Also the package's fixed errors, compared by identity.

#include <chrono>
#include <string>

#include "util/context.h"
#include "util/error.h"

namespace quarvel::tts {

inline const util::ErrorKind ErrEmptyText{"text is required"};
inline const util::ErrorKind ErrTextTooLong{"text exceeds maximum length"};
inline const util::ErrorKind ErrUnsupportedFormat{"format is not supported"};
inline const util::ErrorKind ErrProviderTimeout{"tts provider timeout"};
inline const util::ErrorKind ErrProviderUnavailable{"tts provider unavailable"};
inline const util::ErrorKind ErrEmptyAudioResponse{"tts provider returned empty audio"};

struct ProviderRequest {
  std::string Text;
  std::string Format;
};

struct ProviderResult {
  std::string ContentType;
  std::string Audio;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual util::Status HealthCheck(const util::ContextPtr& ctx) = 0;
  virtual util::Result<ProviderResult> Synthesize(const util::ContextPtr& ctx,
                                                  const ProviderRequest& req) = 0;
};

class ChatTTSHTTPProvider final : public Provider {
 public:
  // baseURL trimmed and without trailing "/"; a timeout of 0 or less is 30 s.
  ChatTTSHTTPProvider(std::string baseURL, std::chrono::milliseconds timeout);
  util::Status HealthCheck(const util::ContextPtr& ctx) override;
  util::Result<ProviderResult> Synthesize(const util::ContextPtr& ctx,
                                          const ProviderRequest& req) override;
  const std::string& BaseURL() const { return baseURL_; }

 private:
  std::string baseURL_;
  std::chrono::milliseconds timeout_;
};

// Whether an error counts as a time-out: the HTTP client's own time limit, or a text holding
// "context deadline exceeded".
bool isTimeoutError(const util::Error& err);

}  // namespace quarvel::tts
