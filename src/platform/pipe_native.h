#pragma once
// The OS calls under the pipe ends and child processes, one implementation per platform
// (pipe_posix.cpp, pipe_windows.cpp). Private to the platform layer.

#include <string_view>

#include "platform/pipe.h"

namespace quarvel::platform::native {

// One read; 0 at the end of the stream.
util::Result<size_t> Read(NativeHandle h, char* buf, size_t n);

// Prepares a pipe's read end for reads that another thread can wake; returns the waking
// handle (POSIX: an event descriptor, and h turns non-blocking), or kInvalidHandle.
NativeHandle PrepareWakeableRead(NativeHandle h);
struct WakeableRead {
  size_t n = 0;        // bytes read; 0 with woken false: the end of the stream
  bool woken = false;  // nothing was there and Wake was called
};
// One read that waits for data, the end of the stream or Wake. stopping: Wake has been called
// already, so only what the pipe holds now is read.
util::Result<WakeableRead> ReadWakeable(NativeHandle h, NativeHandle wake, char* buf, size_t n,
                                        bool stopping);
// Wakes reads of h blocked in ReadWakeable, and every later one.
void Wake(NativeHandle h, NativeHandle wake);
// Writes all of data; "broken pipe" when the reader is gone.
util::Status WriteAll(NativeHandle h, std::string_view data);

struct PipeEnds {
  NativeHandle parent = kInvalidHandle;
  NativeHandle child = kInvalidHandle;  // the end the child inherits
};
// A pipe whose parent end no child inherits.
util::Result<PipeEnds> MakePipe(bool parentWrites);
// Identity of the pipe an end belongs to (Linux: its inode, as /proc shows it); 0 when unknown.
uint64_t PipeID(NativeHandle h);

}  // namespace quarvel::platform::native
