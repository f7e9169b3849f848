#pragma once
// Line reading and escape-sequence stripping under every reader of a child's output.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/line_reader.h"
#include "platform/stream.h"
#include "util/error.h"

namespace quarvel::engine {

// The longest line forEachLine accepts, in bytes, without its line end.
inline constexpr size_t runnerMaxLineBytes = 16777216;
// The read buffer of forEachLine.
inline constexpr size_t runnerReadBufferBytes = 65536;
// Identity of forEachLine's "line too long" failure.
inline const util::ErrorKind& errLineTooLong = platform::kErrLineTooLong;

// Calls fn with every non-empty line of the stream, without its line feed and one carriage
// return right before it; a last line without a line feed is delivered too. The bytes passed
// are valid only during the call. Returns no error at the end of the stream, fn's error when it
// fails, the read error, or "line too long: exceeded 16777216 bytes" (kind errLineTooLong;
// nothing of that line reaches fn, and the rest of the stream is left unread).
util::Status forEachLine(platform::Reader& reader,
                         const std::function<util::Status(std::string_view line)>& fn);

}  // namespace quarvel::engine
