#pragma once
// Bounded reads of files whose paths come from outside (an agent's tool input, a client's
// request): only regular files are read, a FIFO or device never blocks the caller, and nothing
// beyond a limit is held in memory.

#include <cstddef>
#include <string>

namespace quarvel::platform {

enum class RegularFileStatus {
  kOk,          // content holds the whole file
  kMissing,     // the path does not exist
  kNotRegular,  // a folder, FIFO, device or socket: not read
  kTooLarge,    // more than maxBytes (also when it grew past them while being read)
  kFailed,      // any other error
};

struct RegularFileRead {
  RegularFileStatus Status = RegularFileStatus::kFailed;
  std::string Content;  // empty unless Status is kOk
  // kMissing, kFailed: the OS error in its path-error form ("open /x: permission denied").
  std::string ErrorText;
};

// Reads path when it is a regular file of at most maxBytes. The file is opened without blocking
// (so a FIFO without a writer cannot hold the reader) and checked on the open handle.
RegularFileRead ReadRegularFile(const std::string& path, size_t maxBytes);

}  // namespace quarvel::platform
