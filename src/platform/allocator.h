#pragma once

namespace quarvel::platform {

// Keeps the C library's heap from handing memory back to the system after every large free.
// By default glibc trims the top of its heap as soon as 128 KiB there are free and serves each
// block of 128 KiB or more by a fresh mapping, so a server that builds and drops the same large
// buffers over and over (a listing's rows, a sealed 64 KiB message, a saved timeline) pays page
// faults for memory it just gave back. Raising both limits keeps such memory for reuse; what the
// process holds beyond its live data stays bounded by the trim limit. Called once at start-up,
// before any thread is started. A no-op where the C library has no such settings.
void TuneAllocatorForServer();

// The limits TuneAllocatorForServer sets: blocks below kMmapThresholdBytes come from the heap,
// and free memory at the top of the heap is returned once it exceeds kTrimThresholdBytes.
inline constexpr int kMmapThresholdBytes = 4 << 20;
inline constexpr int kTrimThresholdBytes = 32 << 20;

}  // namespace quarvel::platform
