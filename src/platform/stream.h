#pragma once
// Byte-stream interfaces shared by pipes, files and in-memory test streams.

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quarvel::platform {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf; 0 means the end of the stream.
  virtual util::Result<size_t> Read(char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails; returns the number of bytes written.
  virtual util::Result<size_t> Write(std::string_view data) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual util::Status Close() = 0;
};

class ReadCloser : public Reader, public Closer {};
class WriteCloser : public Writer, public Closer {};

// A reader over a fixed text, handing it out in pieces of at most chunk bytes.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data, size_t chunk = 0)
      : data_(std::move(data)), chunk_(chunk) {}
  util::Result<size_t> Read(char* buf, size_t n) override {
    if (chunk_ > 0 && n > chunk_) n = chunk_;
    size_t left = data_.size() - pos_;
    if (n > left) n = left;
    data_.copy(buf, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace quarvel::platform
