#pragma once
// The relay's key and device files: mode 0600 in a folder of mode 0700 (set again on every save),
// replaced through the platform's atomic write so that a crash or a full disk leaves the old file
// or the new one, never a part.

#include <string>
#include <string_view>

#include "platform/fs.h"
#include "util/error.h"

namespace quarvel::relay::e2ee {

// What each step's error is wrapped in.
struct privateFileLabels {
  std::string_view CreateDir;  // making the folder
  std::string_view SecureDir;  // setting the folder's mode
  std::string_view Write;      // creating, writing, flushing and renaming the file
  std::string_view Chmod;      // setting the file's mode
};

// Sets the folder's mode to 0700 through an open handle of it. Windows folders have no
// permission bits to set; there it does nothing.
util::Status securePrivateFolder(platform::FileSystem& fs, const std::string& dir);

// Creates path's folder (mode 0700) with its parents and sets its mode, then replaces path with
// text in a file that is never wider than 0600, even while it is written.
util::Status writePrivateFile(platform::FileSystem& fs, const std::string& path,
                              std::string_view text, const privateFileLabels& labels);

}  // namespace quarvel::relay::e2ee
