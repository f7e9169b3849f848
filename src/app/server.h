#pragma once
// The process entry: flags, banner, configuration, store, services, routes, then serving.

#include <string>
#include <vector>

#include "app/routes.h"

namespace quarvel::app {

// Runs the server with the arguments after the program name. Returns only when start-up ends
// early: 0 after a request for help, 2 after a flag error, 1 after any other failure. Every
// failure has been logged first; a fault (an unexpected exception) with its stack.
int RunServer(const std::vector<std::string>& args, const BuildInfo& info);

}  // namespace quarvel::app
