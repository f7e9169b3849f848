#pragma once
// File serving as a standard HTTP file server does it, for the compiled-in web client and for
// downloads from disk: byte ranges (one or several), conditional requests, HEAD, index.html
// for folders, folder listings and canonical-path redirects, content types by extension.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mime_types.h"
#include "transport/http_request.h"
#include "transport/response_writer.h"
#include "util/error.h"
#include "util/time.h"

namespace quarvel::app {

struct FileInfo {
  std::string name;  // the last element
  bool isDir = false;
  int64_t size = 0;
  util::Time modTime;  // the zero time when unknown (compiled-in files)
};

class File {
 public:
  virtual ~File() = default;
  virtual FileInfo Stat() const = 0;
  // Up to n bytes from offset off; 0 at the end.
  virtual util::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) = 0;
  // The entries of a folder.
  virtual util::Result<std::vector<FileInfo>> ReadDir() = 0;
};

// A tree of files addressed by slash-separated names rooted at "/". Open fails with the
// not-exist or permission identity where those apply.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual util::Result<std::unique_ptr<File>> Open(std::string_view name) = 0;
};

// The answer to a path on disk that is neither a file nor a folder (a FIFO, a device, a
// socket): such paths are refused at once, never opened for reading.
inline constexpr std::string_view kNotRegularFile = "path is not a regular file";

// The folder root on disk.
std::shared_ptr<FileSystem> DirFS(std::string root);

// A file compiled into the program: its path below the tree's root ("index.html",
// "assets/app.js") and its bytes.
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};
// A read-only tree over compiled-in files; folders are implied by the paths. Names beginning
// with "." or "_" are left out, as are paths with "." or ".." elements.
std::shared_ptr<FileSystem> EmbeddedFS(std::vector<EmbeddedFile> files);

using platform::Ext;
using platform::TypeByExtension;

// Answers with the content of an open file: Last-Modified, preconditions, ranges, length.
void ServeContent(transport::ResponseWriter& w, const transport::HttpRequest& req,
                  std::string_view name, util::Time modTime, int64_t size, File& content);

// Serves one file from disk by its path, without canonical-path redirects.
void ServeFile(transport::ResponseWriter& w, const transport::HttpRequest& req,
               const std::string& path);

// The static file server over a tree: the request path names the file.
transport::HandlerFunc FileServer(std::shared_ptr<FileSystem> fs);

}  // namespace quarvel::app
