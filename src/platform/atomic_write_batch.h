#pragma once
// Several files replaced together, each one atomically: every file's new content goes to its own
// temporary file, which is flushed to stable storage as it is added; Commit then renames them
// in the order they were added and flushes each folder once. After a crash each file holds its
// old content or its new one, never a part, just as with one WriteFileAtomic per file, but the
// folders are flushed once for the batch instead of once per file. Until Commit no file is
// replaced: a batch given up (destroyed uncommitted, or failing to add a file) removes its
// temporary files and leaves every target as it was.
//
//   platform::AtomicWriteBatch batch(fs);
//   QUARVEL_TRY(batch.Add(pathA, {}, fillA));
//   QUARVEL_TRY(batch.Add(pathB, {}, fillB));
//   QUARVEL_TRY(batch.Commit());

#include <functional>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace quarvel::platform {

class AtomicWriteBatch {
 public:
  explicit AtomicWriteBatch(FileSystem& fs) : fs_(fs) {}
  ~AtomicWriteBatch();
  AtomicWriteBatch(const AtomicWriteBatch&) = delete;
  AtomicWriteBatch& operator=(const AtomicWriteBatch&) = delete;

  // Writes path's new content through fill into a new temporary file in path's folder, gives it
  // the mode, flushes and closes it; the errors and their labels are WriteFileAtomicWith's. A
  // second Add for the same path replaces the first one's content. On a failure the batch is
  // given up: every temporary file is removed and later calls fail.
  util::Status Add(const std::string& path, const AtomicWriteOptions& opts,
                   const std::function<util::Status(File&)>& fill);
  // Add, unless path already holds exactly the bytes fill writes. written is the identity of a
  // version of path whose content the caller made durable itself (a replacement it committed):
  // while path still has that identity, the bytes are compared with its content as fill writes
  // them, and when they are all the same (and path kept its identity throughout) the temporary
  // file is removed unflushed and path is left out of the batch, an earlier Add for it included.
  // A path of any other version, or a fill that does more than write from the start, is added
  // as Add does. Returns whether path was added.
  util::Result<bool> AddUnlessSame(const std::string& path, const AtomicWriteOptions& opts,
                                   const FileIdentity* written,
                                   const std::function<util::Status(File&)>& fill);
  // Renames every temporary file over its target in the order added, then flushes the folders
  // (best effort, as WriteFileAtomic does). A failing rename stops there: the files renamed
  // before it keep their new content, the others their old one, and the rest of the temporary
  // files are removed.
  util::Status Commit();
  // The targets added so far, in order.
  std::vector<std::string> Paths() const;

 private:
  struct staged {
    std::string path, tmp, dir;
    std::string_view renameLabel;
  };
  void discard();
  void unstage(const std::string& path);

  FileSystem& fs_;
  std::vector<staged> staged_;
  bool failed_ = false;
  bool committed_ = false;
};

}  // namespace quarvel::platform
