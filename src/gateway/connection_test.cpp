#include "gateway/connection.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>

#include "gateway/handler.h"
#include "gateway/test_services.h"
#include "protocol/events.h"
#include "support/fake_conn.h"

namespace quarvel::gateway {
namespace {

using quarvel::testing::FakeClientConn;

// A registry listener or a background action may still hold the core of a connection that has
// ended, and emit into it after the client's owner has freed the client. Each such emit fails
// (the queues are stopped) and signals a writer failure; that failure must close nothing. The
// client lives in storage the next connection's client then takes, as the allocator often
// arranges: a close through the stale reference would end the next phone's connection. Under
// AddressSanitizer the first round (a plain free) reports the use after free.
TEST(GatewayConnectionEnd, EmitsIntoAnEndedConnectionTouchNoClient) {
  struct LateEmit {
    const char* name;
    std::function<void(ConnectionCore&)> emit;
  };
  const LateEmit cases[] = {
      {"required event", [](ConnectionCore& c) { c.Emit(fakes::ErrorEvent("s1", "late")); }},
      {"droppable event (its hint fails)",
       [](ConnectionCore& c) { c.Emit(fakes::LogEvent("s1", "late")); }},
      {"hint", [](ConnectionCore& c) { (void)c.EmitBackpressureHint(fakes::LogEvent("s1", "x")); }},
      {"freshness event",
       [](ConnectionCore& c) {
         (void)c.FreshnessEmit(protocol::MakeEvent(
             protocol::NewSessionUpdatedEvent("s1", 1, 0, "late")));
       }},
      {"writer failure", [](ConnectionCore& c) { c.SignalWriterFailure(util::Error("late")); }},
  };
  auto h = NewHandler("tok", nullptr);
  for (const bool reuse : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (reuse ? ", storage reused" : ", client freed"));
      alignas(FakeClientConn) unsigned char storage[sizeof(FakeClientConn)];
      std::unique_ptr<FakeClientConn> freed;
      FakeClientConn* client = nullptr;
      if (reuse) {
        client = new (storage) FakeClientConn();
      } else {
        freed = std::make_unique<FakeClientConn>();
        client = freed.get();
      }
      client->HoldOpen();
      auto core = std::make_shared<ConnectionCore>(*h, util::Background(), *client, "conn-old");
      core->SetSelectedSessionID("s1");
      core->StartWriter();
      core->StartReader();
      // The connection ends as its loop ends it: cancelled, client closed and released, gone.
      core->Cancel();
      (void)client->Close();
      core->ReleaseClient();
      FakeClientConn* next = nullptr;
      if (reuse) {
        client->~FakeClientConn();
        next = new (storage) FakeClientConn();
        next->HoldOpen();
      } else {
        freed.reset();
      }

      c.emit(*core);

      EXPECT_TRUE(core->Context()->Done());
      if (next) {
        EXPECT_FALSE(next->Closed()) << "the next connection's client was closed";
        next->~FakeClientConn();
      }
    }
  }
}

}  // namespace
}  // namespace quarvel::gateway
