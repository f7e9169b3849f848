#include "bench_data.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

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
  std::string all = ReadData(name);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    if (nl == std::string::npos) nl = all.size();
    if (nl > start) out.emplace_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string TempDir(const std::string& prefix) {
  static std::mutex mu;
  static std::vector<std::string>* dirs = nullptr;
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  std::string dir = ::mkdtemp(tmpl.data());
  std::lock_guard lk(mu);
  if (!dirs) {
    dirs = new std::vector<std::string>();
    std::atexit([] {
      std::error_code ec;
      for (const auto& d : *dirs) std::filesystem::remove_all(d, ec);
    });
  }
  dirs->push_back(dir);
  return dir;
}

}  // namespace quarvel::bench
