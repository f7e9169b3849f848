/*
 * Records a device's screen through adb and cuts the raw H.264 output into timed samples.
 * StartH264Stream resolves the device, measures its screen, picks an even, scaled size and starts
 * the child process, while a waiter thread drains standard error and collects the exit result. The
 * caller hands the stream's Reader to PumpH264Stream, which pulls units from AnnexBReader, groups
 * them into pictures by looking at the start of each slice header, and passes each picture to the
 * emitter. Close cancels the process and joins the waiter before it reads the result the waiter
 * left in the shared state.
 */
#include "adb/h264.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <mutex>
#include <optional>
#include <thread>

#include "adb/driver.h"
#include "platform/child.h"
#include "util/text.h"

namespace quarvel::adb {

namespace {

// The pattern is compiled once, on the first call. It is unanchored, so the first WxH in the text
// wins: a physical size printed before an override size is the one used.
const re2::RE2& screenSizePattern() {
  static const re2::RE2 pattern(R"((\d+)x(\d+))");
  return pattern;
}

// The explicit length is needed because the literal begins with a zero byte and would otherwise
// read as empty.
constexpr std::string_view kStartCode("\x00\x00\x00\x01", 4);
constexpr size_t kSampleReserve = 131072;

// Given only digits by the pattern, so overflow is the failure left: anything above 2147483647
// does not fit an int.
util::Result<int> parseInt(std::string_view digits) {
  int v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return util::Fail(fmt::format("strconv.Atoi: parsing \"{}\": value out of range", digits));
  }
  return v;
}

// Rounds down to an even number but not below 2: 1081 gives 1080, 3 gives 2, 1 gives 2.
int evenAtLeastTwo(int v) {
  if (v < 2) v = 2;
  v -= v % 2;
  return v < 2 ? 2 : v;
}

}  // namespace

util::Result<Size> parseScreenSize(std::string_view output) {
  std::string w, h;
  if (!re2::RE2::PartialMatch(output, screenSizePattern(), &w, &h)) {
    return util::Fail(fmt::format("无法解析设备分辨率: {}", util::TrimSpace(output)));
  }
  auto width = parseInt(w);
  if (!width) return util::Fail(util::Wrap("parse screen width failed", width.error()));
  auto height = parseInt(h);
  if (!height) return util::Fail(util::Wrap("parse screen height failed", height.error()));
  if (*width == 0 || *height == 0) return util::Fail(fmt::format("非法设备分辨率: {}x{}", *width, *height));
  return Size{*width, *height};
}

util::Result<Size> ResolveScreenSize(util::ContextPtr ctx, std::string_view serial) {
  QUARVEL_TRY_ASSIGN(auto resolved, ResolveSerial(ctx, serial));
  QUARVEL_TRY_ASSIGN(auto adb, resolveADBPath());
  auto args = deviceArgs(resolved);
  args.insert(args.end(), {"shell", "wm", "size"});
  auto run = runTool(ctx, adb, std::move(args), CurrentTimings().Command);
  if (!run.Result) return util::Fail(toolFailure("adb wm size failed", run.Result.error(), run.Output));
  return parseScreenSize(run.Output);
}

// Scales the longer side down to maxDimension and keeps the ratio; it never enlarges. 1080x2400
// with 1280 has a scale of 0.533 and becomes 576x1280. A very thin screen such as 3x5000 would get
// width 0 and is lifted to 2. Without a limit the sides are still made even, and a side of zero or
// less yields 0x0.
Size constrainSize(Size size, int maxDimension) {
  if (size.Width <= 0 || size.Height <= 0) return {0, 0};
  const int longer = std::max(size.Width, size.Height);
  if (maxDimension > 0 && maxDimension < longer) {
    const double scale = static_cast<double>(maxDimension) / longer;
    return {evenAtLeastTwo(static_cast<int>(size.Width * scale)),
            evenAtLeastTwo(static_cast<int>(size.Height * scale))};
  }
  return {evenAtLeastTwo(size.Width), evenAtLeastTwo(size.Height)};
}

namespace {

// Applying it twice changes nothing, because filled fields are positive. StartH264Stream and
// screenrecordArgs both rely on that.
H264StreamConfig withDefaults(H264StreamConfig cfg) {
  if (cfg.BitRate <= 0) cfg.BitRate = defaultH264BitRate;
  if (cfg.MaxDimension <= 0) cfg.MaxDimension = defaultH264MaxDimension;
  if (cfg.TimeLimit.count() <= 0) cfg.TimeLimit = defaultH264TimeLimit;
  if (cfg.FrameRate <= 0) cfg.FrameRate = defaultH264FrameRate;
  return cfg;
}

}  // namespace

std::vector<std::string> screenrecordArgs(const H264StreamConfig& config, Size streamSize) {
  const auto cfg = withDefaults(config);
  std::vector<std::string> args{"exec-out", "screenrecord", "--output-format=h264", "--bit-rate",
                                std::to_string(cfg.BitRate), "--time-limit",
                                std::to_string(static_cast<int64_t>(cfg.TimeLimit.count()))};
  // An unknown size leaves the option out, so the device chooses the size itself.
  if (streamSize.Width > 0 && streamSize.Height > 0) {
    args.push_back("--size");
    args.push_back(fmt::format("{}x{}", streamSize.Width, streamSize.Height));
  }
  args.push_back("-");
  return args;
}

// Lives on the heap behind a shared pointer, so the waiter's raw pointer to it stays valid when
// the H264Stream is moved.
struct H264Stream::State {
  std::string serial;
  Size screen;
  Size stream;
  std::shared_ptr<platform::PipeReader> out;  // the recording's standard output
  std::function<void()> cancel;
  std::thread waiter;
  std::mutex mu;
  bool closed = false;
  // Written by the waiter without the lock; Close reads it only after the join, which orders the
  // two.
  util::Status result;
};

H264Stream::H264Stream(std::shared_ptr<State> st) : st_(std::move(st)) {}
H264Stream::~H264Stream() {
  // A moved-from stream has no state. For the others Close joins the waiter; destroying a thread
  // that is still joinable would terminate the program.
  if (st_) (void)Close();
}
H264Stream::H264Stream(H264Stream&&) noexcept = default;
H264Stream& H264Stream::operator=(H264Stream&& other) noexcept {
  if (this != &other) {
    // The recording held so far is stopped and waited for before its state is replaced.
    if (st_) (void)Close();
    st_ = std::move(other.st_);
  }
  return *this;
}

const std::string& H264Stream::Serial() const { return st_->serial; }
Size H264Stream::ScreenSize() const { return st_->screen; }
Size H264Stream::StreamSize() const { return st_->stream; }
platform::ReadCloser& H264Stream::Reader() { return *st_->out; }

// Cancelling comes before the join: it ends the process, which lets the waiter's read and Wait
// return. The lock is held throughout, so a concurrent Close waits for the first and then gets Ok;
// the end result goes to the first caller only.
util::Status H264Stream::Close() {
  if (!st_) return util::Ok();
  std::lock_guard lock(st_->mu);
  if (st_->closed) return util::Ok();
  st_->closed = true;
  st_->cancel();
  (void)st_->out->Close();
  if (st_->waiter.joinable()) st_->waiter.join();
  return st_->result;
}

util::Result<H264Stream> StartH264Stream(util::ContextPtr ctx, std::string_view serial,
                                         H264StreamConfig cfg) {
  cfg = withDefaults(cfg);
  QUARVEL_TRY_ASSIGN(auto resolved, ResolveSerial(ctx, serial));
  QUARVEL_TRY_ASSIGN(auto screen, ResolveScreenSize(ctx, resolved));
  QUARVEL_TRY_ASSIGN(auto adb, resolveADBPath());
  auto st = std::make_shared<H264Stream::State>();
  st->serial = resolved;
  st->screen = screen;
  st->stream = constrainSize(screen, cfg.MaxDimension);
  // Derived from the caller's context, so either the caller's cancellation or Close ends the
  // recording. The failure paths below call cancel because no H264Stream exists yet to do it.
  auto [recordCtx, cancel] = util::WithCancel(ctx ? ctx : util::Background());
  st->cancel = cancel;
  auto args = deviceArgs(resolved);
  for (auto& a : screenrecordArgs(cfg, st->stream)) args.push_back(std::move(a));
  platform::ChildOptions opts;
  opts.Path = adb;
  opts.Args = std::move(args);
  auto child = std::make_shared<platform::Child>(recordCtx, std::move(opts));
  auto out = child->StdoutPipe();
  if (!out) {
    cancel();
    return util::Fail(util::Wrap("prepare screenrecord stdout failed", out.error()));
  }
  st->out = *out;
  auto err = child->StderrPipe();
  if (!err) {
    cancel();
    return util::Fail(util::Wrap("prepare screenrecord stderr failed", err.error()));
  }
  if (auto started = child->Start(); !started) {
    cancel();
    // Nothing ran, so no standard error was collected.
    return util::Fail(toolFailure("start adb screenrecord failed", started.error(), ""));
  }
  // The waiter collects standard error and the end result; only it reads them, after the end.
  st->waiter = std::thread([child, errPipe = *err, state = st.get()] {
    std::string errText;
    char buf[4096];
    for (;;) {
      auto n = errPipe->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      // Reading goes on past the 1 MiB cap, only without storing, so the child cannot block on a
      // full pipe. The text may pass the cap by less than one buffer.
      if (errText.size() < (1 << 20)) errText.append(buf, *n);
    }
    util::Status waited = child->Wait();
    child->Close();
    // Standard error is added only to a failure; after a clean exit it is dropped. The error kind
    // is carried over.
    if (!waited && !util::TrimSpace(errText).empty()) {
      const auto& e = waited.error();
      waited = util::Fail(
          util::Error(fmt::format("{}: {}", e.Message(), util::TrimSpace(errText)), e.Kind()));
    }
    state->result = std::move(waited);
  });
  return H264Stream(std::move(st));
}

// --- Annex B ---

util::Result<bool> AnnexBReader::fill() {
  if (eof_) return false;
  // Drops consumed bytes only once more than 64 KiB have piled up, so that small units do not each
  // cause a move of the buffer. Both offsets shift by the same amount.
  if (pos_ > (1 << 16)) {
    buf_.erase(0, pos_);
    scan_ -= pos_;
    pos_ = 0;
  }
  char chunk[65536];
  QUARVEL_TRY_ASSIGN(size_t n, in_.Read(chunk, sizeof chunk));
  if (n == 0) {
    eof_ = true;
    return false;
  }
  buf_.append(chunk, n);
  return true;
}

// Returns the bytes between two start codes, possibly none. The first call consumes the opening
// start code; after that pos_ stands just behind a start code at every entry, or at the end of the
// input.
util::Result<std::string> AnnexBReader::nextUnit() {
  if (!started_) {
    // The stream must open with two or more zero bytes and a one.
    size_t zeros = 0;
    for (;;) {
      if (pos_ >= buf_.size()) {
        QUARVEL_TRY_ASSIGN(bool more, fill());
        if (!more) {
          // An input of no bytes is a normal end, not a malformed stream.
          if (buf_.empty()) return util::Fail(util::kErrEOF);
          return util::Fail("h264 stream does not begin with a start code");
        }
        continue;
      }
      char c = buf_[pos_];
      if (c == 0) {
        ++zeros;
        ++pos_;
        continue;
      }
      if (c == 1 && zeros >= 2) {
        ++pos_;
        break;
      }
      return util::Fail("h264 stream does not begin with a start code");
    }
    started_ = true;
    scan_ = pos_;
  }
  if (pos_ >= buf_.size() && eof_) return util::Fail(util::kErrEOF);
  for (;;) {
    // The next "00 00 01" after the unit's start ends it.
    while (scan_ + 3 <= buf_.size()) {
      auto at = buf_.find(std::string_view("\x00\x00\x01", 3), scan_);
      if (at == std::string::npos) {
        // The last two bytes stay in the search, since they may be the "00 00" of a start code
        // whose "01" arrives with the next read.
        scan_ = buf_.size() - 2;
        break;
      }
      size_t end = at;
      while (end > pos_ && buf_[end - 1] == 0) --end;  // zeros before 01 belong to the start code
      std::string unit = buf_.substr(pos_, end - pos_);
      pos_ = at + 3;
      scan_ = pos_;
      return unit;
    }
    // More input is needed to find the end of the unit. Once there is none, the rest of the buffer
    // is the last unit, less its trailing zeros.
    QUARVEL_TRY_ASSIGN(bool more, fill());
    if (!more) {
      if (pos_ >= buf_.size()) return util::Fail(util::kErrEOF);
      size_t end = buf_.size();
      while (end > pos_ && buf_[end - 1] == 0) --end;
      std::string unit = buf_.substr(pos_, end - pos_);
      pos_ = buf_.size();
      scan_ = pos_;
      return unit;
    }
  }
}

// Keeps asking nextUnit until a unit with content arrives, so callers can read the header byte
// unchecked. Its low five bits are the unit type.
util::Result<std::string> AnnexBReader::Next() {
  for (;;) {
    QUARVEL_TRY_ASSIGN(auto unit, nextUnit());
    // An empty unit (a start code followed by another one, or only by zero bytes at the end)
    // has no header and is no unit.
    if (unit.empty() || (static_cast<unsigned char>(unit[0]) & 0x1F) == 6) continue;
    return unit;
  }
}

// --- slice headers ---

std::string removeEmulationPreventionBytes(std::string_view payload) {
  if (payload.size() < 3) return std::string(payload);
  std::string out;
  out.reserve(payload.size());
  int zeros = 0;
  for (char c : payload) {
    if (zeros >= 2 && c == 3) {
      // The count restarts after a dropped byte, so in 00 00 03 03 only the first 03 goes and the
      // result is 00 00 03.
      zeros = 0;
      continue;
    }
    zeros = c == 0 ? zeros + 1 : 0;
    out.push_back(c);
  }
  return out;
}

// Position 0 is the top bit of the first byte. The position moves only when a bit was read.
util::Result<bool> readBit(std::string_view bits, size_t* pos) {
  if (*pos >= bits.size() * 8) return util::Fail(util::Error("unexpected EOF"));
  const auto byte = static_cast<unsigned char>(bits[*pos / 8]);
  const bool bit = (byte >> (7 - *pos % 8)) & 1;
  ++*pos;
  return bit;
}

// Counts n leading zeros, skips the one and reads n more bits; the value is 2^n - 1 plus those
// bits. For 00111 that is n = 2, suffix 3, value 6, with five bits consumed.
util::Result<uint32_t> readUE(std::string_view bits, size_t* pos) {
  int zeros = 0;
  for (;;) {
    QUARVEL_TRY_ASSIGN(bool bit, readBit(bits, pos));
    if (bit) break;
    // With at most 31 zeros the largest value is 2^32 - 2, which still fits the return type.
    if (++zeros > 31) return util::Fail("exp-golomb code is too long");
  }
  uint64_t suffix = 0;
  for (int i = 0; i < zeros; ++i) {
    QUARVEL_TRY_ASSIGN(bool bit, readBit(bits, pos));
    suffix = (suffix << 1) | (bit ? 1 : 0);
  }
  return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + suffix);
}

// Skips the header byte and decodes only the first field of the slice header. A byte such as 0x88
// starts with a one bit, which reads as 0 and so starts a picture.
util::Result<bool> startsNewPicture(std::string_view nal) {
  if (nal.size() <= 1) return util::Fail("slice nal is too short");
  const std::string rbsp = removeEmulationPreventionBytes(nal.substr(1));
  size_t pos = 0;
  QUARVEL_TRY_ASSIGN(uint32_t firstMB, readUE(rbsp, &pos));
  return firstMB == 0;
}

// --- the pump ---

util::Status PumpH264Stream(util::ContextPtr ctx, platform::Reader* reader,
                            const H264StreamConfig& config, const H264Emitter& emit,
                            const util::Clock& clock) {
  if (!reader) return util::Fail("h264 reader is nil");
  if (!emit) return util::Fail("h264 emitter is nil");
  const int fps = config.FrameRate > 0 ? config.FrameRate : defaultH264FrameRate;
  using ns = std::chrono::nanoseconds;
  const ns frame{1'000'000'000LL / fps};
  // At 30 frames a second a frame is 33333333 ns, and the bounds are 16666666 and 99999999 ns. At
  // 240 half a frame is only 2083333 ns, so the fixed floor of 8333333 applies.
  const ns minimum = std::max(frame / 2, ns{8'333'333});
  const ns maximum = frame * 3;

  AnnexBReader units(*reader);
  std::string sample;
  sample.reserve(kSampleReserve);
  bool hasVCL = false;
  std::optional<std::chrono::steady_clock::time_point> lastEmitAt;

  // Emits the collected units if they include a slice; otherwise they are thrown away. Either way
  // the next sample starts empty.
  auto flush = [&]() -> util::Status {
    if (!hasVCL || sample.empty()) {
      sample.clear();
      hasVCL = false;
      return util::Ok();
    }
    const auto now = clock.Steady();
    ns duration = frame;
    // A sample's duration is the time since the previous emission. The first has no predecessor
    // and gets the nominal frame, unclamped.
    if (lastEmitAt) duration = std::clamp(std::chrono::duration_cast<ns>(now - *lastEmitAt), minimum, maximum);
    // Taken before emit runs, so time spent inside the emitter counts towards the next duration.
    lastEmitAt = now;
    // Handing out a copy lets sample keep its reserved buffer for the next picture.
    std::string copy(sample);
    sample.clear();
    hasVCL = false;
    return emit(std::move(copy), duration);
  };
  auto append = [&](const std::string& unit) {
    sample.append(kStartCode);
    sample.append(unit);
  };

  for (;;) {
    // Checked between units only; a read that is already blocked is ended by closing the stream,
    // not by this test.
    if (ctx) {
      if (auto err = ctx->Err()) return util::Fail(*err);
    }
    auto next = units.Next();
    if (!next) {
      // The last picture has no successor to push it out, so the end of the stream does. Other
      // errors drop the unfinished picture.
      if (next.error().Is(util::kErrEOF)) return flush();
      return util::Fail(std::move(next).error());
    }
    const std::string& unit = *next;
    if (unit.empty()) continue;
    const int type = static_cast<unsigned char>(unit[0]) & 0x1F;
    switch (type) {
      case 1:
      case 5: {
        auto starts = startsNewPicture(unit);
        if (!starts) return util::Fail(util::Wrap("parse h264 slice header failed", starts.error()));
        // A slice with a non-zero first macroblock joins the current picture. If no slice is
        // pending it opens a sample all the same.
        if (hasVCL && *starts) QUARVEL_TRY(flush());
        append(unit);
        hasVCL = true;
        break;
      }
      case 9:
      case 10:
      case 11:
        // The delimiter is not stored, and the flush also discards parameter sets still waiting
        // for a slice.
        QUARVEL_TRY(flush());
        break;
      default:
        // A non-slice unit after a slice belongs to the next picture, so the current one is
        // finished first.
        if (hasVCL) QUARVEL_TRY(flush());
        // A sample may open with a parameter set but not with, say, filler; filler that follows a
        // parameter set is kept.
        if (sample.empty() && type != 6 && type != 7 && type != 8) break;
        append(unit);
        break;
    }
  }
}

}  // namespace quarvel::adb
