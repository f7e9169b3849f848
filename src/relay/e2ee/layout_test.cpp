// The byte layouts of the transcript, the associated data and the nonce, written out from the
// protocol's tables, and the values an independent implementation (derive_expected.py on
// python3-cryptography) computed for fixed keys and ids.

#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "crypto/hkdf.h"
#include "relay/e2ee/e2ee_test_util.h"
#include "relay/e2ee/frames.h"
#include "relay/e2ee/node_identity.h"
#include "relay/e2ee/proofs.h"
#include "relay/e2ee/sealing.h"
#include "relay/e2ee/traffic_keys.h"
#include "support/temp_dir.h"

namespace quarvel::relay::e2ee {
namespace {

using quarvel::testing::ToHex;
using testing::Expected;
using testing::FixedInput;

// Lets the expected layouts keep their text fields readable: the length is written by hand and
// this adds the hex of the characters, as in 0008 followed by "client-7".
std::string hexOf(std::string_view text) {
  return ToHex(std::string(text));
}

// Everything up to the keys, as the table lists it, for a kind.
std::string transcriptHead(std::string_view kind, std::string_view kindLength) {
  // kindLength is the four hex digits of the kind's length, passed as a literal so that the
  // expectation shares no length code with HandshakeTranscript. The other lengths are literals too
  // and fit FixedInput's ids: "relay-session-1" has 15 characters, hence 000f, and the
  // 44-character suite name gives 002c.
  return std::string("51525648")  // "QRVH"
         + "0001"                 // format version
         + std::string(kindLength) + hexOf(kind) + "000f" + hexOf("relay-session-1") +  //
         "0008" + hexOf("client-7") +                                                   //
         "0007" + hexOf("hs-0001") +                                                    //
         "002c" + hexOf(kCryptoSuite) +                                                 //
         "00000001"
         "00000001"
         "00000001"  // relay, end-to-end and tunnel versions
         "01"
         "00"
         "01"
         "01"
         "01";  // requiresE2EE, plaintextTestMode, 3 support flags
}

TEST(TranscriptLayout, PairingAndReconnectBytes) {
  const auto& e = Expected::Get();
  // The order is client ephemeral, node ephemeral, node identity. 0041 is 65, the size of an
  // uncompressed P-256 point.
  const std::string keys = "0041" + e.Text("client_ephemeral_public") + "0041" +
                           e.Text("node_ephemeral_public") + "0041" +
                           e.Text("node_identity_public");
  struct Case {
    std::string kind, want;
  };
  // The device key field is present in both kinds: pairing writes it as a bare zero length, 0000,
  // while reconnect fills it with 65 bytes.
  const std::vector<Case> cases = {
      {"pairing", transcriptHead("pairing", "0007") + keys + "0000"},
      {"reconnect",
       transcriptHead("reconnect", "0009") + keys + "0041" + e.Text("device_identity_public")},
  };
  for (const auto& c : cases) {
    auto got = HandshakeTranscript(FixedInput(c.kind));
    ASSERT_TRUE(got) << got.error().Message();
    // Two separate expectations: the hand-written table shows which field moved, and the computed
    // value guards against a mistake in the table itself.
    EXPECT_EQ(ToHex(*got), c.want) << c.kind;
    EXPECT_EQ(ToHex(*got), e.Text(c.kind + "_transcript")) << c.kind;
  }
}

TEST(TranscriptLayout, LengthFollowsTheIDs) {
  struct Case {
    std::string session, client, handshake;
  };
  // The last case has an empty client id, which still costs its two length bytes, and ids of 1000
  // and 300 characters, whose lengths do not fit in one byte.
  const std::vector<Case> cases = {{"s", "c", "h"},
                                   {"relay-session-1", "client-7", "hs-0001"},
                                   {std::string(1000, 's'), "", std::string(300, 'h')}};
  for (const auto& c : cases) {
    HandshakeInput in = FixedInput(kKindPairing);
    in.SessionID = c.session;
    in.ClientID = c.client;
    in.HandshakeID = c.handshake;
    auto got = HandshakeTranscript(in);
    ASSERT_TRUE(got);
    const size_t ids = c.session.size() + c.client.size() + c.handshake.size();
    // The terms follow the layout: header, kind, three id lengths, ids, suite, versions, flags,
    // three keys, empty device key. Without the ids that is 287 bytes, so the one-letter ids give
    // 290 and the long ones 1587.
    EXPECT_EQ(got->size(), 6 + (2 + 7) + 3 * 2 + ids + (2 + 44) + 12 + 5 + 3 * (2 + 65) + 2);
    // The explicit length 2 is needed because a string built from the bare literal would stop at
    // the first zero byte and be empty.
    EXPECT_EQ(got->substr(got->size() - 2), std::string("\0\0", 2));
  }
}

TEST(TranscriptLayout, FlagsInCapabilityFieldOrderGiveAnotherTranscriptAndKeys) {
  // The transcript writes requiresE2EE and plaintextTestMode before the three support flags.
  // Written in the capability set's own order (01 01 01 01 00) the signature would not verify
  // and the keys would differ.
  const auto& e = Expected::Get();
  HandshakeInput in = FixedInput(kKindPairing);
  auto right = HandshakeTranscript(in);
  ASSERT_TRUE(right);
  std::string wrong = *right;
  // Bytes before the flags: header 6, kind 9, session id 17, client id 10, handshake id 9, suite
  // 46, versions 12, so the flags start at 109. The assertion below catches a stale offset before
  // the wrong bytes are written.
  const size_t flags = 6 + 9 + 17 + 10 + 9 + 46 + 12;
  ASSERT_EQ(ToHex(right->substr(flags, 5)), "0100010101");
  wrong.replace(flags, 5, std::string("\x01\x01\x01\x01\x00", 5));
  EXPECT_NE(crypto::Sha256(wrong), crypto::Sha256(*right));
  // The reordered transcript is still a well-formed input, so the call succeeds and the answer is
  // false; an error here would mean a bad key or a malformed signature instead.
  auto sig = VerifyNodeSignature(e.Bytes("node_identity_public"), wrong, e.Bytes("node_signature"));
  ASSERT_TRUE(sig);
  EXPECT_FALSE(*sig);
  EXPECT_NE(PairingProof(e.Text("pairing_secret"), wrong), e.Text("pairing_proof"));
  // Traffic keys are one 64-byte HKDF output cut in half, client-to-agent first. The transcript's
  // hash goes into the derivation, so two swapped flags change both halves.
  auto keys =
      crypto::HkdfSha256(e.Bytes("shared_secret"), crypto::Sha256(wrong),
                         std::string(kTrafficKeysLabel) + "|" + std::string(kCryptoSuite), 64);
  ASSERT_TRUE(keys);
  EXPECT_NE(ToHex(keys->substr(0, 32)), e.Text("pairing_client_to_agent"));
  EXPECT_NE(ToHex(keys->substr(32)), e.Text("pairing_agent_to_client"));
}

TEST(SealingLayout, AssociatedDataAndNonce) {
  const auto& e = Expected::Get();
  // The fields are session, client, handshake, direction, stream and counter, in that order.
  FrameContext ctx{"relay-session-1", "client-7", "hs-0001", "agent_to_client", 1, 0};
  auto aad = AAD(ctx);
  ASSERT_TRUE(aad);
  // Text fields carry a two-byte length, while stream and counter are fixed eight-byte big-endian
  // numbers without one.
  EXPECT_EQ(ToHex(*aad), std::string("51525645") + "0001"         // "QRVE", format version
                             + "002c" + hexOf(kCryptoSuite) +     //
                             "000f" + hexOf("relay-session-1") +  //
                             "0008" + hexOf("client-7") +         //
                             "0007" + hexOf("hs-0001") +          //
                             "000f" + hexOf("agent_to_client") +  //
                             "0000000000000001"                   // stream
                             "0000000000000000");                 // counter
  EXPECT_EQ(ToHex(*aad), e.Text("aad_agent_to_client_1_0"));

  // The nonce: SHA-256 over the label, 0, handshake id, 0, direction, stream and counter.
  auto nonce = Nonce(ctx);
  ASSERT_TRUE(nonce);
  // The zero bytes end the label and the handshake id; the direction has none after it and runs
  // straight into the sixteen bytes of stream and counter. The nonce is the first 12 bytes of the
  // hash.
  const std::string input = std::string(kNonceLabel) + '\0' + "hs-0001" + '\0' + "agent_to_client" +
                            std::string("\0\0\0\0\0\0\0\x01", 8) + std::string(8, '\0');
  EXPECT_EQ(*nonce, crypto::Sha256(input).substr(0, 12));
  EXPECT_EQ(ToHex(*nonce), e.Text("nonce_agent_to_client_1_0"));
  ctx.Counter = 1;
  auto next = Nonce(ctx);
  ASSERT_TRUE(next);
  EXPECT_EQ(ToHex(*next), e.Text("nonce_agent_to_client_1_1"));
  EXPECT_NE(*next, *nonce);

  // The session and client ids change the associated data, never the nonce.
  ctx.Counter = 0;
  // Walks over pointers to the two string members, changing one at a time in a fresh copy so that
  // the effects do not mix.
  for (auto change : {&FrameContext::SessionID, &FrameContext::ClientID}) {
    FrameContext other = ctx;
    other.*change = "other";
    EXPECT_NE(*AAD(other), *aad);
    EXPECT_EQ(*Nonce(other), *nonce);
  }
}

TEST(IndependentValues, TrafficKeysProofsAndSealedPayload) {
  const auto& e = Expected::Get();
  // Both kinds use the same ephemeral keys, so the differing traffic keys come from the
  // transcript, which FixedInput(kind) determines.
  for (const std::string kind : {"pairing", "reconnect"}) {
    // The server's side: its ephemeral scalar and the phone's point.
    auto keys = DeriveHandshakeTrafficKeys(e.Bytes("node_ephemeral_scalar"),
                                           e.Bytes("client_ephemeral_public"), FixedInput(kind));
    ASSERT_TRUE(keys) << keys.error().Message();
    EXPECT_EQ(ToHex(keys->ClientToAgent), e.Text(kind + "_client_to_agent"));
    EXPECT_EQ(ToHex(keys->AgentToClient), e.Text(kind + "_agent_to_client"));
    // The phone's side gets the same keys.
    auto mirrored = DeriveHandshakeTrafficKeys(e.Bytes("client_ephemeral_scalar"),
                                               e.Bytes("node_ephemeral_public"), FixedInput(kind));
    ASSERT_TRUE(mirrored);
    EXPECT_EQ(mirrored->ClientToAgent, keys->ClientToAgent);
    EXPECT_EQ(mirrored->AgentToClient, keys->AgentToClient);
  }
  auto shared = SharedSecret(e.Bytes("node_ephemeral_scalar"), e.Bytes("client_ephemeral_public"));
  ASSERT_TRUE(shared);
  EXPECT_EQ(ToHex(*shared), e.Text("shared_secret"));

  const std::string pairing = e.Bytes("pairing_transcript");
  const std::string proof = PairingProof(e.Text("pairing_secret"), pairing);
  EXPECT_EQ(proof, e.Text("pairing_proof"));
  // 32 bytes take 43 characters in unpadded base64 (256 bits over 6, rounded up), and encoding
  // those 43 characters once more takes 58 (344 over 6, rounded up).
  EXPECT_EQ(proof.size(), 43u);
  EXPECT_EQ(EncodeFrameBytes(proof), e.Text("pairing_proof_field"));
  EXPECT_EQ(e.Text("pairing_proof_field").size(), 58u);
  // Unlike the pairing proof, which starts from the secret's text, this one starts from the
  // credential's hash as raw bytes.
  auto device = proofFromSecretHash(kDeviceCredentialProofPurpose, e.Bytes("credential_hash"),
                                    e.Bytes("reconnect_transcript"));
  ASSERT_TRUE(device);
  EXPECT_EQ(*device, e.Text("device_proof"));

  FrameContext ctx{"relay-session-1", "client-7", "hs-0001", "agent_to_client", 1, 0};
  // Encrypt is given no nonce: its output depends on the key, the plaintext and the context alone,
  // which is what allows a comparison with fixed bytes.
  auto sealed = Encrypt(e.Bytes("pairing_agent_to_client"), e.Bytes("plaintext"), ctx);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(ToHex(*sealed), e.Text("sealed_agent_to_client_1_0"));
  auto opened = Decrypt(e.Bytes("pairing_agent_to_client"), *sealed, ctx);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, e.Bytes("plaintext"));
}

TEST(IndependentValues, NodeIdentityFileAndSignatures) {
  const auto& e = Expected::Get();
  // A file written by hand from the other implementation's values loads as that identity.
  quarvel::testing::TempDir dir;
  // Key order, two-space indent and the final newline must match what encodeNodeIdentityFile
  // writes, or the byte comparison after saving fails.
  const std::string path =
      dir.Write("relay/node_identity.json",
                "{\n  \"version\": 1,\n  \"curve\": \"P-256\",\n"
                "  \"privateKeyBase64\": \"" +
                    e.Text("node_private_key_base64") + "\",\n  \"publicKeyBase64\": \"" +
                    e.Text("node_public_key_base64") + "\",\n  \"fingerprintHex\": \"" +
                    e.Text("node_fingerprint_hex") + "\"\n}\n");
  auto id = LoadNodeIdentity(path);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(ToHex((*id)->PublicKey), e.Text("node_identity_public"));
  EXPECT_EQ(FingerprintHex((*id)->Fingerprint), e.Text("node_fingerprint_hex"));
  // Saving it again gives the same bytes.
  const std::string before = quarvel::testing::ReadAll(path);
  ASSERT_TRUE(SaveNodeIdentity(path, *id));
  EXPECT_EQ(quarvel::testing::ReadAll(path), before);

  // Its signatures from the other implementation verify, the one whose r has a leading zero
  // byte too; and its own signature has the 64-byte form.
  struct Case {
    // Names of entries in Expected, not the values; Bytes looks them up in the loop.
    std::string transcript, signature;
  };
  for (const Case& c : {Case{"pairing_transcript", "node_signature"},
                        Case{"reconnect_transcript", "node_signature_short_r"}}) {
    auto ok = VerifyNodeSignature((*id)->PublicKey, e.Bytes(c.transcript), e.Bytes(c.signature));
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_TRUE(*ok) << c.signature;
  }
  // Confirms that the fixture really covers the short r: the raw form keeps r at 32 bytes, so a
  // small value shows as a leading zero instead of a shorter signature.
  EXPECT_EQ(e.Bytes("node_signature_short_r")[0], '\0');
  // Checked by verifying, not against fixed bytes, because ECDSA uses a per-signature nonce and
  // one transcript can have many valid signatures.
  auto own = (*id)->SignTranscript(e.Bytes("pairing_transcript"));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->size(), 64u);
  EXPECT_TRUE(*VerifyNodeSignature((*id)->PublicKey, e.Bytes("pairing_transcript"), *own));
}

}  // namespace
}  // namespace quarvel::relay::e2ee
