/*
 * Tests the relay device operations on three levels: called directly, through the registry that
 * maps connections to devices, and as JSON actions served by a handler. The direct tests use real
 * stores in a temporary folder and a fake relayed connection around a scripted client; the
 * dispatcher tests run that connection on a thread of its own and read its answers in the order
 * written. Audit and log lines are checked by counting captured text. Where threads meet, the
 * tests wait for an answer, a closed connection or a log line before they go on.
 */
#include "gateway/relay_devices.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <future>
#include <thread>

#include "crypto/base64.h"
#include "crypto/p256.h"
#include "gateway/connection.h"
#include "gateway/handler.h"
#include "gateway/test_services.h"
#include "relay/e2ee/device_trust.h"
#include "relay/e2ee/node_identity.h"
#include "support/fake_conn.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/json.h"
#include "util/text.h"

namespace quarvel::gateway {
namespace {

namespace e2ee = relay::e2ee;
using quarvel::testing::FakeClientConn;
using quarvel::testing::LogCapture;
using quarvel::testing::TempDir;

// A relayed connection: a scripted client with the encryption facts a test sets, which records
// the device bound to it and every restart of its relay session.
class FakeRelayConn final : public ClientConn, public RelayE2EEConnection {
 public:
  explicit FakeRelayConn(RelayE2EEInfo info) : info_(std::move(info)) {}

  util::Status Close() override { return inner.Close(); }
  std::string Origin() const override { return ""; }
  util::Status ReadJSON(boost::json::value& target) override { return inner.ReadJSON(target); }
  // Reads info_ without the mutex, which holds because info_ is not changed after construction.
  std::string RemoteAddr() const override { return "relay:" + info_.SessionID; }
  util::Status WriteJSON(std::string_view json) override { return inner.WriteJSON(json); }
  BatchWrite WriteJSONBatch(std::vector<std::string> messages) override {
    return inner.WriteJSONBatch(std::move(messages));
  }

  RelayE2EEInfo E2EEInfo() const override {
    std::lock_guard lk(mu_);
    RelayE2EEInfo info = info_;
    // A device id given by the test wins. The bound one shows only when that is empty, so a
    // connection made with encryptedInfo() starts unbound and reports a device after registration.
    if (info.DeviceID.empty()) info.DeviceID = bound_;
    return info;
  }
  void SetRelayE2EEDeviceID(const std::string& deviceID) override {
    std::lock_guard lk(mu_);
    bound_ = std::string(util::TrimSpace(deviceID));
  }
  util::Status RotateRelaySession() override {
    {
      // The number of frames written is taken before the connection closes, so a test can find the
      // last frame that preceded the restart. The lock ends with this block and is not held during
      // Close.
      std::lock_guard lk(mu_);
      ++rotations_;
      writtenAtRotation_ = inner.Written().size();
    }
    return inner.Close();
  }

  int Rotations() const {
    std::lock_guard lk(mu_);
    return rotations_;
  }
  size_t WrittenAtRotation() const {
    std::lock_guard lk(mu_);
    return writtenAtRotation_;
  }

  FakeClientConn inner;

 private:
  // Guards bound_, rotations_ and writtenAtRotation_, which the handler's threads change while the
  // test's thread reads them.
  mutable std::mutex mu_;
  RelayE2EEInfo info_;
  std::string bound_;
  int rotations_ = 0;
  size_t writtenAtRotation_ = 0;
};

// With the defaults the connection is encrypted but has no device: enough to register, too little
// for list, revoke and rotate.
RelayE2EEInfo encryptedInfo(std::string deviceID = "", std::string handshakeID = "hs-1") {
  return {true, "rs_1", "c1", std::move(handshakeID), std::move(deviceID)};
}

// A file system whose renames fail while asked to: the trusted-device store cannot save.
class failingRenames : public platform::ForwardingFileSystem {
 public:
  std::atomic<bool> fail{false};
  // While fail is set the call returns before it touches a file, so what was saved earlier stays
  // on disk.
  util::Status Rename(const std::string& from, const std::string& to) override {
    if (fail) return util::Fail("rename refused");
    return ForwardingFileSystem::Rename(from, to);
  }
};

// The stores of relay mode in a temporary folder, and a phone's identity key.
struct Stores {
  // The folder and the file system are declared before the stores that use them, so they are
  // destroyed after the Stores members that point at the stores.
  TempDir dir;
  failingRenames trustFS;
  std::shared_ptr<e2ee::DeviceTrustStore> trust;
  std::shared_ptr<e2ee::NodeIdentityStore> identity;
  RelayDeviceServices services;

  Stores() {
    // Only this store gets the file system with failing renames; the identity store beside it uses
    // the default one. A test can thus make the clearing of devices fail while the identity still
    // rotates.
    trust = *e2ee::LoadOrCreateDeviceTrustStore(dir.File("trusted_devices.json"), trustFS);
    identity = *e2ee::LoadOrCreateNodeIdentityStore(dir.File("node_identity.json"));
    // Clock is left out of the list and keeps its default, the real clock.
    services = {trust, identity, std::make_shared<RelayDeviceConnectionRegistry>()};
  }
};

// Makes a new key pair on each call and keeps only the public half, so two devices registered
// without an explicit key differ.
std::string newPublicKey() {
  return (*crypto::GenerateP256Key()).Public().Bytes();
}
std::string urlKey(const std::string& key) {
  return crypto::Base64Encode(crypto::Base64::kRawURL, key);
}

// Takes the key as raw bytes and encodes it the way registerRelayDevice decodes it; a test that
// wants a bad encoding overwrites the field afterwards.
protocol::RelayDeviceRegisterRequestEvent registration(std::string id, std::string key,
                                                       std::string credential = "cred-1") {
  protocol::RelayDeviceRegisterRequestEvent r;
  r.DeviceID = std::move(id);
  r.DisplayName = "Pixel";
  r.DeviceIdentityPublicKey = urlKey(key);
  r.DeviceCredential = std::move(credential);
  return r;
}

// Registers a device straight in the store.
void trust(Stores& s, const std::string& id, const std::string& key = newPublicKey()) {
  // Goes past registerRelayDevice, so it writes no audit line from there and binds no connection.
  // The credential is "c-" plus the id, which a later registration of the same id has to match. A
  // failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(s.trust->RegisterDevice({.ID = id,
                                       .DisplayName = "Phone " + id,
                                       .PublicKey = key,
                                       .DeviceCredential = "c-" + id,
                                       .Now = {}}));
}

// Text that is not a JSON object becomes an empty object, so the checks on its fields fail instead
// of throwing.
boost::json::object parsed(const std::string& text) {
  auto v = util::json::Parse(text);
  return v && v->is_object() ? v->get_object() : boost::json::object{};
}
// A missing field and one that is not a string both read as "".
std::string field(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}

// Success reads as the empty text, which is how the table below marks the one row that passes the
// gate.
std::string message(const util::Result<RelayE2EEInfo>& r) {
  return r ? "" : r.error().Message();
}

// ---- The gate and the checks of each operation

TEST(RelayDeviceOperations, ChecksRunInOrderSoThatEncryptionComesFirst) {
  Stores s;
  RelayDeviceServices bare;  // outside relay mode: no stores
  FakeClientConn lan;
  FakeRelayConn plain({false, "rs_1", "c1", "hs-1", "dev-1"});
  // Encryption is on, yet the missing handshake id makes relayE2EEInfo return nothing, so this row
  // expects the same refusal as a direct connection.
  FakeRelayConn noHandshake({true, "rs_1", "c1", "", "dev-1"});
  FakeRelayConn unbound(encryptedInfo());
  FakeRelayConn bound(encryptedInfo("dev-1"));
  struct Case {
    const char* name;
    const RelayDeviceServices* services;
    const ClientConn* client;
    std::string want;
  };
  // The row "lan without stores" breaks two rules at once and so shows which check runs first; the
  // other failing rows stop at the first rule they break.
  const Case cases[] = {
      {"lan connection", &s.services, &lan, "e2ee_required: relay device management requires e2ee"},
      {"stream not active", &s.services, &plain,
       "e2ee_required: relay device management requires e2ee"},
      {"no handshake id", &s.services, &noHandshake,
       "e2ee_required: relay device management requires e2ee"},
      {"lan without stores", &bare, &lan, "e2ee_required: relay device management requires e2ee"},
      {"no trust store", &bare, &bound, "relay device trust store is not configured"},
      {"no device bound", &s.services, &unbound,
       "device_unknown: relay device identity is not bound to this e2ee session"},
      {"bound", &s.services, &bound, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message(relayDeviceManagementInfo(*c.services, *c.client)), c.want) << c.name;
    // The accepted connection stops here: the operations below would really work on the stores,
    // and the rotation would replace the identity.
    if (c.want.empty()) continue;
    auto list = listRelayDevices(*c.services, *c.client);
    // The gate runs before the target is looked at, so it does not matter that no device "other"
    // exists; all three operations must repeat the gate's own message.
    auto revoke = revokeRelayDevice(*c.services, *c.client, {.DeviceID = "other"});
    auto rotate = rotateRelayDevices(*c.services, *c.client);
    // The whole expression is false only when all three were refused, and the loop below may read
    // their errors only then.
    ASSERT_FALSE(list || revoke || rotate) << c.name;
    for (const util::Error* e : {&list.error(), &revoke.error(), &rotate.error()}) {
      EXPECT_EQ(e->Message(), c.want) << c.name;
    }
  }
  // Registration needs an encrypted connection only, and says so for itself.
  auto lanRegister = registerRelayDevice(s.services, lan, registration("d", newPublicKey()));
  ASSERT_FALSE(lanRegister);
  EXPECT_EQ(lanRegister.error().Message(),
            "e2ee_required: relay device registration requires e2ee");
  // The connection has no device, yet the refusal names the store: registration does not ask for a
  // bound device.
  auto storeless = registerRelayDevice(bare, unbound, registration("d", newPublicKey()));
  ASSERT_FALSE(storeless);
  EXPECT_EQ(storeless.error().Message(), "relay device trust store is not configured");
  // Without a node identity store a bound connection gets as far as the rotation.
  RelayDeviceServices trustOnly{s.trust, nullptr, s.services.Conns};
  // The missing identity store is noticed before anything changes, so the trusted devices would
  // not be cleared either.
  auto rotate = rotateRelayDevices(trustOnly, bound);
  ASSERT_FALSE(rotate);
  EXPECT_EQ(rotate.error().Message(), "relay node identity store is not configured");
  // This message carries no code, so the fallback is answered.
  EXPECT_EQ(relayDeviceRegisterErrorCode(rotate.error().Message()), "e2ee_handshake_failed");
}

TEST(RelayDeviceOperations, RegistrationChecksItsFieldsAndTheKeyEncoding) {
  Stores s;
  const std::string key = newPublicKey();
  // Stored with the credential "c-taken". The last row of the table repeats the id and key with
  // the credential "other", so the credential alone causes that refusal.
  trust(s, "taken", key);
  auto withKeyText = [&](std::string text) {
    auto r = registration("dev-1", key);
    r.DeviceIdentityPublicKey = std::move(text);
    return r;
  };
  const std::string url = urlKey(key);
  const std::string standard = crypto::Base64Encode(crypto::Base64::kStd, key);
  // One character each is swapped for a letter of the standard alphabet. The length stays right,
  // so the alphabet is the reason for the refusal.
  std::string plus = url, slash = url;
  plus[0] = '+';
  slash[5] = '/';
  // Takes a pointer to a member, so one helper can blank any of the three text fields. The value
  // is not empty, only white space, which proves that the check trims.
  auto blank = [&](auto field) {
    auto r = registration("dev-1", key);
    r.*field = " \t";
    return r;
  };
  using R = protocol::RelayDeviceRegisterRequestEvent;
  struct Case {
    const char* name;
    R req;
    std::string msg, code;
  };
  // The rows move from field checks through encoding checks to refusals by the store. In "not a
  // point", 65 bytes of 0x04 are encoded correctly, pass the decoder and fail only as a key.
  const Case cases[] = {
      {"blank id", blank(&R::DeviceID), "device_unknown: missing relay device registration fields",
       "device_unknown"},
      {"blank display name", blank(&R::DisplayName),
       "device_unknown: missing relay device registration fields", "device_unknown"},
      {"blank credential", blank(&R::DeviceCredential),
       "device_unknown: missing relay device registration fields", "device_unknown"},
      {"standard base64 with padding", withKeyText(standard),
       "e2ee_handshake_failed: invalid relay device identity encoding", "e2ee_handshake_failed"},
      {"padded url base64", withKeyText(url + "="),
       "e2ee_handshake_failed: invalid relay device identity encoding", "e2ee_handshake_failed"},
      {"plus", withKeyText(plus), "e2ee_handshake_failed: invalid relay device identity encoding",
       "e2ee_handshake_failed"},
      {"slash", withKeyText(slash), "e2ee_handshake_failed: invalid relay device identity encoding",
       "e2ee_handshake_failed"},
      {"not a point", withKeyText(urlKey(std::string(65, '\x04'))), "", "e2ee_handshake_failed"},
      {"trusted id with another credential", registration("taken", key, "other"),
       "device_already_bound", "e2ee_handshake_failed"},
  };
  // One unbound connection serves all rows, so the check for an empty device id after the loop
  // covers each refusal.
  FakeRelayConn conn(encryptedInfo());
  LogCapture logs;
  for (const auto& c : cases) {
    auto r = registerRelayDevice(s.services, conn, c.req);
    ASSERT_FALSE(r) << c.name;
    // An empty msg means that the store's wording is not fixed by this test; only the code drawn
    // from it is.
    if (!c.msg.empty()) {
      EXPECT_EQ(r.error().Message(), c.msg) << c.name;
    }
    EXPECT_EQ(relayDeviceRegisterErrorCode(r.error().Message()), c.code) << c.name;
  }
  // Only the two store refusals wrote an audit line; nothing was bound.
  EXPECT_EQ(logs.Count({"relay_device_register", "failed"}), 2u) << logs.Text();
  // The line for "taken" shows the fallback code, since "device_already_bound" is not among the
  // codes relayDeviceRegisterErrorCode looks for.
  EXPECT_EQ(logs.Count({"relay_device_register", "taken", "e2ee_handshake_failed"}), 1u);
  EXPECT_EQ(conn.E2EEInfo().DeviceID, "");

  // White space around the key is trimmed; the registration binds the connection.
  auto ok = registerRelayDevice(s.services, conn, withKeyText("  " + url + "\n"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Base.Type, "relay_device_register_result");
  EXPECT_EQ(ok->Base.SessionID, "rs_1");
  EXPECT_EQ(ok->DeviceID, "dev-1");
  // The fingerprint is taken over the decoded key bytes, not over the base64 text that was sent.
  EXPECT_EQ(ok->FingerprintHex, e2ee::FingerprintHex(e2ee::Fingerprint(key)));
  EXPECT_EQ(ok->Status, "registered");
  // Visible because the connection was built without a device id of its own, so E2EEInfo falls
  // back to the bound one.
  EXPECT_EQ(conn.E2EEInfo().DeviceID, "dev-1");
  EXPECT_EQ(logs.Count({"relay_device_register", "ok", "dev-1"}), 1u);
}

TEST(RelayDeviceOperations, TheListMarksConnectedCurrentAndRevokedDevices) {
  Stores s;
  // The spaces around the handshake id must not keep it from matching "hs-now" further down.
  FakeRelayConn conn(encryptedInfo("me", " hs-now "));
  auto empty = listRelayDevices(s.services, conn);
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->Devices.has_value());  // an empty list, never null
  EXPECT_NE(protocol::MakeEvent(*empty)->Encode().find(R"("devices":[])"), std::string::npos);

  trust(s, "me");
  trust(s, "seen-elsewhere");
  trust(s, "this-handshake");
  trust(s, "gone");
  // 1767225600 seconds is the start of 2026 in UTC, and 120000000 nanoseconds are the .12 expected
  // in the formatted times at the end.
  const util::Time t = util::Time::Unix(1767225600, 120000000);
  // The second argument comes back as ActiveSessionID in the list, there without its spaces.
  ASSERT_TRUE(s.trust->MarkDeviceSeen("seen-elsewhere", " hs-old ", t));
  ASSERT_TRUE(s.trust->MarkDeviceSeen("this-handshake", "hs-now", t));
  ASSERT_TRUE(s.trust->MarkDeviceSeen("gone", "hs-gone", t));
  // Seen first and revoked afterwards, so the row for "gone" shows that a revoked device is listed
  // with no active session and not as connected.
  ASSERT_TRUE(s.trust->RevokeDevice("gone", t));
  auto list = listRelayDevices(s.services, conn);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->Devices->size(), 4u);
  struct Want {
    std::string id, active;
    bool connected, current, revoked;
  };
  // Two rows are current for different reasons: "me" by its device id although it has no session,
  // "this-handshake" because it was last seen under the asking connection's handshake.
  const Want want[] = {{"me", "", false, true, false},
                       {"seen-elsewhere", "hs-old", true, false, false},
                       {"this-handshake", "hs-now", true, true, false},
                       {"gone", "", false, false, true}};
  // Compared by position: the list is expected in the order in which the devices were registered.
  for (size_t i = 0; i < 4; ++i) {
    const auto& d = (*list->Devices)[i];
    EXPECT_EQ(d.DeviceID, want[i].id);
    EXPECT_EQ(d.ActiveSessionID, want[i].active) << d.DeviceID;
    EXPECT_EQ(d.Connected, want[i].connected) << d.DeviceID;
    EXPECT_EQ(d.CurrentDevice, want[i].current) << d.DeviceID;
    EXPECT_EQ(d.Revoked, want[i].revoked) << d.DeviceID;
    EXPECT_EQ(d.RevokedAt.empty(), !want[i].revoked) << d.DeviceID;
  }
  // Times keep their fraction in UTC, as the trusted-device file writes them.
  EXPECT_EQ((*list->Devices)[3].RevokedAt, "2026-01-01T00:00:00.12Z");
  // Revoking leaves the last-seen time in place; both times are equal only because the test used
  // the same t for both calls.
  EXPECT_EQ((*list->Devices)[3].LastSeenAt, "2026-01-01T00:00:00.12Z");
  EXPECT_EQ(relayDeviceOptionalTime({}), "");
}

TEST(RelayDeviceOperations, RevokeRefusesTheOwnAndUnknownDevicesAndClosesTheTarget) {
  Stores s;
  trust(s, "me");
  trust(s, "other");
  FakeRelayConn conn(encryptedInfo("me"));
  LogCapture logs;
  struct Case {
    std::string target, msg, code;
  };
  // The first two rows are refused by revokeRelayDevice itself, after trimming. "nobody" gets as
  // far as the store, whose message is the bare code.
  const Case cases[] = {
      {"  ", "device_unknown: missing relay device id", "device_unknown"},
      {" me ", "device_unknown: cannot revoke the active management device", "device_unknown"},
      {"nobody", "device_unknown", "device_unknown"},
  };
  for (const auto& c : cases) {
    auto r = revokeRelayDevice(s.services, conn, {.DeviceID = c.target});
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().Message(), c.msg);
    EXPECT_EQ(relayDeviceRegisterErrorCode(r.error().Message()), c.code);
  }

  // Two connections of the other device and one of a third are tracked.
  FakeClientConn otherA, otherB, third;
  // Tracked directly under plain names, with no served connection behind them: the revoke finds
  // them through the registry alone.
  s.services.Conns->track("conn-a", "other", std::make_shared<RelayTrackedClient>(otherA));
  s.services.Conns->track("conn-b", "other", std::make_shared<RelayTrackedClient>(otherB));
  s.services.Conns->track("conn-c", "third", std::make_shared<RelayTrackedClient>(third));
  // The spaces are gone in the answer, in the audit line and in the lookup of the connections to
  // close.
  auto r = revokeRelayDevice(s.services, conn, {.DeviceID = " other "});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->DeviceID, "other");
  EXPECT_EQ(r->Status, "revoked");
  EXPECT_TRUE(otherA.Closed());
  EXPECT_TRUE(otherB.Closed());
  EXPECT_FALSE(third.Closed());
  // What remains is conn-c of the third device.
  EXPECT_EQ(s.services.Conns->size(), 1u);
  EXPECT_EQ(logs.Count({"relay_device_revoke", "ok", "other"}), 1u);
  // Of the refusals only the store's wrote an audit line.
  EXPECT_EQ(logs.Count({"relay_device_revoke", "failed"}), 1u);
  EXPECT_EQ(logs.Count({"relay_device_revoke", "failed", "nobody", "device_unknown"}), 1u);
}

TEST(RelayDeviceOperations, RotationReplacesTheIdentityThenForgetsEveryDevice) {
  Stores s;
  trust(s, "me");
  trust(s, "other");
  FakeRelayConn conn(encryptedInfo("me"));
  const std::string before = (*s.identity->Current())->Fingerprint;
  auto r = rotateRelayDevices(s.services, conn);
  ASSERT_TRUE(r) << r.error().Message();
  // Read from the file, not from the store in memory, to prove that the new identity was saved.
  auto now = e2ee::LoadNodeIdentity(s.dir.File("node_identity.json"));
  ASSERT_TRUE(now);
  EXPECT_NE((*now)->Fingerprint, before);
  EXPECT_EQ(r->NodeFingerprintHex, e2ee::FingerprintHex((*now)->Fingerprint));
  EXPECT_EQ(r->Status, "rotated");
  EXPECT_TRUE(s.trust->ListDevices()->empty());
  // Opened again from disk for the same reason: the emptied device list must have been written.
  auto reloaded = e2ee::LoadOrCreateDeviceTrustStore(s.dir.File("trusted_devices.json"));
  EXPECT_TRUE((*reloaded)->ListDevices()->empty());
  // The caller restarts the relay sessions, not the rotation itself.
  EXPECT_EQ(conn.Rotations(), 0);

  // The device list cannot be cleared: the new identity stays, the error is answered.
  trust(s, "me");
  // Only the trusted-device store sees this failure. The identity rotates first and succeeds, then
  // the clearing cannot save.
  s.trustFS.fail = true;
  LogCapture logs;
  auto failed = rotateRelayDevices(s.services, conn);
  ASSERT_FALSE(failed);
  EXPECT_EQ(logs.Count({"relay_device_rotate", "failed", "me"}), 1u) << logs.Text();
  auto newest = e2ee::LoadNodeIdentity(s.dir.File("node_identity.json"));
  // A third identity: the failed rotation replaced the one from the successful rotation above and
  // did not put it back.
  EXPECT_NE((*newest)->Fingerprint, (*now)->Fingerprint);
}

TEST(RelayDeviceOperations, ErrorCodesAreFoundByTheirWordInTheMessage) {
  // The second and fifth rows hold two codes each and show that the function's own order decides,
  // not the order in the text. "device_already_bound" resembles the device codes but contains none
  // of them.
  const std::pair<std::string, std::string> cases[] = {
      {"e2ee_required: x", "e2ee_required"},
      {"device_unknown: e2ee_required later", "e2ee_required"},
      {"device_revoked", "device_revoked"},
      {"wrapped: device_unknown", "device_unknown"},
      {"device_unknown and device_revoked", "device_revoked"},
      {"device_already_bound", "e2ee_handshake_failed"},
      {"", "e2ee_handshake_failed"},
  };
  for (const auto& [text, code] : cases)
    EXPECT_EQ(relayDeviceRegisterErrorCode(text), code) << text;
}

// ---- The registry of device-bound connections

TEST(RelayDeviceRegistry, AConnectionBelongsToTheDeviceItWasTrackedWithLast) {
  RelayDeviceConnectionRegistry reg;
  FakeClientConn a, b;
  auto ta = std::make_shared<RelayTrackedClient>(a);
  auto tb = std::make_shared<RelayTrackedClient>(b);
  // A blank connection id, a blank device id and a null client: each of the three calls is
  // ignored.
  reg.track(" ", "dev", ta);
  reg.track("conn-a", " ", ta);
  reg.track("conn-a", "dev", nullptr);
  EXPECT_EQ(reg.size(), 0u);
  reg.track(" conn-a ", " dev-1 ", ta);
  reg.track("conn-b", "dev-1", tb);
  // If the earlier entry were not forgotten first, conn-a would still be listed under dev-1 in the
  // next check.
  reg.track("conn-a", "dev-2", ta);  // moves
  EXPECT_EQ(reg.connectionsOf("dev-1"), std::set<std::string>{"conn-b"});
  EXPECT_EQ(reg.connectionsOf("dev-2"), std::set<std::string>{"conn-a"});
  EXPECT_TRUE(reg.consistent());
  reg.forget(" conn-b ");
  EXPECT_TRUE(reg.connectionsOf("dev-1").empty());
  EXPECT_TRUE(reg.consistent());
  EXPECT_TRUE(reg.takeDevice(" ").empty());
  // Forgetting conn-b removed the last id of dev-1 and with it the set, so there is nothing left
  // to take.
  EXPECT_TRUE(reg.takeDevice("dev-1").empty());
  EXPECT_EQ(reg.takeDevice(" dev-2 ").size(), 1u);
  EXPECT_EQ(reg.size(), 0u);
  EXPECT_TRUE(reg.takeAll().empty());

  // A client released by its connection is closed by nobody afterwards.
  reg.track("conn-b", "dev-1", tb);
  // The registry still holds the shared pointer, so takeAll returns it and RotateOrClose runs, but
  // it finds no client any more.
  tb->Release();
  for (const auto& c : reg.takeAll()) c->RotateOrClose();
  EXPECT_FALSE(b.Closed());
}

TEST(RelayDeviceRegistry, ManyThreadsTrackForgetAndTakeAtOnce) {
  RelayDeviceConnectionRegistry reg;
  constexpr int kThreads = 8, kRounds = 400;
  // Held by unique_ptr because each tracked client keeps a plain pointer to its connection: the
  // objects stay where they are when the vector grows, and they live until the threads are joined.
  std::vector<std::unique_ptr<FakeClientConn>> clients;
  std::vector<RelayTrackedClientPtr> tracked;
  for (int i = 0; i < kThreads; ++i) {
    clients.push_back(std::make_unique<FakeClientConn>());
    tracked.push_back(std::make_shared<RelayTrackedClient>(*clients.back()));
  }
  std::atomic<size_t> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Connection ids belong to one thread, five for each, while the three devices are shared.
        // The threads therefore meet in the same device sets and take each other's connections.
        const std::string conn = fmt::format("conn-{}-{}", t, i % 5);
        const std::string device = fmt::format("dev-{}", (t + i) % 3);
        reg.track(conn, device, tracked[t]);
        // The periods 3, 7 and 50 mix the calls: round 0 does all of them, round 7 tracks and
        // takes without forgetting, round 50 tracks and takes everything.
        if (i % 3 == 0) reg.forget(conn);
        if (i % 7 == 0) taken += reg.takeDevice(device).size();
        if (i % 50 == 0) {
          for (const auto& c : reg.takeAll()) {
            c->Close();
            ++taken;
          }
        }
      }
    });
  }
  // A connection ending while others close it.
  threads.emplace_back([&] {
    // Reads while the others write, then releases a client that they may be closing at that
    // moment; Release has to wait for such a call.
    for (int i = 0; i < kRounds; ++i) (void)reg.connectionsOf("dev-1");
    tracked[0]->Release();
  });
  for (auto& th : threads) th.join();
  EXPECT_TRUE(reg.consistent());
  // Cannot be zero: in round 7 a thread tracks a connection, does not forget it and then takes its
  // device. Either it gets the connection or another thread took it before, and both count.
  EXPECT_GT(taken.load(), 0u);
  // At most 8 threads with 5 ids each, so 40 entries.
  EXPECT_LE(reg.size(), static_cast<size_t>(kThreads * 5));
}

// ---- The optional capabilities found on a connection

TEST(RelayDeviceCapabilities, OnlyARelayedConnectionWithAllItsIdsReportsEncryption) {
  FakeClientConn lan;
  EXPECT_FALSE(relayE2EEInfo(lan));
  struct Case {
    RelayE2EEInfo info;
    bool ok;
  };
  // The first row has no device id and still reports its facts, as a phone that is about to
  // register does; a missing session, client or handshake id hides them.
  const Case cases[] = {
      {{true, "rs", "c", "h", ""}, true},
      {{false, "rs", "c", "h", "d"}, true},  // reported, though the stream is not active
      {{true, "", "c", "h", "d"}, false},
      {{true, "rs", "", "h", "d"}, false},
      {{true, "rs", "c", "", "d"}, false},
  };
  for (const auto& c : cases) {
    FakeRelayConn conn(c.info);
    auto got = relayE2EEInfo(conn);
    EXPECT_EQ(got.has_value(), c.ok) << c.info.SessionID << "/" << c.info.ClientID;
    if (got) {
      EXPECT_EQ(got->Enabled, c.info.Enabled);
    }
  }
  // Tracking needs an active stream and a bound device; an earlier entry survives a message
  // without them.
  RelayDeviceServices s;
  // The same wrapper is used for all calls below. Whether and where it is tracked depends on the
  // client argument, not on the connection it wraps.
  auto tracked = std::make_shared<RelayTrackedClient>(lan);
  trackRelayE2EEConnection(s, "conn-1", lan, tracked);
  ASSERT_TRUE(s.Conns);  // made on first use
  EXPECT_EQ(s.Conns->size(), 0u);
  FakeRelayConn unbound(encryptedInfo());
  // Encrypted but without a device, so there is nothing to file the connection under.
  trackRelayE2EEConnection(s, "conn-1", unbound, tracked);
  EXPECT_EQ(s.Conns->size(), 0u);
  FakeRelayConn bound(encryptedInfo(" dev-1 "));
  trackRelayE2EEConnection(s, "conn-1", bound, tracked);
  EXPECT_EQ(s.Conns->connectionsOf("dev-1"), std::set<std::string>{"conn-1"});
  // Names another device but is not encrypted, so the entry neither moves to dev-2 nor disappears.
  FakeRelayConn inactive({false, "rs_1", "c1", "hs-1", "dev-2"});
  trackRelayE2EEConnection(s, "conn-1", inactive, tracked);
  EXPECT_EQ(s.Conns->connectionsOf("dev-1"), std::set<std::string>{"conn-1"});
  forgetRelayE2EEConnection(s, "conn-1");
  EXPECT_EQ(s.Conns->size(), 0u);
}

// ---- Writing an answer and waiting for it

TEST(GatewayWriteRequest, CountsAsItsEventAndCompletesOnceWritten) {
  // One normal and one priority slot, so a second request of the same kind finds its queue full.
  GatewayWriteQueues q(1, 1);
  auto ctx = util::Background();
  auto rotated =
      protocol::MakeEvent(protocol::NewRelayDeviceRotateResultEvent("rs", "ab", "rotated"));
  // A rotation's answer takes a normal slot, an error a priority one; full queues refuse.
  EXPECT_TRUE(q.TryEnqueue(ctx, WriteRequest{rotated, nullptr}));
  EXPECT_FALSE(q.TryEnqueue(ctx, WriteRequest{rotated, nullptr}));
  EXPECT_TRUE(q.TryEnqueue(ctx, WriteRequest{fakes::ErrorEvent("s", "e"), nullptr}));
  EXPECT_EQ(q.NormalSize(), 1u);
  EXPECT_EQ(q.PrioritySize(), 1u);
  EXPECT_EQ(gatewayItemTypeName(OutgoingItem(rotated)), "protocol.RelayDeviceRotateResultEvent");

  // The writer reports success only after the frame went to the client.
  auto h = NewHandler("tok", nullptr);
  FakeClientConn client;
  auto conn = std::make_shared<ConnectionCore>(*h, util::Background(), client, "conn-1");
  conn->StartWriter();
  // Shared between the request and the test, because the writer completes it on its own thread.
  auto done = std::make_shared<std::promise<util::Status>>();
  auto result = done->get_future();
  conn->Emit(WriteRequest{rotated, done});
  // The limit turns a completion that never comes into a failed test instead of a hang.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(result.get());
  // Checked without waiting: once the future is ready the frame must already be with the client.
  ASSERT_EQ(client.Written().size(), 1u);
  EXPECT_EQ(field(parsed(client.Written()[0]), "type"), "relay_device_rotate_result");
  // The writer is stopped and joined here because it works on client, a local of this test.
  conn->Cancel();
  conn->JoinWriter();
}

// ---- The actions through the dispatcher

// One relayed connection served by a handler in relay mode.
class ServedRelayConn {
 public:
  ServedRelayConn(std::shared_ptr<Handler> h, RelayE2EEInfo info)
      : h_(std::move(h)), conn_(std::move(info)) {
    // Called before the thread starts, so the handler's first read already finds the setting in
    // place.
    conn_.inner.HoldOpen();
    // The thread captures this object's address, so a ServedRelayConn has to stay where it was
    // built until its destructor has joined the thread.
    thread_ = std::thread([this] { h_->ServeClientConn(util::Background(), conn_); });
  }
  ~ServedRelayConn() {
    (void)conn_.Close();
    // Closing the connection ends the serving loop, so the join can return. Destroying a thread
    // that was not joined would end the whole program.
    thread_.join();
  }
  void Send(std::string message) { conn_.inner.Push(std::move(message)); }
  // Reads on from the first answer not seen yet and drops those of other types, so a test has to
  // ask for answers in the order they are written. An empty object means that no further write
  // came in time.
  boost::json::object Next(std::string_view type) {
    for (;;) {
      if (!conn_.inner.WaitForWrites(seen_ + 1)) return {};
      auto o = parsed(conn_.inner.WrittenAt(seen_++));
      if (field(o, "type") == type) return o;
    }
  }
  FakeRelayConn& Conn() { return conn_; }

 private:
  std::shared_ptr<Handler> h_;
  FakeRelayConn conn_;
  std::thread thread_;
  // Counts the answers already handed out or skipped; only the test's thread uses it.
  size_t seen_ = 0;
};

class RelayDeviceDispatchTest : public ::testing::Test {
 protected:
  RelayDeviceDispatchTest() : h(NewHandler("tok", nullptr)) {
    h->DeviceTrust = stores.trust;
    h->NodeIdentity = stores.identity;
  }
  // Runs after the test body has ended, and with it the connections served there, so their threads
  // are joined before the handler closes.
  ~RelayDeviceDispatchTest() override { h->Close(); }

  // Makes a new key each time, so a second message for the same id would not carry the same
  // identity. The doubled braces are how fmt writes a single one.
  std::string registerMessage(const std::string& id) {
    return fmt::format(
        R"({{"action":"relay_device_register","deviceId":"{}","displayName":"Pixel",)"
        R"("deviceIdentityPublicKey":"{}","deviceCredential":"cred"}})",
        id, urlKey(newPublicKey()));
  }

  // Declared before the handler, so the folder and the file system outlast it.
  Stores stores;
  std::shared_ptr<Handler> h;
};

TEST_F(RelayDeviceDispatchTest, RegisteringBindsTheConnectionSoTheListShowsItAsCurrent) {
  ServedRelayConn phone(h, encryptedInfo());
  // The connection is encrypted but unbound, so the gate's last check refuses it and the code
  // stands at the head of the message.
  phone.Send(R"({"action":"relay_device_list"})");
  auto refused = phone.Next("error");
  EXPECT_EQ(field(refused, "code"), "device_unknown");
  EXPECT_EQ(field(refused, "msg"),
            "device_unknown: relay device identity is not bound to this e2ee session");

  phone.Send(registerMessage("dev-1"));
  auto registered = phone.Next("relay_device_register_result");
  EXPECT_EQ(field(registered, "deviceId"), "dev-1");
  EXPECT_EQ(field(registered, "sessionId"), "rs_1");
  // Checked right after the answer and without waiting: the connection has to be tracked by the
  // time its registration is answered.
  EXPECT_EQ(h->relayDeviceConns->connectionsOf("dev-1").size(), 1u);

  phone.Send(R"({"action":"relay_device_list"})");
  auto list = phone.Next("relay_device_list_result");
  ASSERT_TRUE(list.contains("devices"));
  const auto& devices = list.at("devices").as_array();
  ASSERT_EQ(devices.size(), 1u);
  // The device has no handshake recorded by this test, but its id equals the one just bound to the
  // connection.
  EXPECT_TRUE(devices[0].as_object().at("currentDevice").as_bool());

  // An array where a text is expected: the request fails as it is read, before registerRelayDevice
  // sees it, and its message holds no code of its own.
  phone.Send(R"({"action":"relay_device_register","deviceId":["x"]})");
  auto invalid = phone.Next("error");
  EXPECT_EQ(field(invalid, "code"), "e2ee_handshake_failed");
  EXPECT_TRUE(field(invalid, "msg").starts_with("invalid relay_device_register request: "));
}

TEST_F(RelayDeviceDispatchTest, RevokingAnotherDeviceClosesItsConnectionsThenSendsAFreshList) {
  trust(stores, "old-phone");
  // Its device id is set from the start, so this phone counts as bound without registering.
  ServedRelayConn oldPhone(h, encryptedInfo("old-phone", "hs-old"));
  oldPhone.Send(R"({"action":"ping","pingId":"p"})");  // tracked with its first message
  // Waiting for the pong makes sure that the old phone is in the registry before the revoke looks
  // for it.
  ASSERT_FALSE(oldPhone.Next("pong").empty());
  ServedRelayConn admin(h, encryptedInfo());
  admin.Send(registerMessage("admin"));
  ASSERT_FALSE(admin.Next("relay_device_register_result").empty());

  // Capture starts after the set-up, so the count below covers the refused revoke alone.
  LogCapture logs;
  admin.Send(R"({"action":"relay_device_revoke","deviceId":"admin"})");
  auto own = admin.Next("error");
  EXPECT_EQ(field(own, "code"), "device_unknown");
  EXPECT_EQ(logs.Count({"relay device revoke failed: connectionID=conn-", "remoteAddr=relay:rs_1",
                        "cannot revoke the active management device"}),
            1u)
      << logs.Text();

  admin.Send(R"({"action":"relay_device_revoke","deviceId":" old-phone "})");
  auto revoked = admin.Next("relay_device_revoke_result");
  EXPECT_EQ(field(revoked, "deviceId"), "old-phone");
  EXPECT_EQ(field(revoked, "status"), "revoked");
  // Nobody asked for this list: it follows the result of a successful revoke.
  auto list = admin.Next("relay_device_list_result");
  const auto& devices = list.at("devices").as_array();
  ASSERT_EQ(devices.size(), 2u);
  for (const auto& d : devices) {
    // The revoked device stays in the list with its mark; only a node rotation removes devices.
    const bool isOld = field(d.as_object(), "deviceId") == "old-phone";
    EXPECT_EQ(d.as_object().at("revoked").as_bool(), isOld);
  }
  EXPECT_TRUE(oldPhone.Conn().inner.WaitClosed());
  EXPECT_EQ(oldPhone.Conn().Rotations(), 0);  // closed, not restarted
}

TEST_F(RelayDeviceDispatchTest, RotationRestartsEveryRelaySessionAfterItsAnswerWasWritten) {
  trust(stores, "admin");
  trust(stores, "other");
  ServedRelayConn other(h, encryptedInfo("other", "hs-o"));
  other.Send(R"({"action":"ping","pingId":"p"})");
  // As in the revoke test, the pong shows that this connection is tracked before the rotation
  // starts.
  ASSERT_FALSE(other.Next("pong").empty());
  ServedRelayConn admin(h, encryptedInfo("admin"));
  admin.Send(R"({"action":"relay_device_rotate"})");
  auto rotated = admin.Next("relay_device_rotate_result");
  ASSERT_FALSE(rotated.empty());
  auto identity = e2ee::LoadNodeIdentity(stores.dir.File("node_identity.json"));
  EXPECT_EQ(field(rotated, "nodeFingerprintHex"), e2ee::FingerprintHex((*identity)->Fingerprint));
  // The fake closes its client when its session is restarted, so a closed connection alone does
  // not tell the two apart; the rotation counts below do.
  EXPECT_TRUE(admin.Conn().inner.WaitClosed());
  EXPECT_TRUE(other.Conn().inner.WaitClosed());
  EXPECT_EQ(admin.Conn().Rotations(), 1);
  EXPECT_EQ(other.Conn().Rotations(), 1);
  // The answer was the last thing written before the restart.
  const auto written = admin.Conn().inner.Written();
  // Guards the index in the next check: with nothing written, subtracting 1 from an unsigned 0
  // would wrap round.
  ASSERT_GE(admin.Conn().WrittenAtRotation(), 1u);
  EXPECT_EQ(field(parsed(written[admin.Conn().WrittenAtRotation() - 1]), "type"),
            "relay_device_rotate_result");
  // Restarting takes each connection out of the registry, the one that asked for the rotation
  // included.
  EXPECT_EQ(h->relayDeviceConns->size(), 0u);
  EXPECT_TRUE(stores.trust->ListDevices()->empty());
}

TEST_F(RelayDeviceDispatchTest, ARotationWhoseAnswerCannotBeWrittenRestartsNothing) {
  trust(stores, "admin");
  ServedRelayConn admin(h, encryptedInfo("admin"));
  admin.Send(R"({"action":"ping","pingId":"p"})");
  ASSERT_FALSE(admin.Next("pong").empty());
  const std::string before = (*stores.identity->Current())->Fingerprint;
  // The phone stops reading: the writer blocks on one write and the answer waits behind it.
  admin.Conn().inner.BlockWrites();
  LogCapture logs;
  admin.Send(R"({"action":"ping","pingId":"stuck"})");
  // The writer must be stuck on this pong before the rotation is sent, or the rotation's answer
  // could still get through.
  ASSERT_TRUE(admin.Conn().inner.WaitForBlockedWriters(1));
  admin.Send(R"({"action":"relay_device_rotate"})");
  // The failed write of what waits ends the writer, and with it the wait for the answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The answer is held back, so the changed identity is the sign that the rotation has run.
  while ((*stores.identity->Current())->Fingerprint == before &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Tells a rotation that took place from a loop that ran out of time.
  ASSERT_NE((*stores.identity->Current())->Fingerprint, before);
  (void)admin.Conn().inner.Close();
  ASSERT_TRUE(admin.Conn().inner.WaitClosed());
  // The log line comes from another thread after the connection has closed, so it has to be waited
  // for as well.
  while (!logs.Contains("relay device rotate result write failed") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(logs.Contains("relay device rotate result write failed: connectionID=conn-"))
      << logs.Text();
  // The device's connection was closed by the test itself; without a written answer no relay
  // session is restarted.
  EXPECT_EQ(admin.Conn().Rotations(), 0);
  EXPECT_TRUE(stores.trust->ListDevices()->empty());  // the rotation itself went through
}

}  // namespace
}  // namespace quarvel::gateway
