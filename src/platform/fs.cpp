// The parts of the file seam that are the same on every platform: atomic replacement, path
// helpers, tree removal.

#include "platform/fs.h"

#include "platform/atomic_write_batch.h"

namespace quarvel::platform {

using util::Error;
using util::Fail;
using util::Ok;
using util::Result;
using util::Status;
using util::Wrap;

namespace {

// On POSIX a backslash is an ordinary character in a name, so it separates only on Windows.
bool isSeparator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

// The index runs one ahead of the character it tests, so the unsigned counter stops at 0 without
// wrapping; an empty path gives npos.
size_t lastSeparator(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    if (isSeparator(path[i - 1])) return i - 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::string DirOf(std::string_view path) {
  size_t pos = lastSeparator(path);
  if (pos == std::string_view::npos) return ".";
  // A separator at the very start is kept, so "/b" gives "/" and not an empty string.
  if (pos == 0) return std::string(path.substr(0, 1));
  return std::string(path.substr(0, pos));
}

// A path that ends in a separator has an empty last element: "a/b/" gives "", "a/b" gives "b".
std::string BaseOf(std::string_view path) {
  size_t pos = lastSeparator(path);
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

// An empty dir adds no separator, so the name stays relative: "" and "x" give "x", "/" and "x"
// give "/x".
std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !isSeparator(out.back())) out.push_back('/');
  out.append(name);
  return out;
}

std::string TempPrefixFor(const std::string& path) {
  return "." + BaseOf(path) + ".tmp-";
}

Status WriteFileAtomicWith(FileSystem& fs, const std::string& path, const AtomicWriteOptions& opts,
                           const std::function<Status(File&)>& fill) {
  AtomicWriteBatch batch(fs);
  // A failed Add returns before Commit.
  if (auto st = batch.Add(path, opts, fill); !st) return st;
  return batch.Commit();
}

Status WriteFileAtomic(FileSystem& fs, const std::string& path, std::string_view data,
                       const AtomicWriteOptions& opts) {
  return WriteFileAtomicWith(fs, path, opts, [&](File& f) -> Status {
    // The label is added here because fill's errors are passed on unchanged.
    if (auto st = f.Write(data); !st) return Fail(Wrap(opts.Labels.Write, st.error()));
    return Ok();
  });
}

Status RemoveAll(FileSystem& fs, const std::string& path) {
  // Lstat reports a link to a folder as a link, so the recursion does not enter its target.
  auto info = fs.Lstat(path);
  if (!info) return util::IsNotExist(info.error()) ? Ok() : Fail(info.error());
  if (info->IsDir) {
    auto entries = fs.ReadDir(path);
    // An entry that vanishes between two steps counts as removed; another error stops the walk and
    // leaves the rest in place.
    if (!entries && !util::IsNotExist(entries.error())) return Fail(entries.error());
    if (entries) {
      for (const auto& e : *entries) {
        if (auto st = RemoveAll(fs, JoinPath(path, e.Name)); !st) return st;
      }
    }
  }
  // Runs after the entries are gone, since Remove takes only an empty folder.
  auto st = fs.Remove(path);
  if (!st && !util::IsNotExist(st.error())) return st;
  return Ok();
}

// Bound to OsFS(), so a wrapping FileSystem does not see these calls.
Result<std::string> ReadFile(const std::string& path) {
  return OsFS().ReadFile(path);
}

Status MkdirAll(const std::string& path, FileMode mode) {
  return OsFS().MkdirAll(path, mode);
}

}  // namespace quarvel::platform
