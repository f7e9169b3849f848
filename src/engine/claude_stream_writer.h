#pragma once
// Claude Code's standard input in stream-JSON mode: one JSON object per line. User messages go
// in as
//   {"message":{"content":TEXT,"role":"user"},"type":"user"}
// and permission answers as finished control-response lines (buildClaudeControlResponseLine).
// Each line is written with one call under the writer's lock, so a user message and a control
// response written from different tasks at the same time never interleave. The writer neither
// retries nor closes anything on its own; errors of the input pipe come back unchanged.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/stream.h"
#include "util/error.h"

namespace quarvel::engine {

class claudeStreamWriter final : public platform::WriteCloser {
 public:
  // writer is the child's standard input; Close closes it when it is also a Closer.
  explicit claudeStreamWriter(std::shared_ptr<platform::Writer> writer);

  // One user message line with data trimmed of white space. Blank data writes nothing. Returns
  // the length of data (not of the line) on success.
  util::Result<size_t> Write(std::string_view data) override;
  // A finished line, written unchanged. Empty data writes nothing and returns 0.
  util::Result<size_t> WriteControlResponse(std::string_view line);
  util::Status Close() override;

 private:
  std::shared_ptr<platform::Writer> writer_;
  std::mutex mu_;  // one whole line at a time
};

// The user message line for a text (trimmed), ending in a line feed.
std::string buildClaudeUserMessageLine(std::string_view text);

}  // namespace quarvel::engine
