#pragma once
// What a fuzz target checks beyond "no crash": FUZZ_CHECK aborts with the broken rule and the
// values involved, so the engine keeps the input as a crash and the replay names it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace quarvel::fuzz {

[[noreturn]] inline void Broken(const char* file, int line, const char* rule, std::string_view a,
                                std::string_view b) {
  std::fprintf(stderr, "%s:%d: broken: %s\n", file, line, rule);
  if (!a.empty() || !b.empty())
    std::fprintf(stderr, "  first:  %.*s\n  second: %.*s\n", static_cast<int>(a.size()), a.data(),
                 static_cast<int>(b.size()), b.data());
  std::abort();
}

inline std::string_view Text(const uint8_t* data, size_t size) {
  return size == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace quarvel::fuzz

#define FUZZ_CHECK(cond) \
  do { \
    if (!(cond)) ::quarvel::fuzz::Broken(__FILE__, __LINE__, #cond, {}, {}); \
  } while (0)
// Checks a == b for two texts, printing both when they differ.
#define FUZZ_CHECK_EQ(a, b) \
  do { \
    const std::string fuzzA_(a), fuzzB_(b); \
    if (fuzzA_ != fuzzB_) ::quarvel::fuzz::Broken(__FILE__, __LINE__, #a " == " #b, fuzzA_, fuzzB_); \
  } while (0)

// A rule that holds or aborts, printing the condition.
#define QUARVEL_FUZZ_CHECK(cond) FUZZ_CHECK(cond)
