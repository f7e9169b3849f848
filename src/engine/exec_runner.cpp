#include "engine/exec_runner.h"

#include <filesystem>
#include <thread>

#include "engine/command_builders.h"
#include "engine/generic_parser.h"
#include "engine/line_reader.h"
#include "logx/logx.h"
#include "protocol/run_events.h"
#include "protocol/session_events.h"
#include "util/clock.h"

namespace quarvel::engine {

namespace {

protocol::RuntimeMeta executionOnly(const std::string& executionID) {
  protocol::RuntimeMeta m;
  m.ExecutionID = executionID;
  return m;
}

// Every parsed event carries the run's execution id; a log without a phase gets the stream's.
protocol::EventPtr attachExecutionMeta(const protocol::EventPtr& event,
                                       const std::string& executionID, const std::string& stream) {
  protocol::EventPtr ev = event;
  if (const auto* log = ev->Get<protocol::LogEvent>(); log && log->Phase.empty()) {
    protocol::LogEvent copy = *log;
    copy.Phase = stream;
    ev = protocol::MakeEvent(std::move(copy));
  }
  return protocol::ApplyRuntimeMeta(ev, executionOnly(executionID));
}

void streamOutput(platform::Reader& reader, const std::string& sessionID,
                  const std::string& executionID, const std::string& stream,
                  const EventSink& sink) {
  GenericParser parser = NewGenericParser();
  auto st = forEachLine(reader, [&](std::string_view line) {
    for (const auto& ev : parser.ParseLine(line, sessionID, stream)) {
      sendEvent(sink, attachExecutionMeta(ev, executionID, stream));
    }
    return util::Ok();
  });
  for (const auto& ev : parser.Flush(sessionID, stream)) {
    sendEvent(sink, attachExecutionMeta(ev, executionID, stream));
  }
  if (!st) {
    auto err =
        protocol::NewErrorEvent(sessionID, "read " + stream + ": " + st.error().Message(), "");
    sendEvent(sink, protocol::ApplyRuntimeMeta(protocol::MakeEvent(std::move(err)),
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
    child = cmd;
  }
  if (child && child->Started()) (void)child->Kill();
  return util::Ok();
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
  std::lock_guard lk(mu);
  cmd.reset();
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
  protocol::RuntimeMeta meta;
  meta.ExecutionID = execID;
  meta.Command = req.Command;
  meta.CWD = dir;
  const std::string& sid = req.SessionID;
  auto stamped = [&](protocol::EventPtr ev) { return protocol::ApplyRuntimeMeta(ev, meta); };
  auto execLog = [&](std::string msg, std::string stream, std::string phase,
                     std::optional<int64_t> code) {
    sendEvent(sink, protocol::MakeEvent(protocol::NewExecutionLogEvent(
                        sid, execID, std::move(msg), std::move(stream), std::move(phase), code)));
  };

  std::shared_ptr<platform::Child> child = newShellCommand(ctx, req.Command, req.Mode);
  child->Spec().Dir = dir;
  auto out = child->StdoutPipe();
  if (!out) return util::Fail(util::Wrap("create stdout pipe", out.error()));
  auto errPipe = child->StderrPipe();
  if (!errPipe) return util::Fail(util::Wrap("create stderr pipe", errPipe.error()));

  sendEvent(sink, stamped(protocol::MakeEvent(
                      protocol::NewSessionStateEvent(sid, "active", "command started"))));

  if (auto st = child->Start(); !st) {
    std::string text = "start command: " + st.error().Message();
    execLog(req.Command, "", "started", std::nullopt);
    execLog(text, "stderr", "stderr", std::nullopt);
    execLog("", "", "finished", -1);
    sendEvent(sink, stamped(protocol::MakeEvent(protocol::NewErrorEvent(sid, text, ""))));
    return util::Fail(util::Wrap("start command", st.error()));
  }
  execLog(req.Command, "", "started", std::nullopt);
  {
    std::lock_guard lk(mu);
    cmd = child;
    executionID = execID;
    command = req.Command;
    cwd = dir;
  }

  // The read ends stay open until both readers reach the end of their streams, so nothing the
  // command wrote is lost; a killed process group ends them.
  std::shared_ptr<platform::PipeReader> stdoutPipe = *out, stderrPipe = *errPipe;
  auto reader = [&](std::shared_ptr<platform::PipeReader> pipe, std::string stream) {
    return std::thread([&, pipe, stream] {
      logx::Recover("pty", "exec runner " + stream + " reader panic",
                    [&] { streamOutput(*pipe, sid, execID, stream, sink); });
    });
  };
  std::thread outReader = reader(stdoutPipe, "stdout");
  std::thread errReader = reader(stderrPipe, "stderr");
  outReader.join();
  errReader.join();
  auto waited = child->Wait();

  if (!waited) {
    int64_t code = -1;
    std::string message = waited.error().Message();
    if (waited.error().Is(platform::kErrExitStatus)) {
      code = child->ExitCode().value_or(-1);
      message = "command exited with code " + std::to_string(code);
    }
    execLog("", "", "finished", code);
    sendEvent(sink, stamped(protocol::MakeEvent(protocol::NewErrorEvent(sid, message, ""))));
    sendEvent(sink, stamped(protocol::MakeEvent(protocol::NewSessionStateEvent(
                        sid, "closed", "command finished with error"))));
    clear();
    return waited;
  }
  execLog("", "", "finished", 0);
  sendEvent(sink, stamped(protocol::MakeEvent(
                      protocol::NewSessionStateEvent(sid, "closed", "command finished"))));
  clear();
  return util::Ok();
}

}  // namespace quarvel::engine
