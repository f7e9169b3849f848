// A file system whose every file read returns the fuzz input: for targets that exercise a reader
// of a file the server loads from disk, exactly as it reads it.
#pragma once

#include <string>

#include "platform/fs.h"

namespace quarvel::fuzz {

class InputFileSystem : public platform::ForwardingFileSystem {
 public:
  explicit InputFileSystem(std::string data) : data_(std::move(data)) {}
  util::Result<std::string> ReadFile(const std::string&) override { return data_; }

 private:
  std::string data_;
};

}  // namespace quarvel::fuzz
