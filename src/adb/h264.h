#pragma once
// Recording the Android screen as raw H.264 (the device's screenrecord through adb exec-out)
// and cutting the byte stream into timed samples, one per picture, each an Annex B byte string
// whose units all carry the 4-byte start code.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/stream.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"

namespace quarvel::adb {

struct Size {
  int Width = 0;
  int Height = 0;
  bool operator==(const Size&) const = default;
};

inline constexpr int defaultH264BitRate = 2'000'000;
inline constexpr int defaultH264MaxDimension = 1280;
inline constexpr std::chrono::duration<double> defaultH264TimeLimit{170.0};
inline constexpr int defaultH264FrameRate = 30;

// Fields that are 0 or negative take the defaults above.
struct H264StreamConfig {
  int BitRate = 0;
  int MaxDimension = 0;
  std::chrono::duration<double> TimeLimit{0};  // seconds; the fraction is dropped
  int FrameRate = 0;
};

util::Result<Size> parseScreenSize(std::string_view output);
util::Result<Size> ResolveScreenSize(util::ContextPtr ctx, std::string_view serial);
Size constrainSize(Size size, int maxDimension);
// The arguments of the recording, after the device arguments.
std::vector<std::string> screenrecordArgs(const H264StreamConfig& cfg, Size streamSize);

// One running recording. The caller owns it and must Close it.
class H264Stream {
 public:
  struct State;
  explicit H264Stream(std::shared_ptr<State> st);
  ~H264Stream();
  H264Stream(H264Stream&&) noexcept;
  H264Stream& operator=(H264Stream&&) noexcept;

  const std::string& Serial() const;
  Size ScreenSize() const;
  Size StreamSize() const;
  // The recording's standard output.
  platform::ReadCloser& Reader();
  // Stops the recording (kills the process), closes the output and returns the process's end
  // result, with its standard error appended when it failed. A second Close returns at once.
  util::Status Close();

 private:
  std::shared_ptr<State> st_;
};

util::Result<H264Stream> StartH264Stream(util::ContextPtr ctx, std::string_view serial,
                                         H264StreamConfig cfg = {});

// Splits an Annex B byte stream into NAL units without their start codes; SEI units and empty
// ones are dropped. Next fails when the stream does not begin with a start code and returns kErrEOF
// after the last unit.
class AnnexBReader {
 public:
  explicit AnnexBReader(platform::Reader& in) : in_(in) {}
  util::Result<std::string> Next();

 private:
  util::Result<std::string> nextUnit();
  util::Result<bool> fill();  // false at the end of the input

  platform::Reader& in_;
  std::string buf_;
  size_t pos_ = 0;   // start of the current unit
  size_t scan_ = 0;  // where the search for the next start code goes on
  bool started_ = false;
  bool eof_ = false;
};

using H264Emitter = std::function<util::Status(std::string sample, std::chrono::nanoseconds duration)>;

// Reads units until the end of the stream and hands out one sample per picture, timed by the
// arrival of the pictures on the clock's monotonic reading.
util::Status PumpH264Stream(util::ContextPtr ctx, platform::Reader* reader,
                            const H264StreamConfig& cfg, const H264Emitter& emit,
                            const util::Clock& clock = util::RealClock());

std::string removeEmulationPreventionBytes(std::string_view payload);
// Unsigned Exp-Golomb number from the bits, most significant first, starting at bit *pos.
util::Result<uint32_t> readUE(std::string_view bits, size_t* pos);
util::Result<bool> readBit(std::string_view bits, size_t* pos);
// Whether the slice unit starts a picture (its first_mb_in_slice is 0).
util::Result<bool> startsNewPicture(std::string_view nal);

}  // namespace quarvel::adb
