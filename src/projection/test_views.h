#pragma once
// Test helpers for the view builders: a fixed clock (so an event's encoded length does not
// depend on when it was built), rows and records of a chosen size, and a JSON key probe.

#include <boost/json.hpp>
#include <string>

#include "data/records.h"
#include "util/clock.h"
#include "util/json.h"

namespace quarvel::projection::testing {

inline const util::Clock& FixedClock() {
  static const util::FakeClock* clock = new util::FakeClock(util::Time::Unix(1767259800, 5));
  return *clock;
}

inline data::SnapshotLogEntry Row(int i, size_t filler = 40) {
  data::SnapshotLogEntry r;
  r.Kind = "markdown";
  r.Message = "row " + std::to_string(i) + " " + std::string(filler, 'x');
  r.Timestamp = "2026-01-01T09:30:00Z";
  return r;
}

inline std::vector<data::SnapshotLogEntry> Rows(int n, size_t filler = 40, int first = 0) {
  std::vector<data::SnapshotLogEntry> out;
  for (int i = 0; i < n; ++i) out.push_back(Row(first + i, filler));
  return out;
}

inline data::SessionRecord Record(int rows, size_t filler = 40) {
  data::SessionRecord rec;
  rec.Summary.ID = "s1";
  rec.Summary.Title = "title";
  rec.Summary.CreatedAt = util::Time::Unix(1767259800);
  rec.Summary.UpdatedAt = util::Time::Unix(1767259900);
  rec.Projection.LogEntries = Rows(rows, filler);
  return rec;
}

// The event's JSON as an object.
template <class R>
boost::json::object Json(const R& event) {
  return boost::json::parse(util::json::Encode(event)).as_object();
}

template <class R>
size_t Size(const R& event) {
  return util::json::EncodedSize(event);
}

}  // namespace quarvel::projection::testing
