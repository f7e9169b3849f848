#pragma once
// The transport of one client connection: the connection's context, its write queues with the
// enqueue policy every producer uses (emit), the writer task that drains them, the reader task
// that hands each message to the connection loop, and the signal by which a failed writer ends
// the connection. Everything other tasks reach (registry listeners, freshness subscribers,
// background actions) holds the core through a shared pointer.

#include <boost/json/fwd.hpp>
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

// One message from the reader: its JSON value, or the error that ended the reader.
struct gatewayReadResult {
  std::shared_ptr<boost::json::value> payload;
  std::optional<util::Error> err;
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
  ClientConn& Client() { return client_; }
  GatewayWriteQueues& Queues() { return queues_; }
  util::BoundedQueue<gatewayReadResult>& ReadCh() { return readCh_; }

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

 private:
  void writerLoop();
  void readerLoop();
  util::Status writeItem(const OutgoingItem& item, bool* skipped);

  Handler& handler_;
  ClientConn& client_;
  const std::string connectionID_;
  const std::string remoteAddr_;
  util::ContextPtr ctx_;
  std::function<void()> cancel_;
  GatewayWriteQueues queues_;
  util::BoundedQueue<gatewayReadResult> readCh_{kConnectionReadQueueSize};
  util::BoundedQueue<util::Error> writeErrCh_{1};
  uint64_t stopCallback_ = 0;

  mutable std::mutex selMu_;  // guards selectedSessionID_
  std::string selectedSessionID_;

  std::thread writer_, reader_;
};

}  // namespace quarvel::gateway
