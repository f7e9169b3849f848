#pragma once
// A line reader over an open file whose buffer grows from a small start to a fixed bound. Agent
// history files (JSON lines) are read with it: a line longer than the bound fails the whole read
// instead of growing memory without limit.

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quarvel::data {

// The start size of a line buffer.
inline constexpr size_t kLineBufferStart = 64 * 1024;

// The error of a line longer than the reader's bound (its message names the bound).
extern const util::ErrorKind kErrLineTooLong;

class BoundedLineReader {
 public:
  // Reads from file (not owned, not closed). maxLine is the largest line accepted, its line
  // feed included; the buffer starts at startSize and grows up to maxLine + 1 bytes.
  BoundedLineReader(std::FILE* file, size_t maxLine, size_t startSize = kLineBufferStart);
  // Reads the lines of text held in memory (not copied; it must outlive the reader), with the
  // same bound.
  BoundedLineReader(std::string_view text, size_t maxLine, size_t startSize = kLineBufferStart);

  // The next line without its line feed (a carriage return before it is dropped; a last line
  // without a line feed counts too). The view stays valid until the next call. Gives false at the
  // end of the file; fails on a read error or on a line over the bound (kErrLineTooLong).
  util::Result<bool> Next(std::string_view& line);

 private:
  size_t fill(char* dst, size_t n);

  std::FILE* file_ = nullptr;
  std::string_view text_;  // the rest of an in-memory source
  size_t max_;
  std::vector<char> buf_;
  size_t start_ = 0;    // first byte not yet handed out
  size_t end_ = 0;      // one past the last byte read
  size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  bool eof_ = false;
};

// Opens path for reading; the error carries the OS cause (IsNotExist tells a missing file).
util::Result<std::FILE*> OpenForLines(const std::string& path);

// Closes a file opened by OpenForLines when it leaves scope.
struct LineFileCloser {
  std::FILE* file;
  ~LineFileCloser() {
    if (file) std::fclose(file);
  }
};

}  // namespace quarvel::data
