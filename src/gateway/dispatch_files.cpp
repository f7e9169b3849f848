// The file actions of one connection: answered on the loop, to the asking connection only.

#include "gateway/dispatch_internal.h"
#include "gateway/file_ops.h"
#include "logx/logx.h"
#include "platform/fs.h"
#include "util/quote.h"

namespace quarvel::gateway::dispatch_detail {

template <class R>
void clientDispatcher::answerFileOperation(std::string_view failedLine, std::string_view msgHead,
                                           const std::string& rawPath, util::Result<R> result) {
  if (result) {
    emitEvent(std::move(*result));
    return;
  }
  const std::string err = result.error().Message();
  logx::Warn("ws", "{} failed: connectionID={} sessionID={} remoteAddr={} path={} err={}",
             failedLine, connectionID_, selected(), remoteAddr_, util::Quote(rawPath), err);
  emitSelectedError(fmt::format("{}: {}", msgHead, err));
}

void clientDispatcher::handleFSList(const protocol::FSListRequestEvent& req) {
  answerFileOperation("list directory", "list directory", req.Path,
                      listDirectory(platform::OsFS(), selected(), req.Path));
}

void clientDispatcher::handleFSRead(const protocol::FSReadRequestEvent& req) {
  answerFileOperation("read file", "read file", req.Path,
                      readFile(platform::OsFS(), selected(), req.Path));
}

void clientDispatcher::handleFSWrite(const protocol::FSWriteRequestEvent& req) {
  answerFileOperation("write file", "write file", req.Path,
                      writeFile(platform::OsFS(), selected(), req.Path, req.Content));
}

void clientDispatcher::handleMediaPreview(const protocol::MediaPreviewRequestEvent& req) {
  auto result = readMediaPreview(platform::OsFS(), selected(), req.AttachmentID, req.Path);
  if (result.Status != "ok") {
    logx::Warn("ws",
               "media preview failed: connectionID={} sessionID={} remoteAddr={} attachmentID={} "
               "path={} status={} message={}",
               connectionID_, selected(), remoteAddr_, util::Quote(req.AttachmentID),
               util::Quote(req.Path), util::Quote(result.Status), util::Quote(result.Message));
  }
  emitEvent(std::move(result));
}

}  // namespace quarvel::gateway::dispatch_detail
