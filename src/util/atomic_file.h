#pragma once
// Replaces a file atomically: the data goes to a temporary file in the same folder
// (".<name>.tmp-<random>"), gets its mode, is optionally flushed to stable storage, and is then
// renamed over the target. On any failure the temporary file is removed and the target is left
// as it was.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace quarvel::util {

struct AtomicWriteOptions {
  mode_t mode = 0644;
  bool fsync = false;
  bool createParents = true;  // MkdirAll(parent, 0755) first
};

Status WriteFileAtomic(const std::string& path, std::string_view data,
                       const AtomicWriteOptions& opts = {});

// Reads a whole file; the error keeps the OS identity (IsNotExist works through it).
Result<std::string> ReadFile(const std::string& path);
// Creates the folder and its parents (mode 0755 by default).
Status MkdirAll(const std::string& path, mode_t mode = 0755);

// A random suffix of lower-case hex digits (from the OS's random source).
std::string RandomHex(size_t bytes);
// A random version-4 UUID in canonical lower-case form.
std::string NewUUID();

}  // namespace quarvel::util
