/*
 * Keeps the trusted devices in memory and mirrors them to one indented JSON file.
 * LoadOrCreateDeviceTrustStore comes first and either writes an empty file or loads the existing
 * one. After that, registering, listing, verifying, marking, revoking and clearing each lock mu_
 * and work on file_, and a change is followed by a save of the whole file. Entries hold text as
 * stored; toTrusted checks and decodes one, both when a file is read and when a device is handed
 * out.
 */
#include "relay/e2ee/device_trust.h"

#include <algorithm>

#include "crypto/base64.h"
#include "crypto/hash.h"
#include "crypto/p256.h"
#include "relay/e2ee/constants.h"
#include "relay/e2ee/node_identity.h"
#include "relay/e2ee/private_file.h"
#include "relay/e2ee/proofs.h"
#include "util/secure_compare.h"
#include "util/text.h"

namespace quarvel::relay::e2ee {

using util::Fail;
using util::Result;
using util::Status;
using util::Wrap;

namespace {

// The word stands alone, with no context wrapped around it, so the message is exactly the constant
// passed in.
util::Error plainError(std::string_view word) {
  return util::Error(std::string(word));
}

// Compact JSON re-indented by two spaces per level, as a pretty printer lays it out: one member
// or element per line, ": " after keys, empty objects and arrays kept as {} and [].
std::string indentJSON(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      // A backslash moves j by two, so the inner quote in "a\"b" does not end the string.
      // Brackets, commas and colons inside strings therefore do not reach the cases below.
      case '"': {
        // Copy the whole string, escapes included.
        size_t j = i + 1;
        while (j < compact.size() && compact[j] != '"') j += compact[j] == '\\' ? 2 : 1;
        out.append(compact.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[':
        // Looking one character ahead is enough because compact input has no blanks between
        // tokens. Both brackets are consumed here, so depth stays as it was.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(c);
          out.push_back(compact[++i]);
          break;
        }
        out.push_back(c);
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        // Lowered before the line break, so the closing bracket lines up with the line that opened
        // it.
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Points at the entry inside file, so a write through it changes what the next save stores; null
// when the id is unknown.
trustedDeviceFile* findEntry(deviceTrustFile& file, std::string_view id) {
  auto it = file.Devices.find(std::string(id));
  return it == file.Devices.end() ? nullptr : &it->second;
}

// Any non-blank text counts as revoked, without being parsed as a time.
bool isRevoked(const trustedDeviceFile& entry) {
  return !util::IsBlank(entry.RevokedAt);
}

// Parsing serves as a check; the key comes back byte for byte as given, which the later exact
// comparisons with the stored key rely on.
Result<std::string> normalizedPublicKey(std::string_view key) {
  auto parsed = crypto::ParseP256PublicKey(key);
  if (!parsed) return Fail(Wrap("invalid device public key", parsed.error()));
  return std::string(key);
}

Result<DeviceRegistration> normalizeDeviceRegistration(const DeviceRegistration& reg) {
  DeviceRegistration out;
  out.ID = util::TrimSpaceCopy(reg.ID);
  out.DisplayName = util::TrimSpaceCopy(reg.DisplayName);
  out.DeviceCredential = util::TrimSpaceCopy(reg.DeviceCredential);
  if (out.ID.empty() || out.DisplayName.empty() || out.DeviceCredential.empty())
    return Fail("device id, display name, and credential are required");
  // The key is not trimmed like the text fields, since a byte that looks like a space may belong
  // to it.
  QUARVEL_TRY_ASSIGN(out.PublicKey, normalizedPublicKey(reg.PublicKey));
  out.Now = reg.Now;
  return out;
}

}  // namespace

std::string encodeDeviceTrustFile(const deviceTrustFile& file) {
  return indentJSON(util::json::Encode(file)) + "\n";
}

Result<deviceTrustFile> decodeDeviceTrustFile(std::string_view text) {
  deviceTrustFile file;
  // Cleared before decoding, so a text without a version cannot pass on a value the struct started
  // with.
  file.Version = 0;
  if (auto st = util::json::DecodeInto(text, file); !st)
    return Fail(Wrap("parse device trust store", st.error()));
  if (file.Version != deviceTrustVersion) return Fail("unsupported device trust store format");
  for (const auto& [name, entry] : file.Devices) {
    if (name != entry.ID) return Fail("device trust id mismatch");
    // Run for its checks alone, with the decoded device thrown away: one bad key, fingerprint or
    // time refuses the whole file.
    QUARVEL_TRY(entry.toTrusted());
  }
  return file;
}

// The entry keeps this digest in place of the credential: 32 bytes of SHA-256, which make 43
// characters without padding.
std::string DeviceCredentialHash(std::string_view credential) {
  return crypto::Base64Encode(crypto::Base64::kRawURL, crypto::Sha256(credential));
}

bool DeviceCredentialMatches(std::string_view hash, std::string_view credential) {
  return util::ConstantTimeEqual(DeviceCredentialHash(credential), hash);
}

bool DeviceProofMatchesCredentialHash(std::string_view hash, std::string_view transcript,
                                      std::string_view expected) {
  // The proof is keyed with the decoded digest, so it can be checked without the credential
  // itself. A digest that does not decode counts as a mismatch, not as an error.
  auto secretHash = crypto::Base64Decode(crypto::Base64::kRawURL, hash);
  if (!secretHash) return false;
  auto want = proofFromSecretHash(kDeviceCredentialProofPurpose, *secretHash, transcript);
  if (!want) return false;
  return util::ConstantTimeEqual(*want, expected);
}

Result<util::Time> parseDeviceTrustTime(std::string_view text) {
  auto t = util::Time::ParseRFC3339(text);
  if (!t) return Fail(Wrap("parse device trust timestamp", t.error()));
  return t;
}

Result<util::Time> parseOptionalDeviceTrustTime(std::string_view text) {
  // Blank gives the zero time, which in RevokedAt means that the device is not revoked.
  if (util::IsBlank(text)) return util::Time();
  return parseDeviceTrustTime(text);
}

std::string formatDeviceTrustTime(util::Time t) {
  return t.UTC().FormatRFC3339Nano();
}

Result<TrustedDevice> trustedDeviceFile::toTrusted() const {
  auto key = crypto::Base64Decode(crypto::Base64::kRawStd, PublicKeyBase64);
  if (!key) return Fail(Wrap("decode device public key", key.error()));
  QUARVEL_TRY(normalizedPublicKey(*key));
  const std::string fingerprint = Fingerprint(*key);
  // The stored fingerprint is compared with one computed from the key, so a key edited without it
  // is refused. The e2ee:: is needed because the field FingerprintHex hides the function of that
  // name.
  if (e2ee::FingerprintHex(fingerprint) != FingerprintHex) return Fail("device fingerprint mismatch");
  TrustedDevice d;
  QUARVEL_TRY_ASSIGN(d.CreatedAt, parseDeviceTrustTime(CreatedAt));
  QUARVEL_TRY_ASSIGN(d.LastSeenAt, parseDeviceTrustTime(LastSeenAt));
  QUARVEL_TRY_ASSIGN(d.RevokedAt, parseOptionalDeviceTrustTime(RevokedAt));
  d.ID = ID;
  d.DisplayName = DisplayName;
  d.PublicKey = std::move(*key);
  d.Fingerprint = fingerprint;
  d.CredentialHash = CredentialHash;
  d.ActiveSessionID = ActiveSessionID;
  return d;
}

DeviceTrustStore::DeviceTrustStore(std::string path, platform::FileSystem& fs,
                                   const util::Clock& clock)
    : path_(util::TrimSpaceCopy(path)), fs_(fs), clock_(clock) {}

// A zero time means that the caller gave none, and the store's clock fills in.
util::Time DeviceTrustStore::nowOr(util::Time t) const {
  return (t.IsZero() ? clock_.Now() : t).UTC();
}

Status DeviceTrustStore::load() {
  std::lock_guard lock(mu_);
  auto data = fs_.ReadFile(path_);
  if (!data) return Fail(Wrap("read device trust store", data.error()));
  // Decoded into a local first, so a file that is refused leaves file_ as it was.
  QUARVEL_TRY_ASSIGN(deviceTrustFile file, decodeDeviceTrustFile(*data));
  file_ = std::move(file);
  return util::Ok();
}

// Takes no lock itself: the methods that change entries call it with mu_ held, and
// LoadOrCreateDeviceTrustStore calls it before the store is shared.
Status DeviceTrustStore::save() {
  // Never in place: a crash or a full disk mid-write leaves the old file whole, which start-up
  // can still read, instead of a cut one that it refuses for good.
  return writePrivateFile(fs_, path_, encodeDeviceTrustFile(file_),
                          {.CreateDir = "create device trust directory",
                           .SecureDir = "secure device trust directory",
                           .Write = "write device trust store",
                           .Chmod = "write device trust store"});
}

Result<TrustedDevice> DeviceTrustStore::RegisterDevice(const DeviceRegistration& rawReg) {
  std::lock_guard lock(mu_);
  const util::Time now = nowOr(rawReg.Now);
  QUARVEL_TRY_ASSIGN(DeviceRegistration reg, normalizeDeviceRegistration(rawReg));
  // A known id is not overwritten; it has to show that it is the same device.
  if (trustedDeviceFile* existing = findEntry(file_, reg.ID))
    return rebindDeviceLocked(*existing, reg, now);
  trustedDeviceFile entry;
  entry.ID = reg.ID;
  entry.DisplayName = reg.DisplayName;
  entry.PublicKeyBase64 = crypto::Base64Encode(crypto::Base64::kRawStd, reg.PublicKey);
  entry.FingerprintHex = FingerprintHex(Fingerprint(reg.PublicKey));
  entry.CredentialHash = DeviceCredentialHash(reg.DeviceCredential);
  entry.CreatedAt = formatDeviceTrustTime(now);
  entry.LastSeenAt = entry.CreatedAt;
  trustedDeviceFile& stored = file_.Devices[reg.ID] = std::move(entry);
  QUARVEL_TRY(save());
  return stored.toTrusted();
}

// Expects mu_ to be held and reg to be normalized. It succeeds when the entry is not revoked and
// both the credential and the key match the stored ones.
Result<TrustedDevice> DeviceTrustStore::rebindDeviceLocked(trustedDeviceFile& entry,
                                                           const DeviceRegistration& reg,
                                                           util::Time now) {
  // Checked in full before anything is refused, so the refusal takes the same time whichever
  // check failed.
  const bool credentialOK = DeviceCredentialMatches(entry.CredentialHash, reg.DeviceCredential);
  const bool keyOK =
      crypto::Base64Encode(crypto::Base64::kRawStd, reg.PublicKey) == entry.PublicKeyBase64;
  // The three causes share one word, so the caller is not told which applied. A revoked id cannot
  // come back by registering again.
  if (isRevoked(entry) || !credentialOK || !keyOK) return Fail(plainError(kDeviceAlreadyBound));
  if (!util::IsBlank(reg.DisplayName)) entry.DisplayName = reg.DisplayName;
  entry.LastSeenAt = formatDeviceTrustTime(now);
  // The old session is forgotten, so the next MarkDeviceSeen reports an empty previous one.
  entry.ActiveSessionID.clear();
  QUARVEL_TRY(save());
  return entry.toTrusted();
}

Result<std::vector<TrustedDevice>> DeviceTrustStore::ListDevices() {
  std::lock_guard lock(mu_);
  std::vector<TrustedDevice> out;
  out.reserve(file_.Devices.size());
  for (const auto& [id, entry] : file_.Devices) {
    // Revoked devices are listed too, and one entry that fails its checks fails the whole list.
    QUARVEL_TRY_ASSIGN(TrustedDevice d, entry.toTrusted());
    out.push_back(std::move(d));
  }
  // Oldest first; the stable sort leaves devices created at the same instant in the map's order.
  std::stable_sort(out.begin(), out.end(), [](const TrustedDevice& a, const TrustedDevice& b) {
    return a.CreatedAt.Before(b.CreatedAt);
  });
  return out;
}

// Expects mu_ to be held. Revoked and unknown ids get different words here, unlike the failed
// checks in VerifyDeviceProof.
Result<TrustedDevice> DeviceTrustStore::trustedDeviceLocked(std::string_view deviceID) {
  const trustedDeviceFile* entry = findEntry(file_, util::TrimSpace(deviceID));
  if (!entry) return Fail(plainError(kDeviceUnknown));
  if (isRevoked(*entry)) return Fail(plainError(kDeviceRevoked));
  return entry->toTrusted();
}

// The device must present its registered key, a signature over the transcript made with that key,
// and a proof derived from its credential. A failure of any of the three reads as an unknown
// device. Nothing is changed or saved; MarkDeviceSeen records the visit.
Result<TrustedDevice> DeviceTrustStore::VerifyDeviceProof(std::string_view deviceID,
                                                          std::string_view publicKey,
                                                          std::string_view transcript,
                                                          std::string_view deviceProof,
                                                          std::string_view deviceSignature) {
  std::lock_guard lock(mu_);
  QUARVEL_TRY_ASSIGN(TrustedDevice device, trustedDeviceLocked(deviceID));
  if (!util::ConstantTimeEqual(publicKey, device.PublicKey)) return Fail(plainError(kDeviceUnknown));
  auto signed_ = VerifyNodeSignature(device.PublicKey, transcript, deviceSignature);
  // An error while checking and a clean "no" are treated alike; the first test also keeps an error
  // from being dereferenced.
  if (!signed_ || !*signed_) return Fail(plainError(kDeviceUnknown));
  if (!DeviceProofMatchesCredentialHash(device.CredentialHash, transcript, deviceProof))
    return Fail(plainError(kDeviceUnknown));
  return device;
}

Result<DeviceTrustStore::SeenDevice> DeviceTrustStore::MarkDeviceSeen(std::string_view deviceID,
                                                                      std::string_view sessionID,
                                                                      util::Time now) {
  std::lock_guard lock(mu_);
  trustedDeviceFile* entry = findEntry(file_, util::TrimSpace(deviceID));
  if (!entry) return Fail(plainError(kDeviceUnknown));
  if (isRevoked(*entry)) return Fail(plainError(kDeviceRevoked));
  // Copied before it is overwritten, so the caller learns which session was replaced: with "s-1"
  // active and "s-2" passed in, Previous is "s-1".
  std::string previous = entry->ActiveSessionID;
  entry->LastSeenAt = formatDeviceTrustTime(nowOr(now));
  entry->ActiveSessionID = util::TrimSpaceCopy(sessionID);
  QUARVEL_TRY(save());
  QUARVEL_TRY_ASSIGN(TrustedDevice device, entry->toTrusted());
  return SeenDevice{std::move(device), std::move(previous)};
}

Result<TrustedDevice> DeviceTrustStore::RevokeDevice(std::string_view deviceID, util::Time now) {
  std::lock_guard lock(mu_);
  trustedDeviceFile* entry = findEntry(file_, util::TrimSpace(deviceID));
  if (!entry) return Fail(plainError(kDeviceUnknown));
  // The entry stays in the file with its revocation time, which keeps the id taken. Revoking again
  // replaces the time.
  entry->RevokedAt = formatDeviceTrustTime(nowOr(now));
  entry->ActiveSessionID.clear();
  QUARVEL_TRY(save());
  return entry->toTrusted();
}

Status DeviceTrustStore::ClearTrustedDevicesForNodeRotation() {
  std::lock_guard lock(mu_);
  // Unlike revoking, this drops the entries themselves, so the same ids can be registered afresh
  // afterwards.
  file_ = deviceTrustFile{};
  return save();
}

Result<std::shared_ptr<DeviceTrustStore>> LoadOrCreateDeviceTrustStore(std::string_view rawPath,
                                                                       platform::FileSystem& fs,
                                                                       const util::Clock& clock) {
  const std::string path = util::TrimSpaceCopy(rawPath);
  if (path.empty()) return Fail("device trust path is required");
  auto store = std::make_shared<DeviceTrustStore>(path, fs, clock);
  // Not yet shared: no lock needed.
  auto info = fs.Stat(path);
  // An empty store is written just when the file is known to be absent. Any other Stat failure
  // goes on to load, so an existing file that cannot be examined is not overwritten here.
  if (!info && util::IsNotExist(info.error())) {
    QUARVEL_TRY(store->save());
  } else {
    QUARVEL_TRY(store->load());
  }
  return store;
}

}  // namespace quarvel::relay::e2ee
