/*
 * Narrows a folder to mode 0700 through a handle opened for reading, and closes it before
 * returning the chmod's result.
 */
#include "relay/e2ee/private_folder.h"

namespace quarvel::relay::e2ee {

util::Status securePrivateFolder(platform::FileSystem& fs, const std::string& dir) {
#ifdef _WIN32
  (void)fs;
  (void)dir;
  return util::Ok();
#else
  QUARVEL_TRY_ASSIGN(auto handle, fs.Open(dir, platform::OpenMode::kRead));
  auto st = handle->Chmod(0700);
  (void)handle->Close();
  return st;
#endif
}

}  // namespace quarvel::relay::e2ee
