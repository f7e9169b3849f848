#pragma once
// Access to the fixed benchmark data set (QUARVEL_BENCH_DATA overrides its folder).
#include <string>
#include <vector>

namespace quarvel::bench {

std::string DataDir();
// The whole file, or an empty string (with a message on stderr) when it is missing.
std::string ReadData(const std::string& name);
// The lines of a JSON-lines file.
std::vector<std::string> ReadLines(const std::string& name);
// A new temporary folder named after prefix, removed with its content when the program ends.
std::string TempDir(const std::string& prefix);

}  // namespace quarvel::bench
