/*
 * Exercises the trusted-device store from its public calls down to the bytes on disk: layout,
 * loading, registration, proofs, revocation, failed saves and parallel use. A generated phone
 * supplies a real key, credential, proof and signature, and its registrations go into a store
 * opened on a file in a fresh temporary folder. Results are then checked three ways: by the
 * returned device or error text, by the raw file text, and by opening a second store on the same
 * path. Hand-built JSON covers what the store itself would not write, and a file system with a
 * switchable fault covers saves that stop part of the way. Error words and messages are compared
 * as text because callers look for them there, so rewording one in the store breaks these tests.
 */
#include "relay/e2ee/device_trust.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "crypto/base64.h"
#include "crypto/hash.h"
#include "crypto/p256.h"
#include "relay/e2ee/constants.h"
#include "relay/e2ee/faulty_fs_test_util.h"
#include "relay/e2ee/node_identity.h"
#include "relay/e2ee/proofs.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace quarvel::relay::e2ee {
namespace trust_tests {

using quarvel::testing::ListDir;
using quarvel::testing::ReadAll;
using quarvel::testing::TempDir;
using testing::allWithin0600;
using testing::faultyFS;
using testing::modeOf;

// This instant is 2023-11-14T22:13:20Z, the same second that the JSON texts below spell out, so
// changing one means changing the other.
const util::Time kT0 = util::Time::Unix(1'700'000'000, 0);

// A phone: its identity key and its device credential.
struct phone {
  // The private half stays in the test. The store is handed the public point and signatures made
  // with this key.
  crypto::P256PrivateKey key;
  // Kept as plain text, as a phone would hold it; the store's file carries its hash only.
  std::string credential;
  std::string publicKey() const { return key.Public().Bytes(); }

  // Each call generates a new key, so two phones made with the same credential still differ in
  // key, fingerprint and signatures. Expected text has to be built from the phone at hand, not
  // from constants.
  static phone Make(std::string credential) {
    auto k = crypto::GenerateP256Key();
    EXPECT_TRUE(k);
    return phone{*k, std::move(credential)};
  }
  // Without a time the registration is stamped kT0. Passing util::Time() explicitly is different:
  // that zero time makes the store ask its clock.
  DeviceRegistration Registration(std::string id, std::string name, util::Time now = kT0) const {
    return {std::move(id), std::move(name), publicKey(), credential, now};
  }
  // What the phone sends in a reconnect proof for this transcript.
  std::string Proof(std::string_view transcript) const {
    // The credential is trimmed before hashing because the store hashes the trimmed credential at
    // registration. Hashing the padded text here would give a proof that can't match the stored
    // hash.
    auto p = proofFromSecretHash(kDeviceCredentialProofPurpose,
                                 crypto::Sha256(util::TrimSpace(credential)), transcript);
    EXPECT_TRUE(p);
    return p ? *p : "";
  }
  std::string Signature(std::string_view transcript) const {
    // The signature covers the SHA-256 digest of the transcript, so it ties the phone's identity
    // key to this one transcript, independently of the credential proof.
    auto s = crypto::P256SignDigest(key, crypto::Sha256(transcript));
    EXPECT_TRUE(s);
    return s ? *s : "";
  }
};

// Drops the value of a result and keeps only success or the error, so that calls returning
// different types can share one table of operations.
template <class R>
util::Status statusOf(const R& r) {
  if (r) return util::Ok();
  return util::Fail(r.error());
}

// Uses the standard alphabet without padding, the form the file holds; 65 key bytes give 87
// characters.
std::string keyBase64(const std::string& key) {
  return crypto::Base64Encode(crypto::Base64::kRawStd, key);
}

// One device entry as the file holds it.
std::string entryText(const std::string& id, const std::string& key, const std::string& created,
                      const std::string& extra = "") {
  // The fingerprint is computed from the given key and the credential is fixed to "cred", so an
  // entry is consistent until a test alters it. One time serves as both createdAt and lastSeenAt.
  // The extra text lands right after the last value, so it must bring its own leading comma, as in
  // ",\n      \"revokedAt\": ...".
  return "    \"" + id + "\": {\n      \"id\": \"" + id + "\",\n      \"displayName\": \"Phone\",\n" +
         "      \"publicKeyBase64\": \"" + keyBase64(key) + "\",\n      \"fingerprintHex\": \"" +
         FingerprintHex(Fingerprint(key)) + "\",\n      \"credentialHash\": \"" +
         DeviceCredentialHash("cred") + "\",\n      \"createdAt\": \"" + created +
         "\",\n      \"lastSeenAt\": \"" + created + "\"" + extra + "\n    }";
}
// The version is pasted in as raw JSON, which lets a caller pass 2 for a number or "1" with its
// quotes for a string.
std::string fileText(const std::vector<std::string>& entries, const std::string& version = "1") {
  std::string out = "{\n  \"version\": " + version + ",\n  \"devices\": {\n";
  // Commas go between entries only, since one after the last would make the JSON invalid and the
  // case would fail for the wrong reason.
  for (size_t i = 0; i < entries.size(); ++i)
    out += entries[i] + (i + 1 < entries.size() ? ",\n" : "\n");
  return out + "  }\n}\n";
}

// Opening a store on a missing path must create the folders and write the empty table at once,
// before any device is registered.
TEST(DeviceTrustFile, FirstStartCreatesAnEmptyPrivateFile) {
  TempDir dir;
  const std::string path = dir.File("home/.quarvel/relay/trusted_devices.json");
  // The blank in front and the newline behind must be trimmed before the path is used; otherwise
  // the file would appear under another name and Path() would differ.
  auto store = LoadOrCreateDeviceTrustStore(" " + path + "\n");
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_EQ((*store)->Path(), path);
  EXPECT_EQ(ReadAll(path), "{\n  \"version\": 1,\n  \"devices\": {}\n}\n");
  // Both modes are checked because the file holds credential hashes: 0600 for the file itself and
  // 0700 for the folder around it.
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir.File("home/.quarvel/relay")), 0700u);
  auto list = (*store)->ListDevices();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());

  for (std::string blank : {"", "  ", "\t\n"}) {
    auto none = LoadOrCreateDeviceTrustStore(blank);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), "device trust path is required");
  }
}

// The file as written: two-space indentation, devices in id order, keys in their order, times
// with up to nine fraction digits and no trailing zeros, optional keys left out.
TEST(DeviceTrustFile, WrittenLayout) {
  TempDir dir;
  const std::string path = dir.File("relay/trusted_devices.json");
  auto store = *LoadOrCreateDeviceTrustStore(path);
  const phone a = phone::Make("cred"), b = phone::Make("cred");
  // dev-b is registered first and created half a second before dev-a (20.5 against 21), so id
  // order and creation order disagree. The file must put dev-a first, while the list read back
  // further down must start with dev-b.
  ASSERT_TRUE(store->RegisterDevice(b.Registration("dev-b", "Phone", util::Time::Unix(1'700'000'000,
                                                                                     500'000'000))));
  ASSERT_TRUE(store->RegisterDevice(a.Registration("dev-a", "Phone", util::Time::Unix(1'700'000'001))));
  ASSERT_TRUE(store->MarkDeviceSeen("dev-a", "hs-1", util::Time::Unix(1'700'000'002, 123'456'789)));
  // A time in another offset is written in UTC.
  ASSERT_TRUE(store->RevokeDevice("dev-b", util::Time::Unix(1'700'000'003, 10, 3600)));

  // The expected text is compared byte for byte. The nanosecond parts show the trimming: 500000000
  // becomes ".5", 123456789 stays whole, 10 becomes ".00000001", and a whole second has no
  // fraction. dev-a has no revokedAt and dev-b no activeSessionId, because empty values of those
  // two keys are left out.
  const std::string want =
      "{\n  \"version\": 1,\n  \"devices\": {\n"
      "    \"dev-a\": {\n      \"id\": \"dev-a\",\n      \"displayName\": \"Phone\",\n"
      "      \"publicKeyBase64\": \"" + keyBase64(a.publicKey()) + "\",\n"
      "      \"fingerprintHex\": \"" + FingerprintHex(Fingerprint(a.publicKey())) + "\",\n"
      "      \"credentialHash\": \"" + DeviceCredentialHash("cred") + "\",\n"
      "      \"createdAt\": \"2023-11-14T22:13:21Z\",\n"
      "      \"lastSeenAt\": \"2023-11-14T22:13:22.123456789Z\",\n"
      "      \"activeSessionId\": \"hs-1\"\n    },\n"
      "    \"dev-b\": {\n      \"id\": \"dev-b\",\n      \"displayName\": \"Phone\",\n"
      "      \"publicKeyBase64\": \"" + keyBase64(b.publicKey()) + "\",\n"
      "      \"fingerprintHex\": \"" + FingerprintHex(Fingerprint(b.publicKey())) + "\",\n"
      "      \"credentialHash\": \"" + DeviceCredentialHash("cred") + "\",\n"
      "      \"createdAt\": \"2023-11-14T22:13:20.5Z\",\n"
      "      \"lastSeenAt\": \"2023-11-14T22:13:20.5Z\",\n"
      "      \"revokedAt\": \"2023-11-14T22:13:23.00000001Z\"\n    }\n"
      "  }\n}\n";
  EXPECT_EQ(ReadAll(path), want);
  // Unpadded base64 turns 65 bytes into 21 groups of four plus three characters, 87 in all; the
  // 32-byte hash gives ten groups plus three, 43.
  EXPECT_EQ(keyBase64(a.publicKey()).size(), 87u);
  EXPECT_EQ(DeviceCredentialHash("cred").size(), 43u);
  EXPECT_EQ(DeviceCredentialHash("cred"),
            crypto::Base64Encode(crypto::Base64::kRawURL, crypto::Sha256("cred")));

  // Read back, the file gives the same devices.
  auto again = LoadOrCreateDeviceTrustStore(path);
  ASSERT_TRUE(again) << again.error().Message();
  auto list = (*again)->ListDevices();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "dev-b");
  // Only the instant is compared: the revocation was given with an offset and comes back from UTC
  // text, so the two must be equal as points in time.
  EXPECT_TRUE((*list)[0].RevokedAt.Equal(util::Time::Unix(1'700'000'003, 10)));
  EXPECT_EQ((*list)[1].ActiveSessionID, "hs-1");
  EXPECT_EQ((*list)[1].PublicKey, a.publicKey());
  EXPECT_EQ((*list)[1].Fingerprint, crypto::Sha256(a.publicKey()));
}

// Each row is a whole file that either loads or is refused with the given error, and in both
// outcomes the file on disk must keep its bytes. A store that replaced a refused file with an
// empty table would lose every paired phone.
TEST(DeviceTrustFile, LoadChecksEveryEntryAndRefusesBadFilesWhole) {
  const phone p = phone::Make("cred");
  const std::string key = p.publicKey();
  const std::string good = entryText("dev-1", key, "2023-11-14T22:13:20Z");
  // Replaces the first match only and needs one to exist: with no match, find gives npos and
  // replace throws. That is why the time rows include the following "lastSeenAt" key in their
  // search text, which pins the change to createdAt.
  auto swapped = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  auto replaced = [&](const std::string& from, const std::string& to) {
    return fileText({swapped(good, from, to)});
  };
  struct Case {
    std::string name, content;
    std::string error;  // empty: loads; ending in ": ": a prefix
    size_t devices = 0;
    bool revoked = false;
  };
  // The 33-byte form holds a prefix byte and the X coordinate alone. The store takes just the
  // 65-byte point, so this must fail on length.
  const std::string compressed = "\x02" + key.substr(1, 32);
  // Byte 64 is the last byte of Y. Flipping its lowest bit moves Y by one while X stays, so the
  // length is still right but the point leaves the curve.
  const std::string offCurve = key.substr(0, 64) + static_cast<char>(key[64] ^ 1);
  // Some rows mark fine borders. A revokedAt of blanks counts as not revoked, but a real time with
  // a leading blank is an error. 23:13:20.25+01:00 is 22:13:20.25Z, slightly after lastSeenAt, and
  // still loads. Ids are compared exactly here, although registration trims them. With padding the
  // error offset is 87 because the valid characters occupy 0 to 86. One bad entry refuses the good
  // one beside it too.
  const std::vector<Case> cases = {
      {"devices null", "{\"version\": 1, \"devices\": null}", ""},
      {"devices missing", "{\"version\": 1}", ""},
      {"one device", fileText({good}), "", 1},
      {"fraction and offset times", replaced("\"2023-11-14T22:13:20Z\",\n      \"lastSeenAt",
                                              "\"2023-11-14T23:13:20.25+01:00\",\n      \"lastSeenAt"),
       "", 1},
      {"revokedAt of blanks", fileText({entryText("dev-1", key, "2023-11-14T22:13:20Z",
                                                  ",\n      \"revokedAt\": \"   \"")}),
       "", 1, false},
      {"revoked", fileText({entryText("dev-1", key, "2023-11-14T22:13:20Z",
                                      ",\n      \"revokedAt\": \"2023-11-15T00:00:00Z\"")}),
       "", 1, true},
      {"version 2", fileText({good}, "2"), "unsupported device trust store format"},
      {"version 0", fileText({}, "0"), "unsupported device trust store format"},
      {"version missing", "{\"devices\": {}}", "unsupported device trust store format"},
      {"version as text", fileText({}, "\"1\""), "parse device trust store: "},
      {"id mismatch", replaced("\"id\": \"dev-1\"", "\"id\": \"dev-2\""), "device trust id mismatch"},
      {"id with a blank", replaced("\"id\": \"dev-1\"", "\"id\": \"dev-1 \""),
       "device trust id mismatch"},
      {"key with padding", replaced(keyBase64(key), keyBase64(key) + "="),
       "decode device public key: illegal base64 data at input byte 87"},
      {"key in the URL alphabet", replaced(keyBase64(key), crypto::Base64Encode(
                                                               crypto::Base64::kRawURL, key)),
       ""},  // replaced below when the two forms differ
      {"33-byte key", replaced(keyBase64(key), keyBase64(compressed)),
       "invalid device public key: invalid p256 public key length"},
      {"key off the curve", replaced(keyBase64(key), keyBase64(offCurve)),
       "invalid device public key: p256 public key is not a point on the curve"},
      {"fingerprint in upper case",
       replaced(FingerprintHex(Fingerprint(key)), [&] {
         // The same digest in capitals must be refused, so the stored fingerprint is compared as
         // exact text and not as a decoded value.
         std::string f = FingerprintHex(Fingerprint(key));
         for (auto& c : f) c = static_cast<char>(std::toupper(c));
         return f;
       }()),
       "device fingerprint mismatch"},
      {"bad createdAt", replaced("\"2023-11-14T22:13:20Z\",\n      \"lastSeenAt",
                                 "\"yesterday\",\n      \"lastSeenAt"),
       "parse device trust timestamp: "},
      {"bad revokedAt", fileText({entryText("dev-1", key, "2023-11-14T22:13:20Z",
                                            ",\n      \"revokedAt\": \" 2023-11-15T00:00:00Z\"")}),
       "parse device trust timestamp: "},
      {"one good and one bad entry",
       fileText({good, swapped(entryText("dev-2", key, "2023-11-14T22:13:20Z"),
                               "\"id\": \"dev-2\"", "\"id\": \"dev-3\"")}),
       "device trust id mismatch"},
      {"cut in half", fileText({good}).substr(0, fileText({good}).size() / 2),
       "parse device trust store: "},
      {"empty", "", "parse device trust store: "},
  };
  // The case is copied because the URL-alphabet row fills in its expected error at run time, once
  // the random key is known.
  for (Case c : cases) {
    if (c.name == "key in the URL alphabet") {
      const std::string url = crypto::Base64Encode(crypto::Base64::kRawURL, key);
      if (url == keyBase64(key)) continue;  // this key's text has no "+" or "/"
      const size_t at = [&] {
        // The two alphabets differ in two characters only, so the first position where the texts
        // part is the first character the standard decoder rejects, and thus the offset in its
        // message.
        const std::string std64 = keyBase64(key);
        for (size_t i = 0; i < std64.size(); ++i)
          if (std64[i] != url[i]) return i;
        return std64.size();
      }();
      c.error = "decode device public key: illegal base64 data at input byte " + std::to_string(at);
    }
    TempDir dir;
    const std::string path = dir.Write("relay/trusted_devices.json", c.content);
    auto store = LoadOrCreateDeviceTrustStore(path);
    if (c.error.empty()) {
      ASSERT_TRUE(store) << c.name << ": " << store.error().Message();
      auto list = (*store)->ListDevices();
      ASSERT_TRUE(list) << c.name;
      ASSERT_EQ(list->size(), c.devices) << c.name;
      if (c.devices) {
        // This separates a device that merely loaded from one that loaded as revoked; the blank
        // revokedAt row must come out as the zero time.
        EXPECT_EQ(!(*list)[0].RevokedAt.IsZero(), c.revoked) << c.name;
      }
    } else {
      ASSERT_FALSE(store) << c.name;
      if (c.error.ends_with(": "))
        EXPECT_TRUE(store.error().Message().starts_with(c.error))
            << c.name << ": " << store.error().Message();
      else
        EXPECT_EQ(store.error().Message(), c.error) << c.name;
    }
    EXPECT_EQ(ReadAll(path), c.content) << c.name << ": the file must stay as it was";
  }

  // A file that cannot be read is no missing file: refused, not replaced.
  TempDir dir;
  const std::string folder = dir.File("relay/trusted_devices.json");
  // Creating a folder inside it turns the store's own path into a directory, so the read fails
  // with an error other than "not found". Only a missing file may lead to a new empty one.
  ASSERT_TRUE(platform::MkdirAll(folder + "/inner"));
  auto asFolder = LoadOrCreateDeviceTrustStore(folder);
  ASSERT_FALSE(asFolder);
  EXPECT_TRUE(asFolder.error().Message().starts_with("read device trust store: "))
      << asFolder.error().Message();
}

// Registering a known id again is a rebind: it is accepted only for the same key and credential on
// a device that isn't revoked. Each row starts from its own fresh store, so no row depends on
// another.
TEST(DeviceTrustRegistration, NewIdsRebindingAndRefusals) {
  const phone p = phone::Make("cred-1");
  const phone other = phone::Make("cred-2");
  const std::string key = p.publicKey();
  struct Case {
    std::string name;
    bool revokeFirst = false;
    DeviceRegistration again;  // registered after dev-1 was registered by p at kT0
    std::string error;         // empty: accepted
  };
  const util::Time later = kT0.Add(std::chrono::seconds(60));
  // The revoked row repeats the right key and credential and must still be refused, so revocation
  // can't be undone by pairing the same id again. The row with another credential and the row with
  // another key each change one of the two, which shows that both are required.
  const std::vector<Case> cases = {
      {"same credential and key", false, {"dev-1", "New name", key, "cred-1", later}, ""},
      {"credential padded with blanks", false, {" dev-1\t", "Phone", key, "  cred-1 \n", later}, ""},
      {"another credential", false, {"dev-1", "Phone", key, "cred-2", later},
       "device_already_bound"},
      {"another key", false, {"dev-1", "Phone", other.publicKey(), "cred-1", later},
       "device_already_bound"},
      {"a revoked id", true, {"dev-1", "Phone", key, "cred-1", later}, "device_already_bound"},
      {"blank display name", false, {"dev-1", "   ", key, "cred-1", later},
       "device id, display name, and credential are required"},
      {"blank id", false, {" ", "Phone", key, "cred-1", later},
       "device id, display name, and credential are required"},
      {"blank credential", false, {"dev-1", "Phone", key, "\t", later},
       "device id, display name, and credential are required"},
      {"33-byte key", false, {"dev-1", "Phone", "\x02" + key.substr(1, 32), "cred-1", later},
       "invalid device public key: invalid p256 public key length"},
      {"key off the curve", false,
       {"dev-1", "Phone", key.substr(0, 64) + static_cast<char>(key[64] ^ 1), "cred-1", later},
       "invalid device public key: p256 public key is not a point on the curve"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.File("relay/trusted_devices.json");
    auto store = *LoadOrCreateDeviceTrustStore(path);
    auto first = store->RegisterDevice(p.Registration("dev-1", "Phone"));
    ASSERT_TRUE(first) << first.error().Message();
    // Gives the device a session id first, so that an accepted rebind has something to clear and a
    // refused one something to keep.
    ASSERT_TRUE(store->MarkDeviceSeen("dev-1", "hs-0", kT0));
    if (c.revokeFirst) {
      ASSERT_TRUE(store->RevokeDevice("dev-1", kT0));
    }
    // Taken after the optional revocation, so the comparison below covers only what the second
    // registration did.
    const std::string before = ReadAll(path);

    auto got = store->RegisterDevice(c.again);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
      EXPECT_EQ(ReadAll(path), before) << c.name << ": the entry must stay unchanged";
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->ID, "dev-1") << c.name;
    EXPECT_EQ(got->DisplayName, util::TrimSpaceCopy(c.again.DisplayName)) << c.name;
    // A rebind keeps the creation time, and with it the device's place in the list, while the
    // last-seen time moves from kT0 to kT0 plus 60 seconds.
    EXPECT_TRUE(got->CreatedAt.Equal(kT0)) << c.name;
    EXPECT_TRUE(got->LastSeenAt.Equal(later)) << c.name;
    // The old session id is dropped by the rebind. The file check at the end of the loop confirms
    // that the key has vanished from disk as well, not just from the returned copy.
    EXPECT_EQ(got->ActiveSessionID, "") << c.name;
    // In the padded row "  cred-1 \n" must hash to the same value as "cred-1", which is also why
    // that row counts as the same credential.
    EXPECT_EQ(got->CredentialHash, DeviceCredentialHash("cred-1")) << c.name;
    auto list = store->ListDevices();
    ASSERT_EQ(list->size(), 1u) << c.name;
    EXPECT_EQ(ReadAll(path).find("activeSessionId"), std::string::npos) << c.name;
  }

  // One key under two ids: two separate devices.
  TempDir dir;
  // Devices are told apart by id alone: the same key and credential under a second id adds an
  // entry and does not rebind the first.
  auto store = *LoadOrCreateDeviceTrustStore(dir.File("relay/trusted_devices.json"));
  ASSERT_TRUE(store->RegisterDevice(p.Registration("dev-1", "Phone")));
  ASSERT_TRUE(store->RegisterDevice(p.Registration("dev-2", "Tablet", kT0.Add(std::chrono::seconds(1)))));
  auto list = store->ListDevices();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].PublicKey, (*list)[1].PublicKey);
  EXPECT_NE((*list)[0].ID, (*list)[1].ID);
}

// dev-1 is the live device and dev-2 the revoked one, each with its own phone, so the revoked row
// can send a proof and signature that are otherwise correct.
TEST(DeviceTrustProofs, EveryFailureIsUnknownExceptARevokedDevice) {
  const phone p = phone::Make("cred-1");
  const phone other = phone::Make("cred-2");
  const std::string transcript = "QRVH transcript bytes";
  TempDir dir;
  auto store = *LoadOrCreateDeviceTrustStore(dir.File("relay/trusted_devices.json"));
  ASSERT_TRUE(store->RegisterDevice(p.Registration("dev-1", "Phone")));
  ASSERT_TRUE(store->RegisterDevice(other.Registration("dev-2", "Phone")));
  ASSERT_TRUE(store->RevokeDevice("dev-2", kT0));
  const std::string before = ReadAll(dir.File("relay/trusted_devices.json"));

  const std::string proof = p.Proof(transcript), sig = p.Signature(transcript);
  struct Case {
    std::string name, id, key, proof, signature, error;
  };
  // Every "device_unknown" row changes exactly one argument of the valid row, so it fails only if
  // that one check works. The pairing-purpose row uses the right credential hash and transcript
  // with the other purpose, which shows that a proof made for pairing can't stand in for a
  // reconnect proof.
  const std::vector<Case> cases = {
      {"valid", "dev-1", p.publicKey(), proof, sig, ""},
      {"id with blanks", "  dev-1 ", p.publicKey(), proof, sig, ""},
      {"revoked", "dev-2", other.publicKey(), other.Proof(transcript), other.Signature(transcript),
       "device_revoked"},
      {"unknown id", "dev-9", p.publicKey(), proof, sig, "device_unknown"},
      {"another public key", "dev-1", other.publicKey(), proof, sig, "device_unknown"},
      {"signature by another key", "dev-1", p.publicKey(), proof, other.Signature(transcript),
       "device_unknown"},
      {"signature of another transcript", "dev-1", p.publicKey(), proof, p.Signature("other"),
       "device_unknown"},
      {"63-byte signature", "dev-1", p.publicKey(), proof, sig.substr(0, 63), "device_unknown"},
      {"proof of another credential", "dev-1", p.publicKey(), other.Proof(transcript), sig,
       "device_unknown"},
      {"proof of another transcript", "dev-1", p.publicKey(), p.Proof("other"), sig,
       "device_unknown"},
      {"proof cut short", "dev-1", p.publicKey(), proof.substr(0, 42), sig, "device_unknown"},
      {"pairing-purpose proof", "dev-1", p.publicKey(),
       *proofFromSecretHash(kPairingProofPurpose, crypto::Sha256("cred-1"), transcript), sig,
       "device_unknown"},
  };
  for (const auto& c : cases) {
    auto got = store->VerifyDeviceProof(c.id, c.key, transcript, c.proof, c.signature);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->ID, "dev-1");
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
  EXPECT_EQ(ReadAll(dir.File("relay/trusted_devices.json")), before) << "a check writes nothing";

  // The helpers on their own.
  const std::string hash = DeviceCredentialHash("cred-1");
  EXPECT_TRUE(DeviceCredentialMatches(hash, "cred-1"));
  EXPECT_FALSE(DeviceCredentialMatches(hash, "cred-2"));
  EXPECT_FALSE(DeviceCredentialMatches(hash.substr(1), "cred-1"));
  // An empty stored hash matches nothing, not even an empty credential, because the hash of an
  // empty text still has 43 characters.
  EXPECT_FALSE(DeviceCredentialMatches("", ""));
  EXPECT_TRUE(DeviceProofMatchesCredentialHash(hash, transcript, proof));
  // The hash must decode strictly: a padded text is refused, and so is the next one, which decodes
  // cleanly but to 31 bytes instead of 32.
  EXPECT_FALSE(DeviceProofMatchesCredentialHash(hash + "=", transcript, proof));
  EXPECT_FALSE(DeviceProofMatchesCredentialHash(
      crypto::Base64Encode(crypto::Base64::kRawURL, std::string(31, 'x')), transcript, proof));
  EXPECT_FALSE(DeviceProofMatchesCredentialHash(hash, transcript, proof + "A"));
}

// Follows devices through one store with a hand-driven clock, so that a zero time has an exact
// expected value. The steps build on each other: the refusals need m-middle revoked, and the list
// check needs all three devices.
TEST(DeviceTrustLifecycle, SeenRevokedListedAndCleared) {
  util::FakeClock clock(kT0);
  TempDir dir;
  const std::string path = dir.File("relay/trusted_devices.json");
  auto store = *LoadOrCreateDeviceTrustStore(path, platform::OsFS(), clock);
  const phone p = phone::Make("cred");
  // Registered newest first by id; the list goes by creation time.
  ASSERT_TRUE(store->RegisterDevice(p.Registration("a-newest", "Phone", kT0.Add(std::chrono::seconds(20)))));
  ASSERT_TRUE(store->RegisterDevice(p.Registration("z-oldest", "Phone", kT0)));
  // The clock now reads kT0 plus 10, so the registration with a zero time falls between z-oldest
  // at 0 and a-newest at 20. That puts the three in the reverse of their alphabetical order.
  clock.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(store->RegisterDevice(p.Registration("m-middle", "Phone", util::Time())));  // clock
  clock.Advance(std::chrono::seconds(5));

  // Seen: the previous session id comes back, the new one is stored.
  auto seen = store->MarkDeviceSeen(" m-middle ", " hs-1 ", util::Time());
  ASSERT_TRUE(seen) << seen.error().Message();
  EXPECT_EQ(seen->PreviousSessionID, "");
  EXPECT_EQ(seen->Device.ActiveSessionID, "hs-1");
  // The zero time took the clock's value, 10 plus 5 seconds. The blanks around both ids were
  // trimmed, otherwise the device would not have been found.
  EXPECT_TRUE(seen->Device.LastSeenAt.Equal(kT0.Add(std::chrono::seconds(15))));
  // The given time, kT0 plus 7, lies before the stored kT0 plus 15; the call must still succeed
  // and swap the session ids.
  auto again = store->MarkDeviceSeen("m-middle", "hs-2", kT0.Add(std::chrono::seconds(7)));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->PreviousSessionID, "hs-1");
  EXPECT_EQ(again->Device.ActiveSessionID, "hs-2");
  EXPECT_NE(ReadAll(path).find("\"activeSessionId\": \"hs-2\""), std::string::npos);

  // Revoked twice: the entry stays, its time moves, the session id goes.
  auto r1 = store->RevokeDevice("m-middle", kT0.Add(std::chrono::seconds(8)));
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->ActiveSessionID, "");
  auto r2 = store->RevokeDevice("m-middle", kT0.Add(std::chrono::seconds(9)));
  ASSERT_TRUE(r2);
  EXPECT_TRUE(r2->RevokedAt.Equal(kT0.Add(std::chrono::seconds(9))));

  struct Case {
    std::string name;
    std::function<util::Status()> op;
    std::string error;
  };
  // The operations run later, in the loop, and capture the store and phone by reference. The last
  // one sends a correct proof, so its refusal can come only from the revocation.
  const std::vector<Case> refusals = {
      {"seen revoked", [&] { return statusOf(store->MarkDeviceSeen("m-middle", "hs", kT0)); },
       "device_revoked"},
      {"seen unknown", [&] { return statusOf(store->MarkDeviceSeen("nobody", "hs", kT0)); },
       "device_unknown"},
      {"revoke unknown", [&] { return statusOf(store->RevokeDevice("nobody", kT0)); },
       "device_unknown"},
      {"verify revoked",
       [&] { return statusOf(store->VerifyDeviceProof("m-middle", p.publicKey(), "t", p.Proof("t"), p.Signature("t"))); },
       "device_revoked"},
  };
  for (const auto& c : refusals) {
    auto st = c.op();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
  }

  auto list = store->ListDevices();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, "z-oldest");
  EXPECT_EQ((*list)[1].ID, "m-middle");
  // The revoked device keeps its place in the list with its time set; revoking marks an entry and
  // does not remove it.
  EXPECT_FALSE((*list)[1].RevokedAt.IsZero());
  EXPECT_EQ((*list)[2].ID, "a-newest");

  // Clearing differs from revoking: it drops all entries, revoked ones included, and leaves the
  // same file text as a first start.
  ASSERT_TRUE(store->ClearTrustedDevicesForNodeRotation());
  EXPECT_TRUE(store->ListDevices()->empty());
  EXPECT_EQ(ReadAll(path), "{\n  \"version\": 1,\n  \"devices\": {}\n}\n");
}

// A crash or a full disk in the middle of a save leaves the old file whole (start-up would refuse
// a cut one for good); the failed change stays in memory and the next save writes it.
TEST(DeviceTrustDurability, AFailedSaveKeepsTheOldFileAndTheChangeInMemory) {
  struct Case {
    std::string name;
    faultyFS::Step step;
    std::string error;  // prefix
  };
  // Errors are compared as prefixes because what follows depends on the path or the system. The
  // prefix tells which stage of the save failed.
  const std::vector<Case> cases = {
      {"folder not writable", faultyFS::Step::kCreate, "write device trust store: open "},
      {"disk full half-way", faultyFS::Step::kWriteHalf, "write device trust store: "},
      {"flush fails", faultyFS::Step::kSync, "write device trust store: sync file: "},
      {"rename fails", faultyFS::Step::kRename, "write device trust store: rename "},
      {"folder mode cannot be set", faultyFS::Step::kSecureFolder,
       "secure device trust directory: open "},
  };
  const phone p = phone::Make("cred");
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.File("relay/trusted_devices.json");
    // Declared before the store, which keeps a reference to it, so it is destroyed after the
    // store. It has no fault set yet, so the first load and registration succeed.
    faultyFS fs;
    auto store = *LoadOrCreateDeviceTrustStore(path, fs);
    ASSERT_TRUE(store->RegisterDevice(p.Registration("dev-1", "Phone")));
    // A file and folder left wider by some earlier program.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(dir.File("relay").c_str(), 0755), 0);
    const std::string before = ReadAll(path);

    fs.fail = c.step;
    // Clears the modes recorded during set-up, so the check below sees only those of the failing
    // save.
    fs.modes.clear();
    auto seen = store->MarkDeviceSeen("dev-1", "hs-1", kT0.Add(std::chrono::seconds(1)));
    ASSERT_FALSE(seen) << c.name;
    EXPECT_TRUE(seen.error().Message().starts_with(c.error))
        << c.name << ": " << seen.error().Message();
    EXPECT_EQ(ReadAll(path), before) << c.name;
    // Opens the path through the normal file system, as a restart would, since the faulty one is
    // still set to fail.
    EXPECT_TRUE(LoadOrCreateDeviceTrustStore(path)) << c.name << ": the old file must still load";
    // The failed save must also clean up after itself: a leftover temporary file would show up as
    // a second name here.
    EXPECT_EQ(ListDir(dir.File("relay")), std::vector<std::string>{"trusted_devices.json"})
        << c.name;
    if (c.step == faultyFS::Step::kWriteHalf) {
      EXPECT_TRUE(allWithin0600(fs.modes)) << c.name << ": written in a file wider than 0600";
    }
    // The change is kept in memory.
    EXPECT_EQ(store->ListDevices()->at(0).ActiveSessionID, "hs-1") << c.name;

    // The next save writes it, 0600 in a 0700 folder.
    fs.fail = faultyFS::Step::kNone;
    // Registering an unrelated device is enough to bring the lost change to disk, because a save
    // writes the whole table and not just the entry that changed.
    ASSERT_TRUE(store->RegisterDevice(phone::Make("c2").Registration("dev-2", "Phone")));
    auto reread = LoadOrCreateDeviceTrustStore(path);
    ASSERT_TRUE(reread) << c.name;
    auto list = (*reread)->ListDevices();
    ASSERT_EQ(list->size(), 2u) << c.name;
    // Both devices were created at kT0, so creation time doesn't settle their order and the
    // session id is accepted in either place.
    EXPECT_EQ(list->at(0).ActiveSessionID == "hs-1" || list->at(1).ActiveSessionID == "hs-1", true)
        << c.name;
    // The file was widened to 0644 and the folder to 0755 before the failure, so these checks show
    // that a successful save narrows both again.
    EXPECT_EQ(modeOf(path), 0600u) << c.name;
    EXPECT_EQ(modeOf(dir.File("relay")), 0700u) << c.name;
  }
}

// Runs the store's calls from four threads at once and then checks the file, where a change lost
// between two overlapping saves would show up as a missing device.
TEST(DeviceTrustConcurrency, RegisterListRevokeAndVerifyFromManyThreads) {
  TempDir dir;
  const std::string path = dir.File("relay/trusted_devices.json");
  auto store = *LoadOrCreateDeviceTrustStore(path);
  const phone p = phone::Make("cred");
  ASSERT_TRUE(store->RegisterDevice(p.Registration("steady", "Phone")));
  const std::string transcript = "transcript";
  const std::string proof = p.Proof(transcript), sig = p.Signature(transcript);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the rest is by
    // reference, which holds because all threads are joined before those locals end.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Ids are unique per thread and round, such as "dev-2-7", so no registration can meet an
        // existing or revoked entry and each one must succeed.
        const std::string id = "dev-" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(store->RegisterDevice(p.Registration(id, "Phone")));
        // "steady" is never revoked or rebound, so its proof must hold throughout, whatever the
        // other threads do to their own devices.
        EXPECT_TRUE(store->VerifyDeviceProof("steady", p.publicKey(), transcript, proof, sig));
        EXPECT_TRUE(store->MarkDeviceSeen("steady", id, util::Time()));
        EXPECT_TRUE(store->ListDevices());
        EXPECT_TRUE(store->RevokeDevice(id, util::Time()));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto reread = LoadOrCreateDeviceTrustStore(path);
  ASSERT_TRUE(reread);
  // Four threads with ten devices each plus "steady" make 41. The 40 revoked ones count because
  // revoking keeps the entry.
  EXPECT_EQ((*reread)->ListDevices()->size(), 41u);
  EXPECT_EQ(ListDir(dir.File("relay")), std::vector<std::string>{"trusted_devices.json"});
}

}  // namespace trust_tests
}  // namespace quarvel::relay::e2ee
