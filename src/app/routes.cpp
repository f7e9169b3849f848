/*
 * Answers the plain HTTP routes: a fixed health reply, the build details as JSON, file downloads
 * guarded by the access token, and the web client's files. A download passes its checks in order,
 * token, path, then file type, and the first that fails writes its error and returns. Headers are
 * set only once nothing can be refused, just before the file is served.
 */
#include "app/routes.h"

#include <fmt/format.h>

#include <filesystem>

#include "platform/fs.h"
#include "transport/http_text.h"
#include "util/quote.h"
#include "util/secure_compare.h"
#include "util/text.h"

namespace quarvel::app {

using transport::HttpError;

void serveHealthz(transport::ResponseWriter& w, const transport::HttpRequest&) {
  w.WriteHeader(200);
  w.Write("ok");
}

void serveVersion(transport::ResponseWriter& w, const transport::HttpRequest&,
                  const BuildInfo& info) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(fmt::format("{{\"version\":{},\"commit\":{},\"buildDate\":{}}}",
                      util::Quote(info.version), util::Quote(info.commit),
                      util::Quote(info.buildDate)));
}

std::string downloadContentType(std::string_view path) {
  std::string_view ext = Ext(path, "/\\");
  if (ext.empty()) return "application/octet-stream";
  std::string type = TypeByExtension(ext);
  return type.empty() ? "application/octet-stream" : type;
}

void serveDownload(transport::ResponseWriter& w, const transport::HttpRequest& req,
                   const std::string& accessToken) {
  std::string token = req.QueryGet("token");
  // The empty check comes first because a missing token would otherwise equal an access token that
  // is itself empty.
  if (token.empty() || !util::ConstantTimeEqual(token, accessToken)) {
    HttpError(w, "unauthorized", 401);
    return;
  }
  std::string raw(util::TrimSpace(req.QueryGet("path")));
  if (raw.empty()) {
    HttpError(w, "path is required", 400);
    return;
  }
  std::string path = raw;
  // raw is not empty here, so reading the first character is valid. With the process in /srv,
  // "logs/a.txt" becomes "/srv/logs/a.txt".
  if (path[0] != '/') {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) {
      HttpError(w, "invalid path", 400);
      return;
    }
    path = cwd.string() + "/" + path;
  }
  path = transport::CleanPath(path);
  // A NUL would cut the name short for the system; no file has one in its name.
  auto st = path.find('\0') == std::string::npos
                ? platform::OsFS().Stat(path)
                : util::Result<platform::FileInfo>(util::Fail("invalid path"));
  if (!st) {
    HttpError(w, "file not found", 400);
    return;
  }
  if (st->IsDir) {
    HttpError(w, "path is a directory", 400);
    return;
  }
  // Directories are already answered above, so this stops pipes, sockets and devices, where a read
  // could block or never end.
  if (!st->IsRegular) {
    HttpError(w, std::string(kNotRegularFile), 400);
    return;
  }
  // Keeps what follows the last slash: "/srv/logs/a.txt" is offered to the client as "a.txt".
  std::string base = path.substr(path.rfind('/') + 1);
  w.Header().Set("Content-Disposition", "attachment; filename=" + util::Quote(base));
  w.Header().Set("Content-Type", downloadContentType(path));
  ServeFile(w, req, path);
}

transport::HandlerFunc staticHandler(std::shared_ptr<FileSystem> web) {
  auto files = FileServer(std::move(web));
  return [files](transport::ResponseWriter& w, transport::HttpRequest& req) {
    // Set before files runs, because headers must be in place before the response is written.
    if (Ext(req.path, "/\\") == ".js") w.Header().Set("Content-Type", "application/javascript");
    files(w, req);
  };
}

}  // namespace quarvel::app
