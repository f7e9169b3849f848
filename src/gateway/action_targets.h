#pragma once
// The session an action of the exec and decision families works on, and the steps those actions
// share on it: its live session, runtime service and runtime-event sink, the timeline the action
// changes, the user's rows, stored images, the skill and memory blocks, and the transient resume
// notice.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/records.h"
#include "gateway/action_context.h"
#include "gateway/connection_records.h"
#include "gateway/runtime_registry.h"
#include "gateway/runtime_service.h"
#include "protocol/requests.h"
#include "session/requests.h"
#include "util/clock.h"

namespace quarvel::data {
class Store;
}

namespace quarvel::gateway {

// The session an action works on, with its handles.
struct ActionTarget {
  std::string id;
  RuntimeSessionPtr runtime;
  RuntimeServicePtr service;
  EventFunc sink;  // the session's runtime-event sink
};

class ActionTargets {
 public:
  // store may be null (no session store).
  ActionTargets(ActionContext& ctx, ConnectionRecords& records, RuntimeSessionRegistry& runtimes,
                std::shared_ptr<data::Store> store, const util::Clock& clock)
      : ctx_(ctx),
        records_(records),
        runtimes_(runtimes),
        store_(std::move(store)),
        clock_(clock) {}

  // The session an action works on, after the switch and the client-action check; none when
  // the request was answered or dropped.
  std::optional<ActionTarget> Resolve(const std::string& requested, std::string_view action,
                                      const protocol::ClientEvent& envelope);
  // The session's handles without the checks: the selection's for the selected session, else
  // the registry's entry.
  ActionTarget For(const std::string& id);
  std::pair<RuntimeSessionPtr, RuntimeServicePtr> RuntimeFor(const std::string& id);
  // Routes the service's run events through the live session's buffered queue.
  void InstallRuntimeSink(const ActionTarget& t);

  // The timeline the action changes: the connection's cached one, as session loads read it.
  data::ProjectionSnapshot MutationProjection(std::string_view action, const ActionTarget& t);
  void PersistNow(const std::string& id, data::ProjectionSnapshot p);
  std::string ClaudeSessionUUID(const std::string& id);

  // The text with the enabled skills and memories of the session's context put before it.
  std::string ApplyConversationPrefixes(const std::string& text,
                                        const data::ProjectionSnapshot& projection,
                                        const std::string& sessionID);
  void EmitTransientResumeNotice(const ActionTarget& t, const session::ExecuteRequest& q,
                                 const data::ProjectionSnapshot& p, std::string_view source);
  void AppendUserRow(const ActionTarget& t, const std::string& text, const std::string& label,
                     const std::vector<data::TimelineAttachment>& attachments);

  // A user's row armed on the live session while its text is delivered: written by write() or
  // by the first reply reduced before it, never after drop() alone. Without a live session
  // entry write() just appends it. The target and the attachments must outlive it.
  class ArmedUserRow {
   public:
    ArmedUserRow(ActionTargets& a, const ActionTarget& t, std::string text, std::string label,
                 const std::vector<data::TimelineAttachment>& attachments);
    ~ArmedUserRow();
    ArmedUserRow(const ArmedUserRow&) = delete;
    ArmedUserRow& operator=(const ArmedUserRow&) = delete;
    void write();
    void drop();

   private:
    ActionTargets& a_;
    const ActionTarget& t_;
    const std::string text_;
    const std::string label_;
    const std::vector<data::TimelineAttachment>& attachments_;
    std::optional<StoredReadAhead> ahead_;
    uint64_t id_ = 0;
    bool done_ = false;
  };

  // The request's images stored for the session, and its text followed by the list of their
  // files; none when storing failed, which is then logged and answered.
  struct StoredImages {
    std::vector<data::TimelineAttachment> attachments;
    std::string inputData;
  };
  std::optional<StoredImages> StoreRequestImages(
      const ActionTarget& t, std::string_view action, const std::string& data,
      const std::vector<protocol::ImageAttachment>& images);

  ActionContext& Context() const { return ctx_; }
  ConnectionRecords& Records() const { return records_; }
  RuntimeSessionRegistry& Runtimes() const { return runtimes_; }
  data::Store* Store() const { return store_.get(); }
  const util::Clock& Clock() const { return clock_; }

 private:
  // AppendUserRow with the session's timeline lock already held; ahead: the stored timeline
  // read before the lock was taken, if any.
  void appendUserRowLocked(const ActionTarget& t, const std::string& text, const std::string& label,
                           const std::vector<data::TimelineAttachment>& attachments,
                           std::optional<StoredReadAhead> ahead = std::nullopt);

  ActionContext& ctx_;
  ConnectionRecords& records_;
  RuntimeSessionRegistry& runtimes_;
  const std::shared_ptr<data::Store> store_;
  const util::Clock& clock_;
};

}  // namespace quarvel::gateway
