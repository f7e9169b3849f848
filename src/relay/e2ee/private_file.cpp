/*
 * Replaces a private file in a fixed order: make the folder, narrow its mode, then write the text
 * through an atomic replace. The first failure ends the save, wrapped in the caller's label for
 * that step, so text is not written into a folder that could not be secured.
 */
#include "relay/e2ee/private_file.h"

namespace quarvel::relay::e2ee {

util::Status securePrivateFolder(platform::FileSystem& fs, const std::string& dir) {
#ifdef _WIN32
  (void)fs;
  (void)dir;
  return util::Ok();
#else
  QUARVEL_TRY_ASSIGN(auto handle, fs.Open(dir, platform::OpenMode::kRead));
  // Kept in st so that the handle is closed whether or not the mode could be set.
  auto st = handle->Chmod(0700);
  (void)handle->Close();
  return st;
#endif
}

util::Status writePrivateFile(platform::FileSystem& fs, const std::string& path,
                              std::string_view text, const privateFileLabels& labels) {
  const std::string dir = platform::DirOf(path);
  if (auto st = fs.MkdirAll(dir, 0700); !st) return util::Fail(util::Wrap(labels.CreateDir, st.error()));
  // The mode given to MkdirAll covers folders it creates; one that already exists with a wider
  // mode is narrowed here.
  if (auto st = securePrivateFolder(fs, dir); !st)
    return util::Fail(util::Wrap(labels.SecureDir, st.error()));
  // Never in place: the old file stays whole until the new one is on disk, and the temporary
  // file is created 0600.
  platform::AtomicWriteOptions opts;
  opts.Mode = 0600;
  opts.CreateParents = false;
  opts.Labels = {.Mkdir = labels.CreateDir,
                 .Create = labels.Write,
                 .Write = labels.Write,
                 .Chmod = labels.Chmod,
                 .Sync = labels.Write,
                 .Close = labels.Write,
                 .Rename = labels.Write};
  return platform::WriteFileAtomic(fs, path, text, opts);
}

}  // namespace quarvel::relay::e2ee
