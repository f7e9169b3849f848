#pragma once
// Temporary folders and whole-file helpers for tests.

#include <string>
#include <vector>

namespace quarvel::testing {

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "quarvel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes name (creating its folders) and returns its path.
  std::string Write(const std::string& name, const std::string& data) const;

 private:
  std::string path_;
};

// The whole file ("" when it cannot be read).
std::string ReadAll(const std::string& path);
// Replaces the file's content, creating missing parent folders.
void WriteAll(const std::string& path, const std::string& data);
bool Exists(const std::string& path);
// Names of the entries of a folder, sorted.
std::vector<std::string> ListDir(const std::string& dir);

}  // namespace quarvel::testing
