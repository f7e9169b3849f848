// The first session id of a transcript file. Invariants: the id is trimmed, and when it is not
// empty some line of the file carries it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "data/claudesync/mirror.h"
#include "support/temp_dir.h"
#include "util/text.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  testing::TempDir dir("quarvel-fuzz-id");
  const std::string id = data::claudesync::readFirstSessionID(dir.Write("t.jsonl", input));
  if (util::TrimSpace(id) != id) {
    std::fprintf(stderr, "invariant broken: id not trimmed\n");
    std::abort();
  }
  // Escapes in the JSON text may spell the id differently; a plain id appears as it is.
  bool plain = true;
  for (char c : id) plain = plain && c != '\\' && c != '"' && static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80;
  if (!id.empty() && plain && input.find(id) == std::string::npos) {
    std::fprintf(stderr, "invariant broken: id not in the file\n");
    std::abort();
  }
  return 0;
}
