/*
 * Turns text into stream-JSON lines and passes them to the agent's standard input. Write trims its
 * input and wraps it as a user message, while WriteControlResponse passes a finished line through
 * untouched. In both, the complete line exists before the lock is taken, so the lock covers a
 * single write to the shared pipe.
 */
#include "engine/claude_stream_writer.h"

#include "engine/pty_helpers.h"
#include "logx/logx.h"
#include "util/json.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::engine {

std::string buildClaudeUserMessageLine(std::string_view text) {
  std::string line = R"({"message":{"content":)";
  util::json::Writer w(line);
  w.String(util::TrimSpace(text));
  line += R"(,"role":"user"},"type":"user"})";
  line += '\n';
  return line;
}

claudeStreamWriter::claudeStreamWriter(std::shared_ptr<platform::Writer> writer)
    : writer_(std::move(writer)) {}

util::Result<size_t> claudeStreamWriter::Write(std::string_view data) {
  std::string_view text = util::TrimSpace(data);
  // Blank input still reports its full length, so the caller does not take it for a short write.
  if (text.empty()) return data.size();
  logx::Info("pty", "claude stream writer received input: preview={}",
             util::Quote(ptyDebugPreview(text)));
  std::string line = buildClaudeUserMessageLine(text);
  std::lock_guard lk(mu_);
  QUARVEL_TRY(writer_->Write(line));
  return data.size();
}

util::Result<size_t> claudeStreamWriter::WriteControlResponse(std::string_view line) {
  if (line.empty()) return size_t{0};
  logx::Info("pty", "claude stream writer received control response: preview={}",
             util::Quote(ptyDebugPreview(line)));
  std::lock_guard lk(mu_);
  QUARVEL_TRY(writer_->Write(line));
  return line.size();
}

util::Status claudeStreamWriter::Close() {
  // A writer that is no Closer makes this a successful no-op.
  if (auto* c = dynamic_cast<platform::Closer*>(writer_.get())) return c->Close();
  return util::Ok();
}

}  // namespace quarvel::engine
