#pragma once
// The store's use of the file seam: its atomic replacement settings and a buffered line reader.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "util/error.h"

namespace quarvel::data {

using platform::FileIdentity;
using platform::FileMode;

// Replaces path atomically through platform::WriteFileAtomic: "." + name + ".tmp-" + random in
// the same folder, write, chmod, flush, close, rename, flush of the folder; the temporary file is
// removed on failure and the target keeps its content.
// Errors: "create parent dir: %w", "create temp file: %w", "write temp file: %w",
// "chmod temp file: %w", "sync temp file: %w", "close temp file: %w", "replace file: %w".
util::Status writeJSONFileAtomic(platform::FileSystem& fs, const std::string& path,
                                 std::string_view data, FileMode mode);

// Reads one line (through the line feed, which is kept) from a file through a buffer of
// bufSize bytes; a line may be longer than the buffer.
class LineReader {
 public:
  LineReader(platform::Reader& file, size_t bufSize = 4096) : file_(file), buf_(bufSize, '\0') {}
  // The next line with its line feed; at the end of the file the rest without one (empty when
  // nothing is left).
  util::Result<std::string> ReadLine();
  // The bytes read ahead of the last line and not yet returned; they are handed over.
  std::string TakeBuffered();

 private:
  platform::Reader& file_;
  std::string buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

}  // namespace quarvel::data
