// Capability sets, the frame validators in their check order, the transcript's validation, the
// proofs and the sealing of one message: every failure with its exact text.

#include <gtest/gtest.h>

#include <functional>

#include "crypto/base64.h"
#include "relay/e2ee/e2ee_test_util.h"
#include "relay/e2ee/errors.h"
#include "relay/e2ee/frames.h"
#include "relay/e2ee/proofs.h"
#include "relay/e2ee/sealing.h"
#include "relay/e2ee/traffic_keys.h"
#include "util/json.h"

namespace quarvel::relay::e2ee {
namespace {

using quarvel::testing::ToHex;
using testing::Expected;
using testing::FixedInput;

// Expects got to fail with exactly message and, when kind is given, with that identity.
template <class R>
void expectError(const R& got, const std::string& message, const util::ErrorKind* kind,
                 const std::string& name) {
  // ASSERT_FALSE returns from this helper alone, so the caller's loop goes on to its next case. It
  // also keeps error() below from being read on a success.
  ASSERT_FALSE(got) << name << ": expected \"" << message << "\"";
  EXPECT_EQ(got.error().Message(), message) << name;
  if (kind) {
    EXPECT_TRUE(util::Is(got.error(), *kind)) << name;
  }
}

// Each case spoils a production set in one way and names the message it must give. Together they
// fix three groups of checks: the versions and the suite, then the production mode, then the
// tunnel features.
TEST(Capabilities, ProductionValidation) {
  struct Case {
    std::string name;
    std::function<void(CapabilitySet&)> change;
    std::string error;
  };
  // The suite is compared with its case, so a capital "P256" counts as unsupported. An empty
  // CapabilitySet breaks several rules at once and still reports the version, since that group is
  // checked first.
  const std::vector<Case> cases = {
      {"production", [](CapabilitySet&) {}, ""},
      {"plaintext test set", [](CapabilitySet& c) { c = PlaintextTestCapabilities(); },
       "e2ee handshake failed: e2ee production mode required"},
      {"relay version 2", [](CapabilitySet& c) { c.RelayProtocolVersion = 2; },
       "e2ee handshake failed: unsupported capability version"},
      {"e2ee version 2", [](CapabilitySet& c) { c.E2EEProtocolVersion = 2; },
       "e2ee handshake failed: unsupported capability version"},
      {"tunnel version 2", [](CapabilitySet& c) { c.TunnelProtocolVersion = 2; },
       "e2ee handshake failed: unsupported capability version"},
      {"suite in other case",
       [](CapabilitySet& c) { c.CryptoSuite = "P256-ECDSA+p256-ecdh+hkdf-sha256+aes-256-gcm"; },
       "e2ee handshake failed: unsupported capability version"},
      {"no version at all (relay protocol 0)", [](CapabilitySet& c) { c = CapabilitySet{}; },
       "e2ee handshake failed: unsupported capability version"},
      {"e2ee not required", [](CapabilitySet& c) { c.RequiresE2EE = false; },
       "e2ee handshake failed: e2ee production mode required"},
      {"plaintext mode alone", [](CapabilitySet& c) { c.PlaintextTestMode = true; },
       "e2ee handshake failed: e2ee production mode required"},
      {"no device management", [](CapabilitySet& c) { c.SupportsDeviceManagement = false; },
       "e2ee handshake failed: missing required tunnel capability"},
      {"no file download", [](CapabilitySet& c) { c.SupportsFileDownload = false; },
       "e2ee handshake failed: missing required tunnel capability"},
      {"no multiplex streams", [](CapabilitySet& c) { c.SupportsMultiplexStreams = false; },
       "e2ee handshake failed: missing required tunnel capability"},
      {"version checked before mode",
       [](CapabilitySet& c) {
         // The plaintext set alone gives the mode message, as the second case shows. With tunnel
         // version 2 added the version message must win, which proves the order of the two checks.
         c = PlaintextTestCapabilities();
         c.TunnelProtocolVersion = 2;
       },
       "e2ee handshake failed: unsupported capability version"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, because the change writes into the set and must not reach the next
    // one.
    CapabilitySet set = ProductionCapabilities();
    c.change(set);
    auto got = ValidateProductionCapabilities(set);
    if (c.error.empty())
      EXPECT_TRUE(got) << c.name;
    else
      expectError(got, c.error, &ErrHandshakeFailed, c.name);
  }
  // Fixes the key order and the spelling of the JSON. A false flag is written out, as
  // plaintextTestMode shows, and not dropped like an empty optional string.
  EXPECT_EQ(
      util::json::Encode(ProductionCapabilities()),
      R"({"relayProtocolVersion":1,"e2eeProtocolVersion":1,)"
      R"("cryptoSuite":"p256-ecdsa+p256-ecdh+hkdf-sha256+aes-256-gcm","tunnelProtocolVersion":1,)"
      R"("supportsMultiplexStreams":true,"supportsFileDownloadStream":true,)"
      R"("supportsDeviceManagement":true,"requiresE2EE":true,"plaintextTestMode":false})");
}

// Gives a hello that passes validation for its kind, so a case that changes one thing fails for
// that reason alone. Tests for several faults at once start from the same frame.
ClientHelloFrame validHello(std::string_view kind) {
  const auto& e = Expected::Get();
  ClientHelloFrame f;
  f.Type = std::string(kClientHelloType);
  f.Version = 1;
  f.SessionID = testing::kSessionID;
  f.ClientID = testing::kClientID;
  f.HandshakeID = testing::kHandshakeID;
  f.Kind = std::string(kind);
  f.Capabilities = ProductionCapabilities();
  f.ClientEphemeralPublicKey = EncodeFrameBytes(e.Bytes("client_ephemeral_public"));
  // The device fields must stay empty for pairing, where a value in either one is refused.
  if (kind == kKindReconnect) {
    f.DeviceID = "device-1";
    f.DeviceIdentityPublicKey = EncodeFrameBytes(e.Bytes("device_identity_public"));
  }
  return f;
}

// Covers the single failures first to last, and for neighbouring checks a frame with two faults,
// where the message shows which check ran first.
TEST(ClientHelloValidation, EachCheckInItsOrder) {
  const auto& e = Expected::Get();
  const std::string point = e.Bytes("client_ephemeral_public");
  // The point is 65 bytes: a leading byte, 32 of x and 32 of y. The compressed form is 0x02 for an
  // even y or 0x03 for an odd one, followed by x. A last byte of 0x35 gives 0x02 | 1 = 0x03. The
  // result is a correct 33-byte encoding of the same point, so it is refused for its form and not
  // for a bad value.
  const std::string compressed =
      std::string(1, static_cast<char>(0x02 | (point[64] & 1))) + point.substr(1, 32);
  std::string offCurve = point;
  // Flipping the lowest bit moves y by one while x stays, so the curve equation no longer holds.
  // Length and leading byte are still right, which leaves the curve check as the one that can
  // catch it.
  offCurve[64] = static_cast<char>(offCurve[64] ^ 1);
  struct Case {
    std::string name, kind;
    std::function<void(ClientHelloFrame&)> change;
    std::string error;  // after "e2ee handshake failed: "
  };
  // A 65-byte key encodes to 87 characters, so the one "=" of the padded case is just what padded
  // base64 would add, and it is refused all the same. The blank handshake id is U+3000, the
  // ideographic space, so blank means more than ASCII white space. The "+" case replaces a
  // character without changing the length.
  const std::vector<Case> cases = {
      {"valid pairing", "pairing", [](ClientHelloFrame&) {}, ""},
      {"valid reconnect", "reconnect", [](ClientHelloFrame&) {}, ""},
      {"proof type", "pairing", [](ClientHelloFrame& f) { f.Type = "client.e2ee_proof"; },
       "invalid handshake frame header"},
      {"version 2", "pairing", [](ClientHelloFrame& f) { f.Version = 2; },
       "invalid handshake frame header"},
      {"version 0", "pairing", [](ClientHelloFrame& f) { f.Version = 0; },
       "invalid handshake frame header"},
      {"header before routing", "pairing",
       [](ClientHelloFrame& f) {
         // Version and session id are both bad here; the header message must win.
         f.Version = 2;
         f.SessionID = "";
       },
       "invalid handshake frame header"},
      {"blank session id", "pairing", [](ClientHelloFrame& f) { f.SessionID = " \t"; },
       "missing handshake routing id"},
      {"blank client id", "pairing", [](ClientHelloFrame& f) { f.ClientID = ""; },
       "missing handshake routing id"},
      {"blank handshake id", "pairing", [](ClientHelloFrame& f) { f.HandshakeID = "\u3000"; },
       "missing handshake routing id"},
      {"routing before kind", "pairing",
       [](ClientHelloFrame& f) {
         // The unknown kind would give "invalid handshake kind" if the routing ids were not looked
         // at first.
         f.HandshakeID = "";
         f.Kind = "x";
       },
       "missing handshake routing id"},
      {"kind in other case", "pairing", [](ClientHelloFrame& f) { f.Kind = "Pairing"; },
       "invalid handshake kind"},
      {"kind before capabilities", "pairing",
       [](ClientHelloFrame& f) {
         // An empty kind is reported as an invalid kind, not as a missing field, and ahead of the
         // absent capabilities.
         f.Kind = "";
         f.Capabilities.reset();
       },
       "invalid handshake kind"},
      {"no capabilities", "pairing", [](ClientHelloFrame& f) { f.Capabilities.reset(); },
       "missing capabilities"},
      {"plaintext capabilities", "pairing",
       [](ClientHelloFrame& f) { f.Capabilities = PlaintextTestCapabilities(); },
       "e2ee production mode required"},
      {"capabilities before the key", "pairing",
       [](ClientHelloFrame& f) {
         // The arrow is valid because validHello fills the optional before the change runs.
         f.Capabilities->TunnelProtocolVersion = 2;
         f.ClientEphemeralPublicKey = "";
       },
       "unsupported capability version"},
      {"blank key", "pairing", [](ClientHelloFrame& f) { f.ClientEphemeralPublicKey = "  "; },
       "missing clientEphemeralPublicKey"},
      {"padded key", "pairing", [](ClientHelloFrame& f) { f.ClientEphemeralPublicKey += "="; },
       "invalid clientEphemeralPublicKey encoding"},
      {"key with a blank around it", "pairing",
       [](ClientHelloFrame& f) { f.ClientEphemeralPublicKey += " "; },
       "invalid clientEphemeralPublicKey encoding"},
      {"key in the standard alphabet", "pairing",
       [](ClientHelloFrame& f) { f.ClientEphemeralPublicKey[0] = '+'; },
       "invalid clientEphemeralPublicKey encoding"},
      {"compressed key", "pairing",
       [&](ClientHelloFrame& f) { f.ClientEphemeralPublicKey = EncodeFrameBytes(compressed); },
       "invalid clientEphemeralPublicKey"},
      {"64-byte key", "pairing",
       [&](ClientHelloFrame& f) { f.ClientEphemeralPublicKey = EncodeFrameBytes(point.substr(1)); },
       "invalid clientEphemeralPublicKey"},
      {"key off the curve", "pairing",
       [&](ClientHelloFrame& f) { f.ClientEphemeralPublicKey = EncodeFrameBytes(offCurve); },
       "invalid clientEphemeralPublicKey"},
      {"pairing with a device id", "pairing", [](ClientHelloFrame& f) { f.DeviceID = "device-1"; },
       "pairing hello has unexpected device identity"},
      {"pairing with a device key", "pairing",
       [&](ClientHelloFrame& f) { f.DeviceIdentityPublicKey = EncodeFrameBytes(point); },
       "pairing hello has unexpected device identity"},
      {"ephemeral key before device fields", "pairing",
       [](ClientHelloFrame& f) {
         // Without the key fault this frame would fail as a pairing hello with a device identity,
         // so the message shows the key is decoded first.
         f.ClientEphemeralPublicKey = "";
         f.DeviceID = "d";
       },
       "missing clientEphemeralPublicKey"},
      {"reconnect without device id", "reconnect", [](ClientHelloFrame& f) { f.DeviceID = " "; },
       "device id is required"},
      {"device id before device key", "reconnect",
       [](ClientHelloFrame& f) {
         // With both device fields empty, the id is the one reported.
         f.DeviceID = "";
         f.DeviceIdentityPublicKey = "";
       },
       "device id is required"},
      {"reconnect without device key", "reconnect",
       [](ClientHelloFrame& f) { f.DeviceIdentityPublicKey = ""; },
       "missing deviceIdentityPublicKey"},
      {"padded device key", "reconnect",
       [](ClientHelloFrame& f) { f.DeviceIdentityPublicKey += "="; },
       "invalid deviceIdentityPublicKey encoding"},
      {"compressed device key", "reconnect",
       [&](ClientHelloFrame& f) { f.DeviceIdentityPublicKey = EncodeFrameBytes(compressed); },
       "invalid deviceIdentityPublicKey"},
  };
  for (const auto& c : cases) {
    // The kind column picks the starting frame. A change may then overwrite f.Kind, so c.kind need
    // not be the kind that gets validated.
    ClientHelloFrame f = validHello(c.kind);
    c.change(f);
    auto got = ValidateClientHelloFrame(f);
    if (!c.error.empty()) {
      // The table leaves out the common prefix, and it is put back here so that the whole text is
      // compared.
      expectError(got, "e2ee handshake failed: " + c.error, &ErrHandshakeFailed, c.name);
      continue;
    }
    // Here a failure ends the whole test, because the lines below read the value and there would
    // be none.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Capabilities, ProductionCapabilities());
    EXPECT_EQ(got->ClientEphemeralPublicKey, point);
    // A pairing hello leaves the device key of the material empty, and a reconnect hello returns
    // it as decoded bytes.
    EXPECT_EQ(got->DeviceIdentityPublicKey,
              c.kind == "reconnect" ? e.Bytes("device_identity_public") : "");
  }
}

// Covers the way from JSON text through decoding to validation and back to the same text.
TEST(ClientHelloValidation, DecodedFromItsJSON) {
  const auto& e = Expected::Get();
  const std::string key = EncodeFrameBytes(e.Bytes("client_ephemeral_public"));
  // Taken from the encoder, so this test fixes the keys of the frame itself. The text of the
  // capabilities is fixed in the ProductionValidation test.
  const std::string caps = util::json::Encode(ProductionCapabilities());
  const std::string text =
      R"({"type":"client.e2ee_hello","version":1,"sessionId":"relay-session-1",)"
      R"("clientId":"client-7","handshakeId":"hs-0001","kind":"pairing",)"
      R"("capabilities":)" +
      caps + R"(,"clientEphemeralPublicKey":")" + key + "\"}";
  auto frame = util::json::Decode<ClientHelloFrame>(text);
  ASSERT_TRUE(frame) << frame.error().Message();
  EXPECT_TRUE(ValidateClientHelloFrame(*frame));
  // Written back, the same bytes: keys in order, the empty device fields left out.
  EXPECT_EQ(util::json::Encode(*frame), text);

  // A missing key is no decoding error: Capabilities stays unset and the validator reports it. The
  // ephemeral key is missing too, but its check comes later.
  auto bare = util::json::Decode<ClientHelloFrame>(
      R"({"type":"client.e2ee_hello","version":1,"sessionId":"s","clientId":"c","handshakeId":"h","kind":"pairing"})");
  ASSERT_TRUE(bare);
  expectError(ValidateClientHelloFrame(*bare), "e2ee handshake failed: missing capabilities",
              &ErrHandshakeFailed, "no capabilities key");
}

// The counterpart of validHello for proof frames. A kind other than pairing gets the device
// fields.
ClientProofFrame validProof(std::string_view kind) {
  ClientProofFrame f;
  f.Type = std::string(kClientProofType);
  f.Version = 1;
  f.SessionID = testing::kSessionID;
  f.ClientID = testing::kClientID;
  f.HandshakeID = testing::kHandshakeID;
  f.Kind = std::string(kind);
  if (kind == kKindPairing) {
    // The proof is already base64url text and is encoded a second time for the frame. A 32-byte
    // digest gives 43 characters, and those 43 bytes give 58 in the frame. The validator takes off
    // the outer layer and no more.
    f.PairingProof = EncodeFrameBytes(Expected::Get().Text("pairing_proof"));
  } else {
    f.DeviceProof = EncodeFrameBytes(Expected::Get().Text("device_proof"));
    // Sixty-four filler bytes are enough, because the frame validator decodes the signature
    // without verifying it.
    f.DeviceSignature = EncodeFrameBytes(std::string(64, '\x07'));
  }
  return f;
}

// The header cases are fewer than for the hello, as both validators share that check. The rest is
// about which proof fields each kind requires and which it refuses.
TEST(ClientProofValidation, EachCheckInItsOrder) {
  struct Case {
    std::string name, kind;
    std::function<void(ClientProofFrame&)> change;
    std::string error;
  };
  // "AAAA" is well-formed base64url, so those cases fail because the field is filled at all, not
  // because of its encoding. The 58 characters of the pairing proof would take "==" as regular
  // padding, and that is still refused.
  const std::vector<Case> cases = {
      {"valid pairing", "pairing", [](ClientProofFrame&) {}, ""},
      {"valid reconnect", "reconnect", [](ClientProofFrame&) {}, ""},
      {"version 2", "pairing", [](ClientProofFrame& f) { f.Version = 2; },
       "invalid handshake frame header"},
      {"hello type", "pairing", [](ClientProofFrame& f) { f.Type = "client.e2ee_hello"; },
       "invalid handshake frame header"},
      {"blank handshake id", "pairing", [](ClientProofFrame& f) { f.HandshakeID = " "; },
       "missing handshake routing id"},
      {"unknown kind", "pairing", [](ClientProofFrame& f) { f.Kind = "resume"; },
       "invalid handshake kind"},
      {"pairing without proof", "pairing", [](ClientProofFrame& f) { f.PairingProof = ""; },
       "missing pairingProof"},
      {"padded pairing proof", "pairing", [](ClientProofFrame& f) { f.PairingProof += "=="; },
       "invalid pairingProof encoding"},
      {"pairing with a device proof", "pairing",
       [](ClientProofFrame& f) { f.DeviceProof = "AAAA"; },
       "pairing proof has unexpected device fields"},
      {"pairing with a device signature", "pairing",
       [](ClientProofFrame& f) { f.DeviceSignature = "AAAA"; },
       "pairing proof has unexpected device fields"},
      {"pairing proof before device fields", "pairing",
       [](ClientProofFrame& f) {
         // Two faults: the kind's own proof is missing and a device field is present. The required
         // field is checked first.
         f.PairingProof = "";
         f.DeviceProof = "AAAA";
       },
       "missing pairingProof"},
      {"reconnect without device proof", "reconnect",
       [](ClientProofFrame& f) { f.DeviceProof = ""; }, "missing deviceProof"},
      {"device proof in the standard alphabet", "reconnect",
       [](ClientProofFrame& f) { f.DeviceProof = "ab+/"; }, "invalid deviceProof encoding"},
      {"reconnect without signature", "reconnect",
       [](ClientProofFrame& f) { f.DeviceSignature = "\t"; }, "missing deviceSignature"},
      {"padded signature", "reconnect", [](ClientProofFrame& f) { f.DeviceSignature += "="; },
       "invalid deviceSignature encoding"},
      {"reconnect with a pairing proof", "reconnect",
       [](ClientProofFrame& f) { f.PairingProof = "AAAA"; },
       "reconnect proof has unexpected pairing proof"},
      {"device fields before the pairing proof", "reconnect",
       [](ClientProofFrame& f) {
         // The same order for reconnect: the missing signature is reported before the pairing
         // proof that should not be there.
         f.DeviceSignature = "";
         f.PairingProof = "AAAA";
       },
       "missing deviceSignature"},
  };
  for (const auto& c : cases) {
    ClientProofFrame f = validProof(c.kind);
    c.change(f);
    auto got = ValidateClientProofFrame(f);
    if (!c.error.empty()) {
      expectError(got, "e2ee handshake failed: " + c.error, &ErrHandshakeFailed, c.name);
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    // The proofs come back as the 43-character text and not as the digest, which is the form the
    // proof check expects.
    if (c.kind == "pairing") {
      EXPECT_EQ(got->PairingProof, Expected::Get().Text("pairing_proof"));
    } else {
      EXPECT_EQ(got->DeviceProof, Expected::Get().Text("device_proof"));
      EXPECT_EQ(got->DeviceSignature, std::string(64, '\x07'));
    }
  }
}

// Type and Version are not set for the agent's frames, so the expected text also fixes the
// defaults of the two structs.
TEST(HandshakeFrames, ServerFramesWriteTheirKeysInOrder) {
  AgentHelloFrame hello;
  hello.SessionID = "s";
  hello.ClientID = "c";
  hello.HandshakeID = "h";
  hello.Capabilities = ProductionCapabilities();
  // Single letters will do, because the JSON encoder writes these strings as they are. Encoding
  // the bytes with EncodeFrameBytes is left to whoever fills the frame.
  hello.NodeEphemeralPublicKey = "E";
  hello.NodeIdentityPublicKey = "I";
  hello.NodeSignature = "S";
  EXPECT_EQ(
      util::json::Encode(hello),
      R"({"type":"agent.e2ee_hello","version":1,"sessionId":"s","clientId":"c","handshakeId":"h",)"
      R"("capabilities":)" +
          util::json::Encode(ProductionCapabilities()) +
          R"(,"nodeEphemeralPublicKey":"E","nodeIdentityPublicKey":"I","nodeSignature":"S"})");
  // OK keeps its default. The false is written out, while the empty error code has no key at all.
  AgentResultFrame result;
  result.SessionID = "s";
  result.ClientID = "c";
  result.HandshakeID = "h";
  EXPECT_EQ(
      util::json::Encode(result),
      R"({"type":"agent.e2ee_result","version":1,"sessionId":"s","clientId":"c","handshakeId":"h","ok":false})");
  // Once it has a value, the error code appears as the last key.
  result.ErrorCode = "device_revoked";
  EXPECT_EQ(
      util::json::Encode(result),
      R"({"type":"agent.e2ee_result","version":1,"sessionId":"s","clientId":"c","handshakeId":"h","ok":false,"errorCode":"device_revoked"})");
  // A client frame goes through the same encoder: a pairing proof must show neither of its two
  // empty device keys.
  ClientProofFrame proof = validProof(kKindPairing);
  EXPECT_EQ(
      util::json::Encode(proof),
      R"({"type":"client.e2ee_proof","version":1,"sessionId":"relay-session-1","clientId":"client-7",)"
      R"("handshakeId":"hs-0001","kind":"pairing","pairingProof":")" +
          proof.PairingProof + "\"}");
}

// The transcript makes its own checks, looser in places than those on the capabilities, and the
// key derivation must report the same failures.
TEST(HandshakeTranscript, InputValidation) {
  const std::string point = Expected::Get().Bytes("client_ephemeral_public");
  // Taken with 0x02 whatever the parity of y, this names the point or its mirror image. Both are
  // well-formed compressed keys, so the refusal is about the form.
  const std::string compressed = "\x02" + point.substr(1, 32);
  struct Case {
    std::string name, kind;
    std::function<void(HandshakeInput&)> change;
    std::string error;
    // Failures here have two identities: ErrHandshakeFailed for a bad value and ErrInvalidAADField
    // for a field too long for its length prefix. It is null for the cases that succeed.
    const util::ErrorKind* identity;
  };
  // Spelled out in the table and not added in the loop, since the length failures do not carry
  // this prefix.
  const std::string hf = "e2ee handshake failed: ";
  // A uint16 length holds at most 65,535, so that size passes and 65,536 fails. In a pairing the
  // device key is not checked as a key, but its bytes still meet the length limit, as the last
  // case shows.
  const std::vector<Case> cases = {
      {"pairing", "pairing", [](HandshakeInput&) {}, "", nullptr},
      {"relay and tunnel versions are not checked here", "pairing",
       [](HandshakeInput& in) {
         // ValidateProductionCapabilities refuses these versions even at 2; the transcript accepts
         // them.
         in.RelayProtocolVersion = 7;
         in.TunnelProtocolVersion = 9;
       },
       "", nullptr},
      {"unknown kind", "pairing", [](HandshakeInput& in) { in.Kind = "rekey"; },
       hf + "invalid kind", &ErrHandshakeFailed},
      {"other suite", "pairing", [](HandshakeInput& in) { in.CryptoSuite = "p256"; },
       hf + "unsupported crypto suite", &ErrHandshakeFailed},
      {"e2ee version 2", "pairing", [](HandshakeInput& in) { in.E2EEProtocolVersion = 2; },
       hf + "unsupported e2ee version", &ErrHandshakeFailed},
      {"plaintext and e2ee", "pairing", [](HandshakeInput& in) { in.PlaintextTestMode = true; },
       hf + "conflicting plaintext and e2ee requirements", &ErrHandshakeFailed},
      {"plaintext without e2ee is allowed here", "pairing",
       [](HandshakeInput& in) {
         // Plaintext mode conflicts only while RequiresE2EE is still true, as the case before this
         // one shows. The production check on the capabilities refuses either change by itself.
         in.PlaintextTestMode = true;
         in.RequiresE2EE = false;
       },
       "", nullptr},
      {"compressed client key", "pairing",
       [&](HandshakeInput& in) { in.ClientEphemeralPublicKey = compressed; },
       hf + "invalid p256 public key", &ErrHandshakeFailed},
      {"empty node ephemeral key", "pairing",
       [](HandshakeInput& in) { in.NodeEphemeralPublicKey = ""; }, hf + "invalid p256 public key",
       &ErrHandshakeFailed},
      {"short node identity key", "pairing",
       [](HandshakeInput& in) { in.NodeIdentityPublicKey.pop_back(); },
       hf + "invalid p256 public key", &ErrHandshakeFailed},
      {"reconnect without device key", "reconnect",
       [](HandshakeInput& in) { in.DeviceIdentityPublicKey = ""; },
       hf + "invalid device identity key", &ErrHandshakeFailed},
      {"session id over 65,535 bytes", "pairing",
       [](HandshakeInput& in) { in.SessionID.assign(65536, 's'); },
       "invalid e2ee aad field: string exceeds uint16 length", &ErrInvalidAADField},
      {"session id of 65,535 bytes", "pairing",
       [](HandshakeInput& in) { in.SessionID.assign(65535, 's'); }, "", nullptr},
      {"pairing device bytes over 65,535", "pairing",
       [](HandshakeInput& in) { in.DeviceIdentityPublicKey.assign(65536, 'd'); },
       "invalid e2ee aad field: bytes exceed uint16 length", &ErrInvalidAADField},
  };
  for (const auto& c : cases) {
    HandshakeInput in = FixedInput(c.kind);
    c.change(in);
    auto got = HandshakeTranscript(in);
    if (c.error.empty())
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    else
      expectError(got, c.error, c.identity, c.name);
    // Key derivation passes the transcript's failures through unchanged.
    auto keys = DeriveHandshakeTrafficKeys(Expected::Get().Bytes("node_ephemeral_scalar"),
                                           Expected::Get().Bytes("client_ephemeral_public"), in);
    // The scalar and the peer key are the same fixed values in each case, so the expected failure
    // comes from the input. For inputs that pass, the derived keys are not looked at here.
    if (!c.error.empty()) expectError(keys, c.error, c.identity, c.name + " (keys)");
  }
}

// The value to verify is the proof's text, one layer of base64url below what the frame carries.
// The cases try the layers above and below it, other inputs, and shortened values.
TEST(PairingProofs, VerifyOnlyTheProofTextForTheSecretAndTranscript) {
  const auto& e = Expected::Get();
  const std::string transcript = e.Bytes("pairing_transcript");
  const std::string secret = e.Text("pairing_secret");
  // What the phone sends, decoded as the validator decodes it.
  ClientProofFrame frame = validProof(kKindPairing);
  // Goes through the validator so that the accepted value is the one a real frame would yield.
  auto decoded = ValidateClientProofFrame(frame);
  ASSERT_TRUE(decoded);
  // Decoding the 43 characters once more gives the raw 32 bytes. They hold the same information
  // but must not be accepted in place of the text.
  const std::string digest =
      crypto::Base64Decode(crypto::Base64::kRawURL, e.Text("pairing_proof")).value();
  struct Case {
    std::string name, secret, transcript, expected;
    bool ok;
  };
  std::string changed = e.Text("pairing_proof");
  // The choice between two letters makes sure the text really changes: a final "Q" becomes "A",
  // and a final "A" becomes "B".
  changed.back() = changed.back() == 'A' ? 'B' : 'A';
  // In the last case the expected value is computed from the same empty secret, so it would match.
  // It must still fail, which shows that an empty secret is refused as such.
  const std::vector<Case> cases = {
      {"the proof from the frame", secret, transcript, decoded->PairingProof, true},
      {"the 32-byte digest instead of its text", secret, transcript, digest, false},
      {"the frame field itself, not decoded", secret, transcript, frame.PairingProof, false},
      {"another secret", secret + "x", transcript, decoded->PairingProof, false},
      {"another transcript", secret, transcript + "x", decoded->PairingProof, false},
      {"last character changed", secret, transcript, changed, false},
      {"a prefix", secret, transcript, decoded->PairingProof.substr(0, 42), false},
      {"empty", secret, transcript, "", false},
      {"no pairing secret", "", transcript, PairingProof("", transcript), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VerifyPairingProof(c.secret, c.transcript, c.expected), c.ok) << c.name;

  // The two purposes never give the same proof, and a secret hash must be 32 bytes.
  const std::string hash = proofSecretHash(secret);
  EXPECT_EQ(proof(kPairingProofPurpose, secret, transcript), e.Text("pairing_proof"));
  // Hash and transcript are the same as for the pairing proof, so the purpose alone has to make
  // the difference.
  EXPECT_NE(*proofFromSecretHash(kDeviceCredentialProofPurpose, hash, transcript),
            e.Text("pairing_proof"));
  // Lengths on both sides of 32, and zero. The message has no detail after the prefix, unlike the
  // failures of the frame validators.
  for (size_t n : {0u, 31u, 33u})
    expectError(proofFromSecretHash(kPairingProofPurpose, std::string(n, 'h'), transcript),
                "e2ee handshake failed", &ErrHandshakeFailed, std::to_string(n) + "-byte hash");
}

// Seals one message and opens it under a changed context, key or ciphertext. The second half of
// the table has arguments that are refused before any cryptography could succeed.
TEST(Sealing, FailuresAndBindings) {
  const std::string key(32, 'k');
  const FrameContext ctx{"s", "c", "h", "client_to_agent", 1, 5};
  auto sealed = Encrypt(key, "hello", ctx);
  ASSERT_TRUE(sealed);
  // AES-GCM keeps the length of the message and adds a 16-byte tag: 5 + 16 = 21 bytes, and 16 for
  // an empty message.
  EXPECT_EQ(sealed->size(), 5u + 16u);
  EXPECT_EQ(Encrypt(key, "", ctx)->size(), 16u);

  struct Case {
    std::string name;
    std::string key;
    std::function<void(FrameContext&)> change;
    std::string sealed;  // empty: the message above
    std::string error;
    const util::ErrorKind* identity;
  };
  // One text serves for a wrong key, context or ciphertext, because a failed GCM tag does not tell
  // which input differed.
  const std::string auth = "aes-gcm decrypt: message authentication failed";
  std::string tampered = *sealed;
  // Changes one bit and keeps the length, so the tag comparison has to find it and not the length
  // check.
  tampered[0] = static_cast<char>(tampered[0] ^ 0x80);
  // Fifteen bytes cannot hold a tag, which gives a message of its own. The case with a 31-byte key
  // and direction "x" has two faults and shows that the key length is checked first.
  const std::vector<Case> cases = {
      {"as sealed", key, [](FrameContext&) {}, "", "", nullptr},
      {"other direction", key, [](FrameContext& c) { c.Direction = "agent_to_client"; }, "", auth,
       nullptr},
      {"other counter", key, [](FrameContext& c) { c.Counter = 6; }, "", auth, nullptr},
      {"other stream", key, [](FrameContext& c) { c.StreamID = 2; }, "", auth, nullptr},
      {"other session", key, [](FrameContext& c) { c.SessionID = "t"; }, "", auth, nullptr},
      {"other client", key, [](FrameContext& c) { c.ClientID = "d"; }, "", auth, nullptr},
      {"other handshake", key, [](FrameContext& c) { c.HandshakeID = "i"; }, "", auth, nullptr},
      {"other key", std::string(32, 'K'), [](FrameContext&) {}, "", auth, nullptr},
      {"changed ciphertext", key, [](FrameContext&) {}, tampered, auth, nullptr},
      {"cut to 15 bytes", key, [](FrameContext&) {}, sealed->substr(0, 15),
       "aes-gcm decrypt: sealed data shorter than the 16-byte tag", nullptr},
      {"direction with hyphens", key, [](FrameContext& c) { c.Direction = "client-to-agent"; }, "",
       "invalid e2ee direction", &ErrInvalidDirection},
      {"empty direction", key, [](FrameContext& c) { c.Direction = ""; }, "",
       "invalid e2ee direction", &ErrInvalidDirection},
      {"31-byte key", std::string(31, 'k'), [](FrameContext&) {}, "", "invalid e2ee key length",
       &ErrInvalidLength},
      {"33-byte key", std::string(33, 'k'), [](FrameContext&) {}, "", "invalid e2ee key length",
       &ErrInvalidLength},
      {"key length before direction", std::string(31, 'k'),
       [](FrameContext& c) { c.Direction = "x"; }, "", "invalid e2ee key length",
       &ErrInvalidLength},
      {"client id over 65,535 bytes", key, [](FrameContext& c) { c.ClientID.assign(65536, 'c'); },
       "", "invalid e2ee aad field: string exceeds uint16 length", &ErrInvalidAADField},
  };
  for (const auto& c : cases) {
    // A copy, so that ctx stays the context the message was sealed under.
    FrameContext other = ctx;
    c.change(other);
    auto opened = Decrypt(c.key, c.sealed.empty() ? *sealed : c.sealed, other);
    if (c.error.empty()) {
      ASSERT_TRUE(opened) << c.name << ": " << opened.error().Message();
      EXPECT_EQ(*opened, "hello");
      continue;
    }
    expectError(opened, c.error, c.identity, c.name);
    // An identity marks a bad argument, which Encrypt must refuse in the same words. The cases
    // without one are mismatches with the sealed message, so they can show up only on opening.
    if (c.identity)
      expectError(Encrypt(c.key, "hello", other), c.error, c.identity, c.name + " (seal)");
  }
  // Both are called directly, so the direction has to be refused by each of them and not just by
  // Encrypt and Decrypt. The list needs the two functions to have the same signature.
  for (auto* fn : {&AAD, &Nonce}) {
    FrameContext bad = ctx;
    bad.Direction = "client-to-agent";
    expectError(fn(bad), "invalid e2ee direction", &ErrInvalidDirection,
                "layout of a bad direction");
  }
}

TEST(EphemeralKeys, PairsAndSharedSecretErrors) {
  auto a = NewEphemeralKeyPair();
  auto b = NewEphemeralKeyPair();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->PrivateScalar.size(), 32u);
  // An uncompressed point: one leading byte and two coordinates of 32 bytes each.
  EXPECT_EQ(a->PublicKey.size(), 65u);
  EXPECT_NE(a->PrivateScalar, b->PrivateScalar);
  // Each side combines its own scalar with the other's public key, and the two results must agree
  // or the peers would derive different keys.
  EXPECT_EQ(*SharedSecret(a->PrivateScalar, b->PublicKey),
            *SharedSecret(b->PrivateScalar, a->PublicKey));
  // Dropping the first byte leaves 31. These messages name the key at fault and lack the handshake
  // prefix, and no identity is checked for them.
  expectError(SharedSecret(a->PrivateScalar.substr(1), b->PublicKey),
              "p256 private key: invalid p256 private key length", nullptr, "31-byte scalar");
  // The length is right here, so the range check must act: a P-256 scalar runs from 1 to the group
  // order minus 1.
  expectError(SharedSecret(std::string(32, '\0'), b->PublicKey),
              "p256 private key: p256 private key out of range", nullptr, "zero scalar");
  // A compressed key has 33 bytes and is refused by its length, so it is never expanded to a full
  // point.
  expectError(SharedSecret(a->PrivateScalar, "\x02" + b->PublicKey.substr(1, 32)),
              "p256 public key: invalid p256 public key length", nullptr, "compressed point");
}

}  // namespace
}  // namespace quarvel::relay::e2ee
