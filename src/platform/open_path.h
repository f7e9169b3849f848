#pragma once
// Where an open file really is: the path the OS reports for an open handle, with every
// symbolic link and renamed folder on the way as they are now. A check made on a path before
// opening it can be made again on this path, so a link or folder swapped in between is seen.

#include <string>

#include "platform/fs.h"
#include "util/error.h"

namespace quarvel::platform {

// The absolute path of the open file (Linux: /proc/self/fd; Windows: the handle's final path).
util::Result<std::string> PathOfOpenFile(const File& file);

}  // namespace quarvel::platform
