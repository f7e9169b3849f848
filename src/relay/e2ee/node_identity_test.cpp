/*
 * Checks how a node identity is created, loaded, saved, rotated and used for signatures, with real
 * files in a temporary folder. fileFields builds the identity file's exact text from fixed
 * vectors, so a test can spoil one field and expect one error, or compare a written file byte for
 * byte. Faults come in through the file system argument: unreadableFS refuses reads, and faultyFS
 * fails one chosen step of a save. After a fault the tests read the folder directly and expect the
 * old file, unchanged and alone. The signature tests need no files and pass raw bytes to
 * VerifyNodeSignature.
 */
#include "relay/e2ee/node_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "crypto/base64.h"
#include "crypto/hash.h"
#include "relay/e2ee/e2ee_test_util.h"
#include "relay/e2ee/faulty_fs_test_util.h"
#include "support/temp_dir.h"
#include "support/test_vectors.h"

namespace quarvel::relay::e2ee {
namespace {

using quarvel::testing::ListDir;
using quarvel::testing::ReadAll;
using quarvel::testing::TempDir;
using quarvel::testing::ToHex;
using quarvel::testing::WriteAll;
using testing::Expected;
using testing::allWithin0600;
using testing::faultyFS;
using testing::modeOf;

// The identity file of the fixed key, as its fields would be written.
struct fileFields {
  // Both are raw JSON, put into the text without added quotes. That is why curve carries its own,
  // and why a case can turn version into text by setting it to "\"1\"".
  std::string version = "1", curve = "\"P-256\"";
  // The keys and fingerprint come from one fixed key pair and agree with each other, so a case
  // that changes one field breaks just that one rule.
  std::string privateKey = Expected::Get().Text("node_private_key_base64");
  std::string publicKey = Expected::Get().Text("node_public_key_base64");
  std::string fingerprint = Expected::Get().Text("node_fingerprint_hex");
  // Order, indentation and the final newline matter here: the first test compares this text with a
  // newly written file byte for byte.
  std::string Text() const {
    return "{\n  \"version\": " + version + ",\n  \"curve\": " + curve +
           ",\n  \"privateKeyBase64\": \"" + privateKey + "\",\n  \"publicKeyBase64\": \"" +
           publicKey + "\",\n  \"fingerprintHex\": \"" + fingerprint + "\"\n}\n";
  }
};

// Starts with neither the file nor its folders, so the load has to make both, and then loads once
// more to show that the second call reads the key instead of making another.
TEST(NodeIdentityFile, MissingFileCreatesASecuredOne) {
  TempDir dir;
  const std::string path = dir.File("home/.quarvel/relay/node_identity.json");
  // The blanks and the newline around the path must be trimmed; Path() below has to give the bare
  // path.
  auto store = LoadOrCreateNodeIdentityStore("  " + path + "\n");
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_EQ((*store)->Path(), path);
  EXPECT_EQ(modeOf(dir.File("home/.quarvel/relay")), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  auto current = (*store)->Current();
  ASSERT_TRUE(current);
  // A reference into the identity that current holds, so current has to stay in scope while id is
  // used.
  const NodeIdentity& id = **current;
  // An uncompressed P-256 point: one prefix byte and two coordinates of 32 bytes, 1 + 32 + 32 =
  // 65.
  EXPECT_EQ(id.PublicKey.size(), 65u);
  EXPECT_EQ(id.Fingerprint, crypto::Sha256(id.PublicKey));

  // Exactly the five keys in order, two-space indentation, one newline at the end.
  fileFields want;
  // The key is new on each run, so the expected text is built from the identity in memory; this
  // also shows that memory and file hold the same key.
  want.privateKey = crypto::Base64Encode(crypto::Base64::kRawStd, id.PrivateKey.Scalar());
  want.publicKey = crypto::Base64Encode(crypto::Base64::kRawStd, id.PublicKey);
  want.fingerprint = FingerprintHex(id.Fingerprint);
  // Unpadded base64 lengths: 32 bytes are 10 groups of three (40 characters) and 2 bytes over (3
  // more), so 43; 65 bytes are 21 groups (84) and 2 over, so 87. The fingerprint is 32 bytes in
  // hex, so 64.
  EXPECT_EQ(want.privateKey.size(), 43u);
  EXPECT_EQ(want.publicKey.size(), 87u);
  EXPECT_EQ(want.fingerprint.size(), 64u);
  EXPECT_EQ(ReadAll(path), want.Text());

  // Had this call made a new identity, its public key would differ from the first. The folder
  // listing below also shows that no temporary file was left behind.
  auto again = LoadOrCreateNodeIdentity(path);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->PublicKey, id.PublicKey);
  EXPECT_EQ((*again)->Fingerprint, id.Fingerprint);
  EXPECT_EQ(ListDir(dir.File("home/.quarvel/relay")),
            std::vector<std::string>{"node_identity.json"});
}

// A file system whose reads of one path fail as an unreadable file's would.
class unreadableFS : public platform::ForwardingFileSystem {
 public:
  // Fails with EACCES for whichever path it is given. The operation and path passed here come back
  // in the message that UnreadableFilesAndPathsAreErrors expects.
  util::Result<std::string> ReadFile(const std::string& path) override {
    return util::Fail(util::Error::FromErrno(EACCES, "open", path));
  }
};

// Opens one damaged file per round and checks three things: the error, the file's bytes and the
// folder's listing. A load that took a damaged file for a missing one would write a new key over
// it, and the old identity would be lost.
TEST(NodeIdentityFile, BrokenFilesAreRefusedAndLeftInPlace) {
  struct Case {
    std::string name;
    // Gets a fresh fileFields with valid values. It is null in the raw rows, whose content is
    // given directly and for which it is not called.
    std::function<void(fileFields&)> change;
    std::string error;  // a text ending in ": " is a prefix
  };
  // The messages also pin which check refuses a file. A "=" added to the 43 characters at offsets
  // 0 to 42 is reported at byte 43, and a "-" put at offset 5 at byte 5. The public key is
  // compared as text, so padding there is a metadata mismatch and no decoding error.
  const std::vector<Case> cases = {
      {"curve in lower case", [](fileFields& f) { f.curve = "\"p-256\""; },
       "unsupported node identity format"},
      {"curve with a blank", [](fileFields& f) { f.curve = "\"P-256 \""; },
       "unsupported node identity format"},
      {"version 2", [](fileFields& f) { f.version = "2"; }, "unsupported node identity format"},
      {"version as text", [](fileFields& f) { f.version = "\"1\""; }, "parse node identity: "},
      {"private key with padding", [](fileFields& f) { f.privateKey += "="; },
       "decode node private key: illegal base64 data at input byte 43"},
      {"private key in the URL-safe alphabet", [](fileFields& f) { f.privateKey[5] = '-'; },
       "decode node private key: illegal base64 data at input byte 5"},
      {"31-byte private key",
       [](fileFields& f) {
         // 31 bytes make well-formed base64 of 42 characters, so decoding succeeds and the length
         // check has to refuse the key.
         f.privateKey = crypto::Base64Encode(crypto::Base64::kRawStd, std::string(31, '\x11'));
       },
       "parse node private key: invalid p256 private key length"},
      {"zero private key",
       [](fileFields& f) {
         // The right length, so the range check must catch it: a P-256 private key lies between 1
         // and the group order less one.
         f.privateKey = crypto::Base64Encode(crypto::Base64::kRawStd, std::string(32, '\0'));
       },
       "parse node private key: p256 private key out of range"},
      {"fingerprint in upper case",
       [](fileFields& f) {
         // The same fingerprint value, but the text differs: the comparison is exact, with no
         // folding of case.
         for (auto& c : f.fingerprint) c = static_cast<char>(std::toupper(c));
       },
       "node identity public metadata mismatch"},
      {"public key of another key",
       [](fileFields& f) {
         // A well-formed public key that does not belong to the private key in the file; it is
         // found by comparing it with the key derived from the private one.
         f.publicKey = crypto::Base64Encode(crypto::Base64::kRawStd,
                                            Expected::Get().Bytes("device_identity_public"));
       },
       "node identity public metadata mismatch"},
      {"public key with padding", [](fileFields& f) { f.publicKey += "="; },
       "node identity public metadata mismatch"},
  };
  // The spoiled files come first, in the order of cases, followed by the raw ones; errorOf depends
  // on that order.
  std::vector<std::pair<std::string, std::string>> files;  // name, content
  for (const auto& c : cases) {
    fileFields f;
    c.change(f);
    files.emplace_back(c.name, f.Text());
  }
  const std::string whole = fileFields().Text();
  // These rows supply the expected errors, while the contents are added to files below; both lists
  // must keep the same order.
  const std::vector<Case> raw = {{"cut in half", nullptr, "parse node identity: "},
                                 {"empty", nullptr, "parse node identity: "},
                                 {"not JSON", nullptr, "parse node identity: "}};
  // Cutting at half the length drops the closing brace, so the JSON cannot be complete.
  files.emplace_back("cut in half", whole.substr(0, whole.size() / 2));
  files.emplace_back("empty", "");
  files.emplace_back("not JSON", "node key\n");
  // Maps an index in files back to its table. With 11 rows in cases, index 10 is the last of them
  // and index 11 becomes raw[0], the file cut in half.
  auto errorOf = [&](size_t i) {
    return i < cases.size() ? cases[i].error : raw[i - cases.size()].error;
  };

  for (size_t i = 0; i < files.size(); ++i) {
    const auto& [name, content] = files[i];
    // A new folder for each file, so the listing below shows what this one load left behind.
    TempDir dir;
    const std::string path = dir.Write("relay/node_identity.json", content);
    // What start-up opens: the store refuses the file and does not replace it.
    auto got = LoadOrCreateNodeIdentityStore(path);
    ASSERT_FALSE(got) << name;
    const std::string want = errorOf(i);
    if (want.ends_with(": "))
      EXPECT_TRUE(got.error().Message().starts_with(want)) << name << ": " << got.error().Message();
    else
      EXPECT_EQ(got.error().Message(), want) << name;
    EXPECT_EQ(ReadAll(path), content) << name << ": the file must stay as it was";
    EXPECT_EQ(ListDir(dir.File("relay")), std::vector<std::string>{"node_identity.json"}) << name;
  }

  // The file as written loads; so it was each change above that was refused.
  TempDir dir;
  auto good = LoadOrCreateNodeIdentity(dir.Write("relay/node_identity.json", whole));
  ASSERT_TRUE(good) << good.error().Message();
  // The vectors hold this public key in hex on its own, so the check does not rest on the base64
  // text that was just loaded.
  EXPECT_EQ(ToHex((*good)->PublicKey), Expected::Get().Text("node_identity_public"));
}

// A path that exists but cannot be read must give an error, not a new identity: creation is for a
// missing file alone. Blank paths and missing private keys are refused with messages of their own.
TEST(NodeIdentityFile, UnreadableFilesAndPathsAreErrors) {
  TempDir dir;
  const std::string path = dir.Write("relay/node_identity.json", fileFields().Text());
  unreadableFS fs;
  // The file on disk is whole and readable; the failure comes from fs alone.
  auto got = LoadOrCreateNodeIdentity(path, fs);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "read node identity: open " + path + ": permission denied");
  // Reads past fs, straight from the disk, to show that the refused load did not write either.
  EXPECT_EQ(ReadAll(path), fileFields().Text());

  // A folder where the file should be is no missing file either.
  const std::string folder = dir.File("relay/folder");
  // The inner folder serves as a marker: if the load had replaced the folder or put a file into
  // it, the listing below would differ.
  ASSERT_TRUE(platform::MkdirAll(folder + "/inner"));
  auto asFolder = LoadOrCreateNodeIdentity(folder);
  ASSERT_FALSE(asFolder);
  EXPECT_TRUE(asFolder.error().Message().starts_with("read node identity: "))
      << asFolder.error().Message();
  EXPECT_EQ(ListDir(folder), std::vector<std::string>{"inner"});

  // The path is trimmed before it is checked, so one made of blanks gives the same error as an
  // empty one.
  for (std::string blank : {"", "   ", "\t\n"}) {
    auto none = LoadOrCreateNodeIdentityStore(blank);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), "node identity path is required");
  }
  // A null identity has to come back as an error, as does signing with a default NodeIdentity,
  // which holds no private key.
  EXPECT_EQ(SaveNodeIdentity(dir.File("x.json"), nullptr).error().Message(),
            "node identity private key is required");
  EXPECT_EQ(NodeIdentity{}.SignTranscript("t").error().Message(),
            "node identity private key is required");
}

// Separates the two ways a check can turn out badly: input of the wrong form is an error, while a
// well-formed signature that does not match is a successful call whose result is false.
TEST(NodeSignatures, RawFormChecks) {
  const auto& e = Expected::Get();
  const std::string pub = e.Bytes("node_identity_public");
  const std::string transcript = e.Bytes("pairing_transcript");
  const std::string sig = e.Bytes("node_signature");
  // The order of the P-256 group as 32 bytes; a valid r or s is at least 1 and below it.
  const std::string order = quarvel::testing::VectorHex(
      "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  struct Case {
    std::string name, key, transcript, signature;
    bool valid;
    // Empty when the call must succeed, and then valid is the expected verdict; otherwise the
    // exact message, and valid is not looked at.
    std::string error;
  };
  // A signature is r in bytes 0 to 31 and s in bytes 32 to 63, so the rows swap one half at a
  // time. An r equal to the order gives false, but a zero r or s is an error. The DER row has 8
  // bytes and stops at the length check. The key off the curve differs in the last bit of y, so
  // its length and prefix still pass.
  const std::vector<Case> cases = {
      {"valid", pub, transcript, sig, true, ""},
      {"another transcript", pub, transcript + "x", sig, false, ""},
      {"another key", e.Bytes("device_identity_public"), transcript, sig, false, ""},
      {"s changed", pub, transcript, sig.substr(0, 63) + static_cast<char>(sig[63] ^ 1), false, ""},
      {"r at the group order", pub, transcript, order + sig.substr(32), false, ""},
      {"63 bytes", pub, transcript, sig.substr(0, 63), false, "invalid p256 signature length"},
      {"65 bytes", pub, transcript, sig + "\x01", false, "invalid p256 signature length"},
      {"DER form", pub, transcript, std::string("\x30\x06\x02\x01\x01\x02\x01\x01", 8), false,
       "invalid p256 signature length"},
      {"64 zero bytes", pub, transcript, std::string(64, '\0'), false,
       "invalid p256 signature scalar"},
      {"zero r", pub, transcript, std::string(32, '\0') + sig.substr(32), false,
       "invalid p256 signature scalar"},
      {"zero s", pub, transcript, sig.substr(0, 32) + std::string(32, '\0'), false,
       "invalid p256 signature scalar"},
      {"compressed key", "\x02" + pub.substr(1, 32), transcript, sig, false,
       "parse node public key: invalid p256 public key length"},
      {"key off the curve", pub.substr(0, 64) + static_cast<char>(pub[64] ^ 1), transcript, sig,
       false, "parse node public key: p256 public key is not a point on the curve"},
  };
  for (const auto& c : cases) {
    auto got = VerifyNodeSignature(c.key, c.transcript, c.signature);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.valid) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
}

// NIST's ECDSA signature verification vectors for P-256 with SHA-256: the message is the
// transcript, the signature the raw r||s, each verdict as the file lists it.
TEST(NodeSignatures, SigVerVectorsThroughTheRawPath) {
  auto records = quarvel::testing::ParseVectorRecords(quarvel::testing::ReadVectorFile(
      QUARVEL_CRYPTO_VECTORS, "asymmetric/ECDSA/FIPS_186-3/SigVer.rsp"));
  int valid = 0, invalid = 0;
  for (const auto& r : records) {
    auto section = r.headers.find("section");
    // The file also holds other sections; only records under this exact heading fit the 32-byte
    // fields built below.
    if (section == r.headers.end() || section->second != "P-256,SHA-256") continue;
    using quarvel::testing::VectorHexPadded;
    // Padding to 32 bytes keeps the key at 65 bytes and the signature at 64 even where the file
    // gives a shorter number.
    const std::string key =
        "\x04" + VectorHexPadded(r.Get("Qx"), 32) + VectorHexPadded(r.Get("Qy"), 32);
    const std::string sig = VectorHexPadded(r.Get("R"), 32) + VectorHexPadded(r.Get("S"), 32);
    // Only the first letter decides, so any text after it plays no part.
    const bool want = r.Get("Result").starts_with("P");
    auto got = VerifyNodeSignature(key, quarvel::testing::VectorHex(r.Get("Msg")), sig);
    // A changed public key may leave the curve: that is refused at the key, also a "false".
    const bool verdict = got && *got;
    EXPECT_EQ(verdict, want) << "line " << r.line << " (" << r.Get("Result") << ")";
    // An error is accepted only where the vector expects a failure; for a valid record it would
    // mean that good input was refused.
    if (!got) {
      EXPECT_FALSE(want) << "line " << r.line << ": " << got.error().Message();
    }
    (want ? valid : invalid)++;
  }
  // Without these counts a changed section name or an empty record list would let the test pass
  // with nothing checked. Both verdicts must occur, or a verifier with one fixed answer could
  // pass.
  EXPECT_EQ(valid + invalid, 15);
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
}

// Fails a save in the middle of the write and then repeats it without the fault. It starts from a
// file of mode 0644 in a folder of mode 0755, so the second save must also narrow both.
TEST(NodeIdentityDurability, ASaveThatFailsHalfWayKeepsTheOldFile) {
  TempDir dir;
  const std::string path = dir.File("relay/node_identity.json");
  auto old = LoadOrCreateNodeIdentity(path);
  ASSERT_TRUE(old);
  // A file left with a wider mode by some earlier program.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir.File("relay").c_str(), 0755), 0);
  const std::string before = ReadAll(path);

  faultyFS fs;
  // The write stops part-way, as on a full disk, so a save that wrote straight into the old file
  // would leave it cut short.
  fs.fail = faultyFS::Step::kWriteHalf;
  auto next = GenerateNodeIdentity();
  ASSERT_TRUE(next);
  auto st = SaveNodeIdentity(path, *next, fs);
  ASSERT_FALSE(st);
  // rfind with position 0 can match only at the start, so a result of 0 means that the message
  // begins with this prefix.
  EXPECT_EQ(st.error().Message().rfind("write node identity: ", 0), 0u) << st.error().Message();
  EXPECT_EQ(ReadAll(path), before);
  // Loading as well as comparing bytes shows that the file left behind still passes the identity
  // checks, and the listing shows that the partial file was removed.
  auto loaded = LoadNodeIdentity(path);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ((*loaded)->PublicKey, (*old)->PublicKey);
  EXPECT_EQ(ListDir(dir.File("relay")), std::vector<std::string>{"node_identity.json"});
  EXPECT_TRUE(allWithin0600(fs.modes)) << "the new key was in a file wider than 0600";

  // The same save without the fault replaces the file whole, 0600 in a 0700 folder.
  fs.fail = faultyFS::Step::kNone;
  // Drops the modes seen during the failed save, so the next check speaks for the second save
  // alone.
  fs.modes.clear();
  ASSERT_TRUE(SaveNodeIdentity(path, *next, fs));
  EXPECT_TRUE(allWithin0600(fs.modes));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir.File("relay")), 0700u);
  // Loaded from disk again, so this proves that the new key reached the file.
  EXPECT_EQ((*LoadNodeIdentity(path))->PublicKey, (*next)->PublicKey);
  EXPECT_EQ(ListDir(dir.File("relay")), std::vector<std::string>{"node_identity.json"});
}

// Fails each step of a rotation in turn. Memory and file must both keep the old identity: a store
// that took the new key before the save succeeded would use a key that a restart could not load.
TEST(NodeIdentityDurability, AFailedRotateKeepsTheOldIdentity) {
  struct Case {
    std::string name;
    faultyFS::Step step;
    std::string error;  // prefix
  };
  // The prefix tells which step failed, so a row cannot pass because of an error from some other
  // step.
  const std::vector<Case> cases = {
      {"folder not writable", faultyFS::Step::kCreate, "write node identity: open "},
      {"disk full half-way", faultyFS::Step::kWriteHalf, "write node identity: "},
      {"flush fails", faultyFS::Step::kSync, "write node identity: sync file: "},
      {"rename fails", faultyFS::Step::kRename, "write node identity: rename "},
      {"folder mode cannot be set", faultyFS::Step::kSecureFolder,
       "secure node identity directory: open "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.File("relay/node_identity.json");
    // Declared before the store, and so destroyed after it: the store keeps using this file system
    // when it rotates.
    faultyFS fs;
    auto store = LoadOrCreateNodeIdentityStore(path, fs);
    ASSERT_TRUE(store) << store.error().Message();
    auto before = (*store)->Current();
    ASSERT_TRUE(before);
    const std::string file = ReadAll(path);

    // Set after the store has been opened, since creating the first identity goes through the same
    // steps and would fail too.
    fs.fail = c.step;
    auto rotated = (*store)->Rotate();
    ASSERT_FALSE(rotated) << c.name;
    EXPECT_TRUE(rotated.error().Message().starts_with(c.error))
        << c.name << ": " << rotated.error().Message();
    auto after = (*store)->Current();
    ASSERT_TRUE(after);
    // These are pointers, so equality means that the very same identity object is still held.
    EXPECT_EQ(*after, *before) << c.name;
    EXPECT_EQ(ReadAll(path), file) << c.name;
    EXPECT_EQ(ListDir(dir.File("relay")), std::vector<std::string>{"node_identity.json"}) << c.name;

    // Once the fault is gone, a rotation replaces both.
    fs.fail = faultyFS::Step::kNone;
    // The failed attempt must not leave the store stuck: the same store rotates again and moves
    // memory and file on together.
    auto next = (*store)->Rotate();
    ASSERT_TRUE(next) << c.name;
    EXPECT_NE((*next)->PublicKey, (*before)->PublicKey);
    EXPECT_EQ(*(*store)->Current(), *next);
    EXPECT_EQ((*LoadNodeIdentity(path))->PublicKey, (*next)->PublicKey);
  }
}

// Four threads rotate three times each, 12 rotations in all, with reads in between. If saving the
// file and replacing the held identity were not one step under a lock, one thread's key could end
// up in the file and another's in memory.
TEST(NodeIdentityStore, ConcurrentRotationsLeaveMemoryAndFileAgreeing) {
  TempDir dir;
  const std::string path = dir.File("relay/node_identity.json");
  auto store = LoadOrCreateNodeIdentityStore(path);
  ASSERT_TRUE(store);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Captures the store by reference, which holds because each thread is joined before the test
    // ends.
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE((*store)->Rotate());
        EXPECT_TRUE((*store)->Current());
      }
    });
  }
  // Memory and file are compared after the joins; during a rotation the two may differ for a
  // moment.
  for (auto& t : threads) t.join();
  // The last rotation to take the lock wrote the file and is the one held.
  auto held = (*store)->Current();
  ASSERT_TRUE(held);
  auto onDisk = LoadNodeIdentity(path);
  ASSERT_TRUE(onDisk);
  EXPECT_EQ((*onDisk)->PublicKey, (*held)->PublicKey);
  EXPECT_EQ(ListDir(dir.File("relay")), std::vector<std::string>{"node_identity.json"});
}

}  // namespace
}  // namespace quarvel::relay::e2ee
