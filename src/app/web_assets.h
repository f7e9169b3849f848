#pragma once
// The web client compiled into the server from the folder web/ at build time.

#include <memory>

#include "app/file_server.h"
#include "util/error.h"

namespace quarvel::app {

// The compiled-in files, paths relative to web/.
const std::vector<EmbeddedFile>& webAssetFiles();

// The tree served at "/"; fails when nothing was compiled in.
util::Result<std::shared_ptr<FileSystem>> WebAssets();

}  // namespace quarvel::app
