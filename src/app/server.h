#pragma once
// The process entry: flags, banner, configuration, store, services, routes, then serving.

#include <string>
#include <vector>

#include "app/routes.h"

namespace quarvel::app {

// Runs the server with the arguments after the program name. Returns only when start-up ends
// early: 0 after a request for help, 2 after a flag error, 1 after any other failure (every
// failure has been logged with its stack first).
int RunServer(const std::vector<std::string>& args, const BuildInfo& info);

}  // namespace quarvel::app
