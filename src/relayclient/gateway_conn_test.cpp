/*
 * Runs a gateway connection against a test relay, with a phone client at the other end, and checks
 * what it does with relay frames, envelopes, handshakes and closes. A rig builds the connection;
 * attach() adds a phone, handshake() or pairedPhone() completes the encryption, and after that
 * JSON flows both ways. Writers wait until the encrypted stream is ready, and a new attach makes
 * them wait again. An error that ends the read loop becomes the close reason, and the first reason
 * recorded is the one that stays. The connection works on its own threads, so many checks poll
 * with eventually() or wait on a future.
 */
#include "relayclient/gateway_conn.h"

#include <gtest/gtest.h>

#include <functional>

#include "crypto/base64.h"
#include "gateway/client_conn.h"
#include "relay/e2ee/constants.h"
#include "relayclient/gateway_conn_test_util.h"

namespace quarvel::relayclient {
namespace {

// A forward envelope as a relay would pass it on, with the fields a test changes.
std::string envelope(const relayRig& rig, const std::string& clientID, std::string_view payload,
                     std::string direction = "client_to_agent", std::string encryption = "none") {
  // The defaults describe a valid plaintext message from the phone; each case changes the one part
  // it is about.
  relay::ForwardEnvelope env;
  env.Type = std::string(relay::kRelayForwardType);
  env.Version = 1;
  env.SessionID = rig.sessionID;
  env.ClientID = clientID;
  env.Direction = std::move(direction);
  env.MessageID = "m-1";
  env.ContentType = std::string(e2ee::kContentTypeQuarvelWS);
  env.Encryption = std::move(encryption);
  env.PayloadEncoding = "base64url";
  env.Payload = crypto::Base64Encode(crypto::Base64::kRawURL, payload);
  // The payload is not really sealed and the handshake id is made up, so this form suits cases
  // that are refused before decryption.
  if (env.Encryption == e2ee::kCryptoSuite) {
    env.StreamID = 1;
    env.Counter = 1;
    env.HandshakeID = "hs-x";
  }
  return util::json::Encode(env);
}

// Needs a rig whose gateway side echoes messages. The reply must match the text exactly, so it
// also shows that the connection still works in both directions.
void expectEcho(PhoneClient& phone, const std::string& json) {
  ASSERT_TRUE(phone.SendJSON("m-echo", json));
  auto back = phone.ReceiveJSON(kWait);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, json);
}

TEST(GatewayConn, AttachHandshakeAndEncryptedEcho) {
  relayRig rig;
  ASSERT_TRUE(rig.conn);
  EXPECT_EQ(rig.conn->RemoteAddr(), "relay:" + rig.sessionID);
  auto phone = rig.attach();
  ASSERT_TRUE(phone);
  // The attach is handled by the connection's own reader, so the client id shows up some time
  // after attach() returns.
  ASSERT_TRUE(eventually([&] { return rig.conn->E2EEInfo().ClientID == phone->ClientID(); }));
  EXPECT_EQ(rig.conn->RemoteAddr(), "relay:" + rig.sessionID + "/" + phone->ClientID());
  // Attached is not yet encrypted; that takes the handshake below.
  EXPECT_FALSE(rig.conn->E2EEInfo().Enabled);

  std::promise<util::Status> ready;
  // The wait blocks until the stream is ready, so it runs on its own thread while this one does
  // the handshake.
  std::thread waiter([&] { ready.set_value(rig.conn->waitReadyForHandler()); });
  auto hs = rig.handshake(*phone);
  ASSERT_TRUE(hs) << hs.error().Message();
  auto readyResult = ready.get_future();
  ASSERT_EQ(readyResult.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(readyResult.get());
  waiter.join();

  gateway::RelayE2EEInfo info = rig.conn->E2EEInfo();
  EXPECT_TRUE(info.Enabled);
  EXPECT_EQ(info.SessionID, rig.sessionID);
  EXPECT_EQ(info.ClientID, phone->ClientID());
  EXPECT_EQ(info.HandshakeID, *hs);
  EXPECT_EQ(info.DeviceID, "");  // a pairing handshake proves no device
  // Blanks and tabs around the id are trimmed.
  rig.conn->SetRelayE2EEDeviceID("  dev-7 \t");
  EXPECT_EQ(rig.conn->E2EEInfo().DeviceID, "dev-7");
  EXPECT_TRUE(gateway::relayE2EEInfo(*rig.conn).has_value());

  expectEcho(*phone, R"({"action":"ping","n":1})");
  // Text outside ASCII must come back unchanged as well.
  expectEcho(*phone, R"({"action":"session_list","text":"中文"})");

  // An attach without a client id clears the id (and, as any later attach, the stream).
  ASSERT_TRUE(rig.relay->InjectToAgent(
      rig.sessionID, fmt::format(R"({{"type":"client.attached","version":1,"sessionId":"{}",)"
                                 R"("clientId":" "}})",
                                 rig.sessionID)));
  EXPECT_TRUE(eventually([&] { return rig.conn->RemoteAddr() == "relay:" + rig.sessionID; }));
  EXPECT_FALSE(rig.conn->E2EEInfo().Enabled);
}

TEST(GatewayConn, PlaintextModeSendsEnvelopesWithoutEncryption) {
  relayRig rig({.e2ee = false});
  ASSERT_TRUE(rig.conn);
  auto phone = rig.attach();
  ASSERT_TRUE(phone);
  // Without encryption there is no handshake to wait for, so the connection is ready at once.
  EXPECT_TRUE(rig.conn->waitReadyForHandler());
  ASSERT_TRUE(rig.relay->InjectToAgent(rig.sessionID,
                                       envelope(rig, phone->ClientID(), R"({"action":"ping"})")));
  auto back = phone->ReceiveFrame(kWait);
  ASSERT_TRUE(back) << back.error().Message();
  auto env = util::json::Decode<relay::ForwardEnvelope>(*back);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->Encryption, "none");
  EXPECT_EQ(env->Direction, "agent_to_client");
  EXPECT_EQ(env->ClientID, phone->ClientID());
  // The reply gets an id of its own and does not reuse the "m-1" of the request.
  EXPECT_EQ(env->MessageID.rfind("msg_", 0), 0u) << env->MessageID;
  EXPECT_EQ(*crypto::Base64Decode(crypto::Base64::kRawURL, env->Payload), R"({"action":"ping"})");

  // A payload that is no JSON ends the connection; it is not the invalid-JSON error a direct
  // socket answers and survives.
  ASSERT_TRUE(rig.relay->InjectToAgent(rig.sessionID, envelope(rig, phone->ClientID(), "{oops")));
  auto end = rig.gateway->end();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->Is(gateway::kErrInvalidJSON)) << end->Message();
}

// One frame from the relay (or the phone) and what the connection does with it.
struct frameCase {
  std::string name;
  // Cases without a pair stop after the attach, so they show what is refused before encryption is
  // active.
  bool pair;  // with a completed handshake first
  std::function<void(relayRig&, PhoneClient&)> act;
  std::string wantEnd;  // empty: the connection goes on
  // Set where the expected text ends in the error code and its separator, leaving the detail after
  // it open.
  bool prefixOnly = false;
};

// Each case gets its own rig, since many of them end the connection. The cases that do not must
// leave it able to echo.
TEST(GatewayConn, RelayFramesAndEnvelopes) {
  const std::vector<frameCase> cases{
      {"ping without a session id is answered", true,
       [](relayRig& r, PhoneClient&) { ASSERT_TRUE(r.relay->InjectPing(r.sessionID, "")); }, ""},
      {"ping of this session is answered", true,
       [](relayRig& r, PhoneClient&) {
         ASSERT_TRUE(r.relay->InjectPing(r.sessionID, r.sessionID));
       },
       ""},
      {"ping of another session", true,
       [](relayRig& r, PhoneClient&) { ASSERT_TRUE(r.relay->InjectPing(r.sessionID, "other")); },
       "invalid relay ping routing"},
      {"queue_full with blanks passes", true,
       [](relayRig& r, PhoneClient&) {
         // The code is trimmed before it is compared; a full queue at the relay concerns single
         // messages and does not end the connection.
         ASSERT_TRUE(r.relay->InjectError(r.sessionID, " queue_full\t", "slow phone"));
       },
       ""},
      {"target_unavailable passes", true,
       [](relayRig& r, PhoneClient&) {
         ASSERT_TRUE(r.relay->InjectError(r.sessionID, "target_unavailable", "gone"));
       },
       ""},
      {"any other relay error", true,
       [](relayRig& r, PhoneClient&) {
         // An error code that is not tolerated ends the connection, with the code and the relay's
         // message joined into one text.
         ASSERT_TRUE(r.relay->InjectError(r.sessionID, "session_revoked", "relay said no"));
       },
       "session_revoked: relay said no"},
      {"attach of another session is ignored", true,
       [](relayRig& r, PhoneClient&) {
         // Were this attach taken over, the client id would become "c-x" and the address check
         // after the loop's echo would fail.
         ASSERT_TRUE(r.relay->InjectToAgent(
             r.sessionID,
             R"({"type":"client.attached","version":1,"sessionId":"other","clientId":"c-x"})"));
       },
       ""},
      {"relay.pong reaches the reader", true,
       [](relayRig& r, PhoneClient&) {
         // A pong is a valid relay frame but not one the connection expects to receive, so it ends
         // the read loop.
         ASSERT_TRUE(r.relay->InjectToAgent(r.sessionID, R"({"type":"relay.pong","version":1})"));
       },
       "unexpected relay frame: relay.pong"},
      {"an agent's handshake frame", true,
       [](relayRig& r, PhoneClient&) {
         ASSERT_TRUE(
             r.relay->InjectToAgent(r.sessionID, R"({"type":"agent.e2ee_result","version":1})"));
       },
       "unexpected agent e2ee control frame on local relay agent"},
      {"a frame that is no object", true,
       [](relayRig& r, PhoneClient&) { ASSERT_TRUE(r.relay->InjectToAgent(r.sessionID, "[1]")); },
       "json: cannot unmarshal array into relay frame"},
      {"plaintext before the handshake", false,
       [](relayRig& r, PhoneClient& p) {
         ASSERT_TRUE(r.relay->InjectToAgent(r.sessionID, envelope(r, p.ClientID(), "{}")));
       },
       "e2ee_required: plaintext relay forward before e2ee activation"},
      {"plaintext after the handshake", true,
       [](relayRig& r, PhoneClient& p) {
         // A finished handshake does not make plaintext acceptable, and the error text is the same
         // as before it.
         ASSERT_TRUE(r.relay->InjectToAgent(r.sessionID, envelope(r, p.ClientID(), "{}")));
       },
       "e2ee_required: plaintext relay forward before e2ee activation"},
      {"encrypted before the handshake", false,
       [](relayRig& r, PhoneClient& p) {
         // With no keys agreed yet nothing can be decrypted, so the envelope is refused for its
         // state and not for its content.
         ASSERT_TRUE(r.relay->InjectToAgent(r.sessionID,
                                            envelope(r, p.ClientID(), "sealed", "client_to_agent",
                                                     std::string(e2ee::kCryptoSuite))));
       },
       "e2ee_handshake_failed: encrypted relay forward before e2ee activation"},
      {"a forward agent_to_client", true,
       [](relayRig& r, PhoneClient& p) {
         // The direction is checked before decryption: this payload is not sealed at all, yet the
         // error is about routing.
         ASSERT_TRUE(r.relay->InjectToAgent(r.sessionID,
                                            envelope(r, p.ClientID(), "sealed", "agent_to_client",
                                                     std::string(e2ee::kCryptoSuite))));
       },
       "invalid relay forward routing"},
      {"an unknown encryption", true,
       [](relayRig& r, PhoneClient& p) {
         ASSERT_TRUE(r.relay->InjectToAgent(
             r.sessionID, envelope(r, p.ClientID(), "x", "client_to_agent", "rot13")));
       },
       "e2ee_unsupported_version: unsupported relay forward encryption"},
      {"a replayed envelope", true,
       [](relayRig& r, PhoneClient& p) {
         // The echo makes sure that a real envelope has gone through and been accepted, so that
         // there is one to repeat.
         expectEcho(p, R"({"action":"ping"})");
         ASSERT_TRUE(r.relay->RepeatLastToAgent(r.sessionID));
       },
       "e2ee_replay_detected: ", true},
      {"a repeated envelope changed on the way", true,
       [](relayRig& r, PhoneClient& p) {
         expectEcho(p, R"({"action":"ping"})");
         // The changed copy is still reported as a replay, which shows that the replay check comes
         // before decryption; otherwise this would be a decrypt error.
         ASSERT_TRUE(r.relay->TamperLastToAgent(r.sessionID));
       },
       "e2ee_replay_detected: ", true},
      {"a tampered envelope", true,
       [](relayRig& r, PhoneClient& p) {
         auto env = r.sideCodec(p)->Encode("m-t", R"({"action":"ping"})");
         ASSERT_TRUE(env);
         // Swaps one character for another letter of the base64url alphabet, so the payload still
         // decodes but its bytes differ, and the failure comes from decryption. Testing for 'A'
         // first makes sure that the character does change.
         env->Payload[3] = env->Payload[3] == 'A' ? 'B' : 'A';
         ASSERT_TRUE(r.relay->InjectToAgent(r.sessionID, util::json::Encode(*env)));
       },
       "e2ee_decrypt_failed: ", true},
      {"a sealed request that is no JSON", true,
       [](relayRig&, PhoneClient& p) { ASSERT_TRUE(p.SendSealed(1, "m-2", "{not json")); },
       "e2ee_decrypt_failed: ", true},
      {"a tunnel ping, which has no stream id", true,
       [](relayRig&, PhoneClient& p) {
         // The frame is sealed on stream 9 but names no stream inside, so there is none to send an
         // error frame on, and the connection ends.
         ASSERT_TRUE(p.SendSealed(9, "m-3", R"({"type":"ping","version":1})"));
       },
       "protocol_error: unsupported encrypted tunnel frame"},
  };
  for (const frameCase& c : cases) {
    SCOPED_TRACE(c.name);
    relayRig rig;
    ASSERT_TRUE(rig.conn);
    auto phone = c.pair ? rig.pairedPhone() : rig.attach();
    ASSERT_TRUE(phone);
    // The frames must not overtake the attach, or the connection would judge them without knowing
    // the client.
    ASSERT_TRUE(eventually([&] { return rig.conn->E2EEInfo().ClientID == phone->ClientID(); }));
    c.act(rig, *phone);
    if (c.wantEnd.empty()) {
      expectEcho(*phone, R"({"action":"ping","after":true})");
      EXPECT_EQ(rig.conn->RemoteAddr(), "relay:" + rig.sessionID + "/" + phone->ClientID());
      EXPECT_FALSE(rig.conn->closeReason().has_value());
      continue;
    }
    // Waits for the gateway side to see the end and gives the text of its error.
    const std::string got = rig.endText();
    if (c.prefixOnly)
      EXPECT_EQ(got.rfind(c.wantEnd, 0), 0u) << got;
    else
      EXPECT_EQ(got, c.wantEnd);
    // The error that ended the read loop is the connection's close reason.
    auto reason = rig.conn->closeReason();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->Message(), got);
  }
}

// The pong is compared as exact text, so a changed version, an added field or another field order
// fails here.
TEST(GatewayConn, PingsAreAnsweredWithAPongOfVersionOne) {
  relayRig rig;
  ASSERT_TRUE(rig.conn);
  auto phone = rig.pairedPhone();
  ASSERT_TRUE(phone);
  ASSERT_TRUE(rig.relay->InjectPing(rig.sessionID, ""));
  EXPECT_TRUE(eventually([&] {
    // The relay records other control frames too, so the whole list is searched instead of the
    // last entry.
    for (const auto& f : rig.relay->AgentControlFrames(rig.sessionID))
      if (f == R"({"type":"relay.pong","version":1})") return true;
    return false;
  }));
}

// Echo is off, so nobody reads: eight envelopes fill the queue, and the ninth waits for the 200 ms
// timeout and then closes the connection.
TEST(GatewayConn, TheNinthQueuedEnvelopeWaitsThenTheConnectionCloses) {
  relayRig rig({.e2ee = false, .echo = false, .conn = {.ReadQueueTimeout = 200ms}});
  ASSERT_TRUE(rig.conn);
  auto phone = rig.attach();
  ASSERT_TRUE(phone);
  for (int i = 0; i < 9; ++i)
    ASSERT_TRUE(rig.relay->InjectToAgent(
        rig.sessionID, envelope(rig, phone->ClientID(), fmt::format(R"({{"n":{}}})", i))));
  ASSERT_TRUE(eventually([&] { return rig.conn->closeReason().has_value(); }));
  EXPECT_EQ(rig.conn->closeReason()->Message(), "relay gateway read queue full");
  // Closing does not throw away what was already queued. The eight messages, 0 to 7, are still
  // read in order, and the close reason comes after them.
  for (int i = 0; i < 8; ++i) {
    boost::json::value v;
    ASSERT_TRUE(rig.conn->ReadJSON(v)) << i;
    EXPECT_EQ(v.as_object().at("n").as_int64(), i);
  }
  boost::json::value v;
  auto st = rig.conn->ReadJSON(v);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "relay gateway read queue full");
}

// The phone attaches but never starts a handshake, so the wait runs out after the 150 ms set here.
TEST(GatewayConn, ReadinessTimesOutAndClosesTheConnection) {
  relayRig rig({.echo = false, .conn = {.E2EEReadyTimeout = 150ms}});
  ASSERT_TRUE(rig.conn);
  auto phone = rig.attach();
  ASSERT_TRUE(phone);
  const std::string want =
      "e2ee_handshake_failed: relay e2ee stream did not become ready within 150ms";
  // WriteJSON waits for the stream by itself, so a caller need not call waitReadyForHandler first.
  auto st = rig.conn->WriteJSON(R"({"type":"hello"})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), want);
  EXPECT_EQ(rig.conn->closeReason()->Message(), want);
  // Closed: later waits end at once with the recorded reason.
  auto again = rig.conn->waitReadyForHandler();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), want);
}

TEST(GatewayConn, AWaitingWriterGoesOutOnceTheProofPasses) {
  relayRig rig({.echo = false});
  ASSERT_TRUE(rig.conn);
  auto phone = rig.attach();
  ASSERT_TRUE(phone);
  std::promise<util::Status> wrote;
  std::thread writer([&] { wrote.set_value(rig.conn->WriteJSON(R"({"type":"early"})")); });
  auto done = wrote.get_future();
  // A timeout is the expected result: the write must still be blocked while no handshake has been
  // made.
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);  // held for the stream
  auto hs = rig.handshake(*phone);  // the envelope may come before the result; the phone keeps it
  ASSERT_TRUE(hs) << hs.error().Message();
  // The finished handshake alone releases the writer; nothing else happens in between.
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(done.get());
  writer.join();
  auto got = phone->ReceiveJSON(kWait);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, R"({"type":"early"})");
}

TEST(GatewayConn, ASecondAttachResetsTheStreamAndHoldsWritesForANewHandshake) {
  relayRig rig({.echo = false});
  ASSERT_TRUE(rig.conn);
  // The first phone is fully paired, so the checks after the second attach show state being
  // cleared and not state that was never set.
  auto first = rig.pairedPhone();
  ASSERT_TRUE(first);
  rig.conn->SetRelayE2EEDeviceID("dev-1");
  ASSERT_TRUE(rig.conn->E2EEInfo().Enabled);

  auto second = rig.attach();
  ASSERT_TRUE(second);
  ASSERT_TRUE(eventually([&] { return rig.conn->E2EEInfo().ClientID == second->ClientID(); }));
  // Stream, handshake id and device are dropped together. A device left over from the first phone
  // would lend its rights to the second.
  gateway::RelayE2EEInfo info = rig.conn->E2EEInfo();
  EXPECT_FALSE(info.Enabled);
  EXPECT_EQ(info.HandshakeID, "");
  EXPECT_EQ(info.DeviceID, "");
  EXPECT_EQ(rig.conn->RemoteAddr(), "relay:" + rig.sessionID + "/" + second->ClientID());

  std::promise<util::Status> wrote;
  // This write starts after the second attach, so sending it under the first phone's keys would be
  // wrong; it has to wait for the new handshake.
  std::thread writer([&] { wrote.set_value(rig.conn->WriteJSON(R"({"type":"for-second"})")); });
  auto done = wrote.get_future();
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  auto hs = rig.handshake(*second);
  ASSERT_TRUE(hs) << hs.error().Message();
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(done.get());
  writer.join();
  auto got = second->ReceiveJSON(kWait);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, R"({"type":"for-second"})");
  // Nothing went to the first phone under its old stream.
  EXPECT_FALSE(first->ReceiveFrame(100ms));
}

// Three pairs of closing events, each tried so that the later one would overwrite the reason if it
// could.
TEST(GatewayConn, TheFirstCloseReasonStays) {
  {
    relayRig rig({.echo = false});
    ASSERT_TRUE(rig.conn);
    EXPECT_TRUE(rig.conn->RotateRelaySession());
    (void)rig.conn->Close();
    EXPECT_EQ(rig.conn->closeReason()->Message(), "relay session rotated");
    // The reason is also matched as an error value, so callers can recognise a rotation without
    // comparing text.
    EXPECT_TRUE(rig.conn->closeReason()->Is(errRelaySessionRotated));
    // Closed before any attach: a write returns the reason.
    auto st = rig.conn->WriteJSON("{}");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "relay session rotated");
  }
  {
    relayRig rig({.echo = false});
    ASSERT_TRUE(rig.conn);
    (void)rig.conn->Close();
    (void)rig.conn->RotateRelaySession();
    EXPECT_EQ(rig.conn->closeReason()->Message(), "relay connection closed");
  }
  {
    relayRig rig;
    ASSERT_TRUE(rig.conn);
    ASSERT_TRUE(rig.relay->InjectPing(rig.sessionID, "someone-else"));
    // Waiting for the end first makes sure that the read error is recorded before the rotation is
    // tried.
    EXPECT_EQ(rig.endText(), "invalid relay ping routing");
    (void)rig.conn->RotateRelaySession();
    EXPECT_EQ(rig.conn->closeReason()->Message(), "invalid relay ping routing");
  }
}

TEST(GatewayConn, DeviceIDsAfterReconnectAndPairingHandshakes) {
  relayRig rig;
  ASSERT_TRUE(rig.conn);
  auto device = quarvel::testing::PhoneDevice::Generate("device-a");
  ASSERT_TRUE(device);
  // The device is registered as trusted before the handshake in which it has to prove itself.
  ASSERT_TRUE(rig.trust->RegisterDevice(device->Registration()));

  auto phone = rig.attach("reconnect");
  ASSERT_TRUE(phone);
  // Passing the device makes this handshake prove an identity, unlike the pairing handshakes
  // elsewhere in these tests.
  auto hs = rig.handshake(*phone, &*device);
  ASSERT_TRUE(hs) << hs.error().Message();
  rig.conn->SetRelayE2EEDeviceID("someone-else");
  EXPECT_EQ(rig.conn->E2EEInfo().DeviceID, "device-a");  // the verified device wins
  expectEcho(*phone, R"({"action":"ping"})");

  // A second rig for the opposite case: pairing verifies no device, so the id set from outside is
  // taken, trimmed.
  relayRig paired;
  ASSERT_TRUE(paired.conn);
  auto p = paired.pairedPhone();
  ASSERT_TRUE(p);
  EXPECT_EQ(paired.conn->E2EEInfo().DeviceID, "");
  paired.conn->SetRelayE2EEDeviceID(" dev-9 ");
  EXPECT_EQ(paired.conn->E2EEInfo().DeviceID, "dev-9");
}

}  // namespace
}  // namespace quarvel::relayclient
