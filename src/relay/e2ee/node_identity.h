#pragma once
// The node identity: the server's long-lived P-256 signing key on the relay, kept in
// node_identity.json (mode 0600, folder 0700), and the raw 64-byte signatures it makes.
//
//   auto store = e2ee::LoadOrCreateNodeIdentityStore(home + "/.quarvel/relay/node_identity.json");
//   auto id = (*store)->Current();              // loads once, creating only a missing file
//   auto sig = (*id)->SignTranscript(transcript);
//
// The file is replaced through the platform's atomic write (a 0600 temporary file in the same
// folder, flushed, renamed over the old file, the folder flushed), so a crash or a full disk
// leaves the old key or the new one, never a cut file that start-up would refuse for good.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "crypto/p256.h"
#include "platform/fs.h"
#include "util/error.h"

namespace quarvel::relay::e2ee {

inline constexpr int nodeIdentityVersion = 1;

// Never changed after it is built; shared by pointer.
struct NodeIdentity {
  crypto::P256PrivateKey PrivateKey;
  std::string PublicKey;    // 65-byte uncompressed point
  std::string Fingerprint;  // SHA-256 of PublicKey

  // ECDSA P-256 over SHA-256 of the transcript, as raw r||s (64 bytes).
  util::Result<std::string> SignTranscript(std::string_view transcript) const;
};
using NodeIdentityPtr = std::shared_ptr<const NodeIdentity>;

// SHA-256 of public-key bytes (32 bytes); device fingerprints use it too.
std::string Fingerprint(std::string_view publicKey);
// Lower-case hex of a fingerprint, as the identity file and the pairing file print it.
std::string FingerprintHex(std::string_view fingerprint);

util::Result<NodeIdentityPtr> newNodeIdentity(crypto::P256PrivateKey key);
util::Result<NodeIdentityPtr> GenerateNodeIdentity();
// Never repairs a file: an unreadable, malformed, wrongly versioned or inconsistent file is an
// error; a missing one is "read node identity: <not-exist cause>".
util::Result<NodeIdentityPtr> LoadNodeIdentity(const std::string& path,
                                               platform::FileSystem& fs = platform::OsFS());
util::Status SaveNodeIdentity(const std::string& path, const NodeIdentityPtr& identity,
                              platform::FileSystem& fs = platform::OsFS());
// Loads the file at the trimmed path; only a missing file leads to a new, saved identity.
util::Result<NodeIdentityPtr> LoadOrCreateNodeIdentity(std::string_view path,
                                                       platform::FileSystem& fs = platform::OsFS());

// r and s of a raw signature, 32 bytes each; "invalid p256 signature length" unless 64 bytes,
// "invalid p256 signature scalar" when r or s is zero.
struct p256Signature {
  std::string R, S;
};
util::Result<p256Signature> decodeP256Signature(std::string_view signature);

// Whether signature (raw r||s) of SHA-256(transcript) holds for the uncompressed public key.
// A signature that does not hold is false with no error; a key that is not a valid point and a
// malformed signature are errors.
util::Result<bool> VerifyNodeSignature(std::string_view publicKey, std::string_view transcript,
                                       std::string_view signature);

class NodeIdentityStore {
 public:
  NodeIdentityStore(std::string path, NodeIdentityPtr identity,
                    platform::FileSystem& fs = platform::OsFS());

  // The held identity, loading (or creating) it first when none is held.
  util::Result<NodeIdentityPtr> Current();
  // A new identity, saved and then held. On any failure the previous one stays current.
  util::Result<NodeIdentityPtr> Rotate();

  const std::string& Path() const { return path_; }

 private:
  const std::string path_;
  platform::FileSystem& fs_;
  // Held across loading or generating and writing the file.
  std::mutex mu_;
  NodeIdentityPtr identity_;
};

util::Result<std::shared_ptr<NodeIdentityStore>> LoadOrCreateNodeIdentityStore(
    std::string_view path, platform::FileSystem& fs = platform::OsFS());

}  // namespace quarvel::relay::e2ee
