/*
 * Serves static files over HTTP from a disk folder or from data held in memory, with conditional
 * requests, byte ranges, folder listings and redirects. Both sources implement FileSystem and
 * File, so serveFile treats them alike: it opens the name, redirects to the right slash form,
 * tries index.html for a folder, then lists the folder or calls ServeContent. ServeContent settles
 * preconditions, content type and ranges in that order, because the status and headers must be
 * final before the first body byte. Reads carry explicit offsets, so no file position is shared
 * between steps.
 */
#include "app/file_server.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/fs.h"
#include "transport/http_text.h"
#include "util/text.h"

namespace quarvel::app {

using transport::HttpError;
using transport::HttpRequest;
using transport::ResponseWriter;

// ---- Trees
// -----------------------------------------------------------------------------------------

namespace {

// Tags the error DiskFS::Open returns for a FIFO, socket or device, so that fileError can answer
// 400 instead of the general 500.
const util::ErrorKind kErrNotRegular{"not a regular file"};

// A file or folder on disk, opened through the platform's file system.
class DiskFile final : public File {
 public:
  DiskFile(std::unique_ptr<platform::File> file, std::string path, FileInfo info)
      : file_(std::move(file)), path_(std::move(path)), info_(std::move(info)) {}
  FileInfo Stat() const override { return info_; }
  util::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    return file_->ReadAt(buf, n, off);
  }
  // Lists by path, not through the open handle, so a folder replaced since Open is listed as it is
  // now. Only name and isDir are filled in.
  util::Result<std::vector<FileInfo>> ReadDir() override {
    QUARVEL_TRY_ASSIGN(auto entries, platform::OsFS().ReadDir(path_));
    std::vector<FileInfo> out;
    out.reserve(entries.size());
    for (auto& e : entries) {
      FileInfo fi;
      fi.name = std::move(e.Name);
      fi.isDir = e.IsDir;
      out.push_back(std::move(fi));
    }
    return out;
  }

 private:
  std::unique_ptr<platform::File> file_;
  std::string path_;
  FileInfo info_;
};

class DiskFS final : public FileSystem {
 public:
  explicit DiskFS(std::string root) : root_(std::move(root)) {}
  util::Result<std::unique_ptr<File>> Open(std::string_view name) override {
    std::string rel = transport::CleanPath("/" + std::string(name));
    // An empty root means the working directory. One trailing slash is dropped because rel brings
    // its own: "web/" and "/a.css" join as "web/a.css", and root "/" shrinks to an empty string,
    // leaving rel as the full path.
    std::string full = root_.empty() ? "." : root_;
    if (full.back() == '/') full.pop_back();
    full += rel;
    // Opened without waiting, so a FIFO without a writer cannot hold the request; anything but
    // a file or a folder is refused before a byte is read.
    QUARVEL_TRY_ASSIGN(auto file, platform::OsFS().Open(full, platform::OpenMode::kReadNoWait));
    QUARVEL_TRY_ASSIGN(auto st, file->Stat());
    if (!st.IsDir && !st.IsRegular) {
      return util::Fail(util::Error(std::string(kNotRegularFile), &kErrNotRegular));
    }
    FileInfo fi;
    fi.name = platform::BaseOf(full);
    fi.isDir = st.IsDir;
    fi.size = st.Size;
    fi.modTime = util::Time::UnixNano(st.ModUnixNS).Local();
    return std::unique_ptr<File>(new DiskFile(std::move(file), full, std::move(fi)));
  }

 private:
  std::string root_;
};

// Refuses a path if any element is empty, or starts with a dot or underscore, as in ".git/config"
// or "a/_tmp". EmbeddedTree applies it on loading and on opening; both callers handle the empty
// path first, since it names the root.
bool hiddenOrInvalid(std::string_view path) {
  for (std::string_view elem : util::Split(path, "/")) {
    if (elem.empty() || elem == "." || elem == ".." || elem[0] == '.' || elem[0] == '_') {
      return true;
    }
  }
  return false;
}

// Keeps views of the file contents, not copies, so the bytes must outlive the tree. Folders are
// not given as input but inferred from the file paths; the empty key is the root and exists even
// in an empty tree.
class EmbeddedTree final : public FileSystem {
 public:
  explicit EmbeddedTree(std::vector<EmbeddedFile> files) {
    dirs_.insert("");
    for (const auto& f : files) {
      if (f.path.empty() || hiddenOrInvalid(f.path)) continue;
      files_[std::string(f.path)] = f.data;
      std::string_view p = f.path;
      // Registers each parent folder, innermost first: "a/b/c.js" adds "a/b" and then "a".
      for (size_t slash = p.rfind('/'); slash != std::string_view::npos; slash = p.rfind('/')) {
        p = p.substr(0, slash);
        dirs_.insert(std::string(p));
      }
    }
  }

  util::Result<std::unique_ptr<File>> Open(std::string_view name) override {
    std::string_view rel = name;
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    if (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
    if (!rel.empty() && hiddenOrInvalid(rel)) {
      return util::Fail(
          util::Error("open " + std::string(rel) + ": file does not exist", &util::kErrNotExist));
    }
    std::string key(rel);
    // Without a slash, rfind gives npos and npos + 1 wraps to 0, so a top-level name is its own
    // base.
    std::string base = key.empty() ? "." : key.substr(key.rfind('/') + 1);
    if (auto it = files_.find(key); it != files_.end()) {
      return std::unique_ptr<File>(new Entry(this, key, base, false, it->second));
    }
    if (dirs_.count(key)) return std::unique_ptr<File>(new Entry(this, key, base, true, {}));
    return util::Fail(util::Error("open " + key + ": file does not exist", &util::kErrNotExist));
  }

 private:
  // Holds a bare pointer to the tree, which must therefore outlive the entry; ReadDir goes back
  // through it to find the children.
  class Entry final : public File {
   public:
    Entry(const EmbeddedTree* tree, std::string key, std::string name, bool dir,
          std::string_view data)
        : tree_(tree), key_(std::move(key)), data_(data) {
      info_.name = std::move(name);
      info_.isDir = dir;
      info_.size = dir ? 0 : static_cast<int64_t>(data.size());
    }
    FileInfo Stat() const override { return info_; }
    util::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
      if (info_.isDir) return util::Fail("read " + info_.name + ": is a directory");
      // An offset outside the data reads zero bytes instead of failing, which copyRange takes as
      // the end of the file.
      if (off < 0 || static_cast<size_t>(off) >= data_.size()) return size_t{0};
      size_t k = std::min(n, data_.size() - static_cast<size_t>(off));
      std::copy_n(data_.data() + off, k, buf);
      return k;
    }
    // Scans every path in the tree for this folder's prefix and drops those with a further slash.
    // For key "a", "a/b.js" gives "b.js"; "a/c/d.js" gives nothing itself, but the folder "a/c"
    // gives "c".
    util::Result<std::vector<FileInfo>> ReadDir() override {
      if (!info_.isDir) return util::Fail("readdir " + info_.name + ": not a directory");
      std::string prefix = key_.empty() ? "" : key_ + "/";
      std::set<std::string> seen;
      std::vector<FileInfo> out;
      auto child = [&](const std::string& path, bool isDir) {
        // The size test leaves out the root's own empty key, which would otherwise be listed as a
        // nameless child of the root.
        if (!util::HasPrefix(path, prefix) || path.size() == prefix.size()) return;
        std::string rest = path.substr(prefix.size());
        if (rest.find('/') != std::string::npos) return;
        if (!seen.insert(rest).second) return;
        FileInfo fi;
        fi.name = rest;
        fi.isDir = isDir;
        out.push_back(std::move(fi));
      };
      for (const auto& [path, data] : tree_->files_) child(path, false);
      for (const auto& d : tree_->dirs_) child(d, true);
      return out;
    }

   private:
    const EmbeddedTree* tree_;
    std::string key_;
    std::string_view data_;
    FileInfo info_;
  };

  std::map<std::string, std::string_view> files_;
  std::set<std::string> dirs_;
};

}  // namespace

std::shared_ptr<FileSystem> DirFS(std::string root) {
  return std::make_shared<DiskFS>(std::move(root));
}

std::shared_ptr<FileSystem> EmbeddedFS(std::vector<EmbeddedFile> files) {
  return std::make_shared<EmbeddedTree>(std::move(files));
}

// ---- Preconditions
// -----------------------------------------------------------------------------------

namespace {

// The verdict of one conditional header. kNone means it is absent or cannot be judged, so it has
// no say; kFalse means the condition failed, which leads to a 304, a 412 or an ignored Range,
// depending on the header.
enum class Cond { kNone, kTrue, kFalse };

// The Unix epoch counts as unset as well. Such a file gets no Last-Modified, and the two "Since"
// checks give no verdict on it.
bool isZeroTime(util::Time t) {
  return t.IsZero() || t.Equal(util::Time::Unix(0));
}

// Elements of a list header such as If-Match, trimmed.
std::vector<std::string_view> listElements(std::string_view v) {
  std::vector<std::string_view> out;
  for (std::string_view part : util::Split(v, ",")) {
    std::string_view e = util::TrimSpace(part);
    if (!e.empty()) out.push_back(e);
  }
  return out;
}

// This server sends no entity tags, so only "*" can match one.
Cond checkIfMatch(const HttpRequest& r) {
  std::string im = r.header.Get("If-Match");
  if (im.empty()) return Cond::kNone;
  for (std::string_view e : listElements(im)) {
    if (e == "*") return Cond::kTrue;
  }
  return Cond::kFalse;
}

// The reverse of If-Match: "*" matches any existing file and so fails the condition, while a list
// of tags matches nothing and passes. Passing also keeps checkPreconditions from looking at
// If-Modified-Since.
Cond checkIfNoneMatch(const HttpRequest& r) {
  std::string inm = r.header.Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  for (std::string_view e : listElements(inm)) {
    if (e == "*") return Cond::kFalse;
  }
  return Cond::kTrue;
}

Cond checkIfUnmodifiedSince(const HttpRequest& r, util::Time modTime) {
  std::string ius = r.header.Get("If-Unmodified-Since");
  if (ius.empty() || isZeroTime(modTime)) return Cond::kNone;
  auto t = transport::ParseHTTPDate(ius);
  if (!t) return Cond::kNone;
  return modTime.UnixSeconds() <= t->UnixSeconds() ? Cond::kTrue : Cond::kFalse;
}

Cond checkIfModifiedSince(const HttpRequest& r, util::Time modTime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  std::string ims = r.header.Get("If-Modified-Since");
  if (ims.empty() || isZeroTime(modTime)) return Cond::kNone;
  auto t = transport::ParseHTTPDate(ims);
  if (!t) return Cond::kNone;
  // HTTP dates hold whole seconds, so fractions are left out. A file changed at 10.7 s is sent as
  // second 10; when the client returns that date, 10 <= 10 gives kFalse and a 304.
  return modTime.UnixSeconds() <= t->UnixSeconds() ? Cond::kFalse : Cond::kTrue;
}

// kFalse does not fail the request; it only drops the Range, so the client gets the whole file and
// not a part of a different version. The date must be equal, not just later, and a date that does
// not parse counts as a mismatch.
Cond checkIfRange(const HttpRequest& r, util::Time modTime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::kNone;
  std::string ir = r.header.Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  if (util::HasPrefix(ir, "\"") || util::HasPrefix(ir, "W/\"")) return Cond::kFalse;  // a tag
  if (modTime.IsZero()) return Cond::kFalse;
  auto t = transport::ParseHTTPDate(ir);
  if (!t) return Cond::kFalse;
  return t->UnixSeconds() == modTime.UnixSeconds() ? Cond::kTrue : Cond::kFalse;
}

// A 304 has no body, so headers describing one, including any set before the call, must go before
// the status is written.
void writeNotModified(ResponseWriter& w) {
  auto& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  w.WriteHeader(304);
}

// True when the answer has been given; rangeHeader is the Range to honour.
bool checkPreconditions(ResponseWriter& w, const HttpRequest& r, util::Time modTime,
                        std::string& rangeHeader) {
  // The order gives If-Match precedence over If-Unmodified-Since, and If-None-Match over
  // If-Modified-Since: a date is consulted only when its stronger partner gives kNone.
  Cond ch = checkIfMatch(r);
  if (ch == Cond::kNone) ch = checkIfUnmodifiedSince(r, modTime);
  if (ch == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  switch (checkIfNoneMatch(r)) {
    case Cond::kFalse:
      if (r.method == "GET" || r.method == "HEAD") {
        writeNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::kNone:
      if (checkIfModifiedSince(r, modTime) == Cond::kFalse) {
        writeNotModified(w);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  rangeHeader = r.header.Get("Range");
  if (!rangeHeader.empty() && checkIfRange(r, modTime) == Cond::kFalse) rangeHeader.clear();
  return false;
}

void setLastModified(ResponseWriter& w, util::Time modTime) {
  if (!isZeroTime(modTime)) w.Header().Set("Last-Modified", transport::FormatHTTPDate(modTime));
}

// ---- Ranges
// --------------------------------------------------------------------------------------------

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  // The end is inclusive, hence the -1: start 0 and length 500 of 1000 give "bytes 0-499/1000".
  std::string ContentRange(int64_t size) const {
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

// Trims blanks and tabs, as header values are trimmed.
std::string_view trimHTTP(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool parseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return false;
  }
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checks v * 10 + d against the limit before computing it, so v cannot overflow. The limit is
    // one higher after a minus sign: with v at 922337203685477580, a final 8 passes for a negative
    // number and fails for a positive one.
    if (v > (static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0) - d) / 10) return false;
    v = v * 10 + d;
  }
  // Negated while unsigned, because the magnitude of INT64_MIN does not fit in int64_t.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// Ranges that all start past the end of the file.
const util::ErrorKind kErrNoOverlap{"invalid range: failed to overlap"};

// The ranges of a Range header value ("" asks for none); "invalid range" when it does not parse,
// kErrNoOverlap when every range starts at or after size.
util::Result<std::vector<ByteRange>> parseRange(std::string_view s, int64_t size) {
  std::vector<ByteRange> ranges;
  if (s.empty()) return ranges;
  constexpr std::string_view b = "bytes=";
  auto invalid = [] { return util::Fail("invalid range"); };
  if (!util::HasPrefix(s, b)) return invalid();
  bool noOverlap = false;
  // With size 1000, "0-499" gives start 0 and length 500, "900-" gives 900 and 100, "-200" gives
  // 800 and 200, and "990-2000" is cut to 990 and 10.
  for (std::string_view ra : util::Split(s.substr(b.size()), ",")) {
    ra = trimHTTP(ra);
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return invalid();
    std::string_view start = trimHTTP(ra.substr(0, dash));
    std::string_view end = trimHTTP(ra.substr(dash + 1));
    ByteRange r;
    if (start.empty()) {
      if (end.empty() || end[0] == '-') return invalid();
      int64_t i = 0;
      if (!parseInt64(end, i) || i < 0) return invalid();
      if (i > size) i = size;
      if (i == 0) {  // a suffix of no bytes (or of an empty file) selects none
        noOverlap = true;
        continue;
      }
      r.start = size - i;
      r.length = size - r.start;
    } else {
      int64_t i = 0;
      if (!parseInt64(start, i) || i < 0) return invalid();
      // One range past the end does not spoil the others: "bytes=0-9,5000-" on 1000 bytes still
      // yields the first. The test also ensures size is at least 1 for the clamp below.
      if (i >= size) {
        noOverlap = true;
        continue;
      }
      r.start = i;
      if (end.empty()) {
        r.length = size - r.start;
      } else {
        int64_t e = 0;
        if (!parseInt64(end, e) || r.start > e) return invalid();
        if (e >= size) e = size - 1;
        r.length = e - r.start + 1;
      }
    }
    ranges.push_back(r);
  }
  // An empty list without noOverlap, as from "bytes=", is returned as no ranges, and ServeContent
  // then sends the whole file.
  if (noOverlap && ranges.empty())
    return util::Fail(util::Error(kErrNoOverlap.text, &kErrNoOverlap));
  return ranges;
}

// Gives 60 hex digits from 30 bytes. A multipart boundary must not occur in the data it separates,
// and at this length a chance match is negligible.
std::string randomBoundary() {
  unsigned char buf[30];
  if (RAND_bytes(buf, sizeof buf) != 1) {
    for (auto& c : buf) c = static_cast<unsigned char>(std::rand());
  }
  std::string out;
  for (unsigned char c : buf) out += fmt::format("{:02x}", c);
  return out;
}

// Called twice for each part, first to count bytes for Content-Length and then to send them, so
// both calls need the same arguments. Parts after the first begin with the line break that closes
// the previous part's data.
std::string partHeader(bool first, const std::string& boundary, const ByteRange& r,
                       std::string_view ctype, int64_t size) {
  return fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", first ? "" : "\r\n",
                     boundary, r.ContentRange(size), ctype);
}

// Copies n bytes from off; false when the client went away or the file ended early.
bool copyRange(ResponseWriter& w, File& f, int64_t off, int64_t n) {
  std::string buf(32 * 1024, '\0');
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(buf.size())));
    auto got = f.ReadAt(buf.data(), want, off);
    // A short read only advances the offset. Zero bytes while n is still positive means the file
    // is shorter than expected, and going on would loop forever.
    if (!got || *got == 0) return false;
    if (!w.Write(std::string_view(buf.data(), *got))) return false;
    off += static_cast<int64_t>(*got);
    n -= static_cast<int64_t>(*got);
  }
  return true;
}

}  // namespace

void ServeContent(ResponseWriter& w, const HttpRequest& r, std::string_view name,
                  util::Time modTime, int64_t size, File& content) {
  // Set before the preconditions, so that a 304 carries the date too.
  setLastModified(w, modTime);
  std::string rangeHeader;
  if (checkPreconditions(w, r, modTime, rangeHeader)) return;

  int code = 200;
  std::string ctype;
  if (!w.Header().Has("Content-Type")) {
    ctype = TypeByExtension(Ext(name));
    if (ctype.empty()) {
      // With no type known for the extension, the first 512 bytes decide. A failed read leaves
      // head empty and the request goes on.
      std::string head(512, '\0');
      auto got = content.ReadAt(head.data(), head.size(), 0);
      head.resize(got ? *got : 0);
      ctype = transport::DetectContentType(head);
    }
    w.Header().Set("Content-Type", ctype);
  } else {
    ctype = w.Header().Get("Content-Type");
  }

  auto parsedRanges = parseRange(rangeHeader, size);
  std::vector<ByteRange> ranges;
  if (parsedRanges) {
    ranges = std::move(*parsedRanges);
  } else if (!parsedRanges.error().Is(kErrNoOverlap)) {
    HttpError(w, parsedRanges.error().Message(), 416);
    return;
  } else if (size != 0) {  // an empty file answers whole, whatever range was asked
    w.Header().Set("Content-Range", fmt::format("bytes */{}", size));
    HttpError(w, parsedRanges.error().Message(), 416);
    return;
  }
  // The sum catches overlapping ranges: "bytes=0-,0-" on 1000 bytes asks for 2000.
  int64_t sum = 0;
  for (const auto& ra : ranges) sum += ra.length;
  if (sum > size) ranges.clear();  // more bytes than the file holds: serve it whole

  int64_t sendSize = size;
  std::string boundary;
  if (ranges.size() == 1) {
    sendSize = ranges[0].length;
    code = 206;
    w.Header().Set("Content-Range", ranges[0].ContentRange(size));
  } else if (ranges.size() > 1) {
    boundary = randomBoundary();
    sendSize = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      sendSize +=
          static_cast<int64_t>(partHeader(i == 0, boundary, ranges[i], ctype, size).size()) +
          ranges[i].length;
    }
    sendSize += static_cast<int64_t>(boundary.size()) + 8;  // "\r\n--" boundary "--\r\n"
    code = 206;
    // Replaces the file's own type, which ctype still holds for the part headers.
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.Header().Set("Accept-Ranges", "bytes");
  if (w.Header().Get("Content-Encoding").empty()) {
    w.Header().Set("Content-Length", std::to_string(sendSize));
  }
  w.WriteHeader(code);
  if (r.method == "HEAD") return;

  // The status has already been sent, so a read or write that fails from here on can only cut the
  // body short.
  if (ranges.size() <= 1) {
    int64_t start = ranges.empty() ? 0 : ranges[0].start;
    copyRange(w, content, start, sendSize);
    return;
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (!w.Write(partHeader(i == 0, boundary, ranges[i], ctype, size))) return;
    if (!copyRange(w, content, ranges[i].start, ranges[i].length)) return;
  }
  w.Write("\r\n--" + boundary + "--\r\n");
}

// ---- Files and folders
// ----------------------------------------------------------------------------------

namespace {

// The Location is relative, so the browser resolves it against the address it asked for, and the
// handler need not know any prefix it is mounted under.
void localRedirect(ResponseWriter& w, const HttpRequest& r, std::string newPath) {
  if (!r.rawQuery.empty()) newPath += "?" + r.rawQuery;
  w.Header().Set("Location", newPath);
  w.WriteHeader(301);
}

// The last element of a slash path ("." for "", "/" for slashes only).
std::string pathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

void fileError(ResponseWriter& w, const util::Error& err) {
  if (err.Is(util::kErrNotExist)) {
    HttpError(w, "404 page not found", 404);
  } else if (err.Is(util::kErrPermission)) {
    HttpError(w, "403 Forbidden", 403);
  } else if (err.Is(kErrNotRegular)) {
    HttpError(w, std::string(kNotRegularFile), 400);
  } else {
    HttpError(w, "500 Internal Server Error", 500);
  }
}

void dirList(ResponseWriter& w, File& dir) {
  auto entries = dir.ReadDir();
  if (!entries) {
    HttpError(w, "Error reading directory", 500);
    return;
  }
  std::sort(entries->begin(), entries->end(),
            [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : *entries) {
    // The slash is added before the link is made, so a folder's link leads directly to the form
    // serveFile would otherwise redirect to.
    std::string name = e.name + (e.isDir ? "/" : "");
    std::string href = transport::EscapePath(name);
    // "?" and "#" are escaped above; a colon before the first slash would read as a scheme.
    size_t colon = href.find(':');
    // "a:b.txt" becomes "./a:b.txt". With no slash, find gives npos, which is greater than any
    // colon position, so plain file names pass the test as well.
    if (colon != std::string::npos && href.find('/') > colon) href = "./" + href;
    body += fmt::format("<a href=\"{}\">{}</a>\n", href, transport::HTMLEscape(name));
  }
  body += "</pre>\n";
  w.Write(body);
}

// name is what gets opened, while r.path decides the redirects. The redirect flag adds one rule of
// its own: a file asked for with a trailing slash is sent to the name without it. A folder without
// the slash is redirected either way, since relative links in its page would resolve against the
// parent.
void serveFile(ResponseWriter& w, const HttpRequest& r, FileSystem& fs, const std::string& name,
               bool redirect) {
  // Comes before any open, so "/docs/index.html" goes to "/docs/" even if no such file exists.
  if (util::HasSuffix(r.path, "/index.html")) {
    localRedirect(w, r, "./");
    return;
  }
  auto opened = fs.Open(name);
  if (!opened) {
    fileError(w, opened.error());
    return;
  }
  std::unique_ptr<File> f = std::move(*opened);
  FileInfo d = f->Stat();
  const std::string& url = r.path;
  if (redirect) {
    if (d.isDir) {
      if (url.empty() || url.back() != '/') {
        localRedirect(w, r, pathBase(url) + "/");
        return;
      }
    } else if (!url.empty() && url.back() == '/') {
      // For "/a/b.txt/" this sends "../b.txt", which the browser resolves to "/a/b.txt".
      std::string base = pathBase(url);
      if (base == "/" || base == ".") base.clear();
      localRedirect(w, r, "../" + base);
      return;
    }
  }
  if (d.isDir) {
    if (url.empty() || url.back() != '/') {
      localRedirect(w, r, pathBase(url) + "/");
      return;
    }
    // Slashes are stripped first, so both "/docs/" and "/docs" give "/docs/index.html". If the
    // index cannot be opened, for whatever reason, f stays the folder and is listed below;
    // otherwise f and d are replaced together, so the later calls describe the index.
    std::string index = name;
    while (!index.empty() && index.back() == '/') index.pop_back();
    index += "/index.html";
    if (auto ff = fs.Open(index); ff) {
      f = std::move(*ff);
      d = f->Stat();
    }
  }
  if (d.isDir) {
    if (checkIfModifiedSince(r, d.modTime) == Cond::kFalse) {
      writeNotModified(w);
      return;
    }
    setLastModified(w, d.modTime);
    dirList(w, *f);
    return;
  }
  ServeContent(w, r, d.name, d.modTime, d.size, *f);
}

// Matches ".." only as a whole element: "/a/../b" is caught, "/v1..2/x" is not.
bool containsDotDot(std::string_view v) {
  if (v.find("..") == std::string_view::npos) return false;
  for (std::string_view elem : util::Split(v, "/")) {
    if (elem == "..") return true;
  }
  return false;
}

}  // namespace

// Splits path into a root and a name, so "web/app.js" opens "app.js" under "web/", and a bare name
// is looked up in the working directory. r.path does not choose the file, but redirects still
// depend on it.
void ServeFile(ResponseWriter& w, const HttpRequest& r, const std::string& path) {
  if (containsDotDot(r.path)) {
    HttpError(w, "invalid URL path", 400);
    return;
  }
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  DiskFS fs(dir);
  serveFile(w, r, fs, file, false);
}

// Capturing the pointer by value keeps the tree alive as long as the handler, as embedded entries
// need. The missing slash is added to r.path itself because serveFile reads it again for
// redirects.
transport::HandlerFunc FileServer(std::shared_ptr<FileSystem> fs) {
  return [fs](ResponseWriter& w, HttpRequest& r) {
    if (!util::HasPrefix(r.path, "/")) r.path.insert(r.path.begin(), '/');
    serveFile(w, r, *fs, transport::CleanPath(r.path), true);
  };
}

}  // namespace quarvel::app
