#pragma once
// Test helpers: events at fixed times with a chosen run context, a fake machine for the
// attachment scan, and a reducer loop.

#include <map>
#include <string>
#include <vector>

#include "projection/attachments.h"
#include "projection/reducer.h"
#include "protocol/events.h"

namespace quarvel::projection::testing {

inline util::Time At(int64_t sec, int64_t nsec = 0) {
  // At(60) is therefore 09:31:00Z.
  return util::Time::Unix(1767259800 + sec, nsec);  // 2026-01-01T09:30:00Z
}

template <class R>
protocol::EventPtr Ev(R rec, util::Time t = At(0), protocol::RuntimeMeta meta = {}) {
  // The type string is looked up from the record's kind, so the two cannot disagree. Base values
  // set by the caller for these four fields are overwritten.
  rec.Base.Type = std::string(protocol::KindInfo(R::kKind).Type);
  rec.Base.SessionID = "s1";
  rec.Base.Timestamp = t;
  rec.Base.Meta = std::move(meta);
  return protocol::MakeEvent(std::move(rec));
}

inline protocol::EventPtr Log(std::string msg, protocol::RuntimeMeta meta = {},
                              util::Time t = At(0), std::string stream = "stdout",
                              std::string phase = "", std::optional<int64_t> exitCode = {}) {
  protocol::LogEvent e;
  e.Message = std::move(msg);
  e.Stream = std::move(stream);
  e.Phase = std::move(phase);
  e.ExitCode = exitCode;
  return Ev(std::move(e), t, std::move(meta));
}

inline protocol::RuntimeMeta ClaudeMeta(std::string execution = "exec-1") {
  protocol::RuntimeMeta m;
  m.Source = "claude/assistant";
  m.Engine = "claude";
  m.ExecutionID = std::move(execution);
  return m;
}

// A machine with the given files (size; -1 for a folder) under a POSIX or Windows cwd.
inline AttachmentHost FakeHost(std::map<std::string, int64_t> files = {},
                               platform::PathStyle style = platform::PathStyle::Posix,
                               std::string cwd = "/work") {
  AttachmentHost h;
  h.Style = style;
  h.WorkingDir = std::move(cwd);
  // The lambda owns the map, so the host stays usable after the arguments are gone. Paths must
  // match a key exactly; a folder is not inferred from the files below it.
  h.Stat = [files = std::move(files)](const std::string& p) -> std::optional<FileFacts> {
    auto it = files.find(p);
    if (it == files.end()) return std::nullopt;
    if (it->second < 0) return FileFacts{.Size = 0, .IsDir = true};
    return FileFacts{.Size = it->second, .IsDir = false};
  };
  return h;
}

inline data::ProjectionSnapshot Reduce(const std::vector<protocol::EventPtr>& events,
                                       data::ProjectionSnapshot start = {},
                                       const AttachmentHost& host = FakeHost()) {
  data::ProjectionSnapshot p = std::move(start);
  // Order matters, since each event is applied to the snapshot the previous one left. With no
  // events the start snapshot comes back unchanged.
  for (const auto& e : events) p = ApplyEventToProjection(std::move(p), e, host).Snapshot;
  return p;
}

inline data::SnapshotLogEntry UserRow(std::string text, util::Time t = At(0)) {
  data::SnapshotLogEntry r;
  r.Kind = "user";
  r.Message = std::move(text);
  r.Timestamp = t.UTC().FormatRFC3339();
  return r;
}

inline std::vector<std::string> Messages(const data::ProjectionSnapshot& p) {
  std::vector<std::string> out;
  // A user row with text "hi" becomes "user:hi", so one comparison covers kind, text and order.
  for (const auto& r : p.LogEntries) out.push_back(r.Kind + ":" + r.Message);
  return out;
}

}  // namespace quarvel::projection::testing
