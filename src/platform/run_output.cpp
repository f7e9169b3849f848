/*
 * Starts a child, collects its output and turns its exit into a result. The pipes are requested
 * before Start, and both are drained before Wait, since a child blocked on a full pipe would not
 * exit.
 */
#include "platform/run_output.h"

#include <thread>

namespace quarvel::platform {

namespace {

// Reads the pipe to its end, keeping at most max bytes.
void drain(PipeReader& pipe, std::string& out, size_t max) {
  char buf[16384];
  for (;;) {
    auto n = pipe.Read(buf, sizeof buf);
    // A read error ends the loop like the end of the stream, and what was kept stays in out.
    if (!n || *n == 0) return;
    if (out.size() < max) out.append(buf, std::min(*n, max - out.size()));
  }
}

}  // namespace

util::Result<std::string> RunForOutput(util::ContextPtr ctx, ChildOptions opts,
                                       OutputOptions options) {
  opts.HideWindow = true;
  Child child(ctx, std::move(opts));
  QUARVEL_TRY_ASSIGN(auto out, child.StdoutPipe());
  std::shared_ptr<PipeReader> err;
  if (options.IncludeStderr) {
    QUARVEL_TRY_ASSIGN(err, child.StderrPipe());
  }
  QUARVEL_TRY(child.Start());
  std::string errText;
  std::thread errReader;
  // Standard error needs its own thread: reading the pipes in turn could leave the child stuck
  // writing to the other one. errText is used again after the join.
  if (err) errReader = std::thread([&] { drain(*err, errText, options.MaxBytes); });
  std::string text;
  drain(*out, text, options.MaxBytes);
  if (errReader.joinable()) errReader.join();
  util::Status waited = child.Wait();
  if (ctx) {
    // Checked before the exit status, because a child killed by the context also fails in Wait.
    if (auto cerr = ctx->Err()) return util::Fail(*cerr);
  }
  if (!waited) return util::Fail(std::move(waited).error());
  return text + errText;
}

}  // namespace quarvel::platform
