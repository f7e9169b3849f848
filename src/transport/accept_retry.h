#pragma once
// The accept loop's answer to a failed accept.

#include <chrono>

namespace quarvel::transport {

// What the accept loop does after a failed accept: how long to wait before the next one (from
// 5 ms, doubling up to 1 s) and whether to log the failure. Running out of descriptors is logged
// once until an accept succeeds again, as it repeats for as long as every descriptor is taken;
// other failures every time.
class AcceptRetry {
 public:
  struct Step {
    std::chrono::milliseconds delay;
    bool log;
  };
  Step Failed(bool outOfDescriptors);
  void Succeeded();

 private:
  std::chrono::milliseconds delay_{0};
  bool toldOutOfDescriptors_ = false;
};

}  // namespace quarvel::transport
