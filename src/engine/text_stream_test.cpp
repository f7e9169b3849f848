// The text-stream reader: line assembly with chunks cut at awkward places, the live tail's
// debounce and redraw rules on a fake clock, prompt detection and the end of the stream.
#include "engine/text_stream.h"

#include <gtest/gtest.h>

#include <deque>

#include "engine/command_line.h"
#include "engine/engine_test_util.h"
#include "platform/pipe.h"
#include "protocol/run_events.h"
#include "support/log_capture.h"

namespace quarvel::engine {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

TEST(LiveTail, DeferRules) {
  const SteadyTime t0 = SteadyTime{} + 1h;
  const std::string sixteen = "sixteen chars ok";  // 16 characters, no boundary at the end
  struct Row {
    std::string name, tail, emitted, raw;
    bool emittedBefore;
    std::chrono::milliseconds since;
    bool hold;
  } rows[] = {
      {"first short tail", "abcdefg", "", "", false, 0ms, true},
      {"first short tail at a boundary", "abcdefg.", "", "", false, 0ms, false},
      {"first tail of 12", "abcdefghijkl", "", "", false, 0ms, false},
      {"first tail of 11 CJK characters", "你好你好你好你好你好你", "", "", false, 0ms, true},
      {"blank", "   ", "", "", false, 0ms, false},
      {"same as sent", "abc", "abc", "", true, 1ms, false},
      {"extension within 180 ms", sixteen + "xy", sixteen, "", true, 100ms, true},
      {"extension after 180 ms", sixteen + "xy", sixteen, "", true, 200ms, false},
      {"redraw within 250 ms", "completely different text", "other", "\x1b[K", true, 200ms, true},
      {"redraw after 250 ms", "completely different text", "other", "\x1b[K", true, 260ms, false},
      {"short within 120 ms", "zzzz", "yyyy", "", true, 100ms, true},
      {"short after 120 ms", "zzzz", "yyyy", "", true, 130ms, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    SteadyTime last = r.emittedBefore ? t0 : SteadyTime{};
    EXPECT_EQ(shouldDeferLiveTailEmission(r.tail, r.emitted, r.raw, last, t0 + r.since), r.hold);
  }
}

TEST(LiveTail, RedrawRejoinAndParserFlush) {
  const std::string esc = "\x1b[K";
  EXPECT_EQ(normalizeScreenRedrawChunk(esc + "x", "h\n\ne\n\nl\n\np"), "help");
  EXPECT_EQ(normalizeScreenRedrawChunk(esc, "你\r\n\r\n好\r\r世\n\n界"), "你好世界");
  EXPECT_EQ(normalizeScreenRedrawChunk("plain", "h\n\ne\n\nl\n\np"), "h\n\ne\n\nl\n\np");
  EXPECT_EQ(normalizeScreenRedrawChunk(esc, "h\n\ne\n\nlong\n\np"), "h\n\ne\n\nlong\n\np");
  EXPECT_EQ(normalizeScreenRedrawChunk(esc, "a\nb\nc\nd"), "a\nb\nc\nd");  // too few empties
  EXPECT_TRUE(looksLikeScreenRedrawChunk("x\x1b[?2026hy"));
  EXPECT_FALSE(looksLikeScreenRedrawChunk("[K without escape"));
  EXPECT_TRUE(shouldFlushParserBeforeLiveTail("  diff --git a/x b/x", false));
  EXPECT_TRUE(shouldFlushParserBeforeLiveTail("*** Begin Patch", false));
  EXPECT_TRUE(shouldFlushParserBeforeLiveTail("Name:", true));
  EXPECT_FALSE(shouldFlushParserBeforeLiveTail("  ", true));
  EXPECT_FALSE(shouldFlushParserBeforeLiveTail("text", false));
}

TEST(LiveTail, PromptRules) {
  testing::LogCapture quiet;
  struct Row {
    std::string text;
    bool prompt;
  } rows[] = {
      {"", false},
      {"Overwrite? [y/N]", true},
      {"Continue (Y/n)", true},
      {"Proceed [yes/no]", true},
      {"Overwrite? [Y/N]", false},  // the suffix's letter case is exact
      {"Need permission to write the file", true},
      {"permission granted", false},
      {"我还没授权", true},
      {"your decision >", true},
      {"decision>", true},
      {"Password:", true},
      {"Enter your name:", true},
      {"Select a model :", true},
      {"Name:", false},
      {"Continue with the plan?", true},
      {"Really continue?", false},
      {"❯ ", true},
      {"> ", true},
      {"ready>", true},
      {"a b >", true},
      {"x>", false},
      {"just text", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(isLiveTailPromptText(r.text), r.prompt) << r.text;
  }
}

// A stream whose reads hand out scripted pieces; before each piece the fake clock moves on.
class scriptedReader final : public platform::Reader {
 public:
  struct piece {
    std::chrono::milliseconds advance;
    std::string bytes;
  };
  scriptedReader(util::FakeClock& clock, std::vector<piece> pieces,
                 std::optional<util::Error> end = std::nullopt,
                 std::function<void()> afterFirst = nullptr)
      : clock_(clock),
        pieces_(pieces.begin(), pieces.end()),
        end_(std::move(end)),
        afterFirst_(std::move(afterFirst)) {}
  util::Result<size_t> Read(char* buf, size_t n) override {
    if (pieces_.empty()) {
      if (end_) return util::Fail(*end_);
      return size_t(0);
    }
    auto p = pieces_.front();
    pieces_.pop_front();
    clock_.Advance(p.advance);
    size_t k = std::min(n, p.bytes.size());
    p.bytes.copy(buf, k);
    if (k < p.bytes.size()) pieces_.push_front({0ms, p.bytes.substr(k)});
    if (afterFirst_) std::exchange(afterFirst_, nullptr)();
    return k;
  }

 private:
  util::FakeClock& clock_;
  std::deque<piece> pieces_;
  std::optional<util::Error> end_;
  std::function<void()> afterFirst_;
};

std::string describeTextEvent(const protocol::EventValue& e) {
  if (const auto* p = e.Get<protocol::PromptRequestEvent>()) {
    std::string opts;
    for (const auto& o : p->Options) opts += (opts.empty() ? "" : ",") + o;
    return "prompt " + p->Message + "|" + opts + "|" + p->Base.Meta.BlockingKind + "|" +
           p->Base.Meta.PermissionRequestID;
  }
  return testutil::Summary(e);
}

class TextStreamTest : public ::testing::Test {
 protected:
  testing::LogCapture quiet_;

  std::vector<std::string> read(std::vector<scriptedReader::piece> pieces, bool detect = true,
                                std::string stream = "stdout",
                                std::optional<util::Error> end = std::nullopt,
                                util::ContextPtr ctx = nullptr,
                                std::function<void()> afterFirst = nullptr) {
    scriptedReader reader(clock_, std::move(pieces), std::move(end), std::move(afterFirst));
    testutil::Collector events;
    textStreamHooks hooks;
    hooks.markOutputSeen = [&] { ++outputSeen; };
    hooks.markInteractiveReady = [&] { ++ready; };
    hooks.cacheTextPermissionPrompt = [&](std::string_view msg,
                                          const std::vector<std::string>& options) {
      cached.emplace_back(msg);
      if (looksLikePermissionPrompt(msg, options)) pending = "__text_permission_prompt__";
    };
    hooks.currentPermissionRequestID = [&] { return pending; };
    readTextStream(ctx ? ctx : util::Background(), reader, "s1", stream, detect, events.Sink(),
                   hooks, clock_);
    std::vector<std::string> out;
    for (const auto& e : events.Events()) out.push_back(describeTextEvent(*e));
    return out;
  }

  util::FakeClock clock_;
  int outputSeen = 0, ready = 0;
  std::vector<std::string> cached;
  std::string pending;
};

TEST_F(TextStreamTest, LinesCutAtAwkwardPlaces) {
  struct Row {
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  } rows[] = {
      {{"a\r\nb"}, {"log stdout|stdout|a", "log stdout|stdout|b"}},
      {{"a\rb\r\n"}, {"log stdout|stdout|a", "log stdout|stdout|b"}},
      // A carriage return at the end of one read ends the line; its line feed ends an empty one.
      {{"first line\r", "\nsecond line here\n"},
       {"log stdout|stdout|first line", "log stdout|stdout|",
        "log stdout|stdout|second line here"}},
      // An escape sequence cut in two is removed whole.
      {{"red \x1b[3", "1mtext\x1b[0m\n"}, {"log stdout|stdout|red text"}},
      // A multi-byte character cut in two reaches its line whole.
      {{"caf\xc3", "\xa9 ok\n"}, {"log stdout|stdout|café ok"}},
  };
  for (const auto& r : rows) {
    std::vector<scriptedReader::piece> pieces;
    for (const auto& c : r.chunks) pieces.push_back({1s, c});
    EXPECT_EQ(read(pieces), r.want) << ::testing::PrintToString(r.chunks);
  }
}

TEST_F(TextStreamTest, PromptWithoutANewlineIsAskedOnce) {
  auto got = read({{1s, "Overwrite notes.txt? [y/N]"}, {1s, " "}, {1s, "y"}, {1s, "\nContinue? "}});
  ASSERT_GE(got.size(), 1u);
  EXPECT_EQ(got[0], "prompt Overwrite notes.txt? [y/N]|y,n|permission|__text_permission_prompt__");
  // More text on the same line asks nothing more; after the line feed a new tail can be a
  // prompt again.
  size_t prompts = 0;
  for (const auto& g : got) prompts += g.starts_with("prompt ");
  EXPECT_EQ(prompts, 2u) << ::testing::PrintToString(got);
  EXPECT_EQ(cached, (std::vector<std::string>{"Overwrite notes.txt? [y/N]", "Continue? "}));
  EXPECT_GE(ready, 2);
  EXPECT_EQ(outputSeen, 4);
}

TEST_F(TextStreamTest, LiveTailDebounceOnTheClock) {
  // A growing line: held back while short and fresh, shown whole when it has grown or aged.
  auto got = read({{1s, "Compil"},             // 6 characters, nothing sent yet: held
                   {10ms, "ing the project"},  // 21 characters: sent
                   {50ms, " now"},             // +4 within 180 ms: held
                   {200ms, " still going"},    // old enough: sent
                   {10ms, "."}},               // boundary: sent at once
                  true, "stdout");
  std::vector<std::string> want = {"log stdout|stdout|Compiling the project",
                                   "log stdout|stdout|Compiling the project now still going",
                                   "log stdout|stdout|Compiling the project now still going."};
  EXPECT_EQ(got, want);
}

TEST_F(TextStreamTest, StderrTailOnlyAtTheEnd) {
  auto got = read({{1s, "warning: something long enough"}, {1s, " and more"}}, false, "stderr");
  EXPECT_EQ(
      got, (std::vector<std::string>{"log stderr|stderr|warning: something long enough and more"}));
}

TEST_F(TextStreamTest, EndOfStreamCases) {
  // A read failure is reported, then the rest of the text still goes out.
  auto failed = read({{1s, "half"}}, true, "stdout", util::Error("boom"));
  EXPECT_EQ(failed,
            (std::vector<std::string>{"error read stdout: boom", "log stdout|stdout|half"}));
  // A closed pipe is no failure.
  auto closed = read({{1s, "done\n"}}, true, "stdout", util::Error::Of(platform::kErrClosed));
  EXPECT_EQ(closed, (std::vector<std::string>{"log stdout|stdout|done"}));
  // A password prompt is asked (not cached as a permission); its text also ends the stream.
  auto final = read({{1s, "Password"}, {1s, ":"}}, true, "stdout");
  EXPECT_EQ(final, (std::vector<std::string>{"prompt Password:||permission|",
                                             "log stdout|stdout|Password:"}));
  // The end of the context stops the reader without sending what is left.
  auto [ctx, cancel] = util::WithCancel(util::Background());
  auto stopped = read({{1s, "first\nleft over"}, {1s, "never read"}}, true, "stdout", std::nullopt,
                      ctx, [cancel = cancel] { cancel(); });
  EXPECT_EQ(stopped, (std::vector<std::string>{"log stdout|stdout|first"}));
}

}  // namespace
}  // namespace quarvel::engine
