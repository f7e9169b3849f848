#pragma once
// Names the calling thread for the operating system's tools (top -H, /proc/PID/task/*/comm,
// gdb), so a count of the server's threads per kind is readable. Linux keeps at most 15
// characters; longer names are cut. Does nothing where the system has no such name.

#include <string_view>

namespace quarvel::util {

void SetCurrentThreadName(std::string_view name);

}  // namespace quarvel::util
