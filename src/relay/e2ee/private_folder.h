#pragma once
// The folder of the relay's key and device files: mode 0700, set again on every save.

#include <string>

#include "platform/fs.h"
#include "util/error.h"

namespace quarvel::relay::e2ee {

// Sets the folder's mode to 0700 through an open handle of it. Windows folders have no
// permission bits to set; there it does nothing.
util::Status securePrivateFolder(platform::FileSystem& fs, const std::string& dir);

}  // namespace quarvel::relay::e2ee
