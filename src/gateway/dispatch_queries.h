#pragma once
// Runtime queries of a connection (runtime_info, runtime_process_list, runtime_process_log_get):
// information about the selected session's agent, the process tree of its running runner, and
// the captured output of one of its processes.

#include <string>
#include <utility>

#include "gateway/action_context.h"
#include "gateway/android_service.h"
#include "protocol/records.h"
#include "protocol/requests.h"

namespace quarvel::data {
class Store;
}

namespace quarvel::gateway {

class QueryActions {
 public:
  // store may be null (no session store); android too (the doctor then asks the driver).
  QueryActions(ActionContext& ctx, data::Store* store,
               std::shared_ptr<AndroidService> android = nullptr)
      : ctx_(ctx), store_(store), android_(std::move(android)) {}

  void RuntimeInfo(const protocol::RuntimeInfoRequestEvent& req);
  void ProcessList();
  void ProcessLogGet(const protocol::RuntimeProcessLogRequestEvent& req);

 private:
  util::Result<std::pair<protocol::TerminalExecution, std::string>> loadExecution(
      const protocol::RuntimeProcessItem& item);

  ActionContext& ctx_;
  data::Store* store_;
  const std::shared_ptr<AndroidService> android_;
};

}  // namespace quarvel::gateway
