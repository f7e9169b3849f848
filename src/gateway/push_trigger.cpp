/*
 * Turns session events into phone push notifications. sendPushNotificationIfNeeded runs on the
 * event path: decidePush picks the texts or rejects the event, progress passes the connection and
 * debounce checks, and enqueue puts a job in the bounded queue. Worker threads, started as jobs
 * arrive, take jobs from the front, look up the session's token and call the push service. Two
 * mutexes split the state: muProgressPush covers the debounce times, mu_ the queue, threads and
 * counters. The destructor sets stopping_ under mu_ and then joins the workers.
 */
#include "gateway/push_trigger.h"

#include "gateway/handler.h"
#include "logx/logx.h"
#include "protocol/run_events.h"
#include "util/log_preview.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::gateway {

namespace {

// Applies to assistant replies only; the other bodies are not cut. The "..." comes on top, so a
// cut body has 203 characters.
constexpr size_t kPushBodyLimit = 200;

// The body that a blocking kind puts in place of the event's own; "" keeps it.
std::string_view blockingKindBody(std::string_view kind) {
  if (kind == "plan") return "AI 助手需要你完成计划选择";
  if (kind == "reply") return "AI 助手正在等待你的回复";
  if (kind == "review") return "AI 助手需要你处理代码审核";
  if (kind == "permission") return "AI 助手需要你确认权限";
  // Any other kind, the empty one included, keeps the event's text.
  return "";
}

}  // namespace

// Counts code points rather than bytes, so a multi-byte character is not split: 250 times "长"
// gives 200 of them and "...".
std::string truncatePushBody(std::string_view s, size_t maxLen) {
  std::string_view t = util::TrimSpace(s);
  if (util::RuneCount(t) <= maxLen) return std::string(t);
  return std::string(util::TruncateRunes(t, maxLen)) + "...";
}

// Values are not trimmed, so a message of blanks still wins over the default text.
std::string firstNonEmptyPushString(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (!v.empty()) return std::string(v);
  }
  return "";
}

// Each branch fills in the whole decision; the blocking kind is applied afterwards, because it can
// still cancel the push or replace its body.
std::optional<pushDecision> decidePush(const protocol::EventValue& event) {
  pushDecision d;
  if (const auto* e = event.Get<protocol::LogEvent>()) {
    if (e->Stream != "assistant_reply" && e->Stream != "markdown") return std::nullopt;
    d.Body = truncatePushBody(e->Message, kPushBodyLimit);
    if (d.Body.empty()) return std::nullopt;
    // The new value is built completely before it is assigned, so the body can be moved out of d
    // and back into it.
    d = {"log", "AI 回复", std::move(d.Body), "", true};
  } else if (const auto* e = event.Get<protocol::AgentStateEvent>()) {
    // Trimmed and upper-cased first, so " idle " is held back like IDLE.
    const std::string state = util::ToUpper(util::TrimSpace(e->State));
    if (state.empty() || state == "IDLE" || state == "WAIT_INPUT" || state == "DONE" ||
        state == "DISCONNECTED") {
      return std::nullopt;
    }
    d = {"agent_state", "AI 助手运行中",
         firstNonEmptyPushString({e->Message, e->Step, "正在处理中..."}), "", true};
  } else if (const auto* e = event.Get<protocol::StepUpdateEvent>()) {
    std::string body = e->Message;
    if (body.empty()) body = e->Target.empty() ? "正在执行工具..." : "正在执行: " + e->Target;
    d = {"step_update", "执行工具", std::move(body), "", true};
  } else if (const auto* e = event.Get<protocol::InteractionRequestEvent>()) {
    // The event's own Kind wins over the one in its meta: an empty Kind with meta "plan" is
    // treated as "plan".
    d = {"interaction_request", "Quarvel",
         firstNonEmptyPushString({e->Message, "Claude 需要你审核代码变更"}),
         firstNonEmptyPushString({e->Kind, event.Meta().BlockingKind}), false};
  } else if (const auto* e = event.Get<protocol::ErrorEvent>()) {
    d = {"error", "错误", firstNonEmptyPushString({e->Message, "发生了一个错误"}), "", false};
  } else if (const auto* e = event.Get<protocol::PromptRequestEvent>()) {
    d = {"prompt_request", "Quarvel",
         firstNonEmptyPushString({e->Message, "Claude 需要你的授权确认"}),
         event.Meta().BlockingKind, false};
  } else {
    return std::nullopt;
  }
  // Only interactions and prompts can carry a kind here; the other branches set "".
  if (d.BlockingKind == "ready") return std::nullopt;
  // A known kind replaces even a non-empty message: "Allow Bash?" with kind "permission" is sent
  // as the fixed permission text.
  if (auto body = blockingKindBody(d.BlockingKind); !body.empty()) d.Body = std::string(body);
  return d;
}

// Starts no thread; enqueue does that on demand. A clock given in opts is kept as a plain pointer
// and must outlive the notifier.
PushNotifier::PushNotifier(std::shared_ptr<push::Service> service,
                           std::shared_ptr<data::Store> store,
                           std::function<bool(std::string_view)> hasActiveConnection,
                           PushNotifierOptions opts)
    : service_(std::move(service)),
      store_(std::move(store)),
      hasActiveConnection_(std::move(hasActiveConnection)),
      opts_(opts),
      clock_(opts.Clock ? opts.Clock : &util::RealClock()) {}

PushNotifier::~PushNotifier() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    queue_.clear();
    // Moved out so that the joins happen without mu_: a worker needs that mutex to leave its loop.
    // A send already running is finished first.
    workers = std::move(workers_);
  }
  cv_.notify_all();
  for (auto& t : workers) t.join();
}

void PushNotifier::sendPushNotificationIfNeeded(const util::ContextPtr& ctx,
                                                const std::string& sessionID,
                                                const protocol::EventPtr& event) {
  if (!service_ || !store_ || !event) return;
  auto d = decidePush(*event);
  if (!d) return;
  if (d->Progress) {
    // Returns before the debounce map is touched, so progress held back here does not delay the
    // first push after the phone goes away. Without a callback nobody counts as connected.
    if (hasActiveConnection_ && hasActiveConnection_(sessionID)) return;
    const auto now = clock_->Steady();
    std::lock_guard lk(muProgressPush);
    auto it = lastProgressPush.find(sessionID);
    // A gap of exactly 30 s passes.
    if (it != lastProgressPush.end() && now - it->second < progressPushDebounce) return;
    // Recorded before sending, whatever becomes of the push.
    lastProgressPush[sessionID] = now;
  }
  enqueue(job{ctx, sessionID, std::move(*d)});
}

void PushNotifier::enqueue(job j) {
  std::string droppedSession, droppedType;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    // One push is lost for each arrival at a full queue, either the newcomer or the oldest waiting
    // progress push, so dropped_ rises by one in both cases.
    if (queue_.size() >= opts_.QueueCapacity) {
      // A full queue: a waiting progress push makes room for a push that needs the user; a
      // progress push finds none.
      auto victim = queue_.end();
      if (!j.d.Progress) {
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
          if (it->d.Progress) {
            victim = it;
            break;
          }
        }
      }
      ++dropped_;
      if (victim == queue_.end()) {
        droppedSession = j.sessionID;
        droppedType = j.d.EventType;
      } else {
        droppedSession = victim->sessionID;
        droppedType = victim->d.EventType;
        queue_.erase(victim);
        queue_.push_back(std::move(j));
      }
    } else {
      queue_.push_back(std::move(j));
      // Zero Workers still gives one thread, or queued jobs would never run.
      if (idleWorkers_ == 0 && workers_.size() < std::max<size_t>(1, opts_.Workers)) {
        workers_.emplace_back([this] { workerLoop(); });
        // The new thread counts as idle before it runs, which balances the decrement at its first
        // job.
        ++idleWorkers_;
      }
    }
  }
  // Logged after mu_ is released. A swap leaves the queue no longer than before, so it needs no
  // wake-up.
  if (!droppedType.empty()) {
    logx::Warn("push", "push queue full, push dropped: sessionID={} eventType={}", droppedSession,
               droppedType);
    return;
  }
  cv_.notify_one();
}

void PushNotifier::workerLoop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    job j = std::move(queue_.front());
    queue_.pop_front();
    // Changed under the same lock as the pop, so WaitIdle cannot see an empty queue while this job
    // is still uncounted.
    --idleWorkers_;
    ++running_;
    lk.unlock();
    // Runs without mu_, so a slow send holds up neither enqueue nor the other workers.
    logx::Recover("push", "send push notification panic", [&] { pushSendTask(j); });
    lk.lock();
    --running_;
    ++idleWorkers_;
    if (queue_.empty() && running_ == 0) idleCv_.notify_all();
  }
}

void PushNotifier::pushSendTask(const job& j) {
  // Read when the job runs, not when it was queued, so a token replaced in the meantime is the one
  // used.
  auto token = store_->GetPushToken(j.ctx ? j.ctx : util::Background(), j.sessionID);
  if (!token) {
    logx::Warn("push", "get push token failed: sessionID={} err={}", j.sessionID,
               token.error().Message());
    return;
  }
  if (token->Token.empty()) {
    logx::Info("push", "no push token registered: sessionID={}", j.sessionID);
    return;
  }
  // Its own limit, apart from the caller's context.
  auto [ctx, cancel] =
      util::WithTimeout(util::WithClock(util::Background(), *clock_), opts_.SendTimeout);
  push::NotificationRequest req;
  req.Token = token->Token;
  req.Platform = token->Platform;
  req.Title = j.d.Title;
  req.Body = j.d.Body;
  // Both kinds of request share one "type" for the receiver; "eventType" still tells them apart.
  // Errors keep "error".
  const bool actionNeeded =
      j.d.EventType == "prompt_request" || j.d.EventType == "interaction_request";
  req.Data = {{"type", actionNeeded ? "action_needed" : j.d.EventType},
              {"sessionId", j.sessionID},
              {"eventType", j.d.EventType},
              {"blockingKind", j.d.BlockingKind}};
  auto st = service_->SendNotification(ctx, req);
  // The timeout context is released on success and failure alike, before the result is looked at.
  cancel();
  if (!st) {
    logx::Warn("push", "send push notification failed: sessionID={} platform={} err={}",
               j.sessionID, req.Platform, st.error().Message());
    return;
  }
  logx::Info("push", "push notification sent: sessionID={} platform={} title={} body={}",
             j.sessionID, req.Platform, util::Quote(req.Title),
             util::Quote(util::RedactLogSecrets(req.Body)));
}

bool PushNotifier::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return idleCv_.wait_for(lk, timeout, [&] { return queue_.empty() && running_ == 0; });
}

// Threads stay in the list until the destructor, so idle ones count too.
size_t PushNotifier::ThreadCount() const {
  std::lock_guard lk(mu_);
  return workers_.size();
}

uint64_t PushNotifier::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

std::shared_ptr<PushNotifier> AttachPushNotifier(Handler& handler, PushNotifierOptions opts) {
  if (!handler.PushService || !handler.SessionStore) return nullptr;
  auto notifier = std::make_shared<PushNotifier>(
      handler.PushService, handler.SessionStore,
      [registry = &handler.runtimeSessions()](std::string_view sessionID) {
        return registry->HasActiveConnection(sessionID);
      },
      opts);
  // The callback shares ownership, so the notifier lives on even when the caller ignores the
  // returned pointer.
  handler.PushTrigger = [notifier](const std::string& sessionID, const protocol::EventPtr& event) {
    notifier->sendPushNotificationIfNeeded(util::Background(), sessionID, event);
  };
  return notifier;
}

}  // namespace quarvel::gateway
