/*
 * Refuses to make an Apple push client, whatever the configuration, with a fixed error.
 */
#include "push/service.h"

namespace quarvel::push {

util::Result<std::shared_ptr<Service>> NewAPNsService(const APNsConfig&) {
  return util::Fail("apple push client is not available in this build");
}

}  // namespace quarvel::push
