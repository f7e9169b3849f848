#pragma once
// Small helpers of the view builders.

#include "data/records.h"
#include "protocol/event.h"
#include "util/clock.h"

namespace quarvel::projection {

// Dates a view event's envelope by the given clock, in UTC.
inline void stampView(protocol::Event& base, const util::Clock& clock) {
  base.Timestamp = clock.Now().UTC();
}

// A copy of the timeline without its rows, for views that read only a window of them: copying
// every row of a long session would make each view cost as much as the whole timeline.
inline data::ProjectionSnapshot projectionWithoutRows(const data::ProjectionSnapshot& p) {
  data::ProjectionSnapshot out;
  out.Kept() = p.Kept();
  out.Diffs = p.Diffs;
  out.CurrentDiff = p.CurrentDiff;
  out.ReviewGroups = p.ReviewGroups;
  out.ActiveReviewGroup = p.ActiveReviewGroup;
  out.RawTerminalByStream = p.RawTerminalByStream;
  out.TerminalExecutions = p.TerminalExecutions;
  return out;
}

}  // namespace quarvel::projection
