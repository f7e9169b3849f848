#pragma once
// A temporary directory for store tests, removed with everything in it at the end of the test.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quarvel::data::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quarvel-data-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline bool Exists(const std::string& path) {
  return std::filesystem::exists(path);
}

// Compares text with the golden file testdata/<name>; QUARVEL_UPDATE_GOLDEN=1 rewrites it.
inline std::string GoldenPath(const std::string& name) {
  return std::string(QUARVEL_DATA_TESTDATA) + "/" + name;
}
inline bool MatchesGolden(const std::string& name, const std::string& actual) {
  if (std::getenv("QUARVEL_UPDATE_GOLDEN")) {
    std::filesystem::create_directories(QUARVEL_DATA_TESTDATA);
    WriteAll(GoldenPath(name), actual);
    return true;
  }
  return Exists(GoldenPath(name)) && ReadAll(GoldenPath(name)) == actual;
}

// Names of the files in a folder, sorted.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quarvel::data::testing
