#include "platform/allocator.h"

namespace quarvel::platform {

// The Windows heap has no trim or mapping limits to set.
void TuneAllocatorForServer() {}

}  // namespace quarvel::platform
