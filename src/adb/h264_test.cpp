/*
 * Checks the H.264 code from single bits up to a whole recording. Small hand-made units are joined
 * into byte streams and run through the reader or the pump, with emitted samples collected for
 * comparison. Timing is tested on a fake clock, so durations can be compared exactly. The last two
 * tests start recordings against the fake adb of the fixture, steered by environment settings, and
 * look at the calls made and at what Close returns.
 */
#include "adb/h264.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "adb/adb_fixture_test.h"
#include "platform/stream.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace quarvel::adb {
namespace {

using Bytes = std::string;
using std::chrono::nanoseconds;

// Builds the string byte by byte, so zero bytes survive; a plain literal would end at the first
// one.
Bytes B(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// Defined ahead of annexB's uses; the units below carry no start code themselves. Their type is
// the low five bits of the first byte: 0x67 gives 7, 0x65 gives 5, 0x41 gives 1.
const Bytes kStart = B({0, 0, 0, 1});
const Bytes SPS = B({0x67, 0x42, 0xC0});
const Bytes PPS = B({0x68, 0xCE});
const Bytes SEI = B({0x06, 0x05, 0x01});
const Bytes AUD = B({0x09, 0xF0});
const Bytes FILLER = B({0x0C, 0xFF});
const Bytes IDR0 = B({0x65, 0x88, 0x84});  // first_mb_in_slice 0
const Bytes P0 = B({0x41, 0x9A, 0x11});    // first_mb_in_slice 0
// After the header the bits are 0000001 111001: six zeros, then suffix 57, so 64 - 1 + 57 = 120.
const Bytes S120 = B({0x41, 0x03, 0xCF});  // first_mb_in_slice 120
// Seven zeros and suffix 113 give 128 - 1 + 113 = 240.
const Bytes S240 = B({0x41, 0x01, 0xE2});  // first_mb_in_slice 240
const Bytes S1 = B({0x41, 0x40});          // first_mb_in_slice 1

// Puts the 4-byte start code before each unit, the form the pump emits, so it builds inputs and
// expected samples alike.
Bytes annexB(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& u : units) out += kStart + u;
  return out;
}

std::string errorOr(const util::Status& st) {
  return st ? std::string("ok") : st.error().Message();
}

// The two vectors run in parallel: entry i of each belongs to the same emission.
struct Emitted {
  std::vector<Bytes> samples;
  std::vector<nanoseconds> durations;
};

// Runs a whole stream through the pump and records what it emits. The chunk value goes to the
// reader; results must not depend on it.
util::Status pump(const Bytes& stream, Emitted& got, H264StreamConfig cfg = {},
                  const util::Clock& clock = util::RealClock(), size_t chunk = 0) {
  platform::StringReader reader(stream, chunk);
  return PumpH264Stream(util::Background(), &reader, cfg, [&](Bytes sample, nanoseconds d) {
    got.samples.push_back(std::move(sample));
    got.durations.push_back(d);
    return util::Ok();
  }, clock);
}

// Covers where one picture ends and the next begins, and which units get into a sample. Expected
// samples are in the emitted form, so the case with 3-byte start codes also shows that they are
// rewritten to four bytes.
TEST(H264Pump, GroupsUnitsIntoPictures) {
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<Bytes> want;
  } cases[] = {
      {"parameter sets, IDR, then a second picture", annexB({SPS, PPS, IDR0, P0}),
       {annexB({SPS, PPS, IDR0}), annexB({P0})}},
      {"three slices of one picture", annexB({IDR0, S120, S240}), {annexB({IDR0, S120, S240})}},
      {"a delimiter ends the picture and belongs to none", annexB({P0, AUD, S120, AUD}),
       {annexB({P0}), annexB({S120})}},
      {"parameter sets without a slice are thrown away", annexB({SPS, PPS, AUD, P0}), {annexB({P0})}},
      {"a parameter set ends the picture before it", annexB({P0, S120, SPS, P0}),
       {annexB({P0, S120}), annexB({SPS, P0})}},
      {"filler first is dropped", annexB({FILLER, P0}), {annexB({P0})}},
      {"filler after a parameter set is kept", annexB({SPS, FILLER, P0}), {annexB({SPS, FILLER, P0})}},
      {"SEI never reaches a sample", annexB({SPS, SEI, PPS, SEI, IDR0}), {annexB({SPS, PPS, IDR0})}},
      {"first byte 40 continues the picture", annexB({P0, S1}), {annexB({P0, S1})}},
      {"3-byte start codes, empty units and trailing zeros",
       B({0, 0, 1, 0x67, 0x42, 0xC0, 0, 0, 0, 0, 1, 0, 0, 1, 0x41, 0x9A, 0x11, 0, 0}),
       {annexB({SPS, P0})}},
      {"end of sequence and end of stream flush", annexB({P0, B({0x0A}), S120, B({0x0B})}),
       {annexB({P0}), annexB({S120})}},
      {"empty stream", "", {}},
  };
  for (const auto& c : cases) {
    // Different read sizes make start codes and units fall across reads, which exercises the
    // search that resumes near the end of the buffer.
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{5}}) {
      SCOPED_TRACE(std::string(c.name) + " / chunk " + std::to_string(chunk));
      Emitted got;
      auto st = pump(c.stream, got, {}, util::RealClock(), chunk);
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(got.samples, c.want);
    }
  }
}

// Units come out without their start codes, whatever the reads return; an empty unit is no
// unit, at the end of the stream as well as inside it, so that units written back with start
// codes read back as themselves.
TEST(AnnexBReader, SplitsUnitsAndDropsEmptyOnes) {
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<Bytes> want;
  } cases[] = {
      {"4-byte start codes", annexB({SPS, PPS, P0}), {SPS, PPS, P0}},
      {"empty units inside", B({0, 0, 1, 0, 0, 1, 0x41, 0x9A, 0x11, 0, 0, 0, 1, 0, 0, 0, 1, 0x68, 0xCE}),
       {P0, PPS}},
      {"a start code and zeros at the end", annexB({SPS, P0}) + B({0, 0, 0, 1, 0}), {SPS, P0}},
      {"a start code at the end", annexB({SPS, P0}) + kStart, {SPS, P0}},
      {"SEI dropped", annexB({SEI, P0, SEI}), {P0}},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{3}}) {
      SCOPED_TRACE(std::string(c.name) + " / chunk " + std::to_string(chunk));
      platform::StringReader in(c.stream, chunk);
      AnnexBReader reader(in);
      std::vector<Bytes> got;
      // Any failure ends the loop, so the check inside insists that it was the regular end and not
      // a malformed stream.
      for (;;) {
        auto u = reader.Next();
        if (!u) {
          EXPECT_TRUE(u.error().Is(util::kErrEOF)) << u.error().Message();
          break;
        }
        got.push_back(*u);
      }
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(H264Pump, BadStreamsFailWithTheirReason) {
  // The emitted count of 0 in the first case matters: P0 was already collected when the next slice
  // failed to parse, and it is dropped. That slice's 00 00 03 01 becomes 00 00 01, which is 23
  // zeros and a one with no suffix bits left.
  struct Case {
    const char* name;
    Bytes stream;
    const char* want;
    size_t emitted;
  } cases[] = {
      {"emulation prevention leaves no suffix", annexB({P0, B({0x41, 0, 0, 3, 1})}),
       "parse h264 slice header failed: unexpected EOF", 0},
      {"one-byte slice", annexB({B({0x65})}), "parse h264 slice header failed: slice nal is too short", 0},
      {"no leading start code", B({0x67, 0x42, 0, 0, 1, 0x41, 0x9A}),
       "h264 stream does not begin with a start code", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Emitted got;
    auto st = pump(c.stream, got);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(got.samples.size(), c.emitted);
  }

  // The calls with a missing reader or emitter return before anything is read, so this reader is
  // still full for the failing emitter below.
  platform::StringReader reader(annexB({P0, P0, P0}));
  auto noop = [](Bytes, nanoseconds) { return util::Ok(); };
  EXPECT_EQ(PumpH264Stream(util::Background(), nullptr, {}, noop).error().Message(), "h264 reader is nil");
  EXPECT_EQ(PumpH264Stream(util::Background(), &reader, {}, nullptr).error().Message(),
            "h264 emitter is nil");
  int calls = 0;
  // The second P0 pushes out the first, whose emitter error must end the pump at once; the third
  // picture is never emitted.
  auto st = PumpH264Stream(util::Background(), &reader, {}, [&](Bytes, nanoseconds) {
    ++calls;
    return util::Status(util::Fail("track closed"));
  });
  EXPECT_EQ(st.error().Message(), "track closed");
  EXPECT_EQ(calls, 1);
  auto [ctx, cancel] = util::WithCancel(util::Background());
  // Cancelled before the pump starts: the context is tested ahead of the first unit, so nothing is
  // emitted.
  cancel();
  platform::StringReader again(annexB({P0, P0}));
  EXPECT_TRUE(PumpH264Stream(ctx, &again, {}, noop).error().Is(util::kErrContextCanceled));
}

TEST(H264Pump, DurationsFollowArrivalClampedAroundTheFrameDuration) {
  // Each gap becomes the duration of the following sample, so the last one has no effect. At 30
  // frames a second 5 ms is raised to 16666666 ns, 1000 ms is cut to 99999999, and 40 ms passes
  // unchanged. A rate of 0 behaves like 30. At 240 the first sample keeps 4166666 ns although that
  // lies below the minimum, since the first is not clamped.
  struct Case {
    int frameRate;
    std::vector<std::chrono::milliseconds> gaps;  // clock moves after each emit
    std::vector<int64_t> want;
  } cases[] = {
      {30, {std::chrono::milliseconds(5), std::chrono::milliseconds(1000), std::chrono::milliseconds(40), {}},
       {33'333'333, 16'666'666, 99'999'999, 40'000'000}},
      {0, {std::chrono::milliseconds(20), {}}, {33'333'333, 20'000'000}},
      {240, {std::chrono::milliseconds(1), std::chrono::milliseconds(1000), {}}, {4'166'666, 8'333'333, 12'499'998}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frameRate);
    util::FakeClock clock;
    std::vector<int64_t> got;
    Bytes stream;
    // One single-slice picture per expected duration.
    for (size_t i = 0; i < c.want.size(); ++i) stream += annexB({P0});
    platform::StringReader reader(stream);
    auto st = PumpH264Stream(util::Background(), &reader, H264StreamConfig{.FrameRate = c.frameRate},
                             [&](Bytes, nanoseconds d) {
                               // got.size() is still the index of the current sample here, because
                               // the push comes after it. Moving the clock inside the emitter
                               // shows that its running time counts towards the next duration.
                               clock.Advance(c.gaps[got.size()]);
                               got.push_back(d.count());
                               return util::Ok();
                             },
                             clock);
    ASSERT_TRUE(st);
    EXPECT_EQ(got, c.want);
  }
}

TEST(H264Bits, ExpGolombAndEmulationPrevention) {
  // Besides the value, each case checks how many bits were used: 2n + 1 for n leading zeros. 0x10
  // is 0001 000, so 7 with seven bits, and the rest of the byte stays unread.
  struct UE {
    Bytes bits;
    uint32_t want;
    size_t consumed;
  } ues[] = {
      {B({0x80}), 0, 1}, {B({0x40}), 1, 3}, {B({0x60}), 2, 3},
      {B({0x38}), 6, 5}, {B({0x10}), 7, 7}, {B({0x03, 0xCF}), 120, 13},
  };
  for (const auto& c : ues) {
    size_t pos = 0;
    auto v = readUE(c.bits, &pos);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, c.want);
    EXPECT_EQ(pos, c.consumed);
  }
  size_t pos = 0;
  // The one comes after 23 zeros, at the very last bit, so no suffix can be read.
  EXPECT_EQ(readUE(B({0x00, 0x00, 0x01}), &pos).error().Message(), "unexpected EOF");
  // A two-byte slice whose second byte is 00. In a byte stream that zero would belong to the
  // next start code, so the unit is checked on its own.
  EXPECT_EQ(startsNewPicture(B({0x41, 0x00})).error().Message(), "unexpected EOF");
  EXPECT_EQ(startsNewPicture(B({0x41})).error().Message(), "slice nal is too short");
  EXPECT_EQ(*startsNewPicture(S120), false);
  EXPECT_EQ(*startsNewPicture(IDR0), true);

  // A 03 is removed only after at least two zeros, so 00 03 00 stays whole. In the second case
  // both 03 bytes go and six zeros remain; in the fourth the 03 after the removed one is data.
  struct EP {
    Bytes in;
    Bytes want;
  } eps[] = {
      {B({0, 0, 3, 1}), B({0, 0, 1})},
      {B({0, 0, 0, 3, 0, 0, 3, 0}), B({0, 0, 0, 0, 0, 0})},
      {B({0, 3, 0}), B({0, 3, 0})},
      {B({0, 0, 3, 3}), B({0, 0, 3})},
      {B({0, 0}), B({0, 0})},
      {B({0, 3}), B({0, 3})},
  };
  for (const auto& c : eps) EXPECT_EQ(removeEmulationPreventionBytes(c.in), c.want);
}

TEST(H264Size, ConstrainAndParse) {
  // In the 3x5000 case the width scales to 0.768 and is cut to 0, then lifted to 2. 1081x1921 has
  // no limit and is still rounded down to even sides.
  struct C {
    Size in;
    int max;
    Size want;
  } cs[] = {
      {{1080, 2400}, 1280, {576, 1280}}, {{1080, 2400}, 960, {432, 960}}, {{2400, 1080}, 960, {960, 432}},
      {{1080, 1920}, 1280, {720, 1280}}, {{1081, 1921}, 0, {1080, 1920}}, {{1, 1}, 0, {2, 2}},
      {{0, 100}, 1280, {0, 0}},          {{-5, 100}, 0, {0, 0}},          {{3, 5000}, 1280, {2, 1280}},
  };
  for (const auto& c : cs) EXPECT_EQ(constrainSize(c.in, c.max), c.want) << c.in.Width << "x" << c.in.Height;

  // The first case has two sizes and expects the physical one, because the first match is used.
  struct P {
    const char* output;
    const char* want;
  } ps[] = {
      {"Physical size: 1080x2400\nOverride size: 720x1600\n", "1080x2400"},
      {"Override size: 720x1600", "720x1600"},
      {"  no size here \n", "无法解析设备分辨率: no size here"},
      {"Physical size: 0x2400", "非法设备分辨率: 0x2400"},
      {"Physical size: 99999999999x5", "parse screen width failed: "},
      {"Physical size: 5x99999999999", "parse screen height failed: "},
  };
  for (const auto& c : ps) {
    auto got = parseScreenSize(c.output);
    const std::string text =
        got ? std::to_string(got->Width) + "x" + std::to_string(got->Height) : got.error().Message();
    // Compared as a prefix, since the overflow messages go on with the text from the number
    // parser.
    EXPECT_TRUE(util::HasPrefix(text, c.want)) << text;
  }
}

TEST(H264Args, ScreenrecordArguments) {
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
    return s;
  };
  // An empty configuration must already show the defaults for bit rate and time limit.
  EXPECT_EQ(join(screenrecordArgs({}, {576, 1280})),
            "exec-out screenrecord --output-format=h264 --bit-rate 2000000 --time-limit 170 --size 576x1280 -");
  // The fraction of 170.9 seconds is cut off, not rounded, and a 0x0 size leaves out the size
  // option.
  EXPECT_EQ(join(screenrecordArgs({.BitRate = 4'000'000, .TimeLimit = std::chrono::duration<double>(170.9)}, {0, 0})),
            "exec-out screenrecord --output-format=h264 --bit-rate 4000000 --time-limit 170 -");
}

TEST_F(FakeToolsTest, RecordingOfTheFixturePumpsOneSamplePerPicture) {
  auto size = ResolveScreenSize(util::Background(), "emu-1");
  ASSERT_TRUE(size) << size.error().Message();
  EXPECT_EQ(*size, (Size{1080, 2400}));

  // Clears the record of the size query above, so the call list at the end holds only what
  // StartH264Stream ran.
  std::filesystem::remove(tmp_.File("adb.log"));
  // The blanks around the serial must be gone from both Serial and the adb arguments.
  auto stream = StartH264Stream(util::Background(), " emu-1 ", {.MaxDimension = 960, .TimeLimit = std::chrono::duration<double>(170.9)});
  ASSERT_TRUE(stream) << stream.error().Message();
  EXPECT_EQ(stream->Serial(), "emu-1");
  EXPECT_EQ(stream->ScreenSize(), (Size{1080, 2400}));
  // The longer side goes from 2400 to 960, a factor of 0.4, which makes 1080 into 432.
  EXPECT_EQ(stream->StreamSize(), (Size{432, 960}));
  Emitted got;
  auto st = PumpH264Stream(util::Background(), &stream->Reader(), {}, [&](Bytes s, nanoseconds d) {
    got.samples.push_back(std::move(s));
    got.durations.push_back(d);
    return util::Ok();
  });
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(got.samples.size(), 30u);
  EXPECT_TRUE(util::HasPrefix(got.samples[0], kStart + B({0x67})));
  // SEI units and access unit delimiters must not show up in the samples.
  for (const auto& s : got.samples) {
    EXPECT_EQ(s.find(kStart + B({0x06})), std::string::npos);
    EXPECT_EQ(s.find(kStart + B({0x09})), std::string::npos);
  }
  EXPECT_EQ(errorOr(stream->Close()), "ok");
  // A second Close returns Ok and does not wait for the process again.
  EXPECT_EQ(errorOr(stream->Close()), "ok");
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "-s emu-1 shell wm size",
                         "-s emu-1 exec-out screenrecord --output-format=h264 --bit-rate 2000000 "
                         "--time-limit 170 --size 432x960 -"}));
}

// Covers three endings: the process fails by itself, Close kills it, and the start fails before
// any recording exists.
TEST_F(FakeToolsTest, ClosingARecordingReportsHowItEnded) {
  Set("FAKE_ADB_SCREENRECORD", "early");
  auto early = StartH264Stream(util::Background(), "emu-1");
  ASSERT_TRUE(early);
  Emitted got;
  // The pump succeeds although the process failed: it sees only that the output ended. The reason
  // comes from Close, which adds standard error to the exit status.
  EXPECT_TRUE(PumpH264Stream(util::Background(), &early->Reader(), {}, [&](Bytes, nanoseconds) {
    return util::Ok();
  }));
  EXPECT_EQ(errorOr(early->Close()), "exit status 1: ERROR: unable to get output buffers");

  Set("FAKE_ADB_SCREENRECORD", "block");
  auto blocked = StartH264Stream(util::Background(), "emu-1");
  ASSERT_TRUE(blocked);
  auto [ctx, cancel] = util::WithCancel(util::Background());
  // Pumps on a second thread so that Close can be called while a read is pending. The init-capture
  // gives the lambda its own copy of the context.
  std::thread pumper([&, ctx = ctx] {
    (void)PumpH264Stream(ctx, &blocked->Reader(), {}, [](Bytes, nanoseconds) { return util::Ok(); });
  });
  // Gives the pump time to reach its blocking read before Close is called.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The context is still live at this point, so it is Close that must release the pump; otherwise
  // the join below would hang.
  auto closed = blocked->Close();
  pumper.join();
  cancel();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "signal: killed");
  // The kill is reported only by the first Close.
  EXPECT_EQ(errorOr(blocked->Close()), "ok");

  Set("FAKE_ADB_WM_SIZE", "size unknown");
  // The size query fails to parse, so StartH264Stream returns that error before it creates the
  // recording process.
  auto failed = StartH264Stream(util::Background(), "emu-1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "无法解析设备分辨率: size unknown");
}

}  // namespace
}  // namespace quarvel::adb
