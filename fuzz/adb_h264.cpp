// The Android screen recording's H.264 byte stream: the Annex B reader and the pump that cuts
// it into timed samples. The units come out the same whatever sizes the reads return; no unit
// holds a start code or ends in a zero byte (those belong to the next start code); the units
// written back with start codes read back as themselves. Every sample the pump hands out is a
// run of 4-byte start codes and units with at least one slice, its time within the frame
// limits, and the samples together hold every slice of the stream in order.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "adb/h264.h"
#include "fuzz_check.h"
#include "platform/stream.h"
#include "util/clock.h"
#include "util/error.h"

namespace {

using namespace quarvel;

// Hands the input out in reads of the sizes a seed picks (1 to 4096 bytes); seed 0 reads as
// much as asked.
class ChunkReader final : public platform::Reader {
 public:
  ChunkReader(std::string_view data, uint32_t seed) : data_(data), whole_(seed == 0), seed_(seed) {}
  util::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= data_.size()) return size_t{0};
    seed_ = seed_ * 1103515245u + 12345u;
    size_t want = whole_ ? n : 1 + (seed_ >> 8) % (seed_ & 0x100 ? 4096 : 7);
    size_t k = std::min({n, want, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  bool whole_;
  uint32_t seed_;
};

struct Units {
  std::vector<std::string> units;
  std::string error;  // "" when the stream ended cleanly
};

Units readAll(std::string_view data, uint32_t seed) {
  ChunkReader in(data, seed);
  adb::AnnexBReader reader(in);
  Units out;
  for (;;) {
    auto u = reader.Next();
    if (!u) {
      if (!u.error().Is(util::kErrEOF)) out.error = u.error().Message();
      return out;
    }
    out.units.push_back(std::move(*u));
  }
}

int typeOf(std::string_view unit) {
  return unit.empty() ? -1 : static_cast<unsigned char>(unit[0]) & 0x1F;
}

const std::string_view kStart("\x00\x00\x00\x01", 4);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t seed = data[0];
  std::string_view stream = quarvel::fuzz::Text(data + 1, size - 1);

  const Units whole = readAll(stream, 0);
  const Units chunked = readAll(stream, seed * 2654435761u + 1);
  FUZZ_CHECK_EQ(chunked.error, whole.error);
  FUZZ_CHECK(chunked.units == whole.units);
  std::string written;
  for (const auto& u : whole.units) {
    if (u.find(std::string_view("\x00\x00\x01", 3)) != std::string::npos)
      quarvel::fuzz::Broken(__FILE__, __LINE__, "a unit holds no start code", u, {});
    if (!u.empty() && u.back() == '\0')
      quarvel::fuzz::Broken(__FILE__, __LINE__, "a unit does not end in a zero byte", u, {});
    FUZZ_CHECK(typeOf(u) != 6);  // SEI units are dropped
    written.append(kStart);
    written.append(u);
  }
  if (whole.error.empty()) {
    const Units again = readAll(written, seed);
    FUZZ_CHECK(again.error.empty());
    if (again.units != whole.units)
      quarvel::fuzz::Broken(__FILE__, __LINE__, "written units read back as themselves", written, stream);
  }

  // The pump: slices of the stream, in order, up to the first one whose header does not parse.
  std::vector<std::string> slices;
  for (const auto& u : whole.units) {
    if (typeOf(u) != 1 && typeOf(u) != 5) continue;
    if (!adb::startsNewPicture(u)) break;
    slices.push_back(u);
  }
  static const util::FakeClock clock;
  adb::H264StreamConfig cfg;
  cfg.FrameRate = 1 + seed % 60;
  const std::chrono::nanoseconds frame{1'000'000'000LL / cfg.FrameRate};
  const auto minimum = std::max(frame / 2, std::chrono::nanoseconds{8'333'333});
  std::vector<std::string> pumped;
  int samples = 0;
  ChunkReader in(stream, seed + 1);
  auto st = adb::PumpH264Stream(
      nullptr, &in, cfg,
      [&](std::string sample, std::chrono::nanoseconds duration) -> util::Status {
        if (samples == 0 ? duration != frame : (duration < minimum || duration > frame * 3))
          quarvel::fuzz::Broken(__FILE__, __LINE__, "a sample's time is within the limits",
                                std::to_string(duration.count()), std::to_string(frame.count()));
        ++samples;
        std::string_view s = sample;
        if (s.substr(0, 4) != kStart) quarvel::fuzz::Broken(__FILE__, __LINE__, "a sample starts with a start code", sample, {});
        bool slice = false;
        while (!s.empty()) {
          FUZZ_CHECK(s.substr(0, 4) == kStart);
          s.remove_prefix(4);
          size_t next = s.find(kStart);
          std::string_view unit = s.substr(0, next);
          FUZZ_CHECK(!unit.empty());
          if (typeOf(unit) == 1 || typeOf(unit) == 5) {
            slice = true;
            pumped.emplace_back(unit);
          }
          s.remove_prefix(next == std::string_view::npos ? s.size() : next);
        }
        if (!slice) quarvel::fuzz::Broken(__FILE__, __LINE__, "a sample holds a slice", sample, {});
        return util::Ok();
      },
      clock);
  // A failed pump stops at a slice whose header does not parse or where the reader stopped.
  if (st) FUZZ_CHECK(whole.error.empty());
  if (st && pumped != slices)
    quarvel::fuzz::Broken(__FILE__, __LINE__, "the samples hold every slice in order", std::to_string(pumped.size()), std::to_string(slices.size()));
  if (!st) FUZZ_CHECK(pumped.size() <= slices.size());
  return 0;
}
