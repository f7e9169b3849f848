/*
 * Turns a text and a format into one provider call, refusing bad input before the provider is
 * reached. Synthesize trims and measures the text, settles the format through normalizeFormat,
 * calls the provider and completes its answer with a content type and a file name. A null provider
 * is allowed and is reported as ErrProviderUnavailable.
 */
#include "tts/service.h"

#include "util/text.h"

namespace quarvel::tts {

std::string normalizeFormat(std::string_view format) {
  return util::ToLower(util::TrimSpace(format));
}

// Keeps only the clock's address, so the clock must outlive the service.
Service::Service(std::shared_ptr<Provider> provider, int64_t maxTextLength,
                 std::string defaultFormat, const util::Clock& clock)
    : provider_(std::move(provider)),
      maxTextLength_(maxTextLength > 0 ? static_cast<size_t>(maxTextLength) : 200),
      defaultFormat_(normalizeFormat(defaultFormat)),
      clock_(&clock) {
  if (defaultFormat_.empty()) defaultFormat_ = "wav";
}

util::Result<SynthesizeResult> Service::Synthesize(const util::ContextPtr& ctx,
                                                   std::string_view text, std::string_view format) {
  const std::string trimmed = util::TrimSpaceCopy(text);
  if (trimmed.empty()) return util::Fail(ErrEmptyText);
  // Counts characters, not bytes: 200 Chinese characters of 3 bytes each make 600 bytes and still
  // pass a limit of 200.
  if (util::RuneCount(trimmed) > maxTextLength_) {
    return util::Fail(
        util::Error(std::string(ErrTextTooLong.text) + ": max=" + std::to_string(maxTextLength_),
                    &ErrTextTooLong));
  }
  std::string fmt = normalizeFormat(format);
  if (fmt.empty()) fmt = defaultFormat_;
  // Checked after the default is filled in, so a default other than "wav" is refused here too.
  if (fmt != "wav") return util::Fail(ErrUnsupportedFormat);
  if (!provider_) return util::Fail(ErrProviderUnavailable);
  auto got = provider_->Synthesize(ctx, ProviderRequest{trimmed, fmt});
  if (!got) {
    // A time-out passes through unchanged so callers can still tell it by identity; other failures
    // are wrapped as ErrProviderUnavailable with their message appended.
    if (got.error().Is(ErrProviderTimeout)) return util::Fail(got.error());
    return util::Fail(
        util::Error(std::string(ErrProviderUnavailable.text) + ": " + got.error().Message(),
                    &ErrProviderUnavailable));
  }
  if (got->Audio.empty()) return util::Fail(ErrEmptyAudioResponse);
  SynthesizeResult out;
  out.ContentType = util::TrimSpaceCopy(got->ContentType);
  if (out.ContentType.empty()) out.ContentType = "audio/wav";
  // Nanoseconds become milliseconds: 1700000000123456789 gives "tts-1700000000123.wav".
  out.Filename = "tts-" + std::to_string(clock_->Now().UnixNanos() / 1000000) + "." + fmt;
  out.Audio = std::move(got->Audio);
  return out;
}

util::Status Service::HealthCheck(const util::ContextPtr& ctx) {
  if (!provider_) return util::Fail(ErrProviderUnavailable);
  return provider_->HealthCheck(ctx);
}

std::shared_ptr<Service> NewService(std::shared_ptr<Provider> provider, int64_t maxTextLength,
                                    std::string defaultFormat) {
  return std::make_shared<Service>(std::move(provider), maxTextLength, std::move(defaultFormat));
}

}  // namespace quarvel::tts
