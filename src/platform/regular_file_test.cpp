/*
 * Checks ReadRegularFile against real files, a missing path, a folder, a FIFO and a device, with a
 * limit that one of the files exceeds by a single byte. The FIFO and /dev/zero cases would hang or
 * run on without end if the type were not checked before reading.
 */
#include "platform/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace quarvel::platform {
namespace {

TEST(ReadRegularFile, ReadsOnlyRegularFilesWithinTheLimit) {
  quarvel::testing::TempDir tmp("regular-file");
  const std::string dir = tmp.path();
  { std::ofstream(dir + "/small") << "hello"; }
  { std::ofstream(dir + "/big") << std::string(11, 'x'); }
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);

  struct Case {
    std::string path;
    RegularFileStatus want;
    std::string content;
  };
  const Case cases[] = {
      {dir + "/small", RegularFileStatus::kOk, "hello"},
      {dir + "/missing", RegularFileStatus::kMissing, ""},
      {dir + "/small/below-a-file", RegularFileStatus::kMissing, ""},
      {dir + "/big", RegularFileStatus::kTooLarge, ""},
      {dir, RegularFileStatus::kNotRegular, ""},
      {dir + "/fifo", RegularFileStatus::kNotRegular, ""},  // must not block without a writer
      {"/dev/zero", RegularFileStatus::kNotRegular, ""},    // must not read for ever
  };
  for (const auto& c : cases) {
    // A limit of 10 lets the 5 bytes of "small" through and stops the 11 of "big".
    auto r = ReadRegularFile(c.path, 10);
    EXPECT_EQ(r.Status, c.want) << c.path;
    EXPECT_EQ(r.Content, c.content) << c.path;
  }
  // The limit is inclusive: a file of exactly maxBytes is returned whole.
  EXPECT_EQ(ReadRegularFile(dir + "/big", 11).Content, std::string(11, 'x'));
}

}  // namespace
}  // namespace quarvel::platform
