#pragma once
// Program lookup on a PATH list, with the rules of either platform.

#include <functional>
#include <string>
#include <string_view>

#include "platform/path_style.h"
#include "util/error.h"

namespace quarvel::platform {

// The rule behind LookPath, over an explicit PATH value, style, PATHEXT value (Windows; empty
// means ".com;.exe;.bat;.cmd") and test for an executable file. On POSIX a candidate must be
// executable; on Windows a name without an extension is tried with each PATHEXT extension.
util::Result<std::string> LookPathIn(const std::string& name, std::string_view pathEnv,
                                     PathStyle style, std::string_view pathext,
                                     const std::function<bool(const std::string&)>& isExecutable);

}  // namespace quarvel::platform
