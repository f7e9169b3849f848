/*
 * Applies the engine's buffer size and line cap to the platform's line reader, which does the
 * splitting.
 */
#include "engine/line_reader.h"

namespace quarvel::engine {

util::Status forEachLine(platform::Reader& reader,
                         const std::function<util::Status(std::string_view line)>& fn) {
  return platform::ForEachLine(reader, {runnerReadBufferBytes, runnerMaxLineBytes}, fn);
}

}  // namespace quarvel::engine
