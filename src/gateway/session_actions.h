#pragma once
// The session actions of a connection: the session list (cached per filter, one read at a time,
// later requests coalesced behind it, follow-up actions run on its result), session load and
// resume with the pending session switch they lead to, session create and delete, and the
// update of the selected session's context. Slow reads run on background tasks; their results
// come back through queues that the connection loop pops with the Apply calls, so the
// connection's session bookkeeping is touched by the loop's task alone.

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
#include "gateway/projection_snapshots.h"
#include "gateway/runtime_registry.h"
#include "protocol/requests.h"
#include "util/clock.h"
#include "util/error.h"

namespace quarvel::data {
class Store;
}

namespace quarvel::gateway {

class ActionTargets;
class NativeBridge;
class HandlerProjectionWriter;
class PageQueries;
class SessionTimelineLocks;
struct gatewayAsyncActionOptions;

struct sessionListResult {
  std::string actionKey;
  uint64_t sequence = 0;
  std::string filterCWD;
  uint64_t generation = 0;
  std::vector<data::SessionSummary> items;
  std::optional<util::Error> err;
};
using postSessionListAction = std::function<void(const sessionListResult&)>;

// The history a session load or resume starts from, read on its background task.
struct switchHistoryRead {
  data::SessionRecord record;
  // True when the store served a history window: record is the window's record.
  data::SessionHistoryWindow historyWindow;
  bool historyWindowOK = false;
  std::optional<util::Error> err;
};
// A window of the newest limit rows; without one, the whole record when wholeRecordAllowed (a
// live runtime) or the session is a native mirror, else the error that no window is available.
void readSwitchHistory(ConnectionRecords& records, const std::string& id, int limit,
                       bool wholeRecordAllowed, switchHistoryRead& into);

// The runtime metadata a timeline's runtime hands to the live service.
protocol::RuntimeMeta runtimeMetaOfProjection(const data::SessionRuntime& r);

struct sessionLoadResult : switchHistoryRead {
  std::string actionKey;
  uint64_t sequence = 0;
  std::string previousSessionID;
  std::string sessionID;  // the trimmed requested id
  int limit = 0;
  sessionLoadTracePtr trace;
  bool activeRuntimeLoad = false;
};

struct sessionResumeResult : switchHistoryRead {
  std::string actionKey;
  uint64_t sequence = 0;
  std::string previousSessionID;            // the trimmed selected id when the request arrived
  protocol::SessionResumeRequestEvent req;  // its sessionId is the resume's target
  int resumeHistoryLimit = 0;
  bool activeRuntimeResume = false;
  // The live session the history was read against (none when there was none), and the cursor
  // of its newest event whose change the history holds: the replay starts after it.
  RuntimeSessionPtr historyRuntime;
  int64_t historyCursor = 0;
};

// What the session actions read from and act through, besides the action context.
struct SessionSources {
  std::shared_ptr<ConnectionRecords> records;
  std::shared_ptr<data::Store> store;  // may be null (no session store)
  const util::Clock* clock;            // of the events' times and the list cache's age
  const util::Clock& timerClock;       // of a load's trace
  NativeBridge& bridge;
  RuntimeSessionRegistry& runtimes;
  HandlerProjectionWriter& writer;
  SessionTimelineLocks& timelineLocks;
  // The server's session-list generation: a cached list of an older one is out of date.
  std::function<uint64_t()> listGeneration;
  // The selected session id; safe from any task (for the log line of a failed background read).
  std::function<std::string()> selectedSessionID;
  // The stored projection of a session merged with its live timeline.
  std::function<data::ProjectionSnapshot(const std::string&, data::ProjectionSnapshot)> mergeLive;
  // Starts a single-flight background action of the server with ctx; false when one with its
  // key still runs (its OnBusy then answers) or the server is closing.
  std::function<bool(const util::ContextPtr&, gatewayAsyncActionOptions)> startAsync;
};

class SessionActions {
 public:
  // targets installs a resumed session's event sink; pages sends the context-window usage.
  SessionActions(ActionContext& ctx, SessionSources sources, ActionTargets& targets,
                 PageQueries& pages, std::shared_ptr<loopWaker> waker);

  void List(const protocol::SessionListRequestEvent& req);
  void Load(const protocol::SessionLoadRequestEvent& req);
  void Resume(const protocol::SessionResumeRequestEvent& req);
  void Create(const protocol::SessionCreateRequestEvent& req);
  void Delete(const protocol::SessionDeleteRequestEvent& req);
  void ContextUpdate(const protocol::SessionContextUpdateRequestEvent& req);

  // A session list with the current filter and no follow-up (the greeting's, an ignored
  // auto-bind's).
  void RefreshList() { startList(filterCWD_, nullptr); }
  // The working-directory filter of the last applied session list.
  const std::string& FilterCWD() const { return filterCWD_; }

  // The session a pending switch (a load or resume not yet applied) selects; empty when none.
  const std::string& PendingSwitchTarget() const { return pendingSwitchTarget_; }
  // True when a result or request for sessionID may still be applied: it is the selected
  // session or the target of the pending switch (else logged with label and dropped).
  bool TargetIsCurrentSession(const std::string& sessionID, std::string_view label) const;

  // The connection loop's calls: each applies the next result of its queue when there is one,
  // and says whether there was.
  bool ApplyListResult();
  bool ApplyLoadResult();
  bool ApplyResumeResult();

 private:
  void startList(const std::string& filterCWD, postSessionListAction after);
  void applyList(sessionListResult result);
  void drainPendingList();
  void applyLoad(sessionLoadResult result);
  void applyResume(sessionResumeResult result);
  bool switchPending() const { return !pendingSwitchTarget_.empty(); }
  void clearPendingSwitch(const std::string& sessionID);
  // The rows of a load's or resume's history window: the requested count, a default below 1.
  static int switchHistoryLimit(int64_t requested);
  // The projection a switch shows, built from the stored one: merged with the live timeline over
  // a history window, else rebuilt for the service.
  data::ProjectionSnapshot buildSwitchProjection(const std::string& id,
                                                 const RuntimeServicePtr& svc,
                                                 const data::ProjectionSnapshot& stored,
                                                 bool window);
  // What of built is shown: a mirror's merge with the stored one; for other sessions built, with
  // the stored rows when built has fewer.
  static data::ProjectionSnapshot shownSwitchProjection(const std::string& id,
                                                        const RuntimeServicePtr& svc,
                                                        const data::ProjectionSnapshot& stored,
                                                        data::ProjectionSnapshot built);
  // Sends the switch's history at the session's latest event cursor: the window read (with
  // record as its record), else the newest limit rows of record; the count of window rows sent
  // (0 without a window).
  size_t emitSwitchHistory(switchHistoryRead& read, const data::SessionRecord& record,
                           bool runtimeAlive, int limit, int64_t latestCursor);
  void selectFallbackAfterDelete(const std::string& deletedID, const sessionListResult& result);
  // Sends the newest limit rows of the stored session as its history window.
  void emitStoredSessionWindow(const std::string& sessionID, int limit);

  ActionContext& ctx_;
  SessionSources d_;
  ActionTargets& targets_;
  PageQueries& pages_;
  loopQueue<sessionListResult> listCh_;
  loopQueue<sessionLoadResult> loadCh_;
  loopQueue<sessionResumeResult> resumeCh_;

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

  // The loads and resumes in flight and the switch the newest of them leads to.
  std::set<std::string> loadInFlight_;
  std::set<std::string> resumeInFlight_;
  std::string pendingSwitchTarget_;
  uint64_t latestSwitchSequence_ = 0;
};

}  // namespace quarvel::gateway
