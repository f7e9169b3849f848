#pragma once
// A store in a temporary directory, with small builders of rows and records, for the tests of
// the session operations.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/file_store.h"
#include "data/save_journal.h"
#include "data/test_dir.h"
#include "data/test_lock.h"
#include "util/context.h"
#include "util/json.h"

namespace quarvel::data::testing {

inline SnapshotLogEntry UserRow(const std::string& message) {
  SnapshotLogEntry e;
  e.Kind = "user";
  e.Message = message;
  e.Label = "回复";
  return e;
}

inline SnapshotLogEntry ReplyRow(const std::string& message) {
  SnapshotLogEntry e;
  e.Kind = "markdown";
  e.Message = message;
  return e;
}

inline SnapshotLogEntry TerminalRow(const std::string& text) {
  SnapshotLogEntry e;
  e.Kind = "terminal";
  e.Stream = "stdout";
  e.Text = text;
  e.Message = text;
  return e;
}

inline std::vector<SnapshotLogEntry> UserRows(int n, const std::string& prefix = "question") {
  std::vector<SnapshotLogEntry> out;
  for (int i = 0; i < n; ++i) out.push_back(UserRow(prefix + " " + std::to_string(i)));
  return out;
}

inline DiffContext Diff(const std::string& id) {
  DiffContext d;
  d.ContextID = id;
  d.Path = "/src/" + id + ".go";
  d.Diff = "@@ -1 +1 @@\n-a\n+b\n";
  d.PendingReview = true;
  return d;
}

inline TerminalExecution Execution(const std::string& id, const std::string& out) {
  TerminalExecution e;
  e.ExecutionID = id;
  e.Command = "go test ./...";
  e.Stdout = out;
  e.Stderr = "warn";
  e.ExitCode = 0;
  return e;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = NewFileStore(dir.path());
    ASSERT_TRUE(opened) << opened.error().Message();
    store = *opened;
  }

  SessionSummary Create(const std::string& title = "work") {
    auto s = store->CreateSession(ctx, title);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : SessionSummary{};
  }

  // A session holding the projection, saved through the store.
  SessionSummary CreateWith(const ProjectionSnapshot& p, const std::string& title = "work") {
    SessionSummary s = Create(title);
    auto saved = store->SaveProjectionWithOptions(ctx, s.ID, p);
    EXPECT_TRUE(saved) << saved.error().Message();
    return saved ? *saved : s;
  }

  std::string File(const std::string& id, const std::string& suffix) const {
    return dir.File(id + suffix);
  }

  TempDir dir;
  std::shared_ptr<FileStore> store;
  util::ContextPtr ctx = util::Background();
};

// The context of the tests that call the store's operations directly.
inline const util::ContextPtr kTestContext = util::Background();

// Every file of the store folder (index.json included) by name, temporary files and the save
// journal (the record of what the files hold) excepted.
inline std::map<std::string, std::string> StoreFiles(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& name : ListDir(dir)) {
    if (name.find(".tmp-") != std::string::npos || name == kSaveJournalName) continue;
    out[name] = ReadAll(dir + "/" + name);
  }
  return out;
}

inline std::string ErrorText(const util::Status& st) {
  return st ? "" : st.error().Message();
}
template <class T>
std::string ErrorText(const util::Result<T>& r) {
  return r ? "" : r.error().Message();
}

}  // namespace quarvel::data::testing
