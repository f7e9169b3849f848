/*
 * Splits a file or a text in memory into lines through one buffer. Next looks for a line feed in
 * the unread bytes, which lie between start_ and end_, and hands out a view into the buffer. When
 * it finds none, it makes room and reads more through fill, until a line is complete, the source
 * ends or the bound is passed.
 */
#include "data/bounded_lines.h"

#include <cerrno>
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace quarvel::data {

const util::ErrorKind kErrLineTooLong{"line too long"};

BoundedLineReader::BoundedLineReader(std::FILE* file, size_t maxLine, size_t startSize)
    : file_(file), max_(maxLine) {
  buf_.resize(std::min(startSize, maxLine + 1));
}

BoundedLineReader::BoundedLineReader(std::string_view text, size_t maxLine, size_t startSize)
    : text_(text), max_(maxLine) {
  buf_.resize(std::min(startSize, maxLine + 1));
}

size_t BoundedLineReader::fill(char* dst, size_t n) {
  if (file_) return std::fread(dst, 1, n, file_);
  n = std::min(n, text_.size());
  if (n == 0) return 0;
  std::memcpy(dst, text_.data(), n);
  text_.remove_prefix(n);
  return n;
}

util::Result<bool> BoundedLineReader::Next(std::string_view& line) {
  for (;;) {
    const char* base = buf_.data();
    if (const void* nl = std::memchr(base + start_ + scanned_, '\n', end_ - start_ - scanned_)) {
      const size_t pos = static_cast<const char*>(nl) - base;
      const size_t len = pos - start_ + 1;
      // The line feed counts towards the bound: with max_ = 4, "abc" and its line feed pass,
      // "abcd" and its line feed do not. A last line "abcd" without one passes below.
      if (len > max_) break;
      size_t textLen = len - 1;
      if (textLen > 0 && base[start_ + textLen - 1] == '\r') textLen--;
      line = std::string_view(base + start_, textLen);
      start_ = pos + 1;
      scanned_ = 0;
      return true;
    }
    // Remembered so that the next round searches new bytes only; it is relative to start_, so the
    // move below leaves it valid.
    scanned_ = end_ - start_;
    if (eof_) {
      if (end_ == start_) return false;
      if (end_ - start_ > max_) break;
      line = std::string_view(base + start_, end_ - start_);
      start_ = end_;
      scanned_ = 0;
      return true;
    }
    if (end_ == buf_.size()) {
      // Handed-out bytes are dropped before the buffer grows, so it grows only when a single line
      // fills it. The move overwrites what earlier views point to.
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      } else if (buf_.size() < max_ + 1) {
        buf_.resize(std::min(buf_.size() * 2, max_ + 1));
      } else {
        break;  // a full buffer of max_ + 1 bytes without a line feed
      }
    }
    const size_t n = fill(buf_.data() + end_, buf_.size() - end_);
    end_ += n;
    if (n == 0) {
      if (file_ && std::ferror(file_)) return util::Fail(util::Error::FromErrno(errno ? errno : EIO));
      eof_ = true;
    }
  }
  return util::Fail(util::Error(fmt::format("line too long (over {} bytes)", max_), &kErrLineTooLong));
}

util::Result<std::FILE*> OpenForLines(const std::string& path) {
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return util::Fail(util::Error::FromErrno(errno ? errno : EIO, "open", path));
  return f;
}

}  // namespace quarvel::data
