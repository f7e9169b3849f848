#include "gateway/snapshot_merge.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "util/text.h"

namespace quarvel::gateway {

namespace {

constexpr char kUnitSeparator = '\x1f';

void appendParts(std::string& key, std::initializer_list<std::string_view> parts) {
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) key.push_back(kUnitSeparator);
    key.append(p);
    first = false;
  }
}

std::string trimmedText(std::string_view overlay, std::string_view base) {
  std::string_view o = util::TrimSpace(overlay);
  return std::string(o.empty() ? util::TrimSpace(base) : o);
}

}  // namespace

std::string snapshotLogEntryKey(const data::SnapshotLogEntry& row) {
  std::string key;
  const std::string exit = row.ExitCode ? std::to_string(*row.ExitCode) : std::string();
  std::string joined;
  appendParts(key, {row.Kind, row.Message, row.Label, row.Timestamp, row.Stream,
                    row.Text.Flat(joined), row.ExecutionID, row.Phase, exit});
  key.push_back(kUnitSeparator);
  if (row.Context) {
    const auto& c = *row.Context;
    appendParts(key, {c.ID, c.Type, c.Message, c.Path, c.Title, c.Timestamp});
  }
  return key;
}

std::optional<util::Time> snapshotLogEntryTime(const data::SnapshotLogEntry& row) {
  auto parse = [](std::string_view raw) -> std::optional<util::Time> {
    std::string_view t = util::TrimSpace(raw);
    if (t.empty()) return std::nullopt;
    auto parsed = util::Time::ParseRFC3339(t);
    if (!parsed) return std::nullopt;
    return *parsed;
  };
  if (auto t = parse(row.Timestamp)) return t;
  if (row.Context) return parse(row.Context->Timestamp);
  return std::nullopt;
}

std::vector<data::SnapshotLogEntry> mergeSnapshotLogEntries(
    const std::vector<data::SnapshotLogEntry>& base,
    const std::vector<data::SnapshotLogEntry>& overlay) {
  if (base.empty()) return overlay;
  // Rows are counted, not only named: a timeline may hold the same row twice (the same short
  // reply twice in one second), and each overlay row beyond as many equal rows of the base is
  // one the base lacks.
  std::vector<data::SnapshotLogEntry> out = base;
  std::unordered_map<std::string, size_t> inBase;
  inBase.reserve(base.size());
  for (const auto& e : base) ++inBase[snapshotLogEntryKey(e)];
  for (const auto& e : overlay) {
    auto it = inBase.find(snapshotLogEntryKey(e));
    if (it != inBase.end() && it->second > 0) {
      --it->second;
    } else {
      out.push_back(e);
    }
  }
  return out;
}

std::vector<data::SnapshotLogEntry> sortSnapshotLogEntriesByTime(
    std::vector<data::SnapshotLogEntry> rows) {
  // The order (a before b when both are timed and a's time is earlier, else when a comes
  // first) is not a strict weak order once untimed rows lie among timed ones out of order, so
  // no standard sort may be given it. What an insertion sort makes of it is well defined: a row
  // moves left only past rows it is strictly before, so no row ever crosses an untimed row, and
  // between two untimed rows the timed rows end up sorted by time, equal times in input order.
  // That result is built here in O(n log n): each run of timed rows is sorted stably on its own.
  std::vector<std::optional<util::Time>> times;
  times.reserve(rows.size());
  for (const auto& row : rows) times.push_back(snapshotLogEntryTime(row));
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (size_t lo = 0; lo < order.size();) {
    if (!times[lo]) {
      ++lo;
      continue;
    }
    size_t hi = lo;
    while (hi < order.size() && times[hi]) ++hi;
    std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(lo),
                     order.begin() + static_cast<std::ptrdiff_t>(hi),
                     [&](size_t a, size_t b) { return times[a]->Before(*times[b]); });
    lo = hi;
  }
  std::vector<data::SnapshotLogEntry> out;
  out.reserve(rows.size());
  for (size_t i : order) out.push_back(std::move(rows[i]));
  return out;
}

std::vector<data::SnapshotLogEntry> mergeCodexMirrorLogEntries(
    const std::vector<data::SnapshotLogEntry>& base,
    const std::vector<data::SnapshotLogEntry>& overlay) {
  return sortSnapshotLogEntriesByTime(mergeSnapshotLogEntries(base, overlay));
}

std::map<std::string, util::SharedText> mergeRawTerminalByStream(
    const std::map<std::string, util::SharedText>& base,
    const std::map<std::string, util::SharedText>& overlay) {
  std::map<std::string, util::SharedText> out;
  for (const char* stream : {"stdout", "stderr"}) {
    std::string overlayJoined, baseJoined;
    auto pick = [&](const std::map<std::string, util::SharedText>& m,
                    std::string& joined) -> std::string_view {
      auto it = m.find(stream);
      return it == m.end() ? std::string_view() : it->second.Flat(joined);
    };
    out[stream] = trimmedText(pick(overlay, overlayJoined), pick(base, baseJoined));
  }
  return out;
}

std::vector<data::TerminalExecution> mergeTerminalExecutions(
    const std::vector<data::TerminalExecution>& base,
    const std::vector<data::TerminalExecution>& overlay) {
  if (base.empty()) return overlay;
  std::vector<data::TerminalExecution> out = base;
  // Indexed under the id as stored, looked up by the overlay's trimmed id: a base id with
  // blanks around it is never met.
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < out.size(); ++i) {
    if (!util::IsBlank(out[i].ExecutionID)) index[out[i].ExecutionID] = i;
  }
  for (const auto& o : overlay) {
    const std::string id(util::TrimSpace(o.ExecutionID));
    if (id.empty()) {
      out.push_back(o);
      continue;
    }
    auto it = index.find(id);
    if (it == index.end()) {
      index.emplace(id, out.size());
      out.push_back(o);
      continue;
    }
    const data::TerminalExecution& b = out[it->second];
    data::TerminalExecution m;
    m.ExecutionID = id;
    m.Command = trimmedText(o.Command, b.Command);
    m.CWD = trimmedText(o.CWD, b.CWD);
    m.StartedAt = trimmedText(o.StartedAt, b.StartedAt);
    m.FinishedAt = trimmedText(o.FinishedAt, b.FinishedAt);
    m.ExitCode = o.ExitCode ? o.ExitCode : b.ExitCode;
    m.Stdout = trimmedText(o.Stdout.str(), b.Stdout.str());
    m.Stderr = trimmedText(o.Stderr.str(), b.Stderr.str());
    out[it->second] = std::move(m);
  }
  return out;
}

}  // namespace quarvel::gateway
