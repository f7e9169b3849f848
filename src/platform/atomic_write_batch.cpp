#include "platform/atomic_write_batch.h"

#include <algorithm>

namespace quarvel::platform {

using util::Fail;
using util::Ok;
using util::Status;
using util::Wrap;

AtomicWriteBatch::~AtomicWriteBatch() {
  if (!committed_) discard();
}

void AtomicWriteBatch::discard() {
  for (const auto& s : staged_) (void)fs_.Remove(s.tmp);
  staged_.clear();
}

std::vector<std::string> AtomicWriteBatch::Paths() const {
  std::vector<std::string> out;
  out.reserve(staged_.size());
  for (const auto& s : staged_) out.push_back(s.path);
  return out;
}

Status AtomicWriteBatch::Add(const std::string& path, const AtomicWriteOptions& opts,
                             const std::function<Status(File&)>& fill) {
  if (failed_ || committed_) return Fail("atomic write batch is closed");
  const auto& labels = opts.Labels;
  auto giveUp = [&](Status st) {
    failed_ = true;
    discard();
    return st;
  };
  std::string dir = DirOf(path);
  if (opts.CreateParents) {
    if (auto st = fs_.MkdirAll(dir, 0755); !st) return giveUp(Fail(Wrap(labels.Mkdir, st.error())));
  }
  auto tmp = fs_.CreateTemp(dir, TempPrefixFor(path));
  if (!tmp) return giveUp(Fail(Wrap(labels.Create, tmp.error())));
  File& file = *tmp->Stream;
  auto fail = [&](std::string_view label, util::Error err) -> Status {
    (void)file.Close();
    (void)fs_.Remove(tmp->Path);
    return giveUp(Fail(label.empty() ? std::move(err) : Wrap(label, std::move(err))));
  };
  if (auto st = fill(file); !st) return fail({}, st.error());
  if (auto st = file.Chmod(opts.Mode); !st) return fail(labels.Chmod, st.error());
  if (auto st = file.Sync(); !st) return fail(labels.Sync, st.error());
  if (auto st = file.Close(); !st) return fail(labels.Close, st.error());
  auto same =
      std::find_if(staged_.begin(), staged_.end(), [&](const staged& s) { return s.path == path; });
  if (same != staged_.end()) {
    (void)fs_.Remove(same->tmp);
    staged_.erase(same);
  }
  staged_.push_back({path, std::move(tmp->Path), std::move(dir), labels.Rename});
  return Ok();
}

Status AtomicWriteBatch::Commit() {
  if (failed_ || committed_) return Fail("atomic write batch is closed");
  committed_ = true;
  std::vector<std::string> dirs;
  for (size_t i = 0; i < staged_.size(); ++i) {
    const auto& s = staged_[i];
    if (auto st = fs_.Rename(s.tmp, s.path); !st) {
      for (size_t j = i; j < staged_.size(); ++j) (void)fs_.Remove(staged_[j].tmp);
      staged_.clear();
      for (const auto& d : dirs) (void)fs_.SyncDir(d);
      return Fail(Wrap(s.renameLabel, st.error()));
    }
    if (std::find(dirs.begin(), dirs.end(), s.dir) == dirs.end()) dirs.push_back(s.dir);
  }
  staged_.clear();
  // The renames are done and cannot be taken back; a folder that cannot be flushed only loses
  // durability across a power failure.
  for (const auto& d : dirs) (void)fs_.SyncDir(d);
  return Ok();
}

}  // namespace quarvel::platform
