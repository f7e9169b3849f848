#pragma once
// Golden files of the store tests, and the shared temporary folder helpers under their old names.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace quarvel::data::testing {

using quarvel::testing::Exists;
using quarvel::testing::ListDir;
using quarvel::testing::ReadAll;
using quarvel::testing::TempDir;
using quarvel::testing::WriteAll;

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

}  // namespace quarvel::data::testing
