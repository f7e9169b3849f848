#include "platform/pipe.h"

namespace quarvel::platform {

const util::ErrorKind kErrClosed{"file already closed"};

}  // namespace quarvel::platform
