#pragma once
// What the runtime's stateless helpers (process tree, permission prompts, runtime information)
// read of a session's service: copies of its runner slot and controller, and the permission
// request its runner waits on. The session service implements it; tests use small fakes.

#include <memory>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "protocol/runtime_meta.h"

namespace quarvel::data {
struct ControllerSnapshot;
}  // namespace quarvel::data

namespace quarvel::session {

// A copy of the runner slot.
struct Snapshot {
  bool Running = false;  // a runner is in the slot
  bool CanAcceptInteractiveInput = false;
  bool HasActiveTurn = false;
  protocol::RuntimeMeta ActiveMeta;
  std::string ActiveSession;
  std::string ResumeSessionID;
  std::string ClaudeLifecycle;

  bool operator==(const Snapshot&) const = default;
};

// The runner in the slot with copies of its metadata and session id, read together.
struct CurrentRun {
  std::shared_ptr<engine::Engine> Runner;  // null when the slot is empty
  protocol::RuntimeMeta Meta;
  std::string Session;
};

class ServiceView {
 public:
  virtual ~ServiceView() = default;
  // The slot's snapshot.
  virtual Snapshot RuntimeSnapshot() = 0;
  // The controller's snapshot.
  virtual data::ControllerSnapshot ControllerSnapshot() = 0;
  // The trimmed id of the request the active runner waits on; empty when it waits on none,
  // takes no permission answers, or when sessionID is not blank and is not the slot's session.
  virtual std::string CurrentPermissionRequestID(std::string_view sessionID) = 0;
  // The runner, its metadata and session, read together under the slot's lock.
  virtual CurrentRun Current() = 0;
};

}  // namespace quarvel::session
