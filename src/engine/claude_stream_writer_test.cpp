/*
 * Runs the writer against real pipes, since exact bytes, a broken pipe and partly blocked writes
 * show up only there. Pipe holds both ends; a test writes through claudeStreamWriter, closes it
 * and compares what ReadAll collected. The closing matters, because ReadAll returns only at end of
 * input or on a read error.
 */
#include "engine/claude_stream_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "engine/claude_control.h"
#include "engine/line_reader.h"
#include "platform/pipe.h"
#include "support/log_capture.h"

namespace quarvel::engine {
namespace {

// Keeps the writer's log lines out of the test output.
struct QuietLogTest : ::testing::Test {
  testing::LogCapture quiet;
};

struct Pipe {
  std::shared_ptr<platform::PipeReader> reader;
  std::shared_ptr<platform::PipeWriter> writer;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    reader = std::make_shared<platform::PipeReader>(fds[0]);
    writer = std::make_shared<platform::PipeWriter>(fds[1]);
  }
  // Everything written once the writer is closed.
  std::string ReadAll() {
    // This blocks while a write end is open, so either close the writer first or read on a thread
    // of its own.
    std::string out;
    char buf[65536];
    while (true) {
      auto n = reader->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }
};

TEST_F(QuietLogTest, ClaudeStreamWriterExactBytesOnAPipe) {
  Pipe p;
  claudeStreamWriter w(p.writer);
  auto n = w.Write("  hello \r\n");
  ASSERT_TRUE(n);
  // Two blanks, five letters, one blank, CR and LF make 10: the length of the input, not of the
  // line.
  EXPECT_EQ(*n, 10u);
  n = w.Write(" \r\n\t ");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);  // blank input: nothing written, full length reported
  // The invalid byte 0xFF must arrive as U+FFFD (EF BF BD), while quotes, the line feed and the
  // tab arrive escaped.
  ASSERT_TRUE(w.Write("say \"hi\"\n\xff tab\there"));
  auto body = buildClaudePermissionControlResponseBody("deny", "");
  std::string line = buildClaudeControlResponseLine("id-1", *body);
  n = w.WriteControlResponse(line);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, line.size());
  n = w.WriteControlResponse("");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  ASSERT_TRUE(w.Close());
  EXPECT_EQ(p.ReadAll(),
            "{\"message\":{\"content\":\"hello\",\"role\":\"user\"},\"type\":\"user\"}\n"
            "{\"message\":{\"content\":\"say \\\"hi\\\"\\n\xEF\xBF\xBD "
            "tab\\there\",\"role\":\"user\"},\"type\":\"user\"}\n" +
                line);
}

TEST_F(QuietLogTest, ClaudeStreamWriterErrorsComeBackWithoutRetry) {
  Pipe p;
  claudeStreamWriter w(p.writer);
  // With the read end gone, the next write fails at once instead of filling the pipe's buffer.
  ASSERT_TRUE(p.reader->Close());
  auto n = w.Write("hello");
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(util::kErrBrokenPipe)) << n.error().Message();
  EXPECT_FALSE(w.WriteControlResponse("{}\n"));
}

// Lines written from many tasks at once arrive whole, each exactly once.
TEST_F(QuietLogTest, ClaudeStreamWriterConcurrentWritersNeverInterleave) {
  Pipe p;
  auto w = std::make_shared<claudeStreamWriter>(p.writer);
  std::string collected;
  // The reader has to run before the writers start; otherwise the 70000-byte lines would fill the
  // pipe and block them for good.
  std::thread drain([&] { collected = p.ReadAll(); });
  constexpr int kThreads = 8, kLines = 200;
  std::string big(70000, 'x');  // larger than a pipe buffer, so writes block part-way
  std::vector<std::thread> ts;
  std::set<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      std::string text = "t" + std::to_string(t) + "-" + std::to_string(i) + (i % 50 ? "" : big);
      if (t % 2)
        want.insert(buildClaudeUserMessageLine(text));
      else
        want.insert(buildClaudeControlResponseLine(text, "{}"));
    }
    ts.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string text = "t" + std::to_string(t) + "-" + std::to_string(i) + (i % 50 ? "" : big);
        if (t % 2)
          EXPECT_TRUE(w->Write(text));
        else
          EXPECT_TRUE(w->WriteControlResponse(buildClaudeControlResponseLine(text, "{}")));
      }
    });
  }
  for (auto& t : ts) t.join();
  // Close comes before drain.join(), because the reading thread ends only once the write end is
  // closed.
  ASSERT_TRUE(w->Close());
  drain.join();
  std::set<std::string> got;
  size_t count = 0;
  platform::StringReader r(collected);
  ASSERT_TRUE(forEachLine(r, [&](std::string_view l) {
    ++count;
    // The line feed is put back because the wanted lines end in one.
    got.insert(std::string(l) + "\n");
    return util::Ok();
  }));
  // The set alone would hide a line that arrived twice, so the count of 8 * 200 = 1600 is checked
  // as well.
  EXPECT_EQ(count, size_t(kThreads * kLines));
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace quarvel::engine
