#include "engine/exec_runner.h"

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>

#include "engine/command_builders.h"
#include "engine/generic_parser.h"
#include "engine/line_reader.h"
#include "logx/logx.h"
#include "protocol/run_events.h"
#include "protocol/session_events.h"
#include "util/clock.h"
#include "util/text.h"
#include "util/thread_name.h"

namespace quarvel::engine {

namespace {

protocol::RuntimeMeta executionOnly(const std::string& executionID) {
  protocol::RuntimeMeta m;
  m.ExecutionID = executionID;
  return m;
}

// Reads what is left of a stream and drops it, so the command never blocks on a full pipe.
void discardRest(platform::Reader& reader) {
  auto buf = std::make_unique<char[]>(runnerReadBufferBytes);
  while (true) {
    auto n = reader.Read(buf.get(), runnerReadBufferBytes);
    if (!n || *n == 0) return;
  }
}

// Hands the lines gathered from the last read on before the next read, which may wait: a line
// never waits in the reader for more output. It also checks each read once for valid UTF-8,
// from its first to its last line feed: the whole lines that lie in that stretch need no check
// of their own.
class flushBeforeRead final : public platform::Reader {
 public:
  flushBeforeRead(platform::Reader& inner, const std::function<void()>& flush)
      : inner_(inner), flush_(flush) {}
  util::Result<size_t> Read(char* buf, size_t n) override {
    flush_();
    validBegin_ = validEnd_ = readBegin_ = readEnd_ = nullptr;
    auto got = inner_.Read(buf, n);
    if (got && *got > 0) {
      readBegin_ = buf;
      readEnd_ = buf + *got;
      const auto* first = static_cast<const char*>(std::memchr(buf, '\n', *got));
      // The last line feed of the read (memrchr is a GNU extension).
      const size_t lastAt = std::string_view(buf, *got).rfind('\n');
      const char* last = lastAt == std::string_view::npos ? nullptr : buf + lastAt;
      if (first && last > first && util::IsValidUTF8(std::string_view(first + 1, last - first))) {
        validBegin_ = first + 1;
        validEnd_ = last;
      }
    }
    return got;
  }
  // Whether the line lies in the buffer of the last read (not in a line carried over reads).
  bool InLastRead(std::string_view line) const {
    return line.data() >= readBegin_ && line.data() + line.size() <= readEnd_;
  }
  // Whether the line lies in the checked stretch of the last read.
  bool KnownValidUTF8(std::string_view line) const {
    return validBegin_ && line.data() >= validBegin_ && line.data() + line.size() <= validEnd_;
  }

 private:
  platform::Reader& inner_;
  const std::function<void()>& flush_;
  const char* readBegin_ = nullptr;
  const char* readEnd_ = nullptr;
  const char* validBegin_ = nullptr;
  const char* validEnd_ = nullptr;
};

// One reader task. Every parsed event carries the run's execution id (the parser builds them
// stamped), and its logs have the stream as their phase. Plain lines go to the pump as lines,
// those of one read together; everything else the parser makes goes as events, in order.
void streamOutput(platform::Reader& reader, const std::string& sessionID,
                  const std::string& executionID, const std::string& stream, OutputPump& pump) {
  GenericParser parser(executionID);
  const auto source =
      std::make_shared<const OutputLineSource>(OutputLineSource{sessionID, stream, executionID});
  std::vector<protocol::EventPtr> events;
  std::string lines;
  size_t lineCount = 0;
  // No line gathered is blank; told from a printable first or last character, which most lines
  // have (a line not known so makes the pump look at every line of its batch).
  bool noneBlank = true;
  auto printable = [](char ch) { return ch > ' ' && ch < '\x7f'; };
  // Plain lines that follow each other in the read buffer, each ending in a single line feed:
  // that stretch is already the lines joined by line feeds and is copied in one go.
  const char* spanBegin = nullptr;
  const char* spanEnd = nullptr;
  bool spanAfterLines = false;  // lines came before the stretch: a line feed goes between
  auto takeSpan = [&] {
    if (!spanBegin) return;
    if (spanAfterLines) lines.push_back('\n');
    lines.append(spanBegin, spanEnd);
    spanBegin = spanEnd = nullptr;
  };
  const std::function<void()> flushLines = [&] {
    takeSpan();
    if (lineCount == 0) return;
    // The next read likely brings as much: its storage is taken at once.
    const size_t size = lines.size();
    pump.PushLines(source, std::move(lines), lineCount, noneBlank);
    lines = std::string();
    lines.reserve(size);
    lineCount = 0;
    noneBlank = true;
  };
  auto send = [&] {
    flushLines();
    for (const auto& ev : events) pump.Push(ev);
    events.clear();
  };
  flushBeforeRead in(reader, flushLines);
  auto st = forEachLine(in, [&](std::string_view line) {
    std::string_view message;
    if (parser.PlainLine(line, &message, in.KnownValidUTF8(line))) {
      if (message.empty() || !(printable(message.front()) || printable(message.back())))
        noneBlank = false;
      const bool whole = message.data() == line.data() && message.size() == line.size();
      if (whole && spanBegin && line.data() == spanEnd + 1 && *spanEnd == '\n') {
        spanEnd = line.data() + line.size();
      } else {
        takeSpan();
        if (whole && in.InLastRead(line)) {
          spanAfterLines = lineCount > 0;
          spanBegin = line.data();
          spanEnd = line.data() + line.size();
        } else {
          if (lineCount > 0) lines.push_back('\n');
          lines.append(message);
        }
      }
      ++lineCount;
      return util::Ok();
    }
    parser.ParseLine(line, sessionID, stream, events);
    send();
    return util::Ok();
  });
  flushLines();
  // After an over-long line the rest of the stream is not parsed, but it is still read: a
  // command blocked on a full pipe would never exit.
  if (!st && st.error().Is(errLineTooLong)) discardRest(reader);
  events = parser.Flush(sessionID, stream);
  send();
  if (!st) {
    auto err =
        protocol::NewErrorEvent(sessionID, "read " + stream + ": " + st.error().Message(), "");
    pump.Push(protocol::ApplyRuntimeMeta(protocol::MakeEvent(std::move(err)),
                                         executionOnly(executionID)));
  }
}

}  // namespace

std::shared_ptr<Engine> NewExecRunner() {
  return std::make_shared<ExecRunner>();
}

util::Status ExecRunner::Write(util::ContextPtr, std::string_view) {
  return util::Fail(ErrInputNotSupported);
}

util::Status ExecRunner::Close() {
  std::shared_ptr<platform::Child> child;
  {
    std::lock_guard lk(mu);
    closed = true;
    child = cmd;
  }
  // A child still starting is killed by Run once it has started, since closed is set.
  if (child && child->Started()) (void)child->Kill();
  return util::Ok();
}

void ExecRunner::SetLineCoalescing(LineCoalescingPolicy policy) {
  std::lock_guard lk(mu);
  lineCoalescing = std::move(policy);
}

engine::ProcessRef ExecRunner::ProcessRef() {
  std::lock_guard lk(mu);
  engine::ProcessRef ref;
  ref.RootPID = cmd ? cmd->Pid() : 0;
  ref.ExecutionID = executionID;
  ref.Command = command;
  ref.CWD = cwd;
  ref.Source = "exec";
  return ref;
}

void ExecRunner::clear() {
  std::shared_ptr<platform::Child> child;
  std::lock_guard lk(mu);
  child.swap(cmd);  // released after the lock: the last owner stops and reaps the child
  executionID.clear();
  command.clear();
  cwd.clear();
}

util::Status ExecRunner::Run(util::ContextPtr ctx, ExecRequest req, EventSink sink) {
  if (req.SessionID.empty()) return util::Fail("session id is required");
  if (req.Command.empty()) return util::Fail("command is required");
  if (!ctx) ctx = util::Background();

  std::string dir = req.CWD;
  if (dir.empty()) {
    std::error_code ec;
    auto cur = std::filesystem::current_path(ec);
    if (ec) {
      return util::Fail(
          util::Wrap("get working directory", util::Error::FromErrno(ec.value(), "getwd", "")));
    }
    dir = cur.string();
  }
  const std::string execID = "exec-" + std::to_string(util::MonotonicUnixNano());
  // Every event of the run passes the pump, so they reach the sink in the order they were
  // made; Run returns only once the sink has had them all.
  LineCoalescingPolicy policy;
  {
    std::lock_guard lk(mu);
    policy = lineCoalescing;
  }
  OutputPumpFinisher pumpScope{OutputPump::Start(std::move(sink), std::move(policy), pumpLimits)};
  OutputPump& pump = *pumpScope.pump;
  sink = pump.Sink();
  protocol::RuntimeMeta meta;
  meta.ExecutionID = execID;
  meta.Command = req.Command;
  meta.CWD = dir;
  const std::string& sid = req.SessionID;
  auto stamped = [&](protocol::EventPtr ev) { return protocol::ApplyRuntimeMeta(ev, meta); };
  auto execLog = [&](std::string msg, std::string stream, std::string phase,
                     std::optional<int64_t> code) {
    sendEvent(sink, protocol::MakeExecutionLogEvent(sid, execID, std::move(msg), std::move(stream),
                                                    std::move(phase), code));
  };

  std::shared_ptr<platform::Child> child = newShellCommand(ctx, req.Command, req.Mode);
  child->Options().Dir = dir;
  auto out = child->StdoutPipe();
  if (!out) return util::Fail(util::Wrap("create stdout pipe", out.error()));
  auto errPipe = child->StderrPipe();
  if (!errPipe) return util::Fail(util::Wrap("create stderr pipe", errPipe.error()));

  sendEvent(sink, stamped(protocol::MakeEvent(
                      protocol::NewSessionStateEvent(sid, "active", "command started"))));
  auto finished = [&] {
    sendEvent(sink, stamped(protocol::MakeEvent(
                        protocol::NewSessionStateEvent(sid, "closed", "command finished"))));
  };
  {
    std::lock_guard lk(mu);
    if (closed) {
      // Stopped before the command started: it never runs.
      finished();
      return util::Ok();
    }
    cmd = child;  // so that a Close while it starts finds it
  }

  if (auto st = child->Start(); !st) {
    std::string text = "start command: " + st.error().Message();
    execLog(req.Command, "", "started", std::nullopt);
    execLog(text, "stderr", "stderr", std::nullopt);
    execLog("", "", "finished", -1);
    sendEvent(sink, stamped(protocol::MakeEvent(protocol::NewErrorEvent(sid, text, ""))));
    clear();
    return util::Fail(util::Wrap("start command", st.error()));
  }
  execLog(req.Command, "", "started", std::nullopt);
  bool closedWhileStarting;
  {
    std::lock_guard lk(mu);
    executionID = execID;
    command = req.Command;
    cwd = dir;
    closedWhileStarting = closed;
  }
  if (closedWhileStarting) (void)child->Kill();

  // Nothing the command wrote is lost: the readers read to the end of their streams, and only
  // a stream still open a grace after the exit is cut short (what was written is still read).
  std::shared_ptr<platform::PipeReader> pipes[2] = {*out, *errPipe};
  const char* streams[2] = {"stdout", "stderr"};
  std::mutex doneMu;
  std::condition_variable doneCv;
  int readersDone = 0;
  std::thread readers[2];
  for (int i = 0; i < 2; ++i) {
    readers[i] = std::thread([&, i] {
      util::SetCurrentThreadName("q-exec-read");
      std::string stream = streams[i];
      logx::Recover("pty", "exec runner " + stream + " reader panic",
                    [&] { streamOutput(*pipes[i], sid, execID, stream, pump); });
      std::lock_guard lk(doneMu);
      ++readersDone;
      doneCv.notify_all();
    });
  }
  auto waited = child->Wait();
  {
    std::unique_lock lk(doneMu);
    if (!doneCv.wait_for(lk, timings.outputGrace, [&] { return readersDone == 2; })) {
      lk.unlock();
      // Held open by processes that left the command's group: end them, then take what the
      // pipes hold and stop.
      (void)child->KillTree();
      for (const auto& p : pipes) p->StopWaiting();
    }
  }
  for (auto& t : readers) t.join();

  bool wasClosed;
  {
    std::lock_guard lk(mu);
    wasClosed = closed;
  }
  int64_t code = 0;
  std::string message;
  if (!waited) {
    code = -1;
    message = waited.error().Message();
    if (waited.error().Is(platform::kErrExitStatus)) {
      code = child->ExitCode().value_or(-1);
      message = "command exited with code " + std::to_string(code);
    }
  }
  execLog("", "", "finished", code);
  // Any exit after Close is the end the user asked for, not a failure.
  if (!waited && !wasClosed) {
    sendEvent(sink, stamped(protocol::MakeEvent(protocol::NewErrorEvent(sid, message, ""))));
    sendEvent(sink, stamped(protocol::MakeEvent(protocol::NewSessionStateEvent(
                        sid, "closed", "command finished with error"))));
    clear();
    return waited;
  }
  finished();
  clear();
  return util::Ok();
}

}  // namespace quarvel::engine
