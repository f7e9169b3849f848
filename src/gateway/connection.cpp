#include "gateway/connection.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "gateway/handler.h"
#include "logx/logx.h"
#include "protocol/session_events.h"
#include "util/json.h"
#include "util/text.h"
#include "util/thread_name.h"

namespace quarvel::gateway {

using protocol::EventPtr;

ConnectionCore::ConnectionCore(Handler& handler, const util::ContextPtr& parent, ClientConn& client,
                               std::string connectionID)
    : handler_(handler),
      client_(client),
      connectionID_(std::move(connectionID)),
      remoteAddr_(client.RemoteAddr()) {
  std::tie(ctx_, cancel_) = util::WithCancel(parent ? parent : util::Background());
  // Once the connection has ended no item is taken or written any more.
  stopCallback_ = ctx_->OnDone([this] { queues_.Stop(); });
}

ConnectionCore::~ConnectionCore() {
  (void)ctx_->RemoveCallback(stopCallback_);
  cancel_();
  JoinWriter();
  JoinReader();
}

std::string ConnectionCore::SelectedSessionID() const {
  std::lock_guard lk(selMu_);
  return selectedSessionID_;
}

void ConnectionCore::SetSelectedSessionID(std::string id) {
  std::lock_guard lk(selMu_);
  selectedSessionID_ = std::move(id);
}

void ConnectionCore::Emit(OutgoingItem item) {
  if (const auto* e = std::get_if<EventPtr>(&item); e && !*e) return;
  if (queues_.TryEnqueue(ctx_, item)) return;
  const std::string type = gatewayItemTypeName(item);
  const std::string selected = SelectedSessionID();
  if (isPriorityGatewayEvent(item)) {
    logx::Warn("ws",
               "priority websocket event dropped because gateway write queue is full: "
               "connectionID={} sessionID={} remoteAddr={} eventType={}",
               connectionID_, selected, remoteAddr_, type);
    SignalWriterFailure(util::Error("gateway priority write queue full for event " + type));
    return;
  }
  if (isDroppableGatewayEvent(item)) {
    logx::Warn("ws",
               "droppable websocket event skipped because gateway write queue is full: "
               "connectionID={} sessionID={} remoteAddr={} eventType={}",
               connectionID_, selected, remoteAddr_, type);
    (void)EmitBackpressureHint(item);
    return;
  }
  logx::Warn("ws",
             "required websocket event cannot be enqueued because gateway write queue is full: "
             "connectionID={} sessionID={} remoteAddr={} eventType={}",
             connectionID_, selected, remoteAddr_, type);
  SignalWriterFailure(util::Error("gateway write queue full for required event " + type));
}

bool ConnectionCore::EmitBackpressureHint(const OutgoingItem& dropped) {
  std::string sessionID = sessionIDFromGatewayEvent(dropped);
  if (sessionID.empty()) sessionID = std::string(util::TrimSpace(SelectedSessionID()));
  if (sessionID.empty()) return true;
  int64_t cursor = 0;
  if (auto rt = handler_.runtimeSessions().Get(sessionID)) cursor = rt->latestCursor();
  auto hint = protocol::NewSessionUpdatedEvent(sessionID, handler_.currentSessionListGeneration(),
                                               cursor, "gateway_write_backpressure");
  if (queues_.TryEnqueueSessionUpdated(ctx_, hint)) return true;
  logx::Warn("ws",
             "gateway backpressure hint enqueue failed: connectionID={} sessionID={} "
             "remoteAddr={} eventType={}",
             connectionID_, SelectedSessionID(), remoteAddr_, gatewayItemTypeName(dropped));
  SignalWriterFailure(util::Error("gateway priority write queue full for backpressure hint"));
  return false;
}

bool ConnectionCore::FreshnessEmit(const EventPtr& event) {
  if (queues_.TryEnqueue(ctx_, event)) return true;
  if (ctx_->Done()) return false;
  const std::string type = gatewayItemTypeName(event);
  logx::Warn("ws",
             "gateway freshness event enqueue failed: connectionID={} sessionID={} remoteAddr={} "
             "eventType={}",
             connectionID_, sessionIDFromGatewayEvent(event), remoteAddr_, type);
  SignalWriterFailure(util::Error("gateway priority write queue full for freshness event " + type));
  return false;
}

void ConnectionCore::SignalWriterFailure(util::Error err) {
  (void)writeErrCh_.TryPush(std::move(err));
  cancel_();
  (void)client_.Close();
}

std::optional<util::Error> ConnectionCore::TakeWriterError() {
  return writeErrCh_.TryPop();
}

std::function<void(const EventPtr&)> ConnectionCore::Listener() {
  return [self = shared_from_this()](const EventPtr& event) {
    if (self->ctx_->Done()) return;
    self->Emit(event);
  };
}

util::Status ConnectionCore::writeItem(const OutgoingItem& item, bool* skipped) {
  if (const auto* e = std::get_if<EventPtr>(&item)) return client_.WriteJSON((*e)->Encode());
  if (const auto* p = std::get_if<PlainObject>(&item)) return client_.WriteJSON(p->JSON);
  if (const auto* r = std::get_if<WriteRequest>(&item))
    return client_.WriteJSON(r->Event->Encode());
  const auto& c = std::get<CoalescedSessionUpdated>(item);
  auto hint = queues_.Payload(c);
  if (!hint) {
    *skipped = true;
    return util::Ok();
  }
  return client_.WriteJSON(protocol::MakeEvent(std::move(*hint))->Encode());
}

void ConnectionCore::writerLoop() {
  try {
    while (auto item = queues_.Next()) {
      bool skipped = false;
      util::Status st = writeItem(*item, &skipped);
      if (auto* r = std::get_if<WriteRequest>(&*item); r && r->Done) r->Done->set_value(st);
      if (!st) {
        logx::Error("ws",
                    "write websocket event failed: connectionID={} sessionID={} remoteAddr={} "
                    "err={}",
                    connectionID_, SelectedSessionID(), remoteAddr_, st.error().Message());
        SignalWriterFailure(st.error());
        return;
      }
    }
  } catch (...) {
    const std::string value = logx::CurrentExceptionText();
    logx::Error("ws",
                "writer panic recovered: connectionID={} sessionID={} remoteAddr={} panic={}\n{}",
                connectionID_, SelectedSessionID(), remoteAddr_, value, logx::StackTrace());
    SignalWriterFailure(util::Error("writer panic: " + value));
  }
}

void ConnectionCore::readerLoop() {
  for (;;) {
    auto value = std::make_shared<boost::json::value>();
    util::Status st = client_.ReadJSON(*value);
    // Every message is one JSON object (or null, which is skipped). Anything else means the
    // peer does not speak this protocol: the first such message ends the connection, as a
    // failed read does.
    if (st && !value->is_object() && !value->is_null()) {
      st = util::Fail(util::Error(fmt::format("json: cannot unmarshal {} into value of type object",
                                              util::json::KindName(*value)),
                                  &kErrInvalidJSON));
    }
    if (!st) {
      (void)readCh_.Push(gatewayReadResult{nullptr, st.error()}, ctx_);
      return;
    }
    if (value->is_null()) value = nullptr;
    if (!readCh_.Push(gatewayReadResult{std::move(value), std::nullopt}, ctx_)) return;
  }
}

void ConnectionCore::StartWriter() {
  writer_ = std::thread([this] {
    util::SetCurrentThreadName("q-conn-write");
    writerLoop();
  });
}

void ConnectionCore::JoinWriter() {
  if (writer_.joinable()) writer_.join();
}

void ConnectionCore::StartReader() {
  reader_ = std::thread([this] {
    util::SetCurrentThreadName("q-conn-read");
    readerLoop();
  });
}

void ConnectionCore::JoinReader() {
  if (reader_.joinable()) reader_.join();
}

}  // namespace quarvel::gateway
