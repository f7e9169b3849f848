#pragma once
// The server's own routes: /healthz, /version, /download and the static web client at "/".

#include <memory>
#include <string>

#include "app/file_server.h"
#include "transport/http_request.h"
#include "transport/response_writer.h"

namespace quarvel::app {

// The three texts fixed when the server is built.
struct BuildInfo {
  std::string version;
  std::string commit;
  std::string buildDate;
};

void serveHealthz(transport::ResponseWriter& w, const transport::HttpRequest& req);
void serveVersion(transport::ResponseWriter& w, const transport::HttpRequest& req,
                  const BuildInfo& info);
// Any file the process can read, to a holder of the access token.
void serveDownload(transport::ResponseWriter& w, const transport::HttpRequest& req,
                   const std::string& accessToken);
// The content type for a download: by the extension of the last element ("/" or "\\"
// separated), else "application/octet-stream".
std::string downloadContentType(std::string_view path);
// The static web client over a tree; ".js" paths are answered as "application/javascript".
transport::HandlerFunc staticHandler(std::shared_ptr<FileSystem> web);

}  // namespace quarvel::app
