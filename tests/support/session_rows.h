#pragma once
// A stored session with a number of plain timeline rows, for tests that page, load or replay
// them.

#include <gtest/gtest.h>

#include <string>

#include "support/fake_store.h"

namespace quarvel::testing {

// A stored session with n timeline rows whose messages are "row 0" ... "row n-1"; its id.
inline std::string PutSessionWithRows(FakeStore& store, int n) {
  auto created = store.CreateSession(util::Background(), "rows");
  EXPECT_TRUE(created);
  data::SessionRecord record;
  record.Summary = *created;
  for (int i = 0; i < n; ++i) {
    data::SnapshotLogEntry row;
    row.Kind = "markdown";
    row.Message = "row " + std::to_string(i);
    record.Projection.LogEntries.push_back(row);
  }
  record.Summary.EntryCount = n;
  store.Put(record);
  return created->ID;
}

}  // namespace quarvel::testing
