#pragma once
// The session actions of a connection: the session list (cached per filter, one read at a time,
// later requests coalesced behind it, follow-up actions run on its result), session create and
// delete, and the update of the selected session's context. Slow reads run on background tasks;
// their results come back through queues that the connection loop pops with the Apply calls,
// so the connection's session bookkeeping is touched by the loop's task alone.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "data/records.h"
#include "gateway/action_context.h"
#include "gateway/connection_records.h"
#include "gateway/loop_queue.h"
#include "protocol/requests.h"
#include "util/clock.h"
#include "util/error.h"

namespace quarvel::data {
class Store;
}

namespace quarvel::gateway {

class NativeBridge;
class HandlerProjectionWriter;
class RuntimeSessionRegistry;
class SessionTimelineLocks;

struct sessionListResult {
  std::string actionKey;
  uint64_t sequence = 0;
  std::string filterCWD;
  uint64_t generation = 0;
  std::vector<data::SessionSummary> items;
  std::optional<util::Error> err;
};
using postSessionListAction = std::function<void(const sessionListResult&)>;

// What the session actions read from and act through, besides the action context.
struct SessionSources {
  std::shared_ptr<ConnectionRecords> records;
  std::shared_ptr<data::Store> store;  // may be null (no session store)
  const util::Clock* clock;            // of the events' times and the list cache's age
  NativeBridge& bridge;
  RuntimeSessionRegistry& runtimes;
  HandlerProjectionWriter& writer;
  SessionTimelineLocks& timelineLocks;
  // The server's session-list generation: a cached list of an older one is out of date.
  std::function<uint64_t()> listGeneration;
};

class SessionActions {
 public:
  SessionActions(ActionContext& ctx, SessionSources sources, std::shared_ptr<loopWaker> waker);

  void List(const protocol::SessionListRequestEvent& req);
  void Create(const protocol::SessionCreateRequestEvent& req);
  void Delete(const protocol::SessionDeleteRequestEvent& req);
  void ContextUpdate(const protocol::SessionContextUpdateRequestEvent& req);

  // A session list with the current filter and no follow-up (the greeting's, an ignored
  // auto-bind's).
  void RefreshList() { startList(filterCWD_, nullptr); }
  // The working-directory filter of the last applied session list.
  const std::string& FilterCWD() const { return filterCWD_; }

  // The connection loop's calls: each applies the next result of its queue when there is one,
  // and says whether there was.
  bool ApplyListResult();

 private:
  void startList(const std::string& filterCWD, postSessionListAction after);
  void applyList(sessionListResult result);
  void drainPendingList();
  void selectFallbackAfterDelete(const std::string& deletedID, const sessionListResult& result);
  // Sends the newest limit rows of the stored session as its history window.
  void emitStoredSessionWindow(const std::string& sessionID, int limit);

  ActionContext& ctx_;
  SessionSources d_;
  loopQueue<sessionListResult> listCh_;

  // The working-directory filter of the last applied list, the cache of the last list read and
  // the coalescing of the lists asked for while one is read.
  std::string filterCWD_;
  struct listCache {
    std::string cwd;
    uint64_t generation = 0;
    std::optional<util::Time> createdAt;
    std::vector<data::SessionSummary> items;
  } listCache_;
  struct pendingList {
    std::string filterCWD;
    std::vector<postSessionListAction> actions;
  };
  std::optional<pendingList> pendingList_;
  std::map<std::string, std::vector<postSessionListAction>> postListActions_;
  uint64_t latestListSequence_ = 0;
  std::set<std::string> listInFlight_;
};

}  // namespace quarvel::gateway
