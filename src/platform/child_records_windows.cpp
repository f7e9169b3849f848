#ifdef _WIN32
// Windows keeps no record: every child is in a job object that ends its processes when the
// server holding the job ends, however it ends.

#include "platform/child_records.h"

namespace quarvel::platform {

util::Status RecordChildrenIn(const std::string&) {
  return util::Ok();
}

util::Result<std::vector<LeftoverChild>> EndLeftoverChildren(const std::string&) {
  return std::vector<LeftoverChild>{};
}

}  // namespace quarvel::platform
#endif
