#include "util/thread_name.h"

#include <string>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace quarvel::util {

void SetCurrentThreadName(std::string_view name) {
#if defined(__linux__)
  // The kernel's limit is 16 bytes with the terminating zero.
  const std::string cut(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
#else
  (void)name;
#endif
}

}  // namespace quarvel::util
