#include "util/shared_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "util/json_convert.h"

namespace quarvel::util {
namespace {

// A text made of the given pieces, each appended to a copy of the text so far so that no two
// pieces share a chunk.
SharedText piecewise(const std::vector<std::string>& pieces) {
  SharedText t;
  for (const auto& p : pieces) {
    SharedText other = t;  // takes the room behind t's end first ...
    other.append("x");
    t.append(p);  // ... so t starts a chunk of its own
  }
  return t;
}

struct WithText {
  SharedText Text;
  std::string Plain;
  static constexpr auto JsonFields() {
    using namespace json;
    return std::tuple{Field("text", &WithText::Text, kOmitEmpty),
                      Field("plain", &WithText::Plain, kOmitEmpty)};
  }
};
struct PlainOnly {
  std::string Text;
  std::string Plain;
  static constexpr auto JsonFields() {
    using namespace json;
    return std::tuple{Field("text", &PlainOnly::Text, kOmitEmpty),
                      Field("plain", &PlainOnly::Plain, kOmitEmpty)};
  }
};

// Every split of a text into pieces encodes byte for byte as the whole text: characters of
// one to four bytes split anywhere, invalid bytes, escapes, the line separators that are escaped.
TEST(SharedText, EncodesAsThePlainStringWhereverThePiecesSplit) {
  const std::vector<std::string> texts = {
      "",
      "plain ascii \"quoted\" \\ tab\t nl\n",
      "中文日志 ok",
      "emoji 😀 end",
      "\xe2\x80\xa8 line separator \xe2\x80\xa9",
      "bad \xff\xfe bytes \xe2\x28\xa1 and \xf0\x9f\x98 cut",
      "\xed\xa0\x80 surrogate, overlong \xc0\xaf, lone \x80\x80",
      "\xe4\xb8",
      "<html>&amp;</html>\x01\x1f",
  };
  for (const auto& text : texts) {
    const std::string want = json::Encode(text);
    for (size_t a = 0; a <= text.size(); ++a) {
      for (size_t b = a; b <= text.size(); ++b) {
        SharedText t = piecewise({text.substr(0, a), text.substr(a, b - a), text.substr(b)});
        ASSERT_EQ(t, text);
        ASSERT_EQ(json::Encode(t), want) << "split at " << a << "," << b << " of " << want;
        ASSERT_EQ(json::EncodedSize(t), want.size());
      }
    }
  }
}

// A record with a shared text encodes, streams through a flushing writer and decodes like the
// same record with a plain string, and converts to and from one.
TEST(SharedText, RecordsEncodeStreamDecodeAndConvertAsPlainStrings) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + " 中文\n";
  std::vector<std::string> pieces;
  for (size_t at = 0; at < big.size(); at += 7919) pieces.push_back(big.substr(at, 7919));
  WithText shared{piecewise(pieces), "p"};
  PlainOnly plain{big, "p"};
  const std::string want = json::Encode(plain);
  EXPECT_EQ(json::Encode(shared), want);

  std::string buf, streamed;
  json::Writer w(buf, 4096, [&](std::string_view s) { streamed.append(s); });
  json::Write(w, shared);
  w.Flush();
  EXPECT_EQ(streamed, want);

  auto back = json::Decode<WithText>(want);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Text, big);
  EXPECT_EQ(json::Encode(WithText{}), "{}");
  EXPECT_EQ(json::Convert<PlainOnly>(shared).Text, big);
  EXPECT_EQ(json::Convert<WithText>(plain).Text, big);
}

// A copy shares the bytes; either text growing afterwards leaves the other as it was, also
// when the two grow on different threads at once.
TEST(SharedText, CopiesShareBytesAndGrowApart) {
  SharedText a("head");
  SharedText b = a;
  a.append(" from a");
  b.append(" from b");
  EXPECT_EQ(a, "head from a");
  EXPECT_EQ(b, "head from b");
  EXPECT_TRUE(a.StartsWith(SharedText("head")));
  EXPECT_FALSE(a.StartsWith(b));
  EXPECT_EQ(a.Prefix(4), "head");
  EXPECT_EQ(a.substr(5, 4), "from");
  EXPECT_EQ(a.back(), 'a');
  EXPECT_TRUE(a.EndsWith("om a"));

  SharedText grown;
  for (int i = 0; i < 100000; ++i) grown.append("0123456789");
  EXPECT_EQ(grown.size(), 1000000u);
  EXPECT_LT(grown.PieceCount(), 40u);  // chunks double, not one per append

  SharedText base = grown;
  SharedText left = base, right = base;
  std::thread t1([&] {
    for (int i = 0; i < 20000; ++i) left.append("L");
  });
  std::thread t2([&] {
    for (int i = 0; i < 20000; ++i) right.append("R");
  });
  t1.join();
  t2.join();
  EXPECT_EQ(left, base.str() + std::string(20000, 'L'));
  EXPECT_EQ(right, base.str() + std::string(20000, 'R'));
  EXPECT_EQ(base, grown);
  EXPECT_TRUE(left.StartsWith(base));
}

// Once spilling is on, the full chunks of a long text go to the file and come back byte for
// byte: whole, in ranges across chunk edges, encoded (a character split at a chunk edge
// included), compared and copied; the file is let go once no text refers to it.
TEST(SharedText, LongTextsSpillToAFileAndReadBackByteForByte) {
  testing::TempDir dir;
  ASSERT_TRUE(SharedText::SpillTo(dir.path()));
  std::string want;
  {
    SharedText text;
    for (int i = 0; want.size() < (size_t{5} << 20); ++i) {
      const std::string line = "line " + std::to_string(i) + " 中文 \"q\"\n";
      text.append(line);
      want += line;
    }
    SharedText copy = text;
    text.append("tail");
    want += "tail";
    EXPECT_GE(SharedText::SpilledBytes(),
              (size_t{3} << 20) - 1024);  // three chunks, but their ends
    EXPECT_EQ(text, want);
    EXPECT_EQ(text.str(), want);
    EXPECT_TRUE(text.StartsWith(copy));
    EXPECT_EQ(copy.size() + 4, text.size());
    for (size_t at : {size_t{0}, (size_t{1} << 20) - 3, (size_t{3} << 20) + 1}) {
      EXPECT_EQ(text.substr(at, 100), want.substr(at, 100)) << at;
      EXPECT_EQ(text.Slice(at, 5000), want.substr(at, 5000)) << at;
    }
    EXPECT_EQ(json::Encode(text), json::Encode(want));
    std::string scratch;
    EXPECT_EQ(text.Flat(scratch), want);
    EXPECT_EQ(text.Print(), TextPrint::Of(want));
  }
  EXPECT_EQ(SharedText::SpilledBytes(), 0u);
}

// A chunk that an append fills exactly is written out at once; the texts that then go on (the
// one that filled it and a copy of it) each start a chunk of their own and never write the full
// one out a second time.
TEST(SharedText, AFullChunkIsWrittenOutOnce) {
  testing::TempDir dir;
  ASSERT_TRUE(SharedText::SpillTo(dir.path()));
  const std::string big(size_t{2} << 20, 'x');
  {
    SharedText text(big);  // the first chunk is as big as the text: full at once
    EXPECT_EQ(SharedText::SpilledBytes(), big.size());
    SharedText copy = text;
    text.append("a");
    copy.append("b");
    EXPECT_EQ(SharedText::SpilledBytes(), big.size());
    EXPECT_EQ(text, big + "a");
    EXPECT_EQ(copy, big + "b");
  }
  EXPECT_EQ(SharedText::SpilledBytes(), 0u);
}

// Keeps the spill writer from writing while it lives, and lets it go on however the test ends.
struct HeldSpillWrites {
  HeldSpillWrites() { SharedText::HoldSpillWrites(true); }
  ~HeldSpillWrites() { SharedText::HoldSpillWrites(false); }
  HeldSpillWrites(const HeldSpillWrites&) = delete;
  HeldSpillWrites& operator=(const HeldSpillWrites&) = delete;
};

// Polls until the spill writer's queue is as cond wants; false after a generous deadline.
template <class F>
bool queueBecomes(F cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond(SharedText::SpillQueue())) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string lineOf(int thread, int i) {
  return "t" + std::to_string(thread) + " line " + std::to_string(i) + " 中文\n";
}

// Texts growing on several threads at once, each from a copy of one spilled text, close chunks
// faster than the writer writes them (so closes also wait for room): every read, while chunks
// wait and while and after they are written, gives the appended bytes, and the file is let go
// once every text is.
TEST(SharedText, TextsGrownOnSeveralThreadsWhileChunksAreWrittenReadBackByteForByte) {
  testing::TempDir dir;
  ASSERT_TRUE(SharedText::SpillTo(dir.path()));
  constexpr int kThreads = 4;
  const std::string head(size_t{3} << 19, 'h');  // one full chunk and a half
  {
    const SharedText base(head);
    std::vector<SharedText> texts(kThreads, base);
    std::vector<std::string> wants(kThreads, head);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        SharedText& text = texts[t];
        std::string& want = wants[t];
        for (int i = 0; want.size() < (size_t{6} << 20); ++i) {
          const std::string line = lineOf(t, i);
          text.append(line);
          want += line;
          if (i % 4096 == 0) {
            const size_t at = (static_cast<size_t>(i) * 7919) % want.size();
            const SharedText copy = text;
            if (copy.substr(at, 3000) != want.substr(at, 3000) || copy.size() != want.size() ||
                !copy.EndsWith(line))
              ++wrong;
          }
        }
        if (text != want) ++wrong;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GE(SharedText::SpilledBytes(), size_t{4 * 4} << 20);  // at least 4 chunks of each
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(texts[t].str(), wants[t]) << t;
      EXPECT_EQ(texts[t].Print(), TextPrint::Of(wants[t])) << t;
    }
    EXPECT_EQ(base, head);
  }
  EXPECT_EQ(SharedText::SpilledBytes(), 0u);
  EXPECT_EQ(SharedText::SpillQueue().waitingBytes, 0u);
}

// At most 4 MiB of closed chunks wait for the writer: the append that closes one more waits
// until one is written, and goes on then without a byte lost.
TEST(SharedText, AnAppendWaitsWhileFourMiBWaitToBeWritten) {
  testing::TempDir dir;
  ASSERT_TRUE(SharedText::SpillTo(dir.path()));
  SharedText text;
  std::string want;
  {
    std::optional<HeldSpillWrites> held(std::in_place);
    std::thread appender([&] {
      for (int i = 0; want.size() < (size_t{12} << 20); ++i) {
        text.append(lineOf(0, i));
        want += lineOf(0, i);
      }
    });
    EXPECT_TRUE(queueBecomes([](auto q) { return q.blockedAppends == 1; }));
    EXPECT_EQ(SharedText::SpillQueue().waitingBytes, size_t{4} << 20);
    held.reset();
    appender.join();
  }
  EXPECT_EQ(SharedText::SpillQueue().blockedAppends, 0u);
  EXPECT_GE(SharedText::SpilledBytes(), size_t{9} << 20);  // ten chunks, less their ends
  EXPECT_EQ(text, want);
  text.clear();
  EXPECT_EQ(SharedText::SpilledBytes(), 0u);
}

// A queued chunk is read from memory until it is written and from the file after; one that
// every text lets go while it waits is dropped unwritten (the writer's hold keeps it alive until
// then).
TEST(SharedText, AChunkWaitingToBeWrittenReadsFromMemoryAndOneLetGoIsDropped) {
  testing::TempDir dir;
  ASSERT_TRUE(SharedText::SpillTo(dir.path()));
  std::string kept(size_t{3} << 19, 'k'), gone(size_t{2} << 20, 'g');  // 3.5 MiB: both wait
  kept[12345] = 'x';
  const size_t droppedBefore = SharedText::SpillQueue().droppedChunks;
  {
    SharedText keptText;
    {
      HeldSpillWrites held;
      keptText = kept;
      { const SharedText goneText(gone); }
      EXPECT_EQ(SharedText::SpillQueue().waitingBytes, kept.size() + gone.size());
      EXPECT_EQ(keptText, kept);
      EXPECT_EQ(keptText.substr(12340, 10), kept.substr(12340, 10));
    }
    EXPECT_EQ(SharedText::SpilledBytes(), kept.size());
    EXPECT_EQ(SharedText::SpillQueue().droppedChunks, droppedBefore + 1);
    EXPECT_EQ(keptText, kept);
    EXPECT_EQ(keptText.substr(12340, 10), kept.substr(12340, 10));
  }
  EXPECT_EQ(SharedText::SpilledBytes(), 0u);
}

// The process ends at once with chunks waiting to be written and an append waiting for room.
TEST(SharedText, ExitWithWritesWaitingNeitherHangsNorCrashes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The spill file leaves the folder as soon as it is open.
        if (!SharedText::SpillTo(std::filesystem::temp_directory_path().string())) std::_Exit(3);
        SharedText::HoldSpillWrites(true);
        std::thread([] {
          SharedText text;
          for (int i = 0; text.size() < (size_t{12} << 20); ++i) text.append(lineOf(0, i));
        }).detach();
        if (!queueBecomes([](auto q) { return q.blockedAppends == 1; })) std::_Exit(4);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quarvel::util
