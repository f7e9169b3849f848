/*
 * Pins the JSON of the relay frames: the exact text, including key order and omitted keys, and the
 * values read back from it. One helper does both checks for a frame, and a second test feeds the
 * decoder extra keys and values of the wrong type. The expected strings are the wire contract, so
 * a change to a JsonFields list shows up here.
 */
#include "relay/frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/e2ee/capabilities.h"
#include "util/json.h"

namespace quarvel::relay {
namespace {

// Checks writing against the literal text and then reads that same text back, so an error made
// alike in both directions cannot cancel out.
template <class T>
void expectRoundTrip(const T& frame, const std::string& wire) {
  EXPECT_EQ(util::json::Encode(frame), wire);
  auto back = util::json::Decode<T>(wire);
  // Returns from this helper only; the calling test goes on with its next frame.
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, frame) << wire;
}

TEST(RelayFrames, RoundTripInKeyOrder) {
  e2ee::CapabilitySet caps = e2ee::ProductionCapabilities();
  // Produced by the encoder instead of being spelled out, so this test checks where the
  // capabilities object sits in the frame and not what it contains.
  const std::string capsJSON = util::json::Encode(caps);

  expectRoundTrip(ControlFrame{"relay.pong", 1}, R"({"type":"relay.pong","version":1})");
  // The empty session id leaves no key behind; the next call shows the key with a value.
  expectRoundTrip(RelayPingFrame{"relay.ping", 1, ""}, R"({"type":"relay.ping","version":1})");
  expectRoundTrip(RelayPingFrame{"relay.ping", 1, "s1"},
                  R"({"type":"relay.ping","version":1,"sessionId":"s1"})");
  expectRoundTrip(AgentRegisterFrame{"agent.register", 1, "s1", "ph", "rh", 1700000000,
                                     "Quarvel Backend", "windows", caps},
                  R"({"type":"agent.register","version":1,"sessionId":"s1",)"
                  R"("pairingSecretHash":"ph","agentReconnectSecretHash":"rh",)"
                  R"("pairingExpiresAt":1700000000,"agentName":"Quarvel Backend",)"
                  R"("agentSystem":"windows","capabilities":)" +
                      capsJSON + "}");
  // Required keys stay when empty; capabilities go only when absent, never when all-zero.
  expectRoundTrip(AgentRegisterFrame{"agent.register", 1, "", "", "", 0, "", "", std::nullopt},
                  R"({"type":"agent.register","version":1,"sessionId":"",)"
                  R"("pairingSecretHash":"","agentReconnectSecretHash":"","pairingExpiresAt":0})");
  // The optional holds a default CapabilitySet, so the key stays. The time -1 shows that the field
  // is signed.
  expectRoundTrip(
      AgentRegisterFrame{"agent.register", 1, "s", "p", "r", -1, "", "", e2ee::CapabilitySet{}},
      R"({"type":"agent.register","version":1,"sessionId":"s","pairingSecretHash":"p",)"
      R"("agentReconnectSecretHash":"r","pairingExpiresAt":-1,"capabilities":)" +
          util::json::Encode(e2ee::CapabilitySet{}) + "}");
  // Omission is decided for each field: agentName stays while the empty agentSystem beside it
  // goes.
  expectRoundTrip(AgentReconnectFrame{"agent.reconnect", 1, "s1", "secret", "Quarvel Backend", ""},
                  R"({"type":"agent.reconnect","version":1,"sessionId":"s1",)"
                  R"("agentReconnectSecret":"secret","agentName":"Quarvel Backend"})");
  expectRoundTrip(AgentRegisteredFrame{"agent.registered", 1, ""},
                  R"({"type":"agent.registered","version":1,"sessionId":""})");
  expectRoundTrip(ClientAttachedFrame{"client.attached", 1, "s1", "c1"},
                  R"({"type":"client.attached","version":1,"sessionId":"s1","clientId":"c1"})");
  // The empty message is kept, while the two zero sizes are dropped.
  expectRoundTrip(ErrorFrame{"relay.error", 1, "queue_full", "", 0, 0},
                  R"({"type":"relay.error","version":1,"code":"queue_full","message":""})");
  expectRoundTrip(ErrorFrame{"relay.error", 1, "too_big", "m", 9000, 4096},
                  R"({"type":"relay.error","version":1,"code":"too_big","message":"m",)"
                  R"("decodedBytes":9000,"maxBytes":4096})");
  // counter is always written; streamId and handshakeId only when set; 64-bit values exact.
  expectRoundTrip(ForwardEnvelope{"relay.forward", 1, "s1", "c1", "agent_to_client", "msg_1",
                                  "quarvel.ws.v1", "none", "base64url", "e30", 0, 0, ""},
                  R"({"type":"relay.forward","version":1,"sessionId":"s1","clientId":"c1",)"
                  R"("direction":"agent_to_client","messageId":"msg_1",)"
                  R"("contentType":"quarvel.ws.v1","encryption":"none",)"
                  R"("payloadEncoding":"base64url","payload":"e30","counter":0})");
  // The stream id is 2^64-1 and the counter one less. As doubles both would round to 2^64, so the
  // neighbouring values prove exact handling and also reveal a swap of the two. The empty payload
  // is still written.
  expectRoundTrip(
      ForwardEnvelope{"relay.forward", 1, "s1", "c1", "client_to_agent", "m", "ct", "enc",
                      "base64url", "", 18446744073709551615u, 18446744073709551614u, "hs"},
      R"({"type":"relay.forward","version":1,"sessionId":"s1","clientId":"c1",)"
      R"("direction":"client_to_agent","messageId":"m","contentType":"ct",)"
      R"("encryption":"enc","payloadEncoding":"base64url","payload":"",)"
      R"("streamId":18446744073709551615,"counter":18446744073709551614,)"
      R"("handshakeId":"hs"})");
}

TEST(RelayFrames, IgnoreUnknownKeysAndRefuseOtherTypes) {
  // The unknown key holds a nested object and stands between known ones, so the decoder has to
  // skip the whole value and carry on with the keys after it.
  auto ok = util::json::Decode<ClientAttachedFrame>(
      R"({"type":"client.attached","extra":{"a":[1]},"version":1,"sessionId":"s","clientId":"c"})");
  ASSERT_TRUE(ok) << ok.error().Message();
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(*ok, (ClientAttachedFrame{"client.attached", 1, "s", "c"}));

  struct Case {
    std::string name, wire;
  };
  // The counter 18446744073709551616 is 2^64, one more than the field can hold. It must be
  // refused, not wrapped to 0, just as -1 must not turn into a huge unsigned number and 1.5 must
  // not be cut to 1.
  const std::vector<Case> bad = {
      {"string version", R"({"type":"relay.forward","version":"1"})"},
      {"negative counter", R"({"type":"relay.forward","version":1,"counter":-1})"},
      {"fractional stream", R"({"type":"relay.forward","version":1,"streamId":1.5})"},
      {"counter beyond 64 bits", R"({"type":"relay.forward","counter":18446744073709551616})"},
      {"numeric payload", R"({"type":"relay.forward","payload":12})"},
  };
  for (const auto& c : bad) {
    auto got = util::json::Decode<ForwardEnvelope>(c.wire);
    ASSERT_FALSE(got) << c.name;
    // Asks only for some message; its wording is left to the JSON code.
    EXPECT_FALSE(got.error().Message().empty()) << c.name;
  }
  auto expires = util::json::Decode<AgentRegisterFrame>(R"({"pairingExpiresAt":"soon"})");
  ASSERT_FALSE(expires);
  // The error has to name the offending key, so that a bad frame can be traced to its field.
  EXPECT_NE(expires.error().Message().find("pairingExpiresAt"), std::string::npos)
      << expires.error().Message();
  // An array where an object belongs: being optional allows the key to be missing, not to have
  // another type.
  auto caps = util::json::Decode<AgentRegisterFrame>(R"({"capabilities":[]})");
  ASSERT_FALSE(caps);
  EXPECT_NE(caps.error().Message().find("capabilities"), std::string::npos);
}

}  // namespace
}  // namespace quarvel::relay
