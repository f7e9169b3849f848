// The end-to-end layer's costs: sealing and opening one message of 1 KiB and 64 KiB (beside bare
// EVP AES-256-GCM with a context made per message, as the layer does), and the server's share of
// one pairing handshake (answering the hello, then checking the proof and deriving the keys).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "bench_data.h"
#include "relay/e2ee/capabilities.h"
#include "relay/e2ee/frames.h"
#include "relay/e2ee/node_identity.h"
#include "relay/e2ee/proofs.h"
#include "relay/e2ee/sealing.h"
#include "relay/e2ee/traffic_keys.h"
#include "relay/e2ee/transcript.h"

namespace e2ee = quarvel::relay::e2ee;

namespace {

// Sealing and opening both start from this one context, so the two benchmarks differ only in the
// direction of the work.
const e2ee::FrameContext kContext{"relay-session-1", "client-7", "hs-0001",
                                  "agent_to_client", 1,          0};

// The key has to be 32 bytes, the AES-256 key size. One key and one plaintext serve the whole run,
// and building them stays outside the timed loop.
void BM_E2EEEncrypt(benchmark::State& state) {
  const std::string key(32, 'k');
  const std::string plaintext(static_cast<size_t>(state.range(0)), 'p');
  // A copy, because the loop advances the counter and kContext must stay as it is for the open
  // benchmark.
  e2ee::FrameContext ctx = kContext;
  for (auto _ : state) {
    auto sealed = e2ee::Encrypt(key, plaintext, ctx);
    benchmark::DoNotOptimize(sealed);
    // Moves on after each message, so no two iterations seal under the same key with the same
    // context.
    ++ctx.Counter;
  }
  // Counts plaintext only: 1,000 iterations at 1,024 give 1,024,000 bytes, whatever sealing adds
  // to the message. The bare EVP cases count the same way, which keeps the rates comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_E2EEEncrypt)->Arg(1024)->Arg(64 * 1024);

void BM_E2EEDecrypt(benchmark::State& state) {
  const std::string key(32, 'k');
  // Sealed once, outside the timed loop. Every iteration opens the same bytes with the unchanged
  // context, so there is no counter to advance here.
  const std::string sealed =
      e2ee::Encrypt(key, std::string(static_cast<size_t>(state.range(0)), 'p'), kContext).value();
  for (auto _ : state) {
    auto plain = e2ee::Decrypt(key, sealed, kContext);
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_E2EEDecrypt)->Arg(1024)->Arg(64 * 1024);

// Bare EVP: the same cipher, nonce and 100 bytes of associated data, nothing derived.
void BM_BareEVPAesGcmSeal(benchmark::State& state) {
  // Twelve bytes is GCM's default nonce length in EVP, so no control call is needed to set it.
  const std::string key(32, 'k'), nonce(12, 'n'), aad(100, 'a');
  const std::string plaintext(static_cast<size_t>(state.range(0)), 'p');
  // GCM ciphertext is as long as its plaintext, and the extra 16 bytes hold the tag: 1,024 bytes
  // in need 1,040 here.
  std::string out(plaintext.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, fin = 0;
    EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(nonce.data()), nullptr);
    // A null output pointer tells EVP that these bytes are associated data: authenticated, not
    // encrypted. This call must come before the one that passes the plaintext.
    EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                      static_cast<int>(aad.size()));
    // Overwrites the n left by the associated data with the count of ciphertext bytes, so o + n
    // below is the end of the ciphertext.
    EVP_EncryptUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(plaintext.data()),
                      static_cast<int>(plaintext.size()));
    // GCM has no padding, so this writes no bytes, but it completes the tag and must run before
    // the tag is read.
    EVP_EncryptFinal_ex(ctx, o + n, &fin);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + plaintext.size());
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BareEVPAesGcmSeal)->Arg(1024)->Arg(64 * 1024);

// Prepares one sealed message untimed, then times opening alone. The ciphertext comes first in the
// buffer and the 16-byte tag last, the same layout as in the seal case.
void BM_BareEVPAesGcmOpen(benchmark::State& state) {
  const std::string key(32, 'k'), nonce(12, 'n'), aad(100, 'a');
  const size_t len = static_cast<size_t>(state.range(0));
  std::string sealed(len + 16, '\0');
  {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, fin = 0;
    std::string plaintext(len, 'p');
    auto* o = reinterpret_cast<unsigned char*>(sealed.data());
    EVP_EncryptInit_ex2(ctx, EVP_aes_256_gcm(), reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(nonce.data()), nullptr);
    EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()), 100);
    EVP_EncryptUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(plaintext.data()),
                      static_cast<int>(len));
    EVP_EncryptFinal_ex(ctx, o + n, &fin);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + len);
    EVP_CIPHER_CTX_free(ctx);
  }
  std::string out(len, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // For 1,024 bytes of plaintext this copies bytes 1,024 to 1,039, the tag written above.
  std::string tag = sealed.substr(len);
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, fin = 0;
    EVP_DecryptInit_ex2(ctx, EVP_aes_256_gcm(), reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(nonce.data()), nullptr);
    EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()), 100);
    EVP_DecryptUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(sealed.data()),
                      static_cast<int>(len));
    // The expected tag has to be in place before the final call, which compares it with the one
    // computed over the associated data and ciphertext.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    // The update has already written plaintext into out, but only a positive result here says the
    // tag matched.
    benchmark::DoNotOptimize(EVP_DecryptFinal_ex(ctx, o + n, &fin));
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BareEVPAesGcmOpen)->Arg(1024)->Arg(64 * 1024);

// What the phone sends in a pairing handshake, made once.
struct phoneSide {
  e2ee::EphemeralKeyPair ephemeral = e2ee::NewEphemeralKeyPair().value();
  // Kept beside the phone's values for convenience: the benchmarks use it as the server's
  // identity, for the public key in the transcript and for the signature.
  e2ee::NodeIdentityPtr node = e2ee::GenerateNodeIdentity().value();
  std::string pairingSecret = "Zq4k6NkA4pG0kJ4vE1vX3mC5aS1wS1kA-eB_uL5nS1f";

  e2ee::ClientHelloFrame Hello() const {
    e2ee::ClientHelloFrame f;
    f.Type = std::string(e2ee::kClientHelloType);
    f.Version = 1;
    f.SessionID = "relay-session-1";
    f.ClientID = "client-7";
    f.HandshakeID = "hs-0001";
    f.Kind = "pairing";
    f.Capabilities = e2ee::ProductionCapabilities();
    f.ClientEphemeralPublicKey = e2ee::EncodeFrameBytes(ephemeral.PublicKey);
    return f;
  }
};

// Joins both sides' values into the transcript input. The identifiers come from the hello, the
// capabilities and the phone's key from the validated material, and the node's two public keys
// from the caller.
e2ee::HandshakeInput inputFor(const e2ee::ClientHelloFrame& hello, const e2ee::FrameMaterial& m,
                              const std::string& nodeEphemeral, const std::string& nodeIdentity) {
  e2ee::HandshakeInput in;
  in.Kind = hello.Kind;
  in.SessionID = hello.SessionID;
  in.ClientID = hello.ClientID;
  in.HandshakeID = hello.HandshakeID;
  m.Capabilities.ApplyToHandshake(in);
  in.ClientEphemeralPublicKey = m.ClientEphemeralPublicKey;
  in.NodeEphemeralPublicKey = nodeEphemeral;
  in.NodeIdentityPublicKey = nodeIdentity;
  return in;
}

// The server's answer to a hello: validate it, a fresh ephemeral key, the transcript, the
// signature.
void BM_ServerHandshakeHello(benchmark::State& state) {
  phoneSide phone;
  const auto hello = phone.Hello();
  for (auto _ : state) {
    auto material = e2ee::ValidateClientHelloFrame(hello).value();
    // Made inside the loop, so key generation counts towards the cost and each iteration signs a
    // transcript holding a new key.
    auto ephemeral = e2ee::NewEphemeralKeyPair().value();
    auto transcript = e2ee::HandshakeTranscript(
                          inputFor(hello, material, ephemeral.PublicKey, phone.node->PublicKey))
                          .value();
    auto sig = phone.node->SignTranscript(transcript);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_ServerHandshakeHello)->Unit(benchmark::kMicrosecond);

// The server's handling of the proof: validate it, rebuild the transcript, check the pairing proof,
// derive the traffic keys.
void BM_ServerHandshakeProof(benchmark::State& state) {
  phoneSide phone;
  const auto hello = phone.Hello();
  const auto material = e2ee::ValidateClientHelloFrame(hello).value();
  // Made once, unlike in the hello benchmark. Its public half goes into the input and its private
  // half into the key derivation, so both must come from this one pair.
  const auto ephemeral = e2ee::NewEphemeralKeyPair().value();
  const auto input = inputFor(hello, material, ephemeral.PublicKey, phone.node->PublicKey);
  e2ee::ClientProofFrame proof;
  proof.Type = std::string(e2ee::kClientProofType);
  proof.Version = 1;
  proof.SessionID = hello.SessionID;
  proof.ClientID = hello.ClientID;
  proof.HandshakeID = hello.HandshakeID;
  proof.Kind = "pairing";
  // Made from the same secret and input that the loop uses, so the transcript rebuilt there is the
  // one this proof covers.
  proof.PairingProof = e2ee::EncodeFrameBytes(
      e2ee::PairingProof(phone.pairingSecret, e2ee::HandshakeTranscript(input).value()));
  for (auto _ : state) {
    auto m = e2ee::ValidateClientProofFrame(proof).value();
    auto transcript = e2ee::HandshakeTranscript(input).value();
    bool ok = e2ee::VerifyPairingProof(phone.pairingSecret, transcript, m.PairingProof);
    // Combines the server's private scalar with the phone's public key. It runs whatever the check
    // returned, so each iteration carries both costs.
    auto keys = e2ee::DeriveHandshakeTrafficKeys(ephemeral.PrivateScalar,
                                                 material.ClientEphemeralPublicKey, input);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(keys);
  }
}
BENCHMARK(BM_ServerHandshakeProof)->Unit(benchmark::kMicrosecond);

}  // namespace

QUARVEL_BENCHMARK_MAIN()
