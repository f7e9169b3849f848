/*
 * Answers the short-path query outside Windows: an empty path stays empty, another path gives an
 * error.
 */
#ifndef _WIN32
#include "platform/host_probe.h"

namespace quarvel::platform {

util::Result<std::string> WindowsShortPath(const std::string& path) {
  if (path.empty()) return std::string();
  return util::Fail("short paths are not supported on this system");
}

}  // namespace quarvel::platform
#endif
