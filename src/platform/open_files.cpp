/*
 * Raises the process's soft open file limit to its hard limit through getrlimit and setrlimit; the
 * Windows variant just reports success.
 */
#include "platform/open_files.h"

#ifndef _WIN32
#include <sys/resource.h>

#include <cerrno>
#endif

namespace quarvel::platform {

#ifdef _WIN32

util::Status RaiseOpenFileLimit() {
  return util::Ok();
}

#else

util::Status RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return util::Fail(util::Wrap("getrlimit", util::Error::FromErrno(errno)));
  }
  if (lim.rlim_cur == lim.rlim_max) return util::Ok();
  // Only the soft value changes; raising the hard one would need privileges.
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return util::Fail(util::Wrap("setrlimit", util::Error::FromErrno(errno)));
  }
  return util::Ok();
}

#endif

}  // namespace quarvel::platform
