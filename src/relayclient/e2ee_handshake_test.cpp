/*
 * Plays the phone against the agent's handshake handler and checks both what it answers and what
 * it keeps. A test builds a rig, whose handler and trust store share one fake clock, and passes a
 * phone hello to handleClientHello. The phone's proof, made from that answer, goes to
 * handleClientProof, after which completedCodec hands out the agent's codec. The order matters,
 * because a proof counts only while its hello is pending. Table-driven tests change one thing per
 * case, and later ones cover expiry, table bounds and use from several threads.
 */
#include "relayclient/e2ee_handshake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "crypto/base64.h"
#include "relay/e2ee/constants.h"
#include "relay/e2ee/errors.h"
#include "relay/e2ee/faulty_fs_test_util.h"
#include "relay/e2ee/proofs.h"
#include "support/phone_handshake.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace quarvel::relayclient {
namespace {

namespace e2ee = relay::e2ee;
using quarvel::testing::PhoneDevice;
using quarvel::testing::PhoneHello;
using quarvel::testing::PhoneProofResult;
using quarvel::testing::PhoneRoute;
using quarvel::testing::ReadAll;
using quarvel::testing::TempDir;

// route() puts this id in each hello. The handler compares it byte for byte, so one case turns the
// last 'c' into 'd' and expects a refusal.
constexpr const char* kSession = "rs_5f0c";
constexpr const char* kSecret = "pairing-secret-of-the-relay-session-0123456";
const util::Time kStart = util::Time::Unix(1'700'000'000);
// Five minutes after kStart. The limit is inclusive: a pairing proof at exactly 5:00 passes and
// one at 5:01 is refused.
const util::Time kExpiry = kStart.Add(std::chrono::minutes(5));

// One relay socket's handler with its stores, on a fake clock.
struct rig {
  // Members are destroyed in reverse order, so the handler goes first, then the trust store, the
  // clock and at last the directory. Keep this order: the handler refers to the clock and the
  // store was opened on it.
  TempDir dir;
  util::FakeClock clock{kStart};
  e2ee::NodeIdentityPtr identity;
  std::shared_ptr<e2ee::DeviceTrustStore> trust;
  std::unique_ptr<agentE2EEHandshakeHandler> handler;

  // The defaults give a rig that can both pair and reconnect. Without withTrust the trust pointer
  // stays null, and a null fs means the real file system.
  struct options {
    bool withTrust = true;
    std::string secret = kSecret;
    util::Time expiry = kExpiry;
    platform::FileSystem* fs = nullptr;
  };
  rig() : rig(options{}) {}
  explicit rig(const options& o) {
    identity = *e2ee::GenerateNodeIdentity();
    if (o.withTrust) {
      auto store =
          e2ee::LoadOrCreateDeviceTrustStore(trustPath(), o.fs ? *o.fs : platform::OsFS(), clock);
      EXPECT_TRUE(store) << store.error().Message();
      trust = *store;
    }
    // The handler gets the same store object the rig keeps in trust. A device registered or
    // revoked through r.trust is therefore seen by the handler's next proof check, with no reload.
    handler =
        newAgentE2EEHandshakeHandlerWithDeviceTrust({.SessionID = kSession,
                                                     .PairingSecret = o.secret,
                                                     .PairingExpiresAt = o.expiry,
                                                     .Capabilities = e2ee::ProductionCapabilities(),
                                                     .NodeIdentity = identity,
                                                     .DeviceTrust = trust,
                                                     .Clock = &clock});
    EXPECT_TRUE(handler);
  }
  std::string trustPath() const { return dir.File("relay/trusted_devices.json"); }

  // The session is fixed to kSession, so a test that wants a wrong one has to change the frame
  // afterwards.
  PhoneRoute route(std::string handshakeID, std::string clientID = "client-1") const {
    return {kSession, std::move(clientID), std::move(handshakeID)};
  }
  // The phone's hello answered by the handler and the phone's proof for that answer.
  PhoneProofResult proofFor(const PhoneHello& hello, std::string secret = kSecret) {
    // Leaves a pending entry under the hello's handshake id. Calling proofFor again with the same
    // id replaces that entry, and a proof made for the earlier answer no longer fits.
    auto agentHello = handler->handleClientHello(hello.Frame);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so can't
    // be used in a function that returns one. After a failure the caller goes on with an empty
    // result.
    EXPECT_TRUE(agentHello) << agentHello.error().Message();
    if (!agentHello) return {};
    auto proof = quarvel::testing::PhoneProof(
        hello, *agentHello,
        {.PairingSecret = secret, .PinnedNodeIdentityKey = identity->PublicKey});
    EXPECT_TRUE(proof) << proof.error().Message();
    return proof ? *proof : PhoneProofResult{};
  }
  // Only builds the phone's frame. The handler knows nothing of it until the frame is passed to
  // handleClientHello, directly or through proofFor.
  PhoneHello pairingHello(std::string handshakeID, std::string clientID = "client-1") {
    auto h =
        quarvel::testing::PhonePairingHello(route(std::move(handshakeID), std::move(clientID)));
    EXPECT_TRUE(h);
    return *h;
  }
  PhoneHello reconnectHello(const PhoneDevice& device, std::string handshakeID) {
    auto h = quarvel::testing::PhoneReconnectHello(route(std::move(handshakeID)), device);
    EXPECT_TRUE(h);
    return *h;
  }
  // Stores the device's registration directly in the trust store, without a handshake. Needs a rig
  // with a trust store, since trust is used without a null check.
  PhoneDevice registered(std::string id) {
    auto d = PhoneDevice::Generate(std::move(id));
    EXPECT_TRUE(d);
    auto reg = trust->RegisterDevice(d->Registration());
    EXPECT_TRUE(reg) << reg.error().Message();
    return *d;
  }
};

// A sealed message each way between the two codecs.
void expectCodecsTalk(e2ee::QuarvelStreamCodec& agent, e2ee::QuarvelStreamCodec& phone) {
  // The ASSERTs here leave only this helper. The calling test goes on after a failure, though it
  // is marked as failed.
  auto up = phone.Encode("msg_1", R"({"action":"ping"})");
  ASSERT_TRUE(up) << up.error().Message();
  auto opened = agent.Decode(*up);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, R"({"action":"ping"})");
  auto down = agent.Encode("msg_2", R"({"type":"pong"})");
  ASSERT_TRUE(down) << down.error().Message();
  auto back = phone.Decode(*down);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, R"({"type":"pong"})");
  // A replayed envelope is refused on both sides.
  EXPECT_FALSE(agent.Decode(*up));
  EXPECT_FALSE(phone.Decode(*down));
}

// Follows one phone through its whole life: it pairs by secret, is registered, and comes back more
// than a day later by its device keys. Both handshakes run on the same handler.
TEST(AgentHandshake, PairingThenReconnectGiveCodecsThatWorkBothWays) {
  rig r;
  // Pairing: the phone proves the pairing secret.
  const PhoneHello hello = r.pairingHello("hs-pair");
  const PhoneProofResult proof = r.proofFor(hello);
  auto outcome = r.handler->handleClientProof(proof.Frame);
  // Error is a util::Status, which is true on success. EXPECT_TRUE on it therefore means "no
  // error", and error() is read only when it is false.
  ASSERT_TRUE(outcome.Error) << outcome.Error.error().Message();
  ASSERT_TRUE(quarvel::testing::PhoneCheckResult(proof, outcome.Frame));
  // The exact text also shows that a successful result has no errorCode field at all, not an empty
  // one.
  EXPECT_EQ(
      util::json::Encode(outcome.Frame),
      R"({"type":"agent.e2ee_result","version":1,"sessionId":"rs_5f0c","clientId":"client-1","handshakeId":"hs-pair","ok":true})");
  // An empty id does not mean the handshake is unknown: a pairing proves the secret, not a device,
  // so there is no id to give.
  EXPECT_EQ(r.handler->completedDeviceID("hs-pair"), "");
  EXPECT_EQ(r.handler->pendingCount(), 0u);
  auto agentCodec = r.handler->completedCodec("hs-pair");
  // Both parts are needed. The first checks that the call gave no error, the second that the codec
  // isn't null, since a handshake without keys to hand out gives null and no error.
  ASSERT_TRUE(agentCodec && *agentCodec);
  auto phoneCodec = quarvel::testing::PhoneCodec(proof);
  ASSERT_TRUE(phoneCodec);
  expectCodecsTalk(**agentCodec, **phoneCodec);

  // The paired phone registers (the gateway's job on the encrypted link) and later comes back.
  const PhoneDevice device = r.registered("dev-1");
  // Thirty hours against a five-minute expiry shows that reconnects don't depend on the pairing
  // window. It also sets the last-seen time checked below apart from the time of registration.
  r.clock.Advance(std::chrono::hours(30));  // long after the pairing expiry
  const PhoneHello again = r.reconnectHello(device, "hs-back");
  // The secret is blank because a reconnect is proved by the device's own proof and signature.
  const PhoneProofResult reproof = r.proofFor(again, "");
  auto back = r.handler->handleClientProof(reproof.Frame);
  ASSERT_TRUE(back.Error) << back.Error.error().Message();
  ASSERT_TRUE(quarvel::testing::PhoneCheckResult(reproof, back.Frame));
  EXPECT_EQ(r.handler->completedDeviceID("hs-back"), "dev-1");
  auto agent2 = r.handler->completedCodec("hs-back");
  ASSERT_TRUE(agent2 && *agent2);
  auto phone2 = quarvel::testing::PhoneCodec(reproof);
  ASSERT_TRUE(phone2);
  expectCodecsTalk(**agent2, **phone2);
  // The two handshakes have keys of their own.
  EXPECT_NE(reproof.Keys.ClientToAgent, proof.Keys.ClientToAgent);
  EXPECT_NE(reproof.Keys.ClientToAgent, reproof.Keys.AgentToClient);

  // The device file shows the reconnect.
  const std::string file = ReadAll(r.trustPath());
  // The time comes from the fake clock, so the text can be compared exactly. The blank after the
  // colon is part of the file's layout, and a change of JSON formatting would fail here.
  EXPECT_NE(file.find("\"lastSeenAt\": \"" + e2ee::formatDeviceTrustTime(r.clock.Now()) + "\""),
            std::string::npos)
      << file;
  // Despite its name, activeSessionId holds the handshake id "hs-back" and not the relay session
  // id "rs_5f0c".
  EXPECT_NE(file.find("\"activeSessionId\": \"hs-back\""), std::string::npos) << file;
  // A second store opened on the same path sees only what was written to disk, so this proves that
  // the reconnect was saved and not just noted in memory.
  auto reread = e2ee::LoadOrCreateDeviceTrustStore(r.trustPath());
  ASSERT_TRUE(reread);
  auto list = (*reread)->ListDevices();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).ActiveSessionID, "hs-back");
  EXPECT_TRUE(list->at(0).LastSeenAt.Equal(r.clock.Now()));
}

TEST(AgentHandshakeHello, AnswerAndRefusals) {
  rig r;
  // The answer: ids copied, the handler's own capabilities, three unpadded base64url fields.
  const PhoneHello hello = r.pairingHello("hs-1");
  auto answer = r.handler->handleClientHello(hello.Frame);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->Type, "agent.e2ee_hello");
  EXPECT_EQ(answer->Version, 1);
  EXPECT_EQ(answer->SessionID, kSession);
  EXPECT_EQ(answer->ClientID, "client-1");
  EXPECT_EQ(answer->HandshakeID, "hs-1");
  EXPECT_EQ(answer->Capabilities, e2ee::ProductionCapabilities());
  // Sizes count decoded bytes. Without padding, 65 bytes take 87 characters and 64 take 86.
  const std::pair<const std::string*, size_t> fields[] = {{&answer->NodeEphemeralPublicKey, 65},
                                                          {&answer->NodeIdentityPublicKey, 65},
                                                          {&answer->NodeSignature, 64}};
  for (const auto& [text, size] : fields) {
    auto bytes = crypto::Base64Decode(crypto::Base64::kRawURL, *text);
    ASSERT_TRUE(bytes) << *text;
    EXPECT_EQ(bytes->size(), size);
  }
  // The answer carries the identity key as its plain bytes in base64url, so a phone can compare it
  // directly with the key it has pinned.
  EXPECT_EQ(*crypto::Base64Decode(crypto::Base64::kRawURL, answer->NodeIdentityPublicKey),
            r.identity->PublicKey);

  rig noTrust(rig::options{.withTrust = false});
  // Never registered anywhere. That is enough, as the reconnect hello is refused for lack of a
  // store.
  const PhoneDevice device = *PhoneDevice::Generate("dev-1");
  // One refused hello. The field on picks the rig, with or without a trust store, and change
  // spoils a hello that is otherwise valid; when null, the hello is sent as built.
  struct Case {
    std::string name;
    rig* on;
    std::function<void(e2ee::ClientHelloFrame&)> change;
    std::string kind;  // "pairing" or "reconnect"
    std::string error;
  };
  // The first three cases show that the session id is neither trimmed nor normalised: a blank at
  // either end is refused just like a wrong letter.
  const std::vector<Case> cases = {
      {"session id with a trailing blank", &r, [](auto& f) { f.SessionID += " "; }, "pairing",
       "e2ee handshake failed: invalid session"},
      {"session id with a leading blank", &r, [](auto& f) { f.SessionID = " " + f.SessionID; },
       "pairing", "e2ee handshake failed: invalid session"},
      {"session id one byte off", &r, [](auto& f) { f.SessionID.back() = 'd'; }, "pairing",
       "e2ee handshake failed: invalid session"},
      {"invalid frame", &r, [](auto& f) { f.Version = 2; }, "pairing",
       "e2ee handshake failed: invalid handshake frame header"},
      {"reconnect without a trust store", &noTrust, nullptr, "reconnect",
       "e2ee handshake failed: device trust store is required"},
  };
  for (const auto& c : cases) {
    // Not zero for r: the accepted hello "hs-1" above is still waiting, so its count is 1 before
    // and after each refusal. For noTrust it is 0.
    const size_t before = c.on->handler->pendingCount();
    auto h = c.kind == "pairing"
                 ? quarvel::testing::PhonePairingHello(c.on->route("hs-x"))
                 : quarvel::testing::PhoneReconnectHello(c.on->route("hs-x"), device);
    ASSERT_TRUE(h);
    // Calling an empty std::function throws, hence the check for the case without a change.
    if (c.change) c.change(h->Frame);
    auto got = c.on->handler->handleClientHello(h->Frame);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
    EXPECT_TRUE(util::Is(got.error(), e2ee::ErrHandshakeFailed)) << c.name;
    EXPECT_EQ(c.on->handler->pendingCount(), before) << c.name << ": no entry may be left";
  }
  // The handler without a trust store still pairs.
  const PhoneProofResult proof = noTrust.proofFor(noTrust.pairingHello("hs-p"));
  EXPECT_TRUE(noTrust.handler->handleClientProof(proof.Frame).Error);

  // Without a handler there is no end-to-end encryption: the hello's answer says so, unwrapped.
  auto none = handleClientHello(nullptr, hello.Frame);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "relay e2ee handshake is not configured");
  // Keeping ErrHandshakeFailed out of this error lets a caller tell "no encryption set up" from a
  // handshake that went wrong.
  EXPECT_FALSE(util::Is(none.error(), e2ee::ErrHandshakeFailed));
  // Which is what a missing identity or a non-production capability set gives.
  HandshakeHandlerConfig noIdentity;
  noIdentity.SessionID = kSession;
  noIdentity.Capabilities = e2ee::ProductionCapabilities();
  EXPECT_FALSE(newAgentE2EEHandshakeHandlerWithDeviceTrust(noIdentity));
  HandshakeHandlerConfig plaintext;
  plaintext.SessionID = kSession;
  plaintext.Capabilities = e2ee::PlaintextTestCapabilities();
  plaintext.NodeIdentity = r.identity;
  EXPECT_FALSE(newAgentE2EEHandshakeHandlerWithDeviceTrust(plaintext));
  // Only the capability set differs from the refused config, so it alone decided. The config also
  // has no pairing secret, trust store or clock, which shows that none of them is needed to get a
  // handler.
  plaintext.Capabilities = e2ee::ProductionCapabilities();
  EXPECT_TRUE(newAgentE2EEHandshakeHandlerWithDeviceTrust(plaintext));
}

// Sends one bad proof per case to a fresh rig with a single hello pending. A proof that can't be
// matched to the hello leaves it waiting, while one that is matched and then fails the check uses
// it up.
TEST(AgentHandshakeProof, RefusalsTheirCodesAndWhatIsLeftPending) {
  struct Case {
    std::string name;
    rig::options options;
    // Makes the proof to send; may register, revoke or break things on the rig.
    std::function<e2ee::ClientProofFrame(rig&, PhoneProofResult& good)> make;
    // The kind of the hello, which one case deliberately answers with a proof of the other kind.
    std::string kind = "pairing";
    std::string code, error;  // error ending in a blank is a prefix
    bool pendingStays = false;
  };
  // Turns a small edit of the frame into a make function. It edits a copy, so good keeps the valid
  // proof, and f is captured by value because the parameter is gone once changed returns.
  auto changed = [](std::function<void(e2ee::ClientProofFrame&)> f) {
    return [f](rig&, PhoneProofResult& good) {
      e2ee::ClientProofFrame frame = good.Frame;
      f(frame);
      return frame;
    };
  };
  // Static, so that the lambda in the last case can use it without a capture. As it outlives each
  // rig, its failure step has to be set back by hand.
  static e2ee::testing::faultyFS renameFails;
  // The first five cases are refused before the pending hello is touched. The others reach the
  // check of the proof itself, and there the hello is spent whatever the reason.
  const std::vector<Case> cases = {
      {"frame invalid",
       {},
       changed([](auto& f) { f.PairingProof.clear(); }),
       "pairing",
       "e2ee_handshake_failed",
       "e2ee handshake failed: missing pairingProof",
       true},
      {"no hello announced this id",
       {},
       changed([](auto& f) { f.HandshakeID = "hs-other"; }),
       "pairing",
       "e2ee_handshake_failed",
       "e2ee handshake failed: missing pending handshake",
       true},
      {"client id differs",
       {},
       changed([](auto& f) { f.ClientID = "client-2"; }),
       "pairing",
       "e2ee_handshake_failed",
       "e2ee handshake failed: missing pending handshake",
       true},
      {"session id differs by a blank",
       {},
       changed([](auto& f) { f.SessionID += " "; }),
       "pairing",
       "e2ee_handshake_failed",
       "e2ee handshake failed: missing pending handshake",
       true},
      {"pairing proof for a reconnect hello",
       {},
       [](rig& r, PhoneProofResult& good) {
         // Builds a complete and correct pairing proof, with the device fields cleared so that the
         // frame itself is valid. Only the mismatch with the reconnect hello is left to refuse it.
         e2ee::ClientProofFrame f = good.Frame;
         f.Kind = "pairing";
         f.DeviceProof.clear();
         f.DeviceSignature.clear();
         f.PairingProof = e2ee::EncodeFrameBytes(e2ee::PairingProof(kSecret, good.Transcript));
         (void)r;
         return f;
       },
       "reconnect",
       "e2ee_handshake_failed",
       "e2ee handshake failed: missing pending handshake",
       true},
      {"wrong pairing proof",
       {},
       [](rig&, PhoneProofResult& good) {
         // Right transcript, wrong secret: the frame is well formed and matches its hello, so the
         // refusal comes from the proof check.
         e2ee::ClientProofFrame f = good.Frame;
         f.PairingProof = e2ee::EncodeFrameBytes(e2ee::PairingProof("another", good.Transcript));
         return f;
       },
       "pairing",
       "e2ee_handshake_failed",
       "e2ee handshake failed"},
      {"blank pairing secret",
       {.secret = ""},
       [](rig&, PhoneProofResult& good) {
         // This proof is computed from the same blank secret the handler holds. It must still
         // fail, or a session without a pairing secret could be paired with by using an empty
         // string.
         e2ee::ClientProofFrame f = good.Frame;
         f.PairingProof = e2ee::EncodeFrameBytes(e2ee::PairingProof("", good.Transcript));
         return f;
       },
       "pairing",
       "e2ee_handshake_failed",
       "e2ee handshake failed"},
      {"revoked device",
       {},
       [](rig& r, PhoneProofResult& good) {
         // The revocation falls between the accepted hello and the proof, so trust has to be
         // judged when the proof arrives.
         EXPECT_TRUE(r.trust->RevokeDevice("dev-1", util::Time()));
         return good.Frame;
       },
       "reconnect",
       "device_revoked",
       "device_revoked"},
      {"unknown device",
       {},
       [](rig& r, PhoneProofResult& good) {
         // The device is forgotten rather than revoked, which is why the code changes from
         // device_revoked to device_unknown.
         EXPECT_TRUE(r.trust->ClearTrustedDevicesForNodeRotation());
         return good.Frame;
       },
       "reconnect",
       "device_unknown",
       "device_unknown"},
      {"device signature malformed",
       {},
       changed([](auto& f) { f.DeviceSignature = f.DeviceProof; }),  // decodes, no signature
       "reconnect",
       "device_unknown",
       "device_unknown"},
      {"device signature by another key",
       {},
       [](rig&, PhoneProofResult& good) {
         // Only the signature is foreign here and the device proof stays right; the credential
         // case below does the reverse. Together they show that neither is enough alone.
         e2ee::ClientProofFrame f = good.Frame;
         f.DeviceSignature = quarvel::testing::PhoneDeviceSignature(*PhoneDevice::Generate("other"),
                                                                    good.Transcript);
         return f;
       },
       "reconnect",
       "device_unknown",
       "device_unknown"},
      {"device proof of another credential",
       {},
       [](rig&, PhoneProofResult& good) {
         e2ee::ClientProofFrame f = good.Frame;
         f.DeviceProof =
             quarvel::testing::PhoneDeviceProof(*PhoneDevice::Generate("other"), good.Transcript);
         return f;
       },
       "reconnect",
       "device_unknown",
       "device_unknown"},
      {"last-seen write fails",
       {.fs = &renameFails},
       [](rig&, PhoneProofResult& good) {
         // Set only now, because the registration before it writes through the same file system.
         // The proof is valid, yet the reconnect is refused when its last-seen time can't be
         // saved. The code is device_unknown, as the error text doesn't contain "device_revoked".
         renameFails.fail = e2ee::testing::faultyFS::Step::kRename;
         return good.Frame;
       },
       "reconnect",
       "device_unknown",
       "write device trust store: rename "},
  };
  for (const auto& c : cases) {
    // Writes must work while the rig opens its store and registers the device; a make function may
    // break them later.
    renameFails.fail = e2ee::testing::faultyFS::Step::kNone;
    rig r(c.options);
    PhoneDevice device = r.registered("dev-1");
    const PhoneHello hello =
        c.kind == "pairing" ? r.pairingHello("hs-1") : r.reconnectHello(device, "hs-1");
    PhoneProofResult good = r.proofFor(hello);
    // Runs after the hello was answered, so whatever make does to the rig happens between hello
    // and proof.
    const e2ee::ClientProofFrame frame = c.make(r, good);
    auto got = r.handler->handleClientProof(frame);
    renameFails.fail = e2ee::testing::faultyFS::Step::kNone;
    ASSERT_FALSE(got.Error) << c.name;
    EXPECT_FALSE(got.Frame.OK) << c.name;
    EXPECT_EQ(got.Frame.ErrorCode, c.code) << c.name;
    if (c.error.ends_with(" "))
      EXPECT_TRUE(got.Error.error().Message().starts_with(c.error))
          << c.name << ": " << got.Error.error().Message();
    else
      EXPECT_EQ(got.Error.error().Message(), c.error) << c.name;
    // The result names the proof's ids as received.
    EXPECT_EQ(got.Frame.SessionID, frame.SessionID) << c.name;
    // In the case with a changed client id this is "client-2", although the pending hello came
    // from "client-1".
    EXPECT_EQ(got.Frame.ClientID, frame.ClientID) << c.name;
    EXPECT_EQ(got.Frame.HandshakeID, frame.HandshakeID) << c.name;
    EXPECT_EQ(r.handler->completedDeviceID("hs-1"), "") << c.name;
    EXPECT_EQ(r.handler->pendingCount(), c.pendingStays ? 1u : 0u) << c.name;
    // The hello is still waiting here, so the check below, which expects it to be gone, doesn't
    // apply.
    if (c.pendingStays) continue;
    // The failed proof used up its hello: the same proof again finds nothing.
    auto again = r.handler->handleClientProof(frame);
    ASSERT_FALSE(again.Error) << c.name;
    EXPECT_EQ(again.Error.error().Message(), "e2ee handshake failed: missing pending handshake")
        << c.name;
  }

  // A failed result carries its code on the wire.
  rig r;
  auto wrong = r.proofFor(r.pairingHello("hs-1"), "another");
  auto got = r.handler->handleClientProof(wrong.Frame);
  EXPECT_EQ(
      util::json::Encode(got.Frame),
      R"({"type":"agent.e2ee_result","version":1,"sessionId":"rs_5f0c","clientId":"client-1","handshakeId":"hs-1","ok":false,"errorCode":"e2ee_handshake_failed"})");
  // And without a handler every proof fails that way.
  auto none = handleClientProof(nullptr, wrong.Frame);
  EXPECT_FALSE(none.Frame.OK);
  EXPECT_EQ(none.Frame.ErrorCode, "e2ee_handshake_failed");
  EXPECT_EQ(none.Frame.HandshakeID, "hs-1");
  ASSERT_FALSE(none.Error);
  EXPECT_EQ(none.Error.error().Message(), "relay e2ee handshake is not configured");
}

TEST(AgentHandshakeProof, ACorrectedProofAfterAKeptRefusalPasses) {
  rig r;
  const PhoneProofResult good = r.proofFor(r.pairingHello("hs-1"));
  e2ee::ClientProofFrame broken = good.Frame;
  // No pending hello matches "client-2", so the entry for "client-1" is untouched and the correct
  // proof passes next.
  broken.ClientID = "client-2";
  EXPECT_FALSE(r.handler->handleClientProof(broken).Error);
  EXPECT_TRUE(r.handler->handleClientProof(good.Frame).Error);

  // Two hellos under one id: only the second one's transcript counts.
  const PhoneHello first = r.pairingHello("hs-2");
  const PhoneProofResult firstProof = r.proofFor(first);
  // The second hello takes the place of the first under "hs-2". The first proof still names a
  // pending id, but it was made over another transcript and so fails the check instead of being
  // reported as missing.
  const PhoneProofResult secondProof = r.proofFor(r.pairingHello("hs-2"));
  auto stale = r.handler->handleClientProof(firstProof.Frame);
  ASSERT_FALSE(stale.Error);
  EXPECT_EQ(stale.Error.error().Message(), "e2ee handshake failed");
  // ... and that failure removed the entry.
  EXPECT_EQ(r.handler->handleClientProof(secondProof.Frame).Error.error().Message(),
            "e2ee handshake failed: missing pending handshake");
}

TEST(AgentHandshakeState, DeviceIDsCodecsHandedOutOnceAndReset) {
  rig r;
  const PhoneDevice device = r.registered("dev-1");
  // A reconnect hello whose device id has blanks around it: the trimmed id is verified and kept.
  PhoneHello hello = r.reconnectHello(device, "hs-r");
  // Has to happen before proofFor, so that the handler and the phone both work from the hello with
  // the blanks in it.
  hello.Frame.DeviceID = "  dev-1\t";
  const PhoneProofResult reconnect = r.proofFor(hello);
  ASSERT_TRUE(r.handler->handleClientProof(reconnect.Frame).Error);
  const PhoneProofResult pairing = r.proofFor(r.pairingHello("hs-p"));
  ASSERT_TRUE(r.handler->handleClientProof(pairing.Frame).Error);

  EXPECT_EQ(r.handler->completedDeviceID("hs-r"), "dev-1");
  EXPECT_EQ(r.handler->completedDeviceID("hs-p"), "");
  EXPECT_EQ(r.handler->completedDeviceID("hs-none"), "");

  auto unknown = r.handler->completedCodec("hs-none");
  ASSERT_TRUE(unknown);
  // Null without an error means there is nothing to hand out, which callers must check before
  // using the codec.
  EXPECT_EQ(*unknown, nullptr);
  // The keys leave with the first codec: a second codec would seal from counter 0 again under
  // the same key, reusing GCM nonces.
  auto first = r.handler->completedCodec("hs-r");
  ASSERT_TRUE(first && *first);
  auto second = r.handler->completedCodec("hs-r");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr);
  EXPECT_EQ(r.handler->completedDeviceID("hs-r"), "dev-1") << "the handshake itself stays known";

  // A reset forgets pending and completed handshakes.
  const PhoneProofResult waiting = r.proofFor(r.pairingHello("hs-w"));
  r.handler->resetHandshakes();
  EXPECT_EQ(r.handler->completedDeviceID("hs-r"), "");
  auto late = r.handler->handleClientProof(waiting.Frame);
  ASSERT_FALSE(late.Error);
  EXPECT_EQ(late.Error.error().Message(), "e2ee handshake failed: missing pending handshake");
  // The codec of "hs-p" was never taken, so null here comes from the reset and not from an earlier
  // handout.
  EXPECT_EQ(*r.handler->completedCodec("hs-p"), nullptr);

  // Without a handler: nothing is known.
  EXPECT_EQ(completedDeviceID(nullptr, "hs-r"), "");
  auto none = completedCodec(nullptr, "hs-r");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  // Has to be harmless: a connection without encryption goes through the same call.
  resetHandshakes(nullptr);
  // The word is searched for anywhere in the text, so an error wrapped with a prefix still gives
  // device_revoked. Other texts, like the next one, fall back to device_unknown.
  EXPECT_EQ(relayCodeForDeviceTrustError(util::Error("x: device_revoked")), "device_revoked");
  EXPECT_EQ(relayCodeForDeviceTrustError(util::Error("device_already_bound")), "device_unknown");
}

// The relay is trusted to end pairing at the expiry; the agent refuses late pairing proofs itself.
TEST(AgentHandshakePairingExpiry, PairingEndsAtItsExpiryReconnectsGoOn) {
  // proofAt is how far the clock moves between the hellos and their proofs, and paired tells
  // whether the pairing should succeed.
  struct Case {
    std::string name;
    util::Time expiry;
    util::Duration proofAt;  // after kStart
    bool paired;
    std::string secret = kSecret;
  };
  const std::vector<Case> cases = {
      {"well before", kExpiry, std::chrono::seconds(1), true},
      {"at the expiry", kExpiry, std::chrono::minutes(5), true},
      {"one second after", kExpiry, std::chrono::minutes(5) + std::chrono::seconds(1), false},
      {"a day after", kExpiry, std::chrono::hours(24), false},
      {"no expiry known", util::Time(), std::chrono::seconds(1), false},
      // A relay session resumed from saved state has no pairing secret.
      {"blank pairing secret", kExpiry, std::chrono::seconds(1), false, ""},
  };
  for (const auto& c : cases) {
    rig r(rig::options{.secret = c.secret, .expiry = c.expiry});
    const PhoneDevice device = r.registered("dev-1");
    const PhoneProofResult pairing = r.proofFor(r.pairingHello("hs-p"));
    const PhoneProofResult reconnect = r.proofFor(r.reconnectHello(device, "hs-r"));
    // Both hellos were accepted at kStart and both proofs are ready. Moving the clock only now
    // shows that the expiry is tested when the proof arrives: a hello sent in time doesn't help a
    // proof at 5:01.
    r.clock.Advance(c.proofAt);
    auto got = r.handler->handleClientProof(pairing.Frame);
    EXPECT_EQ(static_cast<bool>(got.Error), c.paired) << c.name;
    EXPECT_EQ(got.Frame.OK, c.paired) << c.name;
    if (!c.paired) {
      EXPECT_EQ(got.Frame.ErrorCode, "e2ee_handshake_failed") << c.name;
      // The blank-secret case sends its proof after one second, well inside the window, so it
      // fails with the plain error and not as expired.
      EXPECT_EQ(got.Error.error().Message(), c.secret.empty()
                                                 ? "e2ee handshake failed"
                                                 : "e2ee handshake failed: pairing expired")
          << c.name;
    }
    // Holds for the 24-hour case too, so a pending hello isn't dropped for its age, only to make
    // room or by a reset.
    auto back = r.handler->handleClientProof(reconnect.Frame);
    EXPECT_TRUE(back.Error) << c.name << ": a trusted device still reconnects";
  }
}

TEST(AgentHandshakeBounds, AThousandHellosLeaveBoundedTablesAndTheActiveHandshake) {
  rig r;
  const PhoneDevice device = r.registered("dev-1");
  const PhoneProofResult active = r.proofFor(r.reconnectHello(device, "hs-active"));
  ASSERT_TRUE(r.handler->handleClientProof(active.Frame).Error);
  // Taking the codec is what marks "hs-active" as the active handshake. Without this call it would
  // be dropped like any other old entry further down.
  auto codec = r.handler->completedCodec("hs-active");
  ASSERT_TRUE(codec && *codec);

  // Hellos that never prove anything.
  PhoneHello last;
  for (int i = 0; i < 1000; ++i) {
    last = r.pairingHello("hs-flood-" + std::to_string(i));
    ASSERT_TRUE(r.handler->handleClientHello(last.Frame));
  }
  EXPECT_LE(r.handler->pendingCount(), kMaxPendingHandshakes);
  // The newest hello is still answered.
  const PhoneProofResult lastProof = r.proofFor(last);
  // proofFor announced the same id a second time, so this proof belongs to the renewed entry and
  // not to the one from the loop.
  EXPECT_TRUE(r.handler->handleClientProof(lastProof.Frame).Error);
  // The oldest went first.
  const PhoneProofResult early = r.proofFor(r.pairingHello("hs-early"));
  // "hs-early" and these eight make nine hellos for eight places, so the last one pushes
  // "hs-early" out.
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(r.handler->handleClientHello(r.pairingHello("hs-more-" + std::to_string(i)).Frame));
  EXPECT_EQ(r.handler->handleClientProof(early.Frame).Error.error().Message(),
            "e2ee handshake failed: missing pending handshake");

  // Completed handshakes are bounded too, but the active one stays.
  for (int i = 0; i < 20; ++i) {
    // With "hs-active" and the last flood hello, which also completed, this makes 22 completed
    // handshakes for eight places.
    const PhoneProofResult p = r.proofFor(r.pairingHello("hs-done-" + std::to_string(i)));
    ASSERT_TRUE(r.handler->handleClientProof(p.Frame).Error);
  }
  EXPECT_LE(r.handler->completedCount(), kMaxCompletedHandshakes);
  // It is the oldest entry, so order alone would have removed it first. It stays because its codec
  // was the last one handed out.
  EXPECT_EQ(r.handler->completedDeviceID("hs-active"), "dev-1");
  EXPECT_EQ(r.handler->completedDeviceID("hs-done-0"), "") << "the oldest completed one went";
  // Getting a real codec shows that the newest entry was kept together with its keys. It also
  // makes "hs-done-19" the active handshake from here on.
  auto newest = r.handler->completedCodec("hs-done-19");
  ASSERT_TRUE(newest && *newest);
}

// Handshakes on one handler while other threads register, list and revoke devices, and a relay
// connection that holds its own lock while it asks for the device id (its lock first, then the
// handler's): nothing waits on anything in a cycle.
TEST(AgentHandshakeConcurrency, HandshakesWhileDevicesChange) {
  rig r;
  const PhoneDevice device = r.registered("dev-main");
  // Stands in for the relay connection's state lock, which must be taken before the handler's
  // mutex and never while that is held.
  std::mutex connectionState;
  std::atomic<bool> done{false};
  std::vector<std::thread> others;
  for (int t = 0; t < 2; ++t) {
    // t is captured by value because the loop changes it while the threads run. It gives each
    // thread ids of its own, such as "dev-0-3" and "dev-1-3", and "dev-main" is never among them.
    others.emplace_back([&, t] {
      for (int i = 0; !done; ++i) {
        auto d = PhoneDevice::Generate("dev-" + std::to_string(t) + "-" + std::to_string(i));
        EXPECT_TRUE(r.trust->RegisterDevice(d->Registration()));
        EXPECT_TRUE(r.trust->ListDevices());
        EXPECT_TRUE(r.trust->RevokeDevice(d->ID, util::Time()));
      }
    });
  }
  others.emplace_back([&] {
    while (!done) {
      // Takes the two locks in the required order. If the handler ever waited for the connection's
      // lock while holding its own, this loop could deadlock with it.
      std::lock_guard lock(connectionState);
      (void)r.handler->completedDeviceID("hs-0");
    }
  });
  for (int i = 0; i < 20; ++i) {
    const std::string id = "hs-" + std::to_string(i);
    const PhoneProofResult p = r.proofFor(r.reconnectHello(device, id));
    auto got = r.handler->handleClientProof(p.Frame);
    // Up to the join, checks use EXPECT: an ASSERT would return while the threads are still
    // joinable, and destroying them then ends the program.
    EXPECT_TRUE(got.Error) << (got.Error ? "" : got.Error.error().Message());
    // Held to the end of the iteration, so the reset below also runs under the connection's lock.
    // The next hello and proof run without it.
    std::lock_guard lock(connectionState);
    EXPECT_EQ(r.handler->completedDeviceID(id), "dev-main");
    // Comes after the id check, since a reset forgets the handshake just completed. It happens at
    // i = 0, 5, 10 and 15.
    if (i % 5 == 0) r.handler->resetHandshakes();
  }
  // Must come before the joins, because the threads loop until they see it.
  done = true;
  for (auto& t : others) t.join();
  auto list = r.trust->ListDevices();
  ASSERT_TRUE(list);
  auto main = std::find_if(list->begin(), list->end(), [](auto& d) { return d.ID == "dev-main"; });
  ASSERT_NE(main, list->end());
  // The last of the twenty reconnects wins, and neither the resets nor the other threads' writes
  // to the store have disturbed this device's entry.
  EXPECT_EQ(main->ActiveSessionID, "hs-19");
}

}  // namespace
}  // namespace quarvel::relayclient
