#include "app/web_assets.h"

namespace quarvel::app {

util::Result<std::shared_ptr<FileSystem>> WebAssets() {
  const auto& files = webAssetFiles();
  if (files.empty()) {
    return util::Fail(util::Error("open web: file does not exist", &util::kErrNotExist));
  }
  return EmbeddedFS(files);
}

}  // namespace quarvel::app
