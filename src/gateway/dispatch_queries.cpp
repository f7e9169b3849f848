// Runtime queries of one connection: information about the session's agent, the process tree
// of the running runner, and the captured output of one of its processes.

#include "gateway/dispatch_queries.h"

#include "data/store.h"
#include "gateway/native_bridge.h"
#include "logx/logx.h"
#include "protocol/catalog_events.h"
#include "session/process_tree.h"
#include "session/runtime_info.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::gateway {

namespace {

// This text goes out as the message of an ordinary log result, not as an error. loadExecution uses
// it both for a process item without an execution ID and for an execution that the store does not
// know.
const std::string kNoExecutionLog = "该进程没有可用的终端执行日志";

// Recognises a lookup that found nothing by the wording of the store's error. The two texts have
// to stay in step: if the store words it differently, a process without a recorded execution is
// reported as a failure and no longer as an empty log.
bool isTerminalExecutionNotFound(const util::Error& err, std::string_view executionID,
                                 std::string_view sessionID) {
  if (executionID.empty() || sessionID.empty()) return false;
  return err.Message().find(fmt::format("terminal execution {} not found for session {}",
                                        executionID, sessionID)) != std::string::npos;
}

}  // namespace

void QueryActions::RuntimeInfo(const protocol::RuntimeInfoRequestEvent& req) {
  // A blank directory becomes "."; any other one is passed on as sent, with its surrounding
  // blanks.
  const std::string cwd = util::TrimSpace(req.CWD).empty() ? "." : req.CWD;
  auto svc = ctx_.SelectedService();
  session::RuntimeInfoOptions opts;
  opts.detectStatus = statusDetector(android_);
  auto result = session::BuildRuntimeInfoResult(ctx_.Context(), ctx_.SelectedSessionID(), req.Query,
                                                cwd, svc ? svc->View() : nullptr, opts);
  if (!result) {
    logx::Warn("ws", "build runtime info failed: {} err={}", ctx_.Log(), result.error().Message());
    ctx_.EmitSelectedError(result.error().Message());
    return;
  }
  ctx_.EmitEvent(std::move(*result));
}

void QueryActions::ProcessList() {
  auto svc = ctx_.SelectedService();
  // The tree reports its failure in Err, so Err is tested before Items and RootPID are used.
  auto tree = session::ActiveProcessTree(ctx_.Context(), svc ? svc->View() : nullptr);
  if (tree.Err) {
    logx::Warn("ws",
               "build runtime process list failed: {} "
               "err={}",
               ctx_.Log(), tree.Err->Message());
    ctx_.EmitSelectedError(tree.Err->Message());
    return;
  }
  // An empty tree is a success: the client gets a result without items, and this message explains
  // the empty list.
  std::string msg = tree.Items.empty() ? "当前没有活跃的后台进程" : "";
  ctx_.EmitEvent(protocol::NewRuntimeProcessListResultEvent(ctx_.SelectedSessionID(), tree.RootPID,
                                                            std::move(tree.Items), std::move(msg)));
}

// Looks up the stored output of one process item, with three outcomes. It fails if the lookup
// cannot be made or breaks; it returns a default execution with kNoExecutionLog if nothing was
// recorded; otherwise it returns the execution, with a message only when both streams are blank.
// ProcessLogGet turns the first into a coded error and the other two into a log result.
util::Result<std::pair<protocol::TerminalExecution, std::string>> QueryActions::loadExecution(
    const protocol::RuntimeProcessItem& item) {
  using R = std::pair<protocol::TerminalExecution, std::string>;
  const std::string sessionID = ctx_.SelectedTrimmed();
  if (sessionID.empty()) return util::Fail(util::Error("session ID is required"));
  const std::string executionID(util::TrimSpace(item.ExecutionID));
  // Tested before the store, so a process without an execution ID gets its answer even when store_
  // is null.
  if (executionID.empty()) return R{{}, kNoExecutionLog};
  if (!store_) return util::Fail(util::Error("session store unavailable"));
  auto* executions = data::StoreAs<data::SessionTerminalExecutionStore>(store_);
  if (!executions) {
    return util::Fail(util::Error(fmt::format(
        "runtime_process_log_get requires session terminal execution store for session {}",
        sessionID)));
  }
  auto got = executions->GetSessionTerminalExecution(util::WithoutCancel(ctx_.Context()),
                                                     {sessionID, executionID, true});
  if (!got) {
    if (isTerminalExecutionNotFound(got.error(), executionID, sessionID)) {
      return R{{}, kNoExecutionLog};
    }
    return util::Fail(got.error());
  }
  const auto& exec = got->TerminalExecution;
  std::string out, err;
  // Whitespace alone counts as no output: a stdout of "\n" with an empty stderr gives the message,
  // while exec still carries the streams as stored.
  const bool blank = util::TrimSpace(exec.Stdout.Flat(out)).empty() &&
                     util::TrimSpace(exec.Stderr.Flat(err)).empty();
  return R{exec, blank ? "该进程暂无已捕获的 stdout / stderr" : ""};
}

void QueryActions::ProcessLogGet(const protocol::RuntimeProcessLogRequestEvent& req) {
  // A request without a pid arrives as 0 and ends here too, before the process tree is read.
  if (req.PID <= 0) {
    ctx_.EmitSelectedError("pid 必须为正整数");
    return;
  }
  auto svc = ctx_.SelectedService();
  auto tree = session::ActiveProcessTree(ctx_.Context(), svc ? svc->View() : nullptr);
  if (tree.Err) {
    logx::Warn("ws",
               "load runtime process before log failed: {}"
               " pid={} err={}",
               ctx_.Log(), req.PID, tree.Err->Message());
    ctx_.EmitSelectedError(tree.Err->Message());
    return;
  }
  // Points into tree.Items, so tree must stay in place and unchanged until the event has been
  // built.
  const protocol::RuntimeProcessItem* item = nullptr;
  for (const auto& candidate : tree.Items) {
    if (candidate.PID == req.PID) {
      item = &candidate;
      break;
    }
  }
  if (!item) {
    ctx_.EmitSelectedError("指定进程不存在或已退出");
    return;
  }
  auto loaded = loadExecution(*item);
  if (!loaded) {
    logx::Warn("ws",
               "load runtime process log failed: {} "
               "pid={} executionID={} err={}",
               ctx_.Log(), req.PID, util::Quote(item->ExecutionID), loaded.error().Message());
    ctx_.EmitSelectedError(loaded.error().Message(), "runtime_process_log_unavailable");
    return;
  }
  // When no execution was found exec is a default value, and the command and directory then come
  // from the process item.
  auto& [exec, msg] = *loaded;
  ctx_.EmitEvent(protocol::NewRuntimeProcessLogResultEvent(
      ctx_.SelectedSessionID(), item->PID, item->ExecutionID,
      firstNonEmptyString({exec.Command, item->Command}),
      firstNonEmptyString({exec.CWD, item->CWD}), item->Source, exec.Stdout.str(),
      exec.Stderr.str(), msg));
}

}  // namespace quarvel::gateway
