#include "engine/line_reader.h"

#include <gtest/gtest.h>

#include <atomic>

#include "engine/ansi.h"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocation hooks (GCC ships no header declaring them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
#endif

namespace quarvel::engine {
namespace {

std::vector<std::string> lines(std::string data, size_t chunk = 0) {
  platform::StringReader r(std::move(data), chunk);
  std::vector<std::string> out;
  auto st = forEachLine(r, [&](std::string_view l) {
    out.emplace_back(l);
    return util::Ok();
  });
  EXPECT_TRUE(st) << st.error().Message();
  return out;
}

TEST(ForEachLine, LineEndsAndEmptyLines) {
  using V = std::vector<std::string>;
  EXPECT_EQ(lines("a\r\nb\n\nc"), (V{"a", "b", "c"}));
  EXPECT_EQ(lines("a\r\r\n"), (V{"a\r"}));
  EXPECT_EQ(lines(""), V{});
  EXPECT_EQ(lines("\n\n"), V{});
  EXPECT_EQ(lines("x\r"), (V{"x\r"}));
  // A carriage return and line feed split between two reads is still one line end.
  EXPECT_EQ(lines("ab\r\ncd\r\n", 3), (V{"ab", "cd"}));
  // A line longer than the read buffer arrives whole.
  std::string big(200000, 'z');
  EXPECT_EQ(lines(big), (V{big}));
  EXPECT_EQ(lines(big + "\nq", 70000), (V{big, "q"}));
}

TEST(ForEachLine, LengthCap) {
  std::string exact(runnerMaxLineBytes, 'a');
  {
    platform::StringReader r(exact + "\r\nnext\n");
    size_t count = 0, firstLen = 0;
    ASSERT_TRUE(forEachLine(r, [&](std::string_view l) {
      if (count++ == 0) firstLen = l.size();
      return util::Ok();
    }));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(firstLen, runnerMaxLineBytes);
  }
  {
    platform::StringReader r("first\n" + exact + "b\nafter\n");
    std::vector<std::string> seen;
    auto st = forEachLine(r, [&](std::string_view l) {
      seen.emplace_back(l.substr(0, 10));
      return util::Ok();
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "line too long: exceeded 16777216 bytes");
    EXPECT_EQ(seen, std::vector<std::string>{"first"});
  }
}

TEST(ForEachLine, CallbackAndReadErrors) {
  platform::StringReader r("a\nb\nc\n");
  int calls = 0;
  auto st = forEachLine(r, [&](std::string_view) {
    return ++calls == 2 ? util::Status(util::Fail("stop")) : util::Ok();
  });
  EXPECT_EQ(st.error().Message(), "stop");
  EXPECT_EQ(calls, 2);

  struct Failing : platform::Reader {
    int n = 0;
    util::Result<size_t> Read(char* buf, size_t) override {
      if (n++ == 0) {
        buf[0] = 'p';
        return size_t{1};
      }
      return util::Fail("read |0: input/output error");
    }
  } failing;
  bool called = false;
  st = forEachLine(failing, [&](std::string_view) {
    called = true;
    return util::Ok();
  });
  EXPECT_EQ(st.error().Message(), "read |0: input/output error");
  EXPECT_FALSE(called);  // the partial line is dropped
}

TEST(StripANSIChunk, Table) {
  struct Case {
    std::string chunk, carry, clean, newCarry;
  } cases[] = {
      {"red \x1b[31mtext\x1b[0m", "", "red text", ""},
      {"abc\x1b[3", "", "abc", "\x1b[3"},
      {"1m def", "\x1b[3", " def", ""},
      {"x\x1b", "", "x", "\x1b"},
      {"x\x1b]0;title", "", "x", "\x1b]0;title"},
      {"x\x1b]0;title\x07y", "", "xy", ""},
      // A command ended by ESC \ that a read splits between the two bytes waits for the end.
      {"x\x1b]2;title\x1b", "", "x", "\x1b]2;title\x1b"},
      {"\\after", "\x1b]2;title\x1b", "after", ""},
      {"x\x1b]0;a\x07"
       "b\x1b",
       "", "xb", "\x1b"},
      {"a\tb\nc\rd", "", "a\tb\nc\rd", ""},
      {std::string("\x00\x01\x08\x0b\x0c\x0e\x1f\x7fok", 10), "", "ok", ""},
      {"\x1b"
       "Msaved\x1b"
       "7",
       "", "saved7", ""},
      {"", "", "", ""},
      {"", "\x1b[", "", "\x1b["},
      // Bytes that are not UTF-8 inside an operating-system command are removed with it.
      {"\x1b]0;\xff\xfe\x07ok\xff", "", "ok\xff", ""},
  };
  for (const auto& c : cases) {
    std::string carry = c.carry;
    EXPECT_EQ(StripANSIChunk(c.chunk, carry), c.clean) << ::testing::PrintToString(c.chunk);
    EXPECT_EQ(carry, c.newCarry) << ::testing::PrintToString(c.chunk);
  }
}

// An operating-system command that never ends must not hold back the rest of the stream.
TEST(StripANSIChunk, CarryIsBounded) {
  std::string carry;
  std::string shown;
  auto feed = [&](std::string_view chunk) { shown += StripANSIChunk(chunk, carry); };
  feed("before \x1b]0;never ends");
  EXPECT_EQ(shown, "before ");
  std::string block(4096, 'x');
  for (int i = 0; i < 20; ++i) feed(block);
  EXPECT_LE(carry.size(), kMaxANSICarryBytes);
  EXPECT_NE(shown.find("0;never ends"), std::string::npos);
  EXPECT_GT(shown.size(), 60000u);
  feed(" tail\n");
  EXPECT_EQ(shown.substr(shown.size() - 6), " tail\n");
}

// The clean text and the carry left at the end do not depend on where the reads end, also for
// sequences that stay unfinished across many reads, end late or (a command) pass the carry
// limit.
TEST(StripANSIChunk, ReadSizeDoesNotChangeTheText) {
  const std::string big(70000, 'x'), mid(30000, 'y');
  const std::string streams[] = {
      "a\x1b]0;" + big + " after",
      "a\x1b]0;" + mid + "\x07b" + mid,
      "a\x1b]2;" + mid + "\x1b\\b",
      "a\x1b]2;" + mid + "\x1b[31mred\x1b[0m" + mid,
      "a\x1b[" + std::string(60000, '1') + "mb",
      "a\x1b[" + std::string(3000, ';') + "mb\x1b[12",
      "a\x1b]0;" + mid,
      "\x1b]0;t\x1b\x1b]1;" + mid + "\x1b",
  };
  for (const auto& stream : streams) {
    std::string wholeCarry;
    const std::string whole = StripANSIChunk(stream, wholeCarry);
    for (size_t size : {1, 2, 3, 7, 4096}) {
      std::string carry, clean;
      for (size_t at = 0; at < stream.size(); at += size)
        clean += StripANSIChunk(std::string_view(stream).substr(at, size), carry);
      EXPECT_EQ(clean, whole) << size << " " << ::testing::PrintToString(stream.substr(0, 12));
      EXPECT_EQ(carry, wholeCarry) << size;
    }
  }
}

#if defined(__SANITIZE_ADDRESS__)
std::atomic<size_t> allocatedBytes{0};
thread_local bool countAllocations = false;
void countMalloc(const volatile void*, size_t size) {
  if (countAllocations) allocatedBytes += size;
}
void ignoreFree(const volatile void*) {}
#endif

// An unfinished command read one byte at a time is extended where it is, not copied again on
// every read: the bytes allocated stay a small multiple of the stream's length (a copy per read
// made it about half the square of the carry limit).
TEST(StripANSIChunk, AnUnfinishedCommandIsNotCopiedPerRead) {
#if defined(__SANITIZE_ADDRESS__)
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(countMalloc, ignoreFree);
  ASSERT_TRUE(installed);
  std::string stream = "\x1b]0;" + std::string(2 * kMaxANSICarryBytes, 'x');
  std::string carry, clean;
  allocatedBytes = 0;
  countAllocations = true;
  for (size_t at = 0; at < stream.size(); ++at)
    clean += StripANSIChunk(std::string_view(stream).substr(at, 1), carry);
  countAllocations = false;
  EXPECT_EQ(clean, stream.substr(2));  // the released command's ESC ] is removed
  EXPECT_EQ(carry, "");
  EXPECT_LT(allocatedBytes.load(), 40 * stream.size());
#else
  GTEST_SKIP() << "counts allocations through the address sanitizer's hooks";
#endif
}

}  // namespace
}  // namespace quarvel::engine
