#pragma once
// The failure of a fuzz invariant: print what broke and abort, so both libFuzzer and the corpus
// driver stop at the input.

#include <cstdio>
#include <cstdlib>

#define QUARVEL_FUZZ_CHECK(cond)                                                              \
  do {                                                                                        \
    if (!(cond)) {                                                                            \
      std::fprintf(stderr, "fuzz invariant broken: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (false)
