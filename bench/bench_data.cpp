/*
 * Loads benchmark inputs, makes temporary folders, measures resident memory and runs the
 * registered benchmarks. Input paths start from DataDir(); DataFile() falls back to a cache folder
 * that gen.py fills. A failed read or generation prints to stderr and gives an empty result
 * instead of throwing. Memory figures come from the VmRSS line under /proc, which ResidentWatch
 * polls on its own thread and stops polling before it computes the growth.
 */
#include "bench_data.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/allocator.h"
#include "platform/fs.h"

namespace quarvel::bench {

std::string DataDir() {
  if (const char* d = std::getenv("QUARVEL_BENCH_DATA"); d && *d) return d;
  return QUARVEL_BENCH_DATA;
}

std::string ReadData(const std::string& name) {
  auto r = platform::ReadFile(DataDir() + "/" + name);
  if (!r) {
    std::fprintf(stderr, "bench data %s: %s\n", name.c_str(), r.error().Message().c_str());
    return {};
  }
  return *r;
}

std::vector<std::string> ReadLines(const std::string& name) {
  return ReadLinesAt(DataDir() + "/" + name);
}

std::vector<std::string> ReadLinesAt(const std::string& path) {
  std::string all;
  if (auto r = platform::ReadFile(path)) {
    all = std::move(*r);
  } else {
    std::fprintf(stderr, "bench data %s: %s\n", path.c_str(), r.error().Message().c_str());
  }
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    if (nl == std::string::npos) nl = all.size();
    // Blank lines are dropped and a last line without a newline is kept: for "a\n\nb", start 2
    // meets a newline at 2 and adds nothing, then the search from 3 finds none and ends at size 4,
    // giving "b".
    if (nl > start) out.emplace_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string DataFile(const std::string& name) {
  std::string here = DataDir() + "/" + name;
  if (std::filesystem::exists(here)) return here;
  std::string cache = "/tmp/quarvel-bench-data";
  if (const char* c = std::getenv("QUARVEL_BENCH_CACHE"); c && *c) cache = c;
  // sha256sum looks the listed names up in the current folder, hence the cd below. If grep finds
  // no entry, sha256sum gets no input and fails, so an unlisted file counts as a mismatch.
  std::string sums = DataDir() + "/SHA256SUMS";
  // The generator writes every file and their checksums; only the file asked for is checked.
  std::string check = "cd '" + cache + "' && grep ' " + name + "$' '" + sums +
                      "' | sha256sum --quiet -c - >/dev/null 2>&1";
  if (std::system(check.c_str()) == 0) return cache + "/" + name;
  std::fprintf(stderr, "bench data: making %s with gen.py in %s\n", name.c_str(), cache.c_str());
  std::string gen = "mkdir -p '" + cache + "' && python3 '" + DataDir() + "/gen.py' --out '" +
                    cache + "' >/dev/null";
  if (std::system(gen.c_str()) != 0 || std::system(check.c_str()) != 0) {
    std::fprintf(stderr, "bench data: %s could not be made or does not match SHA256SUMS\n",
                 name.c_str());
    return {};
  }
  return cache + "/" + name;
}

std::string TempDir(const std::string& prefix) {
  static std::mutex mu;
  static std::vector<std::string>* dirs = nullptr;
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  std::string dir = ::mkdtemp(tmpl.data());
  std::lock_guard lk(mu);
  if (!dirs) {
    // Never freed, so the exit handler can still walk the list; the handler is registered once,
    // with the first folder.
    dirs = new std::vector<std::string>();
    std::atexit([] {
      std::error_code ec;
      for (const auto& d : *dirs) std::filesystem::remove_all(d, ec);
    });
  }
  dirs->push_back(dir);
  return dir;
}

namespace {

double residentBytes(const std::string& status) {
  std::ifstream f(status);
  std::string line;
  while (std::getline(f, line)) {
    // stod skips the blanks and stops at the unit: "VmRSS: 2048 kB" gives 2048 * 1024 = 2097152
    // bytes.
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  }
  return 0;
}

}  // namespace

double ResidentBytes() {
  return residentBytes("/proc/self/status");
}

ResidentWatch::ResidentWatch(int pid)
    : status_(pid > 0 ? "/proc/" + std::to_string(pid) + "/status" : "/proc/self/status"),
      before_(residentBytes(status_)),
      peak_(before_) {
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      const double now = residentBytes(status_);
      if (now > peak_.load()) peak_.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

ResidentWatch::~ResidentWatch() {
  Stop();
}

double ResidentWatch::GrowthMiB() {
  Stop();
  return (peak_.load() - before_) / (1024.0 * 1024.0);
}

void ResidentWatch::Stop() {
  stop_.store(true);
  // GrowthMiB() and then the destructor both get here; joinable() is false the second time, so the
  // thread is joined once.
  if (thread_.joinable()) thread_.join();
}

int RunBenchmarks(int argc, char** argv) {
  const char* keep = std::getenv("QUARVEL_BENCH_DEFAULT_ALLOCATOR");
  // Done before the library starts, so the limits hold for every benchmark. Only the exact value
  // "1" skips it.
  if (!(keep && std::string(keep) == "1")) platform::TuneAllocatorForServer();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace quarvel::bench
