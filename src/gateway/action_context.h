#pragma once
// What an action family sees of the connection that received the action: the answers it sends,
// the selected session, and the fields its log lines name. The connection's dispatcher
// implements it; a family never reaches the rest of the gateway through it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/conn_log.h"
#include "gateway/runtime_service.h"
#include "protocol/event.h"
#include "util/context.h"
#include "util/task_runner.h"

namespace quarvel::protocol {
struct ClientEvent;
}

namespace quarvel::gateway {

struct gatewayAsyncActionOptions;

class ActionContext {
 public:
  // Queues an event to this connection only; never blocks.
  virtual void Emit(const protocol::EventPtr& e) = 0;
  template <class E>
  void EmitEvent(E event) {
    Emit(protocol::MakeEvent(std::move(event)));
  }
  // An "error" event for sessionID, with a code when not empty.
  void EmitError(std::string sessionID, std::string msg, std::string code = "");
  void EmitSelectedError(std::string msg, std::string code = "") {
    EmitError(SelectedSessionID(), std::move(msg), std::move(code));
  }
  // An emit that is safe from any task and may outlive the action.
  virtual std::function<void(const protocol::EventPtr&)> Emitter() const = 0;

  virtual std::string SelectedSessionID() const = 0;
  // The selected session id without surrounding white space.
  std::string SelectedTrimmed() const;
  // The runtime service of the selected session (a stand-in without runners when none runs
  // there).
  virtual RuntimeServicePtr SelectedService() const = 0;
  // The working-directory filter of the connection's last session list.
  virtual std::string SessionListFilterCWD() const = 0;

  // The connection's context: it ends when the connection does.
  virtual const util::ContextPtr& Context() const = 0;
  // Client-action de-duplication for an action on sessionID: false for a duplicate (then
  // already answered).
  virtual bool AcceptClientAction(const std::string& sessionID, const std::string& action,
                                  const protocol::ClientEvent& envelope) = 0;

  // True when a result or request for sessionID may still be applied: it is the selected
  // session or the target of the pending switch (else logged with label and dropped).
  virtual bool TargetIsCurrentSession(const std::string& sessionID,
                                      std::string_view label) const = 0;
  // The session a pending switch selects; empty when none is pending.
  virtual std::string PendingSwitchTarget() const = 0;
  // Runs fn on a background task of this connection; the connection's end waits for it.
  virtual void SpawnTask(util::TaskRunner::Options opts, std::function<void()> fn) = 0;
  // The session list cached for this and every connection is out of date.
  virtual void SessionListChanged() = 0;

  // ---- For the families that act on a session's runs (exec and input, decisions).
  // Selects the session for this connection, as a session load does.
  virtual void SwitchSession(const std::string& sessionID) = 0;
  // The session's runtime-event sink: its events reach every connection attached to the
  // session, this connection's emit when the id is blank.
  virtual std::function<void(const protocol::EventPtr&)> RuntimeEventSink(
      const std::string& sessionID) = 0;
  // Starts a single-flight background action of the server for this connection; false when one
  // with its key still runs (its OnBusy then answers) or the server is closing.
  virtual bool StartAsyncAction(gatewayAsyncActionOptions options) = 0;

  virtual const std::string& ConnectionID() const = 0;
  virtual const std::string& RemoteAddr() const = 0;
  // The log fields of the connection with the selected session, or with sessionID.
  ConnLog Log() const { return Log(SelectedSessionID()); }
  ConnLog Log(std::string sessionID) const {
    return {ConnectionID(), std::move(sessionID), RemoteAddr()};
  }

 protected:
  ~ActionContext() = default;
};

}  // namespace quarvel::gateway
