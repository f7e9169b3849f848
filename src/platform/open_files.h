#pragma once
// The process's limit on open files.

#include "util/error.h"

namespace quarvel::platform {

// Raises the soft limit on open files to the hard limit. A server holds one descriptor per
// connection, and desktops start processes with a soft limit of about a thousand. Does nothing
// on Windows, which has no such limit.
util::Status RaiseOpenFileLimit();

}  // namespace quarvel::platform
