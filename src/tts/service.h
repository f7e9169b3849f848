#pragma once
// The speech service: checks a text and its format, calls the provider and names the result.

#include <memory>
#include <string>

#include "tts/provider.h"
#include "util/clock.h"

namespace quarvel::tts {

struct SynthesizeResult {
  std::string ContentType;
  std::string Filename;
  std::string Audio;
};

class Service {
 public:
  // maxTextLength in characters (200 when not positive); defaultFormat trimmed and lower-cased
  // ("wav" when blank).
  Service(std::shared_ptr<Provider> provider, int64_t maxTextLength, std::string defaultFormat,
          const util::Clock& clock = util::RealClock());

  util::Result<SynthesizeResult> Synthesize(const util::ContextPtr& ctx, std::string_view text,
                                            std::string_view format);
  // ErrProviderUnavailable without a provider, else the provider's health check.
  util::Status HealthCheck(const util::ContextPtr& ctx);

 private:
  std::shared_ptr<Provider> provider_;
  size_t maxTextLength_;
  std::string defaultFormat_;
  const util::Clock* clock_;
};

std::shared_ptr<Service> NewService(std::shared_ptr<Provider> provider, int64_t maxTextLength,
                                    std::string defaultFormat);

// Trimmed and lower-cased.
std::string normalizeFormat(std::string_view format);

}  // namespace quarvel::tts
