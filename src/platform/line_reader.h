#pragma once
// The one line reader over a byte stream, bounded: every reader of line-based files and child
// output goes through it with its own limit, so an endless line never takes all memory.

#include <cstddef>
#include <functional>
#include <string_view>

#include "platform/stream.h"
#include "util/error.h"

namespace quarvel::platform {

// Identity of ForEachLine's "line too long" failure.
extern const util::ErrorKind kErrLineTooLong;

struct LineLimits {
  // The size of each read from the stream.
  size_t ReadBuffer = 65536;
  // The longest line accepted, in bytes, without its line end.
  size_t MaxLine = 4 * 1024 * 1024;
  // MaxLine counts the line end too: the line feed and a carriage return before it (a last
  // line without a line feed counts its bytes alone).
  bool CountLineEnd = false;
};

// Calls fn with every non-empty line of the stream, without its line feed and one carriage
// return right before it; a last line without a line feed is delivered too. The bytes passed
// are valid only during the call. Returns no error at the end of the stream, fn's error when it
// fails, the read error, or "line too long: exceeded <MaxLine> bytes" (kind kErrLineTooLong;
// nothing of that line reaches fn, and the rest of the stream is left unread).
util::Status ForEachLine(Reader& reader, const LineLimits& limits,
                         const std::function<util::Status(std::string_view line)>& fn);

}  // namespace quarvel::platform
