// quarvel-server: the desktop-side server a phone connects to.

#include <string>
#include <vector>

#include "app/server.h"
#include "platform/allocator.h"
#include "build_stamps.h"

int main(int argc, char** argv) {
  quarvel::platform::TuneAllocatorForServer();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return quarvel::app::RunServer(args, {QUARVEL_VERSION, QUARVEL_COMMIT, QUARVEL_BUILD_DATE});
}
