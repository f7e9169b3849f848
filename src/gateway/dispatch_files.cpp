/*
 * Runs file requests against the OS file system within the call and turns each outcome into an
 * event or an error on the context. Listing, reading and writing share one reply helper, while a
 * media preview carries its own status inside the event.
 */
#include "gateway/dispatch_files.h"

#include "gateway/file_ops.h"
#include "logx/logx.h"
#include "platform/fs.h"
#include "util/quote.h"

namespace quarvel::gateway {

template <class R>
void FileActions::answer(std::string_view failedLine, std::string_view msgHead,
                         const std::string& rawPath, util::Result<R> result) {
  if (result) {
    ctx_.EmitEvent(std::move(*result));
    return;
  }
  // The client gets the message head and the error, such as "read file: not found"; the path goes
  // only to the log.
  const std::string err = result.error().Message();
  logx::Warn("ws", "{} failed: {} path={} err={}", failedLine, ctx_.Log(), util::Quote(rawPath),
             err);
  ctx_.EmitSelectedError(fmt::format("{}: {}", msgHead, err));
}

void FileActions::List(const protocol::FSListRequestEvent& req) {
  answer("list directory", "list directory", req.Path,
         listDirectory(platform::OsFS(), ctx_.SelectedSessionID(), req.Path));
}

void FileActions::Read(const protocol::FSReadRequestEvent& req) {
  answer("read file", "read file", req.Path,
         readFile(platform::OsFS(), ctx_.SelectedSessionID(), req.Path));
}

void FileActions::Write(const protocol::FSWriteRequestEvent& req) {
  answer("write file", "write file", req.Path,
         writeFile(platform::OsFS(), ctx_.SelectedSessionID(), req.Path, req.Content));
}

void FileActions::MediaPreview(const protocol::MediaPreviewRequestEvent& req) {
  // One read of the selection serves both the lookup and the warning, so the two name the same
  // session.
  const std::string selected = ctx_.SelectedSessionID();
  auto result = readMediaPreview(platform::OsFS(), selected, req.AttachmentID, req.Path);
  if (result.Status != "ok") {
    logx::Warn("ws", "media preview failed: {} attachmentID={} path={} status={} message={}",
               ctx_.Log(selected), util::Quote(req.AttachmentID), util::Quote(req.Path),
               util::Quote(result.Status), util::Quote(result.Message));
  }
  // Sent whatever the status, so a failure reaches the client through the event's own fields. The
  // move comes last because the warning reads the result.
  ctx_.EmitEvent(std::move(result));
}

}  // namespace quarvel::gateway
