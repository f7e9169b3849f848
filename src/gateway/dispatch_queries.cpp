// Runtime queries of one connection: information about the session's agent, the process tree
// of the running runner, and the captured output of one of its processes.

#include "gateway/dispatch_internal.h"
#include "logx/logx.h"
#include "protocol/catalog_events.h"
#include "session/process_tree.h"
#include "session/runtime_info.h"
#include "session/service.h"
#include "util/quote.h"

namespace quarvel::gateway::dispatch_detail {

namespace {

const std::string kNoExecutionLog = "该进程没有可用的终端执行日志";

bool isTerminalExecutionNotFound(const util::Error& err, std::string_view executionID,
                                 std::string_view sessionID) {
  if (executionID.empty() || sessionID.empty()) return false;
  return err.Message().find(fmt::format("terminal execution {} not found for session {}",
                                        executionID, sessionID)) != std::string::npos;
}

}  // namespace

std::shared_ptr<session::Service> clientDispatcher::selectedSessionService() const {
  auto [svc, rt] = selection();
  return svc ? svc->Session() : nullptr;
}

void clientDispatcher::handleRuntimeInfo(const protocol::RuntimeInfoRequestEvent& req) {
  const std::string cwd = util::TrimSpace(req.CWD).empty() ? "." : req.CWD;
  auto svc = selectedSessionService();
  auto result =
      session::BuildRuntimeInfoResult(conn_->Context(), selected(), req.Query, cwd, svc.get());
  if (!result) {
    logx::Warn("ws", "build runtime info failed: connectionID={} sessionID={} remoteAddr={} err={}",
               connectionID_, selected(), remoteAddr_, result.error().Message());
    emitSelectedError(result.error().Message());
    return;
  }
  emitEvent(std::move(*result));
}

void clientDispatcher::handleRuntimeProcessList() {
  auto svc = selectedSessionService();
  auto tree = session::ActiveProcessTree(conn_->Context(), svc.get());
  if (tree.Err) {
    logx::Warn("ws",
               "build runtime process list failed: connectionID={} sessionID={} remoteAddr={} "
               "err={}",
               connectionID_, selected(), remoteAddr_, tree.Err->Message());
    emitSelectedError(tree.Err->Message());
    return;
  }
  std::string msg = tree.Items.empty() ? "当前没有活跃的后台进程" : "";
  emitEvent(protocol::NewRuntimeProcessListResultEvent(selected(), tree.RootPID,
                                                       std::move(tree.Items), std::move(msg)));
}

util::Result<std::pair<protocol::TerminalExecution, std::string>>
clientDispatcher::loadRuntimeProcessExecution(const protocol::RuntimeProcessItem& item) {
  using R = std::pair<protocol::TerminalExecution, std::string>;
  const std::string sessionID = selectedTrimmed();
  if (sessionID.empty()) return util::Fail(util::Error("session ID is required"));
  const std::string executionID(util::TrimSpace(item.ExecutionID));
  if (executionID.empty()) return R{{}, kNoExecutionLog};
  if (!h_.SessionStore) return util::Fail(util::Error("session store unavailable"));
  auto* executions = data::StoreAs<data::SessionTerminalExecutionStore>(h_.SessionStore.get());
  if (!executions) {
    return util::Fail(util::Error(fmt::format(
        "runtime_process_log_get requires session terminal execution store for session {}",
        sessionID)));
  }
  auto got = executions->GetSessionTerminalExecution(util::WithoutCancel(conn_->Context()),
                                                     {sessionID, executionID, true});
  if (!got) {
    if (isTerminalExecutionNotFound(got.error(), executionID, sessionID)) {
      return R{{}, kNoExecutionLog};
    }
    return util::Fail(got.error());
  }
  const auto& exec = got->TerminalExecution;
  const bool blank = util::TrimSpace(exec.Stdout).empty() && util::TrimSpace(exec.Stderr).empty();
  return R{exec, blank ? "该进程暂无已捕获的 stdout / stderr" : ""};
}

void clientDispatcher::handleRuntimeProcessLogGet(
    const protocol::RuntimeProcessLogRequestEvent& req) {
  if (req.PID <= 0) {
    emitSelectedError("pid 必须为正整数");
    return;
  }
  auto svc = selectedSessionService();
  auto tree = session::ActiveProcessTree(conn_->Context(), svc.get());
  if (tree.Err) {
    logx::Warn("ws",
               "load runtime process before log failed: connectionID={} sessionID={} "
               "remoteAddr={} pid={} err={}",
               connectionID_, selected(), remoteAddr_, req.PID, tree.Err->Message());
    emitSelectedError(tree.Err->Message());
    return;
  }
  const protocol::RuntimeProcessItem* item = nullptr;
  for (const auto& candidate : tree.Items) {
    if (candidate.PID == req.PID) {
      item = &candidate;
      break;
    }
  }
  if (!item) {
    emitSelectedError("指定进程不存在或已退出");
    return;
  }
  auto loaded = loadRuntimeProcessExecution(*item);
  if (!loaded) {
    logx::Warn("ws",
               "load runtime process log failed: connectionID={} sessionID={} remoteAddr={} "
               "pid={} executionID={} err={}",
               connectionID_, selected(), remoteAddr_, req.PID, util::Quote(item->ExecutionID),
               loaded.error().Message());
    emitSelectedError(loaded.error().Message(), "runtime_process_log_unavailable");
    return;
  }
  auto& [exec, msg] = *loaded;
  emitEvent(protocol::NewRuntimeProcessLogResultEvent(
      selected(), item->PID, item->ExecutionID, firstNonEmptyString({exec.Command, item->Command}),
      firstNonEmptyString({exec.CWD, item->CWD}), item->Source, exec.Stdout, exec.Stderr, msg));
}

}  // namespace quarvel::gateway::dispatch_detail
