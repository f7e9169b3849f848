#pragma once
// The page and context queries of a connection: history, diff and terminal pages of a session,
// the session's context (enabled skills and memories), the running agent's context-window usage
// and the task snapshot. Pages and the context are read on background tasks; each answer goes
// to the asking connection only.

#include <memory>
#include <string>
#include <string_view>

#include "gateway/action_context.h"
#include "gateway/connection_records.h"
#include "gateway/runtime_registry.h"
#include "protocol/requests.h"
#include "util/clock.h"
#include "util/duration.h"

namespace quarvel::data {
class Store;
}

namespace quarvel::gateway {

class AsyncEventActions;

// Rows of a history window a load, resume or delta sends when it asks for no other number.
inline constexpr int kSessionResumeHistoryLimit = 120;
// The largest payload of one answer that a relay carries.
inline constexpr int kRelaySafePayloadBudgetBytes = 6291456;

// What the background queries of a connection read from and answer through.
struct QuerySources {
  std::shared_ptr<ConnectionRecords> records;
  AsyncEventActions& async;
  RuntimeSessionRegistry& runtimes;
  std::shared_ptr<data::Store> store;  // may be null (no session store)
  const util::Clock* clock;            // of the events' times
};

class PageQueries {
 public:
  // timerClock and usageQueryTimeout: the deadline of a context-window usage query.
  PageQueries(ActionContext& ctx, QuerySources sources, const util::Clock& timerClock,
              util::Duration usageQueryTimeout)
      : ctx_(ctx),
        d_(std::move(sources)),
        timerClock_(timerClock),
        usageQueryTimeout_(usageQueryTimeout) {}

  void HistoryPage(const protocol::SessionHistoryPageRequestEvent& req);
  void DiffPage(const protocol::SessionDiffPageRequestEvent& req);
  void TerminalRange(const protocol::SessionTerminalRangeRequestEvent& req);
  void TerminalExecutionPage(const protocol::SessionTerminalExecutionPageRequestEvent& req);
  void ContextGet();
  void ContextWindowUsage(const protocol::ContextWindowUsageRequestEvent& req);
  void TaskSnapshotGet();

  // Sends the running agent's context-window usage for the session when it is known.
  void EmitContextWindowUsageIfAvailable(const std::string& sessionID,
                                         const RuntimeServicePtr& service);
  // The task snapshot of the selected session, then its AI status when it is an AI session.
  void EmitTaskSnapshotAndStatus(std::string_view reason, bool syncing);

 private:
  // The page's target after the checks (empty when the request was answered or dropped).
  std::string pageTarget(std::string_view action, const std::string& requested, bool storeFirst);

  ActionContext& ctx_;
  QuerySources d_;
  const util::Clock& timerClock_;
  const util::Duration usageQueryTimeout_;
};

}  // namespace quarvel::gateway
