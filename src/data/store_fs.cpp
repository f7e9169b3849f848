/*
 * Hands atomic replacements to the platform layer and cuts a file into lines, with the unread
 * bytes held between pos_ and len_.
 */
#include "data/store_fs.h"

#include <cstring>

namespace quarvel::data {

using util::Fail;
using util::Result;
using util::Status;

Status writeJSONFileAtomic(platform::FileSystem& fs, const std::string& path, std::string_view data,
                           FileMode mode) {
  return platform::WriteFileAtomic(fs, path, data, {.Mode = mode});
}

Result<std::string> LineReader::ReadLine() {
  std::string line;
  while (true) {
    if (pos_ < len_) {
      const char* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      if (nl) {
        size_t n = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
        line.append(start, n);
        pos_ += n;
        return line;
      }
      // The tail is saved before Read overwrites the buffer, so "ab" and then "c\n" give one line
      // "abc\n".
      line.append(start, len_ - pos_);
      pos_ = len_;
    }
    QUARVEL_TRY_ASSIGN(auto got, file_.Read(buf_.data(), buf_.size()));
    // A blank line comes back as "\n", which keeps it distinct from the empty string at the end.
    if (got == 0) return line;
    pos_ = 0;
    len_ = got;
  }
}

std::string LineReader::TakeBuffered() {
  std::string out(buf_.data() + pos_, len_ - pos_);
  // Emptying the range makes a later ReadLine go on from the file instead of repeating these
  // bytes.
  pos_ = len_ = 0;
  return out;
}

}  // namespace quarvel::data
