#pragma once
// The folder under which relayed file downloads are served.

#include <string>
#include <string_view>

#include "util/error.h"

namespace quarvel::relay {

// The workspace root trimmed ("." when blank), cleaned, made absolute against the current folder
// and with symbolic links resolved; the folder must exist.
util::Result<std::string> DefaultDownloadRoot(std::string_view workspaceRoot);

}  // namespace quarvel::relay
