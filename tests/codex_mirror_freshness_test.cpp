// A Codex mirror record carries its rollout's fingerprint; the gateway takes a stored mirror for
// current only while the rollout is unchanged.

#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include <gtest/gtest.h>

#include "data/codexsync/threads.h"
#include "gateway/projection_snapshots.h"
#include "support/temp_dir.h"

namespace quarvel {
namespace {

using data::codexsync::MirrorRecord;
using data::codexsync::NativeThread;
using data::codexsync::withRolloutFileFingerprint;

// Builds mirror records from small rollout files, changes the files or leaves them alone, and
// checks whether the gateway still takes each record for current. The record is always made before
// the change, so it describes the earlier state of the file. This line is one complete JSONL
// entry, which is why an entry count of 1 is expected.
constexpr const char* kLine =
    "{\"timestamp\":\"2026-01-01T00:00:00Z\",\"type\":\"event_msg\",\"payload\":{\"type\":"
    "\"agent_message\",\"message\":\"hello\"}}\n";

// RolloutPath has to be set before the two calls, which get nothing but the thread to find the
// file by.
data::SessionRecord recordFor(const std::string& rollout) {
  NativeThread t;
  t.ThreadID = "t1";
  t.RolloutPath = rollout;
  withRolloutFileFingerprint(t);
  data::codexsync::hydrateNativeThread(t);
  return MirrorRecord(t);
}

TEST(CodexMirrorFreshness, FollowsTheRollout) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    void (*change)(const std::string& path);
    bool current;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const std::string&) {}, true},
      {"appended",
       [](const std::string& p) {
         // The temporary stream closes at the end of the statement, so the added line is in the
         // file before the check.
         std::ofstream(p, std::ios::app) << kLine;
       },
       false},
      {"touched",
       [](const std::string& p) {
         struct stat st {};
         ASSERT_EQ(::stat(p.c_str(), &st), 0);
         // Content and size stay the same and only the modification time moves, by 10 seconds, so
         // this case fails if the time is ignored.
         struct utimbuf times {st.st_atime, st.st_mtime + 10};
         ASSERT_EQ(::utime(p.c_str(), &times), 0);
       },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every case gets a new file, rollout-0.jsonl, rollout-1.jsonl and so on, so no change carries
    // over.
    const std::string path = dir.Write("rollout-" + std::to_string(n++) + ".jsonl", kLine);
    const data::SessionRecord rec = recordFor(path);
    ASSERT_EQ(rec.Summary.EntryCount, 1) << c.name;
    c.change(path);
    EXPECT_EQ(gateway::codexMirrorCacheMatchesSource(rec), c.current) << c.name;
  }

  // Rows of a rollout whose file was never examined give a stale record.
  NativeThread t;
  t.ThreadID = "t2";
  t.RolloutPath = dir.Write("late.jsonl", kLine);
  auto replay = data::codexsync::loadRollout(t.RolloutPath);
  ASSERT_TRUE(replay);
  // The rows are copied in without withRolloutFileFingerprint, so the record has its entry but
  // must still not pass as current.
  t.LogEntries = replay->LogEntries;
  const data::SessionRecord stale = MirrorRecord(t);
  EXPECT_EQ(stale.Summary.EntryCount, 1);
  EXPECT_FALSE(gateway::codexMirrorCacheMatchesSource(stale));
}

}  // namespace
}  // namespace quarvel
