#pragma once
// Access to the fixed benchmark data set (QUARVEL_BENCH_DATA overrides its folder).
#include <atomic>
#include <string>
#include <thread>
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

// The resident memory (VmRSS) of this process in bytes.
double ResidentBytes();

// Samples the resident memory (VmRSS) of a process, this one by default, every 5 ms while it
// lives; GrowthMiB() stops it and gives the peak over the value at its start, in MiB.
class ResidentWatch {
 public:
  explicit ResidentWatch(int pid = 0);
  ~ResidentWatch();
  ResidentWatch(const ResidentWatch&) = delete;
  ResidentWatch& operator=(const ResidentWatch&) = delete;
  double GrowthMiB();

 private:
  void Stop();
  std::string status_;
  double before_;
  std::atomic<double> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs the registered benchmarks in a process set up as the server's is (the allocator limits of
// platform::TuneAllocatorForServer), so what they measure is what the server pays;
// QUARVEL_BENCH_DEFAULT_ALLOCATOR=1 keeps the C library's defaults instead, to show what that
// set-up is worth.
int RunBenchmarks(int argc, char** argv);

}  // namespace quarvel::bench

#define QUARVEL_BENCHMARK_MAIN()                      \
  int main(int argc, char** argv) {                   \
    return quarvel::bench::RunBenchmarks(argc, argv); \
  }
