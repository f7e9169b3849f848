// The real gateway Handler serving a relay connection in process, with a file store in a
// temporary folder: requests and events cross the test relay encrypted, in order.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "data/file_store.h"
#include "fakes/fake_agent_support.h"
#include "gateway/handler.h"
#include "gateway/session_service.h"
#include "relayclient/gateway_conn_test_util.h"
#include "util/text.h"

namespace quarvel::relayclient {
namespace {

// A missing key and a value that is not a string both give an empty string, so comparing with a
// type or state name is simply false for them.
std::string field(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}

// Every event the phone opens until one satisfies done (included).
std::vector<boost::json::object> until(
    PhoneClient& phone, const std::function<bool(const boost::json::object&)>& done) {
  std::vector<boost::json::object> out;
  for (;;) {
    auto text = phone.ReceiveJSON(kWait);
    if (!text) {
      // On a timeout the events received so far are returned with a failure recorded, so the last
      // one need not satisfy done.
      ADD_FAILURE() << text.error().Message();
      return out;
    }
    auto v = util::json::Parse(*text);
    // Text that is not a JSON object is kept as an empty object, so the list still has one entry
    // for each message.
    out.push_back(v && v->is_object() ? v->get_object() : boost::json::object{});
    if (done(out.back())) return out;
  }
}

TEST(GatewayHandlerOverRelay, SessionListAndAnAgentRunArriveEncryptedInOrder) {
  quarvel::testing::TempDir storeDir;
  auto store = data::NewFileStore(storeDir.File("sessions"));
  ASSERT_TRUE(store) << store.error().Message();
  auto created = (*store)->CreateSession(util::Background(), "over the relay");
  ASSERT_TRUE(created) << created.error().Message();
  gateway::HandlerOptions o;
  o.NewService = gateway::NewSessionServiceFactory();
  auto handler = gateway::NewHandler("tok", *store, o);

  // Echo is off because the handler started below must be the only reader of the connection.
  relayRig rig({.echo = false});
  ASSERT_TRUE(rig.conn);
  auto phone = rig.pairedPhone();
  ASSERT_TRUE(phone);
  // ServeClientConn occupies its thread for as long as it serves the connection, while the test
  // plays the phone on this one.
  std::thread serving([&] { handler->ServeClientConn(util::Background(), *rig.conn); });

  ASSERT_TRUE(phone->SendJSON("m-1", R"({"action":"session_list"})"));
  auto listed =
      until(*phone, [](const auto& e) { return field(e, "type") == "session_list_result"; });
  ASSERT_FALSE(listed.empty());
  EXPECT_NE(boost::json::serialize(listed.back()).find(created->ID), std::string::npos);

  quarvel::testing::FakeAgentDir agents({"fakeagent"});
  agents.SetScenario("out first line\nout second line\nexit 0\n");
  boost::json::object exec{{"action", "exec"},
                           {"sessionId", created->ID},
                           {"cmd", "fakeagent"},
                           {"clientActionId", "act-1"}};
  ASSERT_TRUE(phone->SendJSON("m-2", boost::json::serialize(exec)));
  // The closed state ends the run, so the list holds everything from the acknowledgement to the
  // end of the agent's output.
  auto run = until(*phone, [](const auto& e) {
    return field(e, "type") == "session_state" && field(e, "state") == "closed";
  });
  // Keeps arrival order, so the comparison below also proves that the acknowledgement came before
  // the output. The filter looks for " line" with its leading space, which "first line" and
  // "second line" contain.
  std::vector<std::string> seen;
  for (const auto& e : run) {
    if (field(e, "type") == "client_action_ack") seen.push_back("ack");
    // The agent's own lines (the gateway adds the command line and an end line around them).
    if (field(e, "type") == "log" && util::Contains(field(e, "msg"), " line"))
      seen.push_back(field(e, "msg"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"ack", "first line", "second line"}));

  (void)rig.conn->Close();
  // The connection is closed first so that the serving thread can finish, and the handler is
  // closed only once that thread has left it.
  serving.join();
  handler->Close();
  EXPECT_EQ(rig.conn->closeReason()->Message(), "relay connection closed");
}

}  // namespace
}  // namespace quarvel::relayclient
