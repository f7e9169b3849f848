#pragma once
// The server's command line: the flag set "server" and the overrides it fills.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "util/error.h"

namespace quarvel::app {

struct ServerFlags {
  config::Overrides overrides;
  bool showHelp = false;
};

// "1", "t", "y", "true", "yes", "on" and "0", "f", "n", "false", "no", "off" (trimmed, any
// case); anything else fails with "must be true or false".
util::Result<bool> parseFlagBool(std::string_view value);

// Parses the arguments (without the program name). Messages and the usage go to output. With
// -help the usage is printed and showHelp is set; "-h" returns kErrHelp.
util::Result<ServerFlags> parseServerFlags(const std::vector<std::string>& args,
                                           const std::function<void(std::string_view)>& output);

}  // namespace quarvel::app
