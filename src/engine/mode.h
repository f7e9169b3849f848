#pragma once
// How a command runs: "exec" (one-shot, output parsed line by line, no input) or "pty" (a
// stateful runner that takes input). Any other value runs as "exec".

#include <string>

namespace quarvel::engine {

using Mode = std::string;
inline constexpr const char* kModeExec = "exec";
inline constexpr const char* kModePty = "pty";

}  // namespace quarvel::engine
