#pragma once
// The OS calls under the pipe ends and child processes, one implementation per platform
// (pipe_posix.cpp, pipe_windows.cpp). Private to the platform layer.

#include <string_view>

#include "platform/pipe.h"

namespace quarvel::platform::native {

// One read; 0 at the end of the stream.
util::Result<size_t> Read(NativeHandle h, char* buf, size_t n);
// Writes all of data; "broken pipe" when the reader is gone.
util::Status WriteAll(NativeHandle h, std::string_view data);

struct PipeEnds {
  NativeHandle parent = kInvalidHandle;
  NativeHandle child = kInvalidHandle;  // the end the child inherits
};
// A pipe whose parent end no child inherits.
util::Result<PipeEnds> MakePipe(bool parentWrites);

}  // namespace quarvel::platform::native
