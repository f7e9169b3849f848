/*
 * Turns a P-256 private key into a node identity, stores it as a small JSON record, and signs and
 * verifies transcripts with it. Loading trusts the private scalar alone: newNodeIdentity derives
 * the public key and fingerprint again, and the record's copies must agree with them.
 * LoadOrCreateNodeIdentity adds generation and saving on top, and NodeIdentityStore keeps the
 * resulting pointer under a mutex. Signing and verifying both hash the transcript with SHA-256
 * first, so the two must change together.
 */
#include "relay/e2ee/node_identity.h"

#include <tuple>

#include "crypto/base64.h"
#include "crypto/hash.h"
#include "relay/e2ee/private_file.h"
#include "util/json.h"
#include "util/text.h"

namespace quarvel::relay::e2ee {

using util::Fail;
using util::Result;
using util::Status;
using util::Wrap;

namespace {

constexpr std::string_view kCurveName = "P-256";

// Version starts at 0, which differs from nodeIdentityVersion, so a record whose version was not
// filled in is refused.
struct nodeIdentityFile {
  int64_t Version = 0;
  std::string Curve;
  std::string PrivateKeyBase64;
  std::string PublicKeyBase64;
  std::string FingerprintHex;

  // encodeNodeIdentityFile spells out these key names a second time; a name changed in one place
  // alone would make saved files unloadable.
  static constexpr auto JsonFields() {
    using namespace util::json;
    using F = nodeIdentityFile;
    return std::tuple{Field("version", &F::Version), Field("curve", &F::Curve),
                      Field("privateKeyBase64", &F::PrivateKeyBase64),
                      Field("publicKeyBase64", &F::PublicKeyBase64),
                      Field("fingerprintHex", &F::FingerprintHex)};
  }
};

// The record as JSON indented by two spaces, then one newline.
std::string encodeNodeIdentityFile(const nodeIdentityFile& f) {
  std::string out = "{\n  \"version\": " + std::to_string(f.Version) + ",\n";
  // The writer appends to the same string as the code around it, so keys, values and the hand-made
  // spacing must be added in file order.
  util::json::Writer w(out);
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"curve", &f.Curve},
      {"privateKeyBase64", &f.PrivateKeyBase64},
      {"publicKeyBase64", &f.PublicKeyBase64},
      {"fingerprintHex", &f.FingerprintHex}};
  for (size_t i = 0; i < std::size(texts); ++i) {
    out += "  ";
    w.Key(texts[i].first);
    out += ' ';
    w.String(*texts[i].second);
    // A comma follows the first three entries; the fourth ends with a bare newline, as JSON allows
    // no trailing comma.
    out += i + 1 < std::size(texts) ? ",\n" : "\n";
  }
  out += "}\n";
  return out;
}

// True for an empty view as well; decodeP256Signature passes 32-byte halves.
bool allZero(std::string_view b) {
  for (char c : b)
    if (c != 0) return false;
  return true;
}

}  // namespace

std::string Fingerprint(std::string_view publicKey) {
  return crypto::Sha256(publicKey);
}

std::string FingerprintHex(std::string_view fingerprint) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(fingerprint.size() * 2);
  // The unsigned type matters: as a negative char, byte 0xab would shift to a negative index. Here
  // it gives 10 and 11, printed as "ab".
  for (unsigned char c : fingerprint) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

Result<NodeIdentityPtr> newNodeIdentity(crypto::P256PrivateKey key) {
  std::string pub = key.Public().Bytes();
  if (pub.size() != crypto::kP256PublicKeyLength)
    return Fail(Wrap("encode node public key", util::Error("invalid p256 public key")));
  auto id = std::make_shared<NodeIdentity>();
  // Must come before the move below, which empties pub.
  id->Fingerprint = Fingerprint(pub);
  id->PublicKey = std::move(pub);
  id->PrivateKey = std::move(key);
  return NodeIdentityPtr(std::move(id));
}

Result<NodeIdentityPtr> GenerateNodeIdentity() {
  auto key = crypto::GenerateP256Key();
  if (!key) return Fail(Wrap("generate node identity", key.error()));
  return newNodeIdentity(std::move(*key));
}

Result<std::string> NodeIdentity::SignTranscript(std::string_view transcript) const {
  if (!PrivateKey) return Fail("node identity private key is required");
  // The digest is signed, not the transcript, matching what VerifyNodeSignature recomputes.
  auto sig = crypto::P256SignDigest(PrivateKey, crypto::Sha256(transcript));
  if (!sig) return Fail(Wrap("sign node identity transcript", sig.error()));
  return sig;
}

Result<NodeIdentityPtr> LoadNodeIdentity(const std::string& path, platform::FileSystem& fs) {
  auto data = fs.ReadFile(path);
  // The cause stays inside the wrapped error, where LoadOrCreateNodeIdentity looks for not-exist.
  if (!data) return Fail(Wrap("read node identity", data.error()));
  nodeIdentityFile file;
  if (auto st = util::json::DecodeInto(*data, file); !st)
    return Fail(Wrap("parse node identity", st.error()));
  // Checked before the key is decoded, so fields of another format are not read as a P-256 scalar.
  if (file.Version != nodeIdentityVersion || file.Curve != kCurveName)
    return Fail("unsupported node identity format");
  auto scalar = crypto::Base64Decode(crypto::Base64::kRawStd, file.PrivateKeyBase64);
  if (!scalar) return Fail(Wrap("decode node private key", scalar.error()));
  auto key = crypto::ParseP256PrivateKey(*scalar);
  if (!key) return Fail(Wrap("parse node private key", key.error()));
  QUARVEL_TRY_ASSIGN(NodeIdentityPtr id, newNodeIdentity(std::move(*key)));
  // Compared as text, so a fingerprint in upper-case hex fails even though it names the same
  // bytes. The identity returned holds the derived values, not the file's.
  if (crypto::Base64Encode(crypto::Base64::kRawStd, id->PublicKey) != file.PublicKeyBase64 ||
      FingerprintHex(id->Fingerprint) != file.FingerprintHex)
    return Fail("node identity public metadata mismatch");
  return id;
}

Status SaveNodeIdentity(const std::string& path, const NodeIdentityPtr& identity,
                        platform::FileSystem& fs) {
  if (!identity || !identity->PrivateKey) return Fail("node identity private key is required");
  nodeIdentityFile file;
  file.Version = nodeIdentityVersion;
  file.Curve = std::string(kCurveName);
  std::string scalar = identity->PrivateKey.Scalar();
  if (scalar.size() != crypto::kP256ScalarLength)
    return Fail(Wrap("encode node private key", util::Error("invalid p256 private key")));
  file.PrivateKeyBase64 = crypto::Base64Encode(crypto::Base64::kRawStd, scalar);
  file.PublicKeyBase64 = crypto::Base64Encode(crypto::Base64::kRawStd, identity->PublicKey);
  file.FingerprintHex = FingerprintHex(identity->Fingerprint);
  const std::string text = encodeNodeIdentityFile(file);
  return writePrivateFile(fs, path, text,
                          {.CreateDir = "create node identity directory",
                           .SecureDir = "secure node identity directory",
                           .Write = "write node identity",
                           .Chmod = "secure node identity file"});
}

Result<NodeIdentityPtr> LoadOrCreateNodeIdentity(std::string_view rawPath,
                                                 platform::FileSystem& fs) {
  const std::string path = util::TrimSpaceCopy(rawPath);
  if (path.empty()) return Fail("node identity path is required");
  auto loaded = LoadNodeIdentity(path, fs);
  if (loaded) return loaded;
  // Only a missing file is replaced; a broken one stays for its owner to look at.
  if (!util::IsNotExist(loaded.error())) return loaded;
  QUARVEL_TRY_ASSIGN(NodeIdentityPtr id, GenerateNodeIdentity());
  // Saved before it is returned: if the write fails, the caller gets the error and not a key that
  // would be gone at the next start.
  QUARVEL_TRY(SaveNodeIdentity(path, id, fs));
  return id;
}

Result<p256Signature> decodeP256Signature(std::string_view signature) {
  if (signature.size() != crypto::kP256SignatureLength)
    return Fail("invalid p256 signature length");
  // Bytes 0 to 31 are r and 32 to 63 are s; the length check above makes both halves full.
  p256Signature out{std::string(signature.substr(0, 32)), std::string(signature.substr(32))};
  // Values at or above the group order are left to the verification, which refuses them.
  if (allZero(out.R) || allZero(out.S)) return Fail("invalid p256 signature scalar");
  return out;
}

Result<bool> VerifyNodeSignature(std::string_view publicKey, std::string_view transcript,
                                 std::string_view signature) {
  auto key = crypto::ParseP256PublicKey(publicKey);
  if (!key) return Fail(Wrap("parse node public key", key.error()));
  QUARVEL_TRY_ASSIGN(p256Signature sig, decodeP256Signature(signature));
  // The + joins strings, giving back the same 64 bytes after the length and zero checks.
  return crypto::P256VerifyDigest(*key, crypto::Sha256(transcript), sig.R + sig.S);
}

// Trimmed here because Rotate saves to path_ directly; otherwise it could write to another file
// than the one LoadOrCreateNodeIdentity reads. The file system is kept by reference and must
// outlive the store.
NodeIdentityStore::NodeIdentityStore(std::string path, NodeIdentityPtr identity,
                                     platform::FileSystem& fs)
    : path_(util::TrimSpaceCopy(path)), fs_(fs), identity_(std::move(identity)) {}

Result<NodeIdentityPtr> NodeIdentityStore::Current() {
  std::lock_guard lock(mu_);
  if (!identity_) {
    // A failed load returns with nothing held, so the next call tries again.
    QUARVEL_TRY_ASSIGN(identity_, LoadOrCreateNodeIdentity(path_, fs_));
  }
  return identity_;
}

Result<NodeIdentityPtr> NodeIdentityStore::Rotate() {
  std::lock_guard lock(mu_);
  QUARVEL_TRY_ASSIGN(NodeIdentityPtr next, GenerateNodeIdentity());
  QUARVEL_TRY(SaveNodeIdentity(path_, next, fs_));
  // Replaced after the save has succeeded. Callers holding the earlier pointer keep a valid old
  // identity until they ask again.
  identity_ = next;
  return next;
}

Result<std::shared_ptr<NodeIdentityStore>> LoadOrCreateNodeIdentityStore(std::string_view path,
                                                                         platform::FileSystem& fs) {
  QUARVEL_TRY_ASSIGN(NodeIdentityPtr id, LoadOrCreateNodeIdentity(path, fs));
  // The store starts with the identity in hand, so its first Current() does not read the file
  // again.
  return std::make_shared<NodeIdentityStore>(std::string(path), std::move(id), fs);
}

}  // namespace quarvel::relay::e2ee
