#pragma once
// The trusted-device store: the phones that may come back through the relay without the one-time
// pairing secret, kept in trusted_devices.json (mode 0600, folder 0700) with their P-256 identity
// keys and the hashes of their device credentials.
//
//   auto store = e2ee::LoadOrCreateDeviceTrustStore(home + "/.quarvel/relay/trusted_devices.json");
//   auto dev = (*store)->RegisterDevice({.ID = id, .DisplayName = name, .PublicKey = key,
//                                        .DeviceCredential = credential});
//   auto ok = (*store)->VerifyDeviceProof(id, key, transcript, proof, signature);
//   auto seen = (*store)->MarkDeviceSeen(id, handshakeID, clock.Now());
//
// The outcomes "device_unknown", "device_revoked" and "device_already_bound" are plain errors
// whose whole text is that word; callers look for the word in the text. Every proof failure
// (other key, bad signature, wrong credential proof) is "device_unknown", so a caller cannot tell
// which check failed. Every change rewrites the whole file through the platform's atomic write
// with the store's lock held; a failed save returns its error but keeps the change in memory, and
// the next successful save writes it.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/fs.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/json.h"
#include "util/time.h"

namespace quarvel::relay::e2ee {

inline constexpr int deviceTrustVersion = 1;

inline constexpr std::string_view kDeviceUnknown = "device_unknown";
inline constexpr std::string_view kDeviceRevoked = "device_revoked";
inline constexpr std::string_view kDeviceAlreadyBound = "device_already_bound";

struct DeviceRegistration {
  std::string ID;
  std::string DisplayName;
  std::string PublicKey;  // 65-byte uncompressed P-256 point
  std::string DeviceCredential;
  util::Time Now;  // the zero time means now
};

struct TrustedDevice {
  std::string ID;
  std::string DisplayName;
  std::string PublicKey;    // 65-byte uncompressed P-256 point
  std::string Fingerprint;  // SHA-256 of PublicKey
  std::string CredentialHash;
  util::Time CreatedAt;
  util::Time LastSeenAt;
  util::Time RevokedAt;  // the zero time when not revoked
  std::string ActiveSessionID;
};

// One device as the file holds it.
struct trustedDeviceFile {
  std::string ID;
  std::string DisplayName;
  std::string PublicKeyBase64;  // standard alphabet, no padding
  std::string FingerprintHex;
  std::string CredentialHash;
  std::string CreatedAt;
  std::string LastSeenAt;
  std::string RevokedAt;
  std::string ActiveSessionID;

  static constexpr auto JsonFields() {
    using namespace util::json;
    using F = trustedDeviceFile;
    return std::tuple{Field("id", &F::ID),
                      Field("displayName", &F::DisplayName),
                      Field("publicKeyBase64", &F::PublicKeyBase64),
                      Field("fingerprintHex", &F::FingerprintHex),
                      Field("credentialHash", &F::CredentialHash),
                      Field("createdAt", &F::CreatedAt),
                      Field("lastSeenAt", &F::LastSeenAt),
                      Field("revokedAt", &F::RevokedAt, kOmitEmpty),
                      Field("activeSessionId", &F::ActiveSessionID, kOmitEmpty)};
  }

  util::Result<TrustedDevice> toTrusted() const;
};

struct deviceTrustFile {
  int64_t Version = deviceTrustVersion;
  std::map<std::string, trustedDeviceFile> Devices;  // by device id, written in id order

  static constexpr auto JsonFields() {
    using namespace util::json;
    using F = deviceTrustFile;
    return std::tuple{Field("version", &F::Version), Field("devices", &F::Devices)};
  }
};

// The file's text: JSON indented by two spaces, devices in id order, one newline at the end.
std::string encodeDeviceTrustFile(const deviceTrustFile& file);
// The file's checks in order (version, then each device: its member name, then toTrusted); the
// first failure is the error.
util::Result<deviceTrustFile> decodeDeviceTrustFile(std::string_view text);

// SHA-256 of the credential, base64url without padding (43 characters).
std::string DeviceCredentialHash(std::string_view credential);
// Whether the credential hashes to hash; compared in constant time.
bool DeviceCredentialMatches(std::string_view hash, std::string_view credential);
// Whether expected is the device proof for the transcript made with the credential hash; false
// when the hash does not decode to 32 bytes. Compared in constant time.
bool DeviceProofMatchesCredentialHash(std::string_view hash, std::string_view transcript,
                                      std::string_view expected);

// RFC 3339 with or without fraction, "Z" or a numeric offset.
util::Result<util::Time> parseDeviceTrustTime(std::string_view text);
// A blank text is the zero time.
util::Result<util::Time> parseOptionalDeviceTrustTime(std::string_view text);
// UTC, up to nine fractional digits with trailing zeros dropped.
std::string formatDeviceTrustTime(util::Time t);

class DeviceTrustStore {
 public:
  // A store of an empty table; LoadOrCreateDeviceTrustStore fills it from the file.
  DeviceTrustStore(std::string path, platform::FileSystem& fs = platform::OsFS(),
                   const util::Clock& clock = util::RealClock());

  util::Result<TrustedDevice> RegisterDevice(const DeviceRegistration& reg);
  // Every device, revoked ones too, oldest first.
  util::Result<std::vector<TrustedDevice>> ListDevices();
  // Checks, in order: the device is known and not revoked, publicKey is its stored key, the
  // signature over the transcript holds for that key, the proof matches its credential hash.
  // Nothing is written.
  util::Result<TrustedDevice> VerifyDeviceProof(std::string_view deviceID,
                                                std::string_view publicKey,
                                                std::string_view transcript,
                                                std::string_view deviceProof,
                                                std::string_view deviceSignature);
  struct SeenDevice {
    TrustedDevice Device;
    std::string PreviousSessionID;
  };
  // Sets the last-seen time (the zero time means now) and the active session id.
  util::Result<SeenDevice> MarkDeviceSeen(std::string_view deviceID, std::string_view sessionID,
                                          util::Time now);
  // The device stays listed with its revocation time (the zero time means now).
  util::Result<TrustedDevice> RevokeDevice(std::string_view deviceID, util::Time now);
  util::Status ClearTrustedDevicesForNodeRotation();

  const std::string& Path() const { return path_; }

  // Reads the file and replaces the table with it, under the lock; a bad file changes nothing.
  util::Status load();

 private:
  friend util::Result<std::shared_ptr<DeviceTrustStore>> LoadOrCreateDeviceTrustStore(
      std::string_view, platform::FileSystem&, const util::Clock&);
  // Writes the table; the caller holds mu_ (or the store is not yet shared).
  util::Status save();
  util::Time nowOr(util::Time t) const;
  util::Result<TrustedDevice> trustedDeviceLocked(std::string_view deviceID);
  util::Result<TrustedDevice> rebindDeviceLocked(trustedDeviceFile& entry,
                                                 const DeviceRegistration& reg, util::Time now);

  const std::string path_;
  platform::FileSystem& fs_;
  const util::Clock& clock_;
  // Guards file_ and is held across every write of the file.
  std::mutex mu_;
  deviceTrustFile file_;
};

// The store of the file at the trimmed path: a missing file is created empty; a file that cannot
// be read or does not load is an error ("device trust path is required" for a blank path).
util::Result<std::shared_ptr<DeviceTrustStore>> LoadOrCreateDeviceTrustStore(
    std::string_view path, platform::FileSystem& fs = platform::OsFS(),
    const util::Clock& clock = util::RealClock());

}  // namespace quarvel::relay::e2ee
