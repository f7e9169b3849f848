#pragma once
// The runner slot of one session: at most one active runner, with the runtime metadata of its
// run, the session id the run serves, the agent's resume id (which outlives every run) and the
// agent lifecycle last computed.
//
// Every field is read and written under the slot's lock. The lock is held while the runner is
// asked for its input and turn state (so it is taken before any lock of a runner), and never
// while a cancel function, Close, a sink or the controller is called.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "protocol/runtime_meta.h"
#include "session/service_view.h"
#include "util/error.h"

namespace quarvel::session {

class RunnerSlot {
 public:
  using Runner = std::shared_ptr<engine::Engine>;

  // Claims the free slot for a run; "another command is already running" when it is held
  // (nothing changes then).
  util::Status start(std::string sessionID, Runner run, std::function<void()> cancel,
                     protocol::RuntimeMeta meta);
  // The runner, a copy of the active metadata and the active session, read together.
  CurrentRun current() const;
  Runner currentRunner() const;
  // Frees the slot when run still holds it (the run's cancel function is not called).
  bool finishIfCurrent(const engine::Engine* run);
  bool isRunning() const;
  // fn changes the active metadata in place (on an empty slot too); then a non-blank resume id
  // in it becomes the slot's and the lifecycle is derived again. Returns the metadata as fn left
  // it.
  protocol::RuntimeMeta updateMeta(const std::function<void(protocol::RuntimeMeta&)>& fn);
  void updateResumeSessionID(std::string_view id);
  // Frees the slot whatever it holds, then cancels the run and closes its runner.
  void closeActive();
  Snapshot snapshot();
  // What snapshot() depends on, as one comparable value: the slot's own changes and the
  // runner's input and turn state. Read before a snapshot, an unchanged key means an unchanged
  // snapshot.
  struct StateKey {
    uint64_t generation = 0;
    bool acceptsInput = false;
    bool activeTurn = false;
    bool operator==(const StateKey&) const = default;
  };
  StateKey stateKey() const;

  // The slot's share of one runner event, in a single hold, so no other event or operation can
  // slip between the read and the write: nothing when run no longer holds the slot (the slot is
  // left alone). Otherwise the runner's agent session id, and the id resolved from incoming and
  // prepared when incoming names one, become the slot's resume id; the snapshot's metadata
  // overlaid by incoming is handed to mapLifecycle and the result written whole into the slot
  // as updateMeta does. Returns that mapped metadata.
  std::optional<protocol::RuntimeMeta> mapRunnerEvent(
      engine::Engine* run, const protocol::RuntimeMeta& incoming,
      const protocol::RuntimeMeta& prepared,
      const std::function<void(protocol::RuntimeMeta&)>& mapLifecycle);

 private:
  std::string deriveClaudeLifecycleLocked(const protocol::RuntimeMeta& meta) const;
  void updateResumeSessionIDLocked(std::string_view id);
  void updateMetaLocked(const std::function<void(protocol::RuntimeMeta&)>& fn);
  protocol::RuntimeMeta snapshotMetaLocked();
  void clearLocked();

  mutable std::mutex mu_;  // guards every field below
  uint64_t generation_ = 1;  // raised by every change of the fields below but claudeLifecycle_
  Runner activeRunner_;
  std::function<void()> activeCancel_;
  protocol::RuntimeMeta activeMeta_;
  std::string activeSession_;
  std::string resumeSessionID_;
  // The lifecycle last derived; snapshot() derives it again from the fields above and the
  // runner's state before it reports it.
  std::string claudeLifecycle_ = "inactive";
};

}  // namespace quarvel::session
