// Which sessions the list shows, and the repair of the index against the record files that runs
// on every list.

#include <algorithm>

#include "data/store_ops.h"
#include "data/titles.h"
#include "util/text.h"

namespace quarvel::data {

// A single trace of use in either the summary or the projection is enough to return false. The
// title is judged last, so a placeholder title alone doesn't make a used session count as
// untouched.
bool isUntouchedAutoSessionRecord(const SessionRecord& record) {
  const auto& s = record.Summary;
  const auto& p = record.Projection;
  if (s.External || util::EqualFold(util::TrimSpace(s.Source), kSourceCodexNative)) return false;
  std::string source;
  // The first value that isn't blank decides, and later ones are ignored. If all three are blank,
  // the session is treated as the store's own.
  for (const std::string* v : {&s.Runtime.Source, &p.Runtime.Source, &s.Source}) {
    if (!util::IsBlank(*v)) {
      source = util::ToLower(util::TrimSpace(*v));
      break;
    }
  }
  if (!source.empty() && source != kSourceQuarvel) return false;
  if (s.EntryCount > 0 || !p.LogEntries.empty()) return false;
  if (!util::IsBlank(s.LastPreview)) return false;
  if (!util::IsBlank(s.Runtime.ResumeSessionID) || !util::IsBlank(p.Runtime.ResumeSessionID))
    return false;
  if (!util::IsBlank(s.Runtime.Command) || !util::IsBlank(p.Runtime.Command)) return false;
  std::string title = util::CollapseSpace(s.Title);
  return title.empty() || looksLikePlaceholderTitle(title) || looksLikeTimestampText(title);
}

std::vector<SessionSummary> selectVisibleSessions(const std::vector<SessionSummary>& items,
                                                  const std::set<std::string>& untouched) {
  if (items.empty()) return {};
  std::vector<SessionSummary> visible;
  for (const auto& item : items) {
    if (!untouched.contains(item.ID)) visible.push_back(item);
  }
  if (!visible.empty()) return visible;
  // A lone untouched session is still shown, so a list with items never comes out empty.
  if (items.size() < 2) return items;
  size_t newest = 0;
  for (size_t i = 1; i < items.size(); ++i) {
    const auto& a = items[i];
    const auto& b = items[newest];
    // Both comparisons are strict, so on a full tie the earlier item stays. With updates 1, 3, 2
    // the index moves from 0 to 1 and remains there.
    if (a.UpdatedAt.After(b.UpdatedAt) ||
        (a.UpdatedAt.Equal(b.UpdatedAt) && a.CreatedAt.After(b.CreatedAt)))
      newest = i;
  }
  return {items[newest]};
}

// Needs the store lock held by the caller, as it reads the records and may rewrite the index in
// one pass. Hidden sessions leave the index, but their record files aren't touched.
util::Result<fileIndex> reconcileIndexLocked(FileStore& s, const StoreLock& lock,
                                             const fileIndex& index) {
  std::vector<SessionSummary> refreshed;
  refreshed.reserve(index.Sessions.size());
  std::set<std::string> untouched;
  bool differs = false;
  for (const auto& entry : index.Sessions) {
    auto record = s.readSessionIndexRecordLocked(lock, entry.ID);
    if (!record) {
      // An unreadable record never removes its session: the index entry stays as it is.
      refreshed.push_back(entry);
      continue;
    }
    if (!(record->Summary == entry)) differs = true;
    if (isUntouchedAutoSessionRecord(*record)) untouched.insert(record->Summary.ID);
    refreshed.push_back(std::move(record->Summary));
  }
  std::vector<SessionSummary> visible = selectVisibleSessions(refreshed, untouched);
  fileIndex out;
  // The new index replaces the old one whole, so the deletion lists must be carried over or a
  // write would lose them.
  out.DeletedNativeClaude = index.DeletedNativeClaude;
  out.DeletedNativeCodex = index.DeletedNativeCodex;
  bool changed = visible != index.Sessions;
  out.Sessions = changed ? std::move(visible) : index.Sessions;
  // An index that already matches its records isn't written again. When a write is needed and
  // fails, the caller gets the error instead of the list.
  if (changed || differs) {
    QUARVEL_TRY(s.writeIndexLocked(lock, out));
  }
  return out;
}

}  // namespace quarvel::data
