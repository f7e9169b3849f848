/*
 * Opens a child's three pipes, then starts it, and returns a session whose writer and closer share
 * the one input pipe.
 */
#include "engine/interactive.h"

namespace quarvel::engine {

util::Status interactiveCloser::Close() {
  if (writer) (void)writer->Close();
  if (output) (void)output->Close();
  if (reader) return reader->Close();
  return util::Ok();
}

util::Result<interactiveSession> startInteractiveCommand(platform::Child& child) {
  QUARVEL_TRY_ASSIGN(auto in, child.StdinPipe());
  auto out = child.StdoutPipe();
  if (!out) {
    (void)in->Close();
    return util::Fail(out.error());
  }
  auto err = child.StderrPipe();
  if (!err) {
    (void)in->Close();
    return util::Fail(err.error());
  }
  if (auto st = child.Start(); !st) {
    (void)in->Close();
    return util::Fail(st.error());
  }
  interactiveSession s;
  s.stdoutPipe = *out;
  s.stderrPipe = *err;
  s.writer = in;
  auto closer = std::make_shared<interactiveCloser>();
  // Only writer is set, so closing the session ends the child's input and returns Ok even when
  // closing that pipe fails.
  closer->writer = in;
  s.closer = closer;
  return s;
}

}  // namespace quarvel::engine
