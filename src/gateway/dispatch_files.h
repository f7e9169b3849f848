#pragma once
// The file actions of a connection (fs_list, fs_read, fs_write, media_preview): answered at
// once, to the asking connection only, for paths relative to the selected session's folder.

#include "gateway/action_context.h"
#include "protocol/requests.h"

namespace quarvel::gateway {

class FileActions {
 public:
  explicit FileActions(ActionContext& ctx) : ctx_(ctx) {}

  void List(const protocol::FSListRequestEvent& req);
  void Read(const protocol::FSReadRequestEvent& req);
  void Write(const protocol::FSWriteRequestEvent& req);
  void MediaPreview(const protocol::MediaPreviewRequestEvent& req);

 private:
  template <class R>
  void answer(std::string_view failedLine, std::string_view msgHead, const std::string& rawPath,
              util::Result<R> result);

  ActionContext& ctx_;
};

}  // namespace quarvel::gateway
