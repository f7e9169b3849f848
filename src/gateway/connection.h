#pragma once
// The transport of one client connection: the connection's context, its write queues with the
// enqueue policy every producer uses (emit), the writer task that drains them, the reader task
// that hands each message to the connection loop, and the signal by which a failed writer ends
// the connection. Everything other tasks reach (registry listeners, freshness subscribers,
// background actions) holds the core through a shared pointer.

#include <boost/json/fwd.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "gateway/client_conn.h"
#include "gateway/write_queues.h"
#include "util/bounded_queue.h"
#include "util/context.h"

namespace quarvel::gateway {

class Handler;

inline constexpr size_t kConnectionReadQueueSize = 32;
// Room in the write queues, per class, that the loop waits for before it takes the client's
// next message: enough for the answers one request gives.
inline constexpr size_t kConnectionAnswerRoom = 8;
// The most items the writer takes from the queues for one batch, and the encoded bytes after
// which it hands what it has to the connection.
inline constexpr size_t kWriterBatchItems = 64;
inline constexpr size_t kWriterBatchBytes = 256u << 10;

// One message from the reader: its JSON value, or the error that ended the reader.
struct gatewayReadResult {
  std::shared_ptr<boost::json::value> payload;
  std::optional<util::Error> err;
};

// The reader's hand-over to the connection loop: a bounded queue whose pops hand the client's
// next message out only while the write queues have room for its answers. A client that sends
// faster than it reads then waits in its own socket instead of filling the queues until the
// connection is cut; read errors are handed out at once.
class ConnectionReadChannel {
 public:
  ConnectionReadChannel(size_t capacity, const GatewayWriteQueues& queues, size_t answerRoom)
      : cap_(capacity), queues_(queues), answerRoom_(answerRoom) {}
  ConnectionReadChannel(const ConnectionReadChannel&) = delete;
  ConnectionReadChannel& operator=(const ConnectionReadChannel&) = delete;

  // Blocks while full; false when stop ends first.
  bool Push(gatewayReadResult r, const util::ContextPtr& stop);
  // The next result when it may be handed out now.
  std::optional<gatewayReadResult> TryPop();
  // Waits for a result that may be handed out; nothing when stop ends first.
  std::optional<gatewayReadResult> Pop(const util::ContextPtr& stop);
  // The writer took items: wakes a pop that waits for room.
  void RoomChanged();
  size_t Size() const;

 private:
  bool readyLocked() const;
  uint64_t watch(const util::ContextPtr& stop);
  void unwatch(const util::ContextPtr& stop, uint64_t id, std::unique_lock<std::mutex>& lk);

  const size_t cap_;
  const GatewayWriteQueues& queues_;
  const size_t answerRoom_;
  mutable std::mutex mu_;  // guards q_; taken before the write queues' own lock
  std::condition_variable notFull_, ready_;
  std::deque<gatewayReadResult> q_;
};

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  ConnectionCore(Handler& handler, const util::ContextPtr& parent, ClientConn& client,
                 std::string connectionID);
  ~ConnectionCore();

  const std::string& ConnectionID() const { return connectionID_; }
  const std::string& RemoteAddr() const { return remoteAddr_; }
  const util::ContextPtr& Context() const { return ctx_; }
  void Cancel() { cancel_(); }
  GatewayWriteQueues& Queues() { return queues_; }
  ConnectionReadChannel& ReadCh() { return readCh_; }

  std::string SelectedSessionID() const;
  void SetSelectedSessionID(std::string id);

  // Sends one item to the phone without waiting (see the class comment of GatewayWriteQueues);
  // a full queue drops a droppable item for a backpressure hint and ends the connection for any
  // other.
  void Emit(OutgoingItem item);
  void Emit(const protocol::EventPtr& event) { Emit(OutgoingItem(event)); }
  bool EmitBackpressureHint(const OutgoingItem& dropped);
  // The freshness subscriber's emit: false when the hint was not taken.
  bool FreshnessEmit(const protocol::EventPtr& event);
  // Ends the connection after a writer failure (the first error is kept for the loop).
  void SignalWriterFailure(util::Error err);
  std::optional<util::Error> TakeWriterError();
  // A listener for the registry: delivers through Emit while the connection lives and drops
  // quietly once it has ended.
  std::function<void(const protocol::EventPtr&)> Listener();

  // The writer and reader threads run on this object; whoever starts them joins them before
  // the last reference goes (the reader ends once the client is closed).
  void StartWriter();
  void JoinWriter();
  void StartReader();
  void JoinReader();
  // The client's owner calls this before the client goes: it joins the writer and the reader,
  // and from then on nothing here touches the client. A listener or background task may still
  // hold the core and emit into the ended connection; the failure that emit signals then closes
  // nothing (the memory of a freed client may already hold the next connection's).
  void ReleaseClient();

 private:
  void writerLoop();
  void writeUntilStopped();
  // Writes one batch taken from the queues; false after a failed write (already signalled).
  bool writeBatch(std::vector<OutgoingItem>& batch);
  void readerLoop();
  // Offers an item, making room by pushing out droppable items (each then hinted).
  bool enqueue(OutgoingItem item);
  bool hintOne(const OutgoingItem& dropped, std::vector<OutgoingItem>& more);
  // Counts a droppable item lost to a full queue; the burst is logged once with its count.
  void noteDrop(const OutgoingItem& dropped);
  void reportDrops();

  Handler& handler_;
  // Used by the writer and the reader, which end before the client is released.
  ClientConn& client_;
  std::mutex closeMu_;  // guards closeTarget_
  // The client a failure closes; null once released.
  ClientConn* closeTarget_;
  const std::string connectionID_;
  const std::string remoteAddr_;
  util::ContextPtr ctx_;
  std::function<void()> cancel_;
  GatewayWriteQueues queues_;
  ConnectionReadChannel readCh_{kConnectionReadQueueSize, queues_, kConnectionAnswerRoom};
  util::BoundedQueue<util::Error> writeErrCh_{1};
  uint64_t stopCallback_ = 0;

  mutable std::mutex selMu_;  // guards selectedSessionID_
  std::string selectedSessionID_;

  std::mutex dropMu_;  // guards the drop burst below
  size_t burstDrops_ = 0;
  std::string burstFirstType_;

  std::thread writer_, reader_;
};

}  // namespace quarvel::gateway
