#include "transport/accept_retry.h"

#include <algorithm>

namespace quarvel::transport {

AcceptRetry::Step AcceptRetry::Failed(bool outOfDescriptors) {
  delay_ = delay_.count() == 0 ? std::chrono::milliseconds(5)
                               : std::min(delay_ * 2, std::chrono::milliseconds(1000));
  bool log = !outOfDescriptors || !toldOutOfDescriptors_;
  toldOutOfDescriptors_ = toldOutOfDescriptors_ || outOfDescriptors;
  return {delay_, log};
}

void AcceptRetry::Succeeded() {
  delay_ = std::chrono::milliseconds(0);
  toldOutOfDescriptors_ = false;
}

}  // namespace quarvel::transport
