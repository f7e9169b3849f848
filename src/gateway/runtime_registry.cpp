#include "gateway/runtime_registry.h"

#include <thread>

#include "logx/logx.h"
#include "util/task_runner.h"
#include "util/text.h"
#include "util/thread_name.h"

namespace quarvel::gateway {

using protocol::EventKind;
using protocol::EventPtr;

// ---- RuntimeSession
// ------------------------------------------------------------------------------

RuntimeSession::RuntimeSession(std::string sessionID, RuntimeServicePtr service,
                               const util::Clock& clock, const GatewayTimings& timings)
    : sessionID_(std::move(sessionID)),
      service_(std::move(service)),
      clock_(clock),
      timings_(timings),
      live_(std::make_shared<session::LiveSession>(sessionID_, clock, timings.ClientActionMemory)) {
}

RuntimeSession::~RuntimeSession() = default;

void RuntimeSession::setListener(const std::string& id, EventFunc fn) {
  if (util::TrimSpace(id).empty() || !fn) return;
  std::unique_lock lk(mu_);
  listeners_[id] = std::move(fn);
}

void RuntimeSession::removeListener(const std::string& id) {
  if (util::TrimSpace(id).empty()) return;
  std::unique_lock lk(mu_);
  listeners_.erase(id);
}

size_t RuntimeSession::listenerCount() const {
  std::shared_lock lk(mu_);
  return listeners_.size();
}

void RuntimeSession::emit(const EventPtr& event) {
  live_->noteOutput();
  emitToListeners(event);
}

void RuntimeSession::emitToListeners(const EventPtr& event) {
  if (!event) return;
  std::vector<EventFunc> fns;
  {
    std::shared_lock lk(mu_);
    fns.reserve(listeners_.size());
    for (const auto& [id, fn] : listeners_) fns.push_back(fn);
  }
  for (const auto& fn : fns) fn(event);
}

EventFunc RuntimeSession::EnsureBufferedSinkWithProcessor(EventFunc processor) {
  {
    std::lock_guard lk(sinkMu_);
    if (sinkClosed_) return [](const EventPtr&) {};
    if (processor) sinkFn_ = std::move(processor);
    if (!sinkCh_) {
      // While the drain is the slower side the queue stays full: a producer waiting for room is
      // woken once an eighth of it is free, not at every event the drain takes. The drain pops
      // until the queue is empty, and the producer's PushFor takes a free slot when its wait
      // ends, so no event is dropped for it.
      sinkCh_ = std::make_shared<util::BoundedQueue<EventPtr>>(
          defaultRuntimeSessionSinkBufferSize,
          util::BoundedQueue<EventPtr>::Options{.ProducerWakeRoom =
                                                    defaultRuntimeSessionSinkBufferSize / 8});
    }
  }
  // The sink does not keep the entry alive: the service that holds the sink belongs to it.
  std::weak_ptr<RuntimeSession> weak = weak_from_this();
  return [weak](const EventPtr& event) {
    if (!event) return;
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<util::BoundedQueue<EventPtr>> q;
    {
      std::lock_guard lk(self->sinkMu_);
      if (self->sinkClosed_ || !self->sinkCh_) return;
      q = self->sinkCh_;
    }
    // A queue closed meanwhile, or full for the whole wait, drops the event.
    self->sinkUnhandled_.fetch_add(1);
    if (!q->PushFor(event, self->timings_.SinkSendWait)) {
      self->sinkUnhandled_.fetch_sub(1);
      return;
    }
    self->startDrain();
  };
}

bool RuntimeSession::sinkDraining() const {
  std::lock_guard lk(sinkMu_);
  return draining_;
}

namespace {

void raiseDone(std::mutex& mu, std::condition_variable& cv, bool& done) {
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
}

}  // namespace

void RuntimeSession::startDrain() {
  std::shared_ptr<util::BoundedQueue<EventPtr>> queue;
  std::shared_ptr<doneSignal> done;
  {
    std::lock_guard lk(sinkMu_);
    if (sinkClosed_ || draining_ || !sinkCh_) return;
    draining_ = true;
    sinkDone_ = std::make_shared<doneSignal>();
    queue = sinkCh_;
    done = sinkDone_;
  }
  try {
    util::TaskRunner::Default().Spawn(
        util::TaskRunner::Options{"ws", "runtime session drain panic recovered"},
        [self = shared_from_this(), queue, done] {
          util::SetCurrentThreadName("q-drain");
          self->drain(queue, done);
        });
  } catch (const std::exception& e) {
    // The events stay queued; the next event tries again.
    {
      std::lock_guard lk(sinkMu_);
      draining_ = false;
    }
    raiseDone(done->mu, done->cv, done->done);
    logx::Error("ws", "start runtime session drain failed: sessionID={} err={}", sessionID_,
                e.what());
  }
}

void RuntimeSession::drain(std::shared_ptr<util::BoundedQueue<EventPtr>> queue,
                           std::shared_ptr<doneSignal> done) {
  // Ends the task's turn: on the normal way out draining_ is already cleared together with the
  // last look at the queue. An exception that escaped an event (logged by the task's boundary)
  // ends only this task: the events queued behind it get a new one.
  struct finish {
    RuntimeSession& s;
    doneSignal& d;
    bool cleared = false;
    ~finish() {
      if (!cleared) {
        {
          std::lock_guard lk(s.sinkMu_);
          s.draining_ = false;
        }
        raiseDone(d.mu, d.cv, d.done);
        s.startDrain();
        return;
      }
      raiseDone(d.mu, d.cv, d.done);
    }
  } onExit{*this, *done};
  for (;;) {
    if (auto event = queue->PopFor(timings_.SinkDrainIdle)) {
      struct handled {
        std::atomic<int64_t>& n;
        ~handled() { n.fetch_sub(1); }
      } countDown{sinkUnhandled_};
      // The queue's reference only keeps the event alive while it is processed: an event that
      // nobody else holds is then stamped in place instead of copied.
      protocol::EventHandOff handOff(*event);
      emitBufferedEvent(*event);
      continue;
    }
    // Idle for the whole wait, or closed and emptied. A producer queues before it looks at
    // draining_ under this lock, so an event that came in just now is seen here.
    std::lock_guard lk(sinkMu_);
    if (queue->Size() > 0) continue;
    draining_ = false;
    onExit.cleared = true;
    return;
  }
}

void RuntimeSession::emitBufferedEvent(const EventPtr& event) {
  EventFunc fn;
  {
    std::lock_guard lk(sinkMu_);
    if (sinkClosed_) return;
    fn = sinkFn_;
  }
  if (fn) {
    fn(event);
  } else {
    emit(event);
  }
}

void RuntimeSession::shutdownSink() {
  std::shared_ptr<util::BoundedQueue<EventPtr>> q;
  std::shared_ptr<doneSignal> done;
  {
    std::lock_guard lk(sinkMu_);
    if (sinkClosed_) return;
    sinkClosed_ = true;
    sinkFn_ = nullptr;
    q = std::move(sinkCh_);
    if (draining_) done = sinkDone_;
    sinkDone_.reset();
  }
  if (!q) return;
  // The running drain task, if any, discards what is still queued and ends.
  q->Close();
  if (!done) return;
  std::unique_lock lk(done->mu);
  done->cv.wait_for(lk, timings_.SinkShutdownWait, [&] { return done->done; });
}

// ---- RuntimeSessionRegistry
// ----------------------------------------------------------------------

RuntimeSessionRegistry::RuntimeSessionRegistry(ServiceFactory newService, const util::Clock& clock,
                                               GatewayTimings timings,
                                               std::function<void(const std::string&)> onCleanup)
    : newService_(std::move(newService)),
      clock_(clock),
      timings_(timings),
      onCleanup_(std::move(onCleanup)),
      guard_(std::make_shared<timerGuard>()) {
  guard_->reg = this;
}

RuntimeSessionRegistry::~RuntimeSessionRegistry() {
  {
    std::lock_guard lk(guard_->mu);
    guard_->reg = nullptr;
  }
  CleanupAll();
}

RuntimeSessionPtr RuntimeSessionRegistry::ensureLocked(const std::string& id, bool* created) {
  if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
  RuntimeServicePtr svc = newService_ ? newService_(id) : nullptr;
  if (!svc) svc = NewIdleRuntimeService(id);
  auto entry = std::make_shared<RuntimeSession>(id, std::move(svc), clock_, timings_);
  sessions_.emplace(id, entry);
  if (created) *created = true;
  return entry;
}

void RuntimeSessionRegistry::armReleaseLocked(const std::string& id, RuntimeSession& entry) {
  stopReleaseLocked(entry);
  const uint64_t generation = nextGeneration_++;
  entry.releaseGeneration_ = generation;
  std::weak_ptr<timerGuard> guard = guard_;
  entry.releaseTimer_ = clock_.Timers().After(timings_.ReleaseAfter, [guard, id, generation] {
    auto g = guard.lock();
    if (!g) return;
    std::lock_guard lk(g->mu);
    if (g->reg) g->reg->releaseTimerFired(id, generation);
  });
}

void RuntimeSessionRegistry::stopReleaseLocked(RuntimeSession& entry) {
  if (entry.releaseTimer_ != 0) (void)clock_.Timers().Stop(entry.releaseTimer_);
  entry.releaseTimer_ = 0;
  // A callback already on its way finds a generation that is no longer current.
  entry.releaseGeneration_ = 0;
}

RuntimeSessionPtr RuntimeSessionRegistry::Ensure(std::string_view sessionID) {
  const std::string id(util::TrimSpace(sessionID));
  if (id.empty()) return nullptr;
  std::lock_guard lk(mu_);
  bool created = false;
  auto entry = ensureLocked(id, &created);
  if (created) armReleaseLocked(id, *entry);
  return entry;
}

std::shared_ptr<void> RuntimeSessionRegistry::holdTimelineLocked(const RuntimeSessionPtr& entry) {
  {
    std::lock_guard rl(retired_->mu);
    entry->timelineHolders_.fetch_add(1);
  }
  RuntimeSession* raw = entry.get();
  auto release = [entry = RuntimeSessionPtr(entry), retired = retired_](void*) mutable {
    {
      std::lock_guard rl(retired->mu);
      if (entry->timelineHolders_.fetch_sub(1) == 1) {
        // The last holder of a retired entry: the next holder takes the next entry's mutex.
        if (auto it = retired->byID.find(entry->SessionID()); it != retired->byID.end()) {
          std::erase(it->second, entry);
          if (it->second.empty()) retired->byID.erase(it);
        }
      }
    }
    entry.reset();
  };
  return std::shared_ptr<void>(raw, std::move(release));
}

std::shared_ptr<void> RuntimeSessionRegistry::retireLocked(const std::string& id,
                                                           const RuntimeSessionPtr& entry) {
  {
    std::lock_guard rl(retired_->mu);
    retired_->byID[id].push_back(entry);
  }
  return holdTimelineLocked(entry);
}

RuntimeSessionRegistry::TimelineHold RuntimeSessionRegistry::LockTimeline(
    std::string_view sessionID) {
  TimelineHold out;
  RuntimeSessionPtr entry = holdEntry(sessionID, out);
  if (!entry) return out;
  // Waited for outside the registry's lock: the registry's lock comes before a session's.
  out.lock = std::unique_lock(entry->Live().timelineMutex());
  out.store = std::unique_lock(entry->Live().storeMutex());
  return out;
}

RuntimeSessionRegistry::TimelineHold RuntimeSessionRegistry::LockStore(std::string_view sessionID) {
  TimelineHold out;
  RuntimeSessionPtr entry = holdEntry(sessionID, out);
  if (entry) out.store = std::unique_lock(entry->Live().storeMutex());
  return out;
}

RuntimeSessionPtr RuntimeSessionRegistry::holdEntry(std::string_view sessionID, TimelineHold& out) {
  const std::string id(util::TrimSpace(sessionID));
  if (id.empty()) return nullptr;
  RuntimeSessionPtr entry;
  {
    std::lock_guard lk(mu_);
    {
      std::lock_guard rl(retired_->mu);
      if (auto it = retired_->byID.find(id); it != retired_->byID.end()) {
        entry = it->second.front();
      }
    }
    if (!entry) {
      bool created = false;
      entry = ensureLocked(id, &created);
      if (created) armReleaseLocked(id, *entry);
    }
    out.hold = holdTimelineLocked(entry);
  }
  return entry;
}

RuntimeSessionPtr RuntimeSessionRegistry::Get(std::string_view sessionID) const {
  const std::string id(util::TrimSpace(sessionID));
  if (id.empty()) return nullptr;
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

RuntimeSessionPtr RuntimeSessionRegistry::Attach(std::string_view sessionID,
                                                 const std::string& listenerID,
                                                 EventFunc listener) {
  const std::string id(util::TrimSpace(sessionID));
  if (id.empty()) return nullptr;
  RuntimeSessionPtr entry;
  {
    std::lock_guard lk(mu_);
    entry = ensureLocked(id, nullptr);
    entry->setListener(listenerID, std::move(listener));
    entry->Live().touchClientMessage(clock_.Now());
    stopReleaseLocked(*entry);
  }
  // Outside the registry's lock: the first use makes the event queue.
  (void)entry->EnsureBufferedSinkWithProcessor(nullptr);
  return entry;
}

void RuntimeSessionRegistry::Release(std::string_view sessionID, const std::string& listenerID) {
  const std::string id(util::TrimSpace(sessionID));
  if (id.empty()) return;
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  it->second->removeListener(listenerID);
  if (it->second->listenerCount() > 0) return;
  armReleaseLocked(id, *it->second);
}

void RuntimeSessionRegistry::releaseTimerFired(const std::string& id, uint64_t generation) {
  RuntimeSessionPtr entry;
  std::shared_ptr<void> cleaning;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    // A timer that was stopped or replaced after it came due does nothing.
    if (generation == 0 || it->second->releaseGeneration_ != generation) return;
    auto& e = *it->second;
    e.releaseTimer_ = 0;
    e.releaseGeneration_ = 0;
    if (e.listenerCount() > 0) return;
    // A run that just ended still hands over its last events (its end, the idle state), and
    // the sink may still hold some: releasing now would discard them from the timeline.
    if ((e.service_ && e.service_->HasUnfinishedRuns()) || e.sinkBusy()) {
      armReleaseLocked(id, e);
      logx::Info("ws", "runtime session release deferred while a runner runs: sessionID={}", id);
      return;
    }
    // A holder of the timeline lock keeps the entry: a new entry would bring a second mutex
    // for the same session, and the next holder would not wait for this one.
    if (e.timelineHolders_.load() > 0) {
      armReleaseLocked(id, e);
      return;
    }
    entry = it->second;
    sessions_.erase(it);
    cleaning = retireLocked(id, entry);
  }
  logx::Info("ws", "runtime session released: sessionID={}", id);
  // Clean-up waits for the session's runs: never on the timer's thread. CleanupAll waits for it,
  // so onCleanup never runs after the registry's owner went away.
  releases_->Add();
  auto task = [id, entry, cleaning, onCleanup = onCleanup_, releases = releases_]() mutable {
    struct done {
      RuntimeSessionPtr& entry;
      std::shared_ptr<void>& cleaning;
      std::function<void(const std::string&)>& onCleanup;
      util::WaitGroup& releases;
      ~done() {
        // The entry and the owner's callback go while the owner may still wait.
        cleaning.reset();
        entry.reset();
        onCleanup = nullptr;
        releases.Done();
      }
    } markDone{entry, cleaning, onCleanup, *releases};
    util::SetCurrentThreadName("q-release");
    cleanup(id, entry, onCleanup);
  };
  try {
    util::TaskRunner::Default().Spawn(util::TaskRunner::Options{"ws", "runtime session release"},
                                      std::move(task));
  } catch (...) {
    releases_->Done();
    throw;
  }
}

void RuntimeSessionRegistry::cleanup(const std::string& id, const RuntimeSessionPtr& entry,
                                     const std::function<void(const std::string&)>& onCleanup) {
  if (!entry) return;
  entry->shutdownSink();
  if (entry->service_) entry->service_->Cleanup();
  if (onCleanup) onCleanup(id);
}

void RuntimeSessionRegistry::CleanupSession(std::string_view sessionID) {
  const std::string id(util::TrimSpace(sessionID));
  if (id.empty()) return;
  RuntimeSessionPtr entry;
  std::shared_ptr<void> cleaning;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    entry = it->second;
    stopReleaseLocked(*entry);
    sessions_.erase(it);
    cleaning = retireLocked(id, entry);
  }
  cleanup(id, entry, onCleanup_);
}

void RuntimeSessionRegistry::CleanupAll() {
  std::vector<std::pair<std::string, RuntimeSessionPtr>> entries;
  std::vector<std::shared_ptr<void>> cleaning;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, e] : sessions_) {
      stopReleaseLocked(*e);
      entries.emplace_back(id, e);
      cleaning.push_back(retireLocked(id, e));
    }
    sessions_.clear();
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    cleanup(entries[i].first, entries[i].second, onCleanup_);
    cleaning[i].reset();
  }
  if (const int running = releases_->Count(); running > 0) {
    logx::Info("ws", "runtime session clean-up waits for released sessions: running={}", running);
  }
  releases_->Wait();
}

bool RuntimeSessionRegistry::HasActiveConnection(std::string_view sessionID) const {
  const std::string id(util::TrimSpace(sessionID));
  if (id.empty()) return false;
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second->listenerCount() == 0) return false;
  const util::Time last = it->second->Live().lastClientMessageTime();
  if (last.IsZero()) return true;
  return clock_.Now().Sub(last) < timings_.ActiveConnectionWindow;
}

std::pair<std::string, RuntimeSessionPtr> RuntimeSessionRegistry::FindByResumeSessionID(
    std::string_view resumeSessionID) const {
  const std::string_view want = util::TrimSpace(resumeSessionID);
  if (want.empty()) return {"", nullptr};
  std::lock_guard lk(mu_);
  for (const auto& [id, e] : sessions_) {
    if (!e->service_) continue;
    const RuntimeSlotSnapshot slot = e->service_->RuntimeSnapshot();
    if (!slot.Running) continue;
    if (util::TrimSpace(slot.ResumeSessionID) == want ||
        util::TrimSpace(slot.ActiveMeta.ResumeSessionID) == want) {
      return {id, e};
    }
  }
  return {"", nullptr};
}

uint64_t RuntimeSessionRegistry::releaseGeneration(std::string_view sessionID) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(std::string(util::TrimSpace(sessionID)));
  return it == sessions_.end() ? 0 : it->second->releaseGeneration_;
}

size_t RuntimeSessionRegistry::Size() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

}  // namespace quarvel::gateway
