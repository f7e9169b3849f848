/*
 * Writes each target's new content to a temporary file in the target's folder and puts the files
 * in place by renaming them in one pass at the end. An add fills, flushes and closes its file
 * before the entry joins the list, so Commit has only renames and folder flushes left. A wrapper
 * around the temporary file can compare the bytes with the target's present content as they pass,
 * and a full match leaves the target out. A failed add or the start of Commit closes the batch to
 * further calls.
 */
#include "platform/atomic_write_batch.h"

#include <algorithm>
#include <cstring>

namespace quarvel::platform {

using util::Fail;
using util::Ok;
using util::Result;
using util::Status;
using util::Wrap;

namespace {

// The temporary file as fill sees it: every call goes on to it, and the bytes written are
// compared with the old version of the target as they pass. Anything but writes from the start
// (a seek, a truncation, a copy, a read that moves the position) counts as a difference.
class comparingFile final : public File {
 public:
  comparingFile(File& out, File& old) : out_(out), old_(old) {}

  // True while every byte written so far equals the old file's byte at the same offset.
  bool Same() const { return same_; }
  int64_t Written() const { return pos_; }

  Result<size_t> Write(std::string_view data) override {
    auto n = out_.Write(data);
    // Must run before pos_ moves, since the old file is read at the offset where this data starts.
    if (n && same_) compare(data);
    if (n) pos_ += static_cast<int64_t>(data.size());
    return n;
  }
  Result<size_t> Read(char* buf, size_t n) override {
    same_ = false;
    return out_.Read(buf, n);
  }
  // Does not move the position, so the comparison still holds.
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    return out_.ReadAt(buf, n, off);
  }
  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    same_ = false;
    return out_.Seek(offset, whence);
  }
  Status Truncate(int64_t size) override {
    same_ = false;
    return out_.Truncate(size);
  }
  Status Chmod(FileMode mode) override { return out_.Chmod(mode); }
  Status Sync() override { return out_.Sync(); }
  Result<FileInfo> Stat() override { return out_.Stat(); }
  Status CopyFrom(File& src, int64_t srcOffset, int64_t length) override {
    same_ = false;
    return out_.CopyFrom(src, srcOffset, length);
  }
  NativeHandle Handle() const override { return out_.Handle(); }
  Status Close() override { return out_.Close(); }

 private:
  // Checks the data in pieces of at most 64 KiB: a 100 KiB write takes reads of 64 and 36 KiB when
  // each is full. A short read only shortens the piece; a failed read or the old file's end counts
  // as a difference.
  void compare(std::string_view data) {
    constexpr size_t kChunk = 64 * 1024;
    if (scratch_.size() < kChunk) scratch_.resize(kChunk);
    int64_t off = pos_;
    while (!data.empty()) {
      auto n = old_.ReadAt(scratch_.data(), std::min(data.size(), kChunk), off);
      if (!n || *n == 0 || std::memcmp(scratch_.data(), data.data(), *n) != 0) {
        same_ = false;
        return;
      }
      data.remove_prefix(*n);
      off += static_cast<int64_t>(*n);
    }
  }

  File& out_;
  File& old_;
  std::string scratch_;
  int64_t pos_ = 0;
  bool same_ = true;
};

bool hasIdentity(FileSystem& fs, const std::string& path, const FileIdentity& identity) {
  auto info = fs.Stat(path);
  return info && info->IsRegular && info->Identity() == identity;
}

}  // namespace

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

// Drops an earlier entry for the path together with its temporary file, so a path is staged at
// most once.
void AtomicWriteBatch::unstage(const std::string& path) {
  auto same =
      std::find_if(staged_.begin(), staged_.end(), [&](const staged& s) { return s.path == path; });
  if (same == staged_.end()) return;
  (void)fs_.Remove(same->tmp);
  staged_.erase(same);
}

Status AtomicWriteBatch::Add(const std::string& path, const AtomicWriteOptions& opts,
                             const std::function<Status(File&)>& fill) {
  QUARVEL_TRY(AddUnlessSame(path, opts, nullptr, fill));
  return Ok();
}

Result<bool> AtomicWriteBatch::AddUnlessSame(const std::string& path,
                                             const AtomicWriteOptions& opts,
                                             const FileIdentity* written,
                                             const std::function<Status(File&)>& fill) {
  if (failed_ || committed_) return Fail("atomic write batch is closed");
  const auto& labels = opts.Labels;
  auto giveUp = [&](std::unexpected<util::Error> err) {
    failed_ = true;
    discard();
    return err;
  };
  std::string dir = DirOf(path);
  if (opts.CreateParents) {
    if (auto st = fs_.MkdirAll(dir, 0755); !st) return giveUp(Fail(Wrap(labels.Mkdir, st.error())));
  }
  // Created in the target's own folder because a rename replaces a file atomically only within one
  // file system.
  auto tmp = fs_.CreateTemp(dir, TempPrefixFor(path));
  if (!tmp) return giveUp(Fail(Wrap(labels.Create, tmp.error())));
  File& file = *tmp->Stream;
  // An empty label passes the error on unwrapped, as is done for fill's own errors.
  auto fail = [&](std::string_view label, util::Error err) {
    (void)file.Close();
    (void)fs_.Remove(tmp->Path);
    return giveUp(Fail(label.empty() ? std::move(err) : Wrap(label, std::move(err))));
  };
  // The old version is opened only while it is the one the caller made durable.
  std::unique_ptr<File> old;
  if (written && hasIdentity(fs_, path, *written)) {
    if (auto f = fs_.Open(path, OpenMode::kRead)) old = std::move(*f);
  }
  bool unchanged = false;
  if (old) {
    comparingFile compared(file, *old);
    if (auto st = fill(compared); !st) {
      (void)old->Close();
      return fail({}, st.error());
    }
    // The length must match too: six bytes equal to the start of a ten-byte file pass Same(), yet
    // the new content is shorter. The identity is checked again because the path may have been
    // replaced while fill ran.
    unchanged =
        compared.Same() && compared.Written() == written->Size && hasIdentity(fs_, path, *written);
    (void)old->Close();
  } else if (auto st = fill(file); !st) {
    return fail({}, st.error());
  }
  if (unchanged) {
    (void)file.Close();
    (void)fs_.Remove(tmp->Path);
    unstage(path);
    return false;
  }
  if (auto st = file.Chmod(opts.Mode); !st) return fail(labels.Chmod, st.error());
  // Flushed before any rename, or a crash could leave the target's name on content that never
  // reached the disk.
  if (auto st = file.Sync(); !st) return fail(labels.Sync, st.error());
  if (auto st = file.Close(); !st) return fail(labels.Close, st.error());
  // The older entry goes only once its replacement is ready, and the path moves to the end: adding
  // A, B, A renames B first, then A.
  unstage(path);
  staged_.push_back({path, std::move(tmp->Path), std::move(dir), labels.Rename});
  return true;
}

Status AtomicWriteBatch::Commit() {
  if (failed_ || committed_) return Fail("atomic write batch is closed");
  // Set before the first rename, so a Commit that fails halfway cannot be run again.
  committed_ = true;
  std::vector<std::string> dirs;
  for (size_t i = 0; i < staged_.size(); ++i) {
    const auto& s = staged_[i];
    if (auto st = fs_.Rename(s.tmp, s.path); !st) {
      // Starts at the file that failed: if the second of three cannot be renamed, the first stays
      // replaced and the temporary files of the second and third are removed.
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
