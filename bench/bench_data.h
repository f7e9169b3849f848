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
// The path of a data set file. Files too large to keep with the data set (timeline-100k.jsonl)
// are made once with its gen.py into a cache folder (QUARVEL_BENCH_CACHE, else
// /tmp/quarvel-bench-data) and checked against its SHA256SUMS; empty when that fails.
std::string DataFile(const std::string& name);
// The lines of a JSON-lines file given by its path.
std::vector<std::string> ReadLinesAt(const std::string& path);
// A new temporary folder named after prefix, removed with its content when the program ends.
std::string TempDir(const std::string& prefix);

// Runs the registered benchmarks in a process set up as the server's is (the allocator limits of
// platform::TuneAllocatorForServer), so what they measure is what the server pays;
// QUARVEL_BENCH_DEFAULT_ALLOCATOR=1 keeps the C library's defaults instead, to show what that
// set-up is worth.
int RunBenchmarks(int argc, char** argv);

}  // namespace quarvel::bench

#define QUARVEL_BENCHMARK_MAIN() \
  int main(int argc, char** argv) { return quarvel::bench::RunBenchmarks(argc, argv); }
