/*
 * Moves messages between one client and the gateway on two threads. The reader pushes parsed
 * messages into a bounded channel, whose pops hand them out while the write queues have room for
 * answers. Producers offer items through Emit or FreshnessEmit, and the writer drains them in
 * batches. Both directions share one context: its end stops the queues and wakes blocked pushes
 * and pops. A failed write, or a required item without room, stores an error, cancels the context
 * and closes the client. ReleaseClient has to run before the client is destroyed.
 */
#include "gateway/connection.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <utility>

#include "gateway/conn_log.h"
#include "gateway/handler.h"
#include "logx/logx.h"
#include "protocol/session_events.h"
#include "util/json.h"
#include "util/text.h"
#include "util/thread_name.h"

namespace quarvel::gateway {

using protocol::EventPtr;

// ---- The reader's hand-over ------------------------------------------------------------------

bool ConnectionReadChannel::readyLocked() const {
  if (q_.empty()) return false;
  // A read error ends the loop and is handed over at once; a message that did not parse is
  // answered like any other.
  const auto& front = q_.front();
  if (front.err && !front.err->Is(kErrInvalidJSON)) return true;
  return queues_.HasRoomFor(answerRoom_);
}

// Wakes both kinds of waiter when stop ends. The callback takes mu_, so a wake-up cannot fall
// between a waiter's check and its sleep, and callers register it before they lock mu_ themselves.
// The result 0 means there is nothing to remove.
uint64_t ConnectionReadChannel::watch(const util::ContextPtr& stop) {
  if (!stop) return 0;
  return stop->OnDone([this] {
    std::lock_guard lk(mu_);
    notFull_.notify_all();
    ready_.notify_all();
  });
}

void ConnectionReadChannel::unwatch(const util::ContextPtr& stop, uint64_t id,
                                    std::unique_lock<std::mutex>& lk) {
  if (!stop || id == 0) return;
  // The callback locks mu_, so a removal that waited for a running callback would deadlock if mu_
  // stayed held. The queue can change in this gap, which is why Push and Pop test their condition
  // again afterwards.
  lk.unlock();
  stop->RemoveCallback(id);
  lk.lock();
}

bool ConnectionReadChannel::Push(gatewayReadResult r, const util::ContextPtr& stop) {
  uint64_t cb = watch(stop);
  std::unique_lock lk(mu_);
  notFull_.wait(lk, [&] { return q_.size() < cap_ || (stop && stop->Done()); });
  unwatch(stop, cb, lk);
  // Room decides here, not stop: with a capacity of 32, a push after stop still succeeds at 31
  // queued results and fails at 32.
  if (q_.size() >= cap_) return false;
  q_.push_back(std::move(r));
  ready_.notify_all();
  return true;
}

std::optional<gatewayReadResult> ConnectionReadChannel::TryPop() {
  std::lock_guard lk(mu_);
  if (!readyLocked()) return std::nullopt;
  gatewayReadResult r = std::move(q_.front());
  q_.pop_front();
  notFull_.notify_one();
  return r;
}

std::optional<gatewayReadResult> ConnectionReadChannel::Pop(const util::ContextPtr& stop) {
  uint64_t cb = watch(stop);
  std::unique_lock lk(mu_);
  ready_.wait(lk, [&] { return readyLocked() || (stop && stop->Done()); });
  unwatch(stop, cb, lk);
  // A result that may be handed out is still returned after stop has ended.
  if (!readyLocked()) return std::nullopt;
  gatewayReadResult r = std::move(q_.front());
  q_.pop_front();
  notFull_.notify_one();
  return r;
}

void ConnectionReadChannel::RoomChanged() {
  // The room was freed before this lock is taken, so a pop that saw too little room is already
  // asleep and gets the notification.
  std::lock_guard lk(mu_);
  if (!q_.empty()) ready_.notify_all();
}

size_t ConnectionReadChannel::Size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

// ---- The connection ----------------------------------------------------------------------------

ConnectionCore::ConnectionCore(Handler& handler, const util::ContextPtr& parent, ClientConn& client,
                               std::string connectionID)
    : handler_(handler),
      client_(client),
      closeTarget_(&client),
      connectionID_(std::move(connectionID)),
      remoteAddr_(client.RemoteAddr()) {
  std::tie(ctx_, cancel_) = util::WithCancel(parent ? parent : util::Background());
  // Once the connection has ended no item is taken or written any more.
  stopCallback_ = ctx_->OnDone([this] { queues_.Stop(); });
}

ConnectionCore::~ConnectionCore() {
  (void)ctx_->RemoveCallback(stopCallback_);
  cancel_();
  // Destroying a std::thread that is still joinable terminates the process. After ReleaseClient
  // both joins return at once.
  JoinWriter();
  JoinReader();
}

std::string ConnectionCore::SelectedSessionID() const {
  // The copy is made under the lock, as the writer and the producers read the ID from their own
  // threads.
  std::lock_guard lk(selMu_);
  return selectedSessionID_;
}

void ConnectionCore::SetSelectedSessionID(std::string id) {
  std::lock_guard lk(selMu_);
  selectedSessionID_ = std::move(id);
}

void ConnectionCore::Emit(OutgoingItem item) {
  // The writer dereferences each event to encode it, so a null one must not get into the queues.
  if (const auto* e = std::get_if<EventPtr>(&item); e && !*e) return;
  // Passes a copy, because a refused item is still needed below for its type and class.
  if (enqueue(item)) return;
  const std::string type = gatewayItemTypeName(item);
  const std::string selected = SelectedSessionID();
  // Tested before droppable, so an item that is both ends the connection.
  if (isPriorityGatewayEvent(item)) {
    logx::Warn(
        "ws",
        "priority websocket event dropped because gateway write queue is full: {} eventType={}",
        ConnLog{connectionID_, selected, remoteAddr_}, type);
    SignalWriterFailure(util::Error("gateway priority write queue full for event " + type));
    return;
  }
  if (isDroppableGatewayEvent(item)) {
    noteDrop(item);
    (void)EmitBackpressureHint(item);
    return;
  }
  logx::Warn("ws",
             "required websocket event cannot be enqueued because gateway write queue is full: {} "
             "eventType={}",
             ConnLog{connectionID_, selected, remoteAddr_}, type);
  SignalWriterFailure(util::Error("gateway write queue full for required event " + type));
}

// The result speaks for the offered item alone. Items pushed out to make room are counted and
// hinted even if the offered one is refused.
bool ConnectionCore::enqueue(OutgoingItem item) {
  auto out = queues_.TryEnqueueMakingRoom(ctx_, std::move(item));
  for (const auto& pushedOut : out.evicted) {
    noteDrop(pushedOut);
    (void)EmitBackpressureHint(pushedOut);
  }
  return out.taken;
}

void ConnectionCore::noteDrop(const OutgoingItem& dropped) {
  if (ctx_->Done()) {
    // The writer has ended and reports no burst any more: this drop is logged on its own.
    logx::Warn(
        "ws",
        "droppable websocket event skipped because gateway write queue is full: {} eventType={}",
        ConnLog{connectionID_, SelectedSessionID(), remoteAddr_}, gatewayItemTypeName(dropped));
    return;
  }
  std::lock_guard lk(dropMu_);
  // Only the first type of a burst is kept: drops of A, B and C are reported as count 3 with A.
  if (burstDrops_++ == 0) burstFirstType_ = gatewayItemTypeName(dropped);
}

void ConnectionCore::reportDrops() {
  size_t count = 0;
  std::string firstType;
  {
    std::lock_guard lk(dropMu_);
    // Resetting the count under the lock starts a new burst, so a drop noted during the logging
    // below belongs to the next report. The moved-from type is assigned again by that burst's
    // first drop.
    count = std::exchange(burstDrops_, 0);
    firstType = std::move(burstFirstType_);
  }
  if (count == 0) return;
  if (count == 1) {
    logx::Warn(
        "ws",
        "droppable websocket event skipped because gateway write queue is full: {} eventType={}",
        ConnLog{connectionID_, SelectedSessionID(), remoteAddr_}, firstType);
    return;
  }
  logx::Warn("ws",
             "droppable websocket events skipped because gateway write queue is full: {} count={} "
             "firstEventType={}",
             ConnLog{connectionID_, SelectedSessionID(), remoteAddr_}, count, firstType);
}

// Uses a list instead of recursion, taking the item pushed out last first. It stops at the first
// hint that fails: hintOne has then signalled the failure, and items left in the list are neither
// counted nor hinted.
bool ConnectionCore::EmitBackpressureHint(const OutgoingItem& dropped) {
  // A hint that makes room pushes out more droppable items, each hinted in turn.
  std::vector<OutgoingItem> more;
  bool ok = hintOne(dropped, more);
  while (ok && !more.empty()) {
    OutgoingItem next = std::move(more.back());
    more.pop_back();
    noteDrop(next);
    ok = hintOne(next, more);
  }
  return ok;
}

bool ConnectionCore::hintOne(const OutgoingItem& dropped, std::vector<OutgoingItem>& more) {
  std::string sessionID = sessionIDFromGatewayEvent(dropped);
  // An item that names no session is hinted for the selected one. With neither there is nothing to
  // hint, which counts as success.
  if (sessionID.empty()) sessionID = std::string(util::TrimSpace(SelectedSessionID()));
  if (sessionID.empty()) return true;
  int64_t cursor = 0;
  // A session without a runtime is hinted with cursor 0.
  if (auto rt = handler_.runtimeSessions().Get(sessionID)) cursor = rt->Live().latestCursor();
  auto hint = protocol::NewSessionUpdatedEvent(sessionID, handler_.currentSessionListGeneration(),
                                               cursor, "gateway_write_backpressure");
  auto out = queues_.TryEnqueueSessionUpdatedMakingRoom(ctx_, hint);
  for (auto& pushedOut : out.evicted) more.push_back(std::move(pushedOut));
  if (out.taken) return true;
  logx::Warn("ws", "gateway backpressure hint enqueue failed: {} eventType={}",
             ConnLog{connectionID_, SelectedSessionID(), remoteAddr_},
             gatewayItemTypeName(dropped));
  SignalWriterFailure(util::Error("gateway priority write queue full for backpressure hint"));
  return false;
}

// Unlike Emit, a refusal here ends a live connection even for a droppable event. After the
// connection has ended it just returns false.
bool ConnectionCore::FreshnessEmit(const EventPtr& event) {
  if (enqueue(event)) return true;
  if (ctx_->Done()) return false;
  const std::string type = gatewayItemTypeName(event);
  logx::Warn("ws", "gateway freshness event enqueue failed: {} eventType={}",
             ConnLog{connectionID_, sessionIDFromGatewayEvent(event), remoteAddr_}, type);
  SignalWriterFailure(util::Error("gateway priority write queue full for freshness event " + type));
  return false;
}

void ConnectionCore::SignalWriterFailure(util::Error err) {
  (void)writeErrCh_.TryPush(std::move(err));
  // The error is stored before the cancel, so a loop woken by the cancel can already find it. The
  // channel holds one error, so a later one does not replace an error still waiting there.
  cancel_();
  // Holding closeMu_ through Close keeps ReleaseClient from returning while the client is still
  // being closed.
  std::lock_guard lk(closeMu_);
  if (closeTarget_) (void)closeTarget_->Close();
}

void ConnectionCore::ReleaseClient() {
  // Both joins come before closeMu_ is taken: the writer may be in SignalWriterFailure waiting for
  // that lock, and joining it with the lock held would deadlock.
  JoinWriter();
  JoinReader();
  std::lock_guard lk(closeMu_);
  closeTarget_ = nullptr;
}

std::optional<util::Error> ConnectionCore::TakeWriterError() {
  return writeErrCh_.TryPop();
}

std::function<void(const EventPtr&)> ConnectionCore::Listener() {
  // shared_from_this needs a core already owned by a shared pointer. The captured copy keeps the
  // core alive as long as the listener exists.
  return [self = shared_from_this()](const EventPtr& event) {
    if (self->ctx_->Done()) return;
    self->Emit(event);
  };
}

void ConnectionCore::writerLoop() {
  // An exception that left the thread function would terminate the process, so it is turned into a
  // writer failure. The last burst is reported on both ways out.
  try {
    writeUntilStopped();
  } catch (...) {
    const std::string value = logx::CurrentExceptionText();
    logx::Error("ws", "writer panic recovered: {} panic={}\n{}",
                ConnLog{connectionID_, SelectedSessionID(), remoteAddr_}, value,
                logx::StackTrace());
    SignalWriterFailure(util::Error("writer panic: " + value));
  }
  reportDrops();
}

void ConnectionCore::writeUntilStopped() {
  for (;;) {
    // Asks without waiting first, so that an empty batch shows the queues are drained and the
    // burst is logged before the second call waits.
    auto batch = queues_.NextBatch(kWriterBatchItems, false);
    if (batch && batch->empty()) {
      // Caught up: a burst of drops has ended.
      reportDrops();
      batch = queues_.NextBatch(kWriterBatchItems, true);
    }
    // Told before the write, so the loop can take the next client message while this batch is
    // still being sent.
    readCh_.RoomChanged();
    if (!batch || !writeBatch(*batch)) return;
  }
}

// Encodes the items in order and sends them in parts of at least kWriterBatchBytes, except the
// last. With frames of 100 KiB the third brings the sum to 300 KiB, past the 256 KiB limit, and
// the three go out together. frames and senders must stay the same length, since flush matches
// them by index.
bool ConnectionCore::writeBatch(std::vector<OutgoingItem>& batch) {
  std::vector<std::string> frames;
  std::vector<WriteRequest*> senders;  // per frame: the sender waiting for it, if any
  size_t bytes = 0;
  // Set by flush before it returns false. failRest hands it out, so it may run only after a failed
  // flush.
  util::Status failed;
  // After a failed write nothing more of the batch is written; waiting senders learn why.
  auto failRest = [&](size_t from) {
    for (size_t i = from; i < batch.size(); ++i) {
      if (auto* r = std::get_if<WriteRequest>(&batch[i]); r && r->Done) r->Done->set_value(failed);
    }
  };
  auto flush = [&] {
    if (frames.empty()) return true;
    // Taken before the move below, which leaves frames without a dependable size.
    const size_t n = frames.size();
    BatchWrite r = client_.WriteJSONBatch(std::move(frames));
    frames.clear();
    bytes = 0;
    for (size_t i = 0; i < n; ++i) {
      if (senders[i] && senders[i]->Done) {
        senders[i]->Done->set_value(i < r.written ? util::Ok() : r.status);
      }
    }
    senders.clear();
    // Success needs the full count and a good status. A good status with 3 of 5 frames written is
    // turned into an error on the next line.
    if (r.written == n && r.status) return true;
    if (r.status) r.status = util::Fail("short batch write");
    failed = r.status;
    logx::Error("ws", "write websocket event failed: {} err={}",
                ConnLog{connectionID_, SelectedSessionID(), remoteAddr_},
                r.status.error().Message());
    SignalWriterFailure(r.status.error());
    return false;
  };
  for (size_t at = 0; at < batch.size(); ++at) {
    auto& item = batch[at];
    WriteRequest* sender = nullptr;
    std::string frame;
    if (const auto* e = std::get_if<EventPtr>(&item)) {
      frame = (*e)->Encode();
    } else if (auto* p = std::get_if<PlainObject>(&item)) {
      frame = std::move(p->JSON);
    } else if (auto* r = std::get_if<WriteRequest>(&item)) {
      frame = r->Event->Encode();
      // Points into batch, whose elements must stay in place until flush has used the pointer.
      sender = r;
    } else {
      auto hint = queues_.Payload(std::get<CoalescedSessionUpdated>(item));
      // A hint without a payload adds neither a frame nor a sender, so the indexes still match.
      if (!hint) continue;
      frame = protocol::MakeEvent(std::move(*hint))->Encode();
    }
    bytes += frame.size();
    frames.push_back(std::move(frame));
    senders.push_back(sender);
    if (bytes >= kWriterBatchBytes && !flush()) {
      // Starts behind the current item, because flush has already answered the senders up to it.
      failRest(at + 1);
      return false;
    }
  }
  return flush();
}

// Runs until a read fails, a message has the wrong type or the context ends while the channel is
// full. An error is pushed as the last result.
void ConnectionCore::readerLoop() {
  for (;;) {
    // A new value for each message, as the previous one now belongs to the channel or its
    // consumer.
    auto value = std::make_shared<boost::json::value>();
    util::Status st = client_.ReadJSON(*value);
    // Every message is one JSON object (or null, which is skipped). Anything else means the
    // peer does not speak this protocol: the first such message ends the connection, as a
    // failed read does.
    if (st && !value->is_object() && !value->is_null()) {
      // An array such as [1] ends up here. The kErrInvalidJSON kind makes readyLocked hold the
      // error until there is room for an answer.
      st = util::Fail(util::Error(fmt::format("json: cannot unmarshal {} into value of type object",
                                              util::json::KindName(*value)),
                                  &kErrInvalidJSON));
    }
    if (!st) {
      (void)readCh_.Push(gatewayReadResult{nullptr, st.error()}, ctx_);
      return;
    }
    // JSON null travels as a null payload without an error, so a consumer must check err and
    // payload separately.
    if (value->is_null()) value = nullptr;
    if (!readCh_.Push(gatewayReadResult{std::move(value), std::nullopt}, ctx_)) return;
  }
}

// Call it once per core: assigning to a std::thread that is still joinable terminates the process.
// The same holds for StartReader.
void ConnectionCore::StartWriter() {
  writer_ = std::thread([this] {
    util::SetCurrentThreadName("q-conn-write");
    writerLoop();
  });
}

// Can be repeated, or called without a start, but not from the writer thread, which cannot join
// itself.
void ConnectionCore::JoinWriter() {
  if (writer_.joinable()) writer_.join();
}

void ConnectionCore::StartReader() {
  reader_ = std::thread([this] {
    util::SetCurrentThreadName("q-conn-read");
    readerLoop();
  });
}

// Waits until the reader leaves ReadJSON or Push, so the client has to be closed and the context
// ended for it to return promptly.
void ConnectionCore::JoinReader() {
  if (reader_.joinable()) reader_.join();
}

}  // namespace quarvel::gateway
