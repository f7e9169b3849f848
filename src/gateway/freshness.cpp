// Session-list freshness: a "session_updated" hint to every connection after each save, with a
// generation raised at most once at the start and once at the end of each session's window.

#include <fmt/format.h>

#include "gateway/handler.h"
#include "logx/logx.h"
#include "protocol/session_events.h"
#include "util/text.h"

namespace quarvel::gateway {

namespace {
// Lets subscribed connections learn of saved sessions without raising the shared counter for every
// save. handleProjectionPersisted opens or reuses the session's window and sends a hint with the
// generation it gets back. When the window's timer fires, flushSessionListFreshnessState either
// forgets the session or raises the counter, starts another window and sends one more hint. Window
// states are guarded by sessionListFreshMu_ and subscribers by freshnessSubsMu_; the subscribers'
// functions are called with neither held.
constexpr std::string_view kReasonPersisted = "projection_persisted";
}

// Empty fields keep their separators, so a value that moves from one field to its neighbour still
// changes the text. A change outside these fields, such as CreatedAt, leaves the fingerprint equal
// and so never marks a window.
std::string sessionSummaryFreshnessFingerprint(const data::SessionSummary& s) {
  auto t = [](std::string_view v) { return std::string(util::TrimSpace(v)); };
  const std::string fields[] = {
      t(s.ID),
      t(s.Title),
      s.UpdatedAt.UTC().FormatRFC3339Nano(),
      t(s.LastPreview),
      std::to_string(s.EntryCount),
      t(s.Runtime.CWD),
      t(s.Runtime.Engine),
      t(s.Runtime.Command),
      t(s.Runtime.PermissionMode),
      t(s.Runtime.CodexSandboxMode),
      t(s.Runtime.ClaudeLifecycle),
      t(s.Runtime.Source),
      t(s.Source),
      s.External ? "true" : "false",
      t(s.Ownership),
      s.ExecutionActive ? "true" : "false",
      t(s.ClaudeSessionUUID),
      std::to_string(s.JSONLSyncEntryCount),
  };
  std::string out;
  for (size_t i = 0; i < std::size(fields); ++i) {
    if (i) out.push_back('\x1f');
    out += fields[i];
  }
  return out;
}

uint64_t Handler::bumpSessionListGeneration() {
  return sessionListGeneration_.fetch_add(1) + 1;
}

uint64_t Handler::currentSessionListGeneration() const {
  return sessionListGeneration_.load();
}

void Handler::handleProjectionPersisted(const std::string& sessionID,
                                        const data::SessionSummary& summary) {
  emitSessionUpdatedHint(sessionID, scheduleSessionListFreshnessBump(sessionID, summary),
                         kReasonPersisted);
}

uint64_t Handler::scheduleSessionListFreshnessBump(std::string_view rawID,
                                                   const data::SessionSummary& summary) {
  const std::string id(util::TrimSpace(rawID));
  if (id.empty()) return currentSessionListGeneration();
  const std::string fingerprint = sessionSummaryFreshnessFingerprint(summary);
  // Held from the lookup to the emplace, so two concurrent saves of one session cannot both open a
  // window, and a timer that fires early waits in the flush until its entry is in the map.
  std::lock_guard lk(sessionListFreshMu_);
  if (auto it = sessionListFreshStates_.find(id); it != sessionListFreshStates_.end()) {
    // Compared with the latest save, not the one that opened the window: titles a, b, a within one
    // window still leave dirty set.
    if (it->second.fingerprint != fingerprint) {
      it->second.fingerprint = fingerprint;
      it->second.dirty = true;
    }
    return it->second.generation ? it->second.generation : currentSessionListGeneration();
  }
  sessionListFreshnessState st;
  st.generation = bumpSessionListGeneration();
  st.fingerprint = fingerprint;
  // The timer must not keep the handler alive or call a closed one. Close clears guard_->handler
  // under the same mutex, so it waits for a flush already running, and a later timer finds null
  // and does nothing.
  std::weak_ptr<timerGuard> guard = guard_;
  st.timer = timerClock_->Timers().After(timings_.FreshnessDelay, [guard, id] {
    auto g = guard.lock();
    if (!g) return;
    std::lock_guard gl(g->mu);
    if (g->handler) g->handler->flushSessionListFreshnessState(id);
  });
  const uint64_t generation = st.generation;
  sessionListFreshStates_.emplace(id, std::move(st));
  return generation;
}

void Handler::flushSessionListFreshnessState(const std::string& sessionID) {
  uint64_t generation = 0;
  {
    std::lock_guard lk(sessionListFreshMu_);
    auto it = sessionListFreshStates_.find(sessionID);
    if (it == sessionListFreshStates_.end()) return;
    // A window without changes ends the cycle silently; the next save then opens a new window even
    // if its fingerprint is the same.
    if (!it->second.dirty) {
      sessionListFreshStates_.erase(it);
      return;
    }
    it->second.dirty = false;
    generation = bumpSessionListGeneration();
    // Saves in the follow-up window reuse this value: if three differing saves carried 1, the
    // flush sends 2, and a save within the next delay carries 2 as well.
    it->second.generation = generation;
    std::weak_ptr<timerGuard> guard = guard_;
    it->second.timer = timerClock_->Timers().After(timings_.FreshnessDelay, [guard, sessionID] {
      auto g = guard.lock();
      if (!g) return;
      std::lock_guard gl(g->mu);
      if (g->handler) g->handler->flushSessionListFreshnessState(sessionID);
    });
  }
  emitSessionUpdatedHint(sessionID, generation, kReasonPersisted);
}

void Handler::emitSessionUpdatedHint(std::string_view rawID, uint64_t generation,
                                     std::string_view reason) {
  const std::string id(util::TrimSpace(rawID));
  if (id.empty()) return;
  // Zero stands for no generation given, as bumps count up from 1.
  if (generation == 0) generation = currentSessionListGeneration();
  int64_t cursor = 0;
  if (auto rt = registry_->Get(id)) cursor = rt->Live().latestCursor();
  auto hint = protocol::NewSessionUpdatedEvent(id, generation, cursor, reason);
  hint.Base.Timestamp = timerClock_->Now().UTC();
  publishFreshnessEvent(protocol::MakeEvent(std::move(hint)));
}

std::function<void()> Handler::registerFreshnessSubscriber(
    std::string_view rawID, std::function<bool(const protocol::EventPtr&)> emit) {
  const std::string id(util::TrimSpace(rawID));
  if (id.empty() || !emit) return [] {};
  {
    std::unique_lock lk(freshnessSubsMu_);
    freshnessSubscribers_[id] = std::move(emit);
  }
  // Captures the raw handler pointer, so it must be called while the handler still exists.
  return [this, id] {
    std::unique_lock lk(freshnessSubsMu_);
    freshnessSubscribers_.erase(id);
  };
}

void Handler::publishFreshnessEvent(const protocol::EventPtr& event) {
  if (!event) return;
  std::vector<std::pair<std::string, std::function<bool(const protocol::EventPtr&)>>> subs;
  {
    std::shared_lock lk(freshnessSubsMu_);
    subs.assign(freshnessSubscribers_.begin(), freshnessSubscribers_.end());
  }
  // Works on a copy, so a subscriber may register or unregister from inside its function. A false
  // result is only logged; the subscriber stays registered.
  for (const auto& [id, emit] : subs) {
    if (!emit(event)) {
      logx::Warn("ws",
                 "session freshness notification dropped: subscriberID={} eventType=protocol.{}",
                 id, event->Info().Record);
    }
  }
}

}  // namespace quarvel::gateway
