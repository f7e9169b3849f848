/*
 * Tests the stream codec through an agent and a phone that hold mirrored keys, so that what one
 * end seals the other must open. The tests walk the path of an envelope: field checks, replay
 * window, base64 decoding, opening, and only then the recording of its counter. Many of them make
 * a decode fail and then show that the genuine envelope still opens, which holds only if failures
 * leave the receiver's state alone. The replay window and the per-direction cipher are also driven
 * directly, the cipher against the one-shot Encrypt and Decrypt.
 */
#include "relay/e2ee/stream_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "relay/e2ee/constants.h"
#include "relay/e2ee/errors.h"
#include "relay/e2ee/tunnel.h"

namespace quarvel::relay::e2ee {
namespace {

// The two keys differ, so a codec that used the wrong one for a direction could not open its
// peer's messages.
const TrafficKeys kKeys{std::string(32, '\x11'), std::string(32, '\x22')};

struct CodecPair {
  std::unique_ptr<QuarvelStreamCodec> agent, phone;
};

// The ids must be equal on both ends, while the keys are crossed: the phone sends with
// ClientToAgent and receives with AgentToClient, the mirror of what the agent's constructor picks
// from the same TrafficKeys.
CodecPair newPair() {
  auto agent = NewAgentQuarvelStreamCodec("sess", "client", "hs", &kKeys);
  auto phone = NewQuarvelStreamCodec("sess", "client", "hs", kKeys.ClientToAgent,
                                     kKeys.AgentToClient, kDirectionClientToAgent);
  // EXPECT rather than ASSERT, because gtest's fatal assertions return void and cannot stand in a
  // function that returns a value.
  EXPECT_TRUE(agent && phone);
  return {std::move(*agent), std::move(*phone)};
}

// Takes the stream's next counter on each call, so the order of calls in a test decides the
// counters. The message id is the same for every envelope; replay refusal goes by stream and
// counter, not by this id.
RelayForwardFrame mustEncode(QuarvelStreamCodec& c, uint64_t stream, std::string_view text) {
  auto env = c.EncodeStream(stream, "msg_x", text);
  EXPECT_TRUE(env) << env.error().Message();
  return *env;
}

TEST(QuarvelStreamCodec, ConstructorChecks) {
  struct Case {
    std::string session, send, recv, dir, message;
  };
  const std::string k(32, 'k');
  // The first four rows each break one argument: the direction, the send key one byte short, the
  // receive key empty, the session id blank though not empty. The last row breaks three at once,
  // and its message shows which check wins.
  const std::vector<Case> cases = {
      {"s", k, k, "sideways", "invalid e2ee direction"},
      {"s", std::string(31, 'k'), k, "agent_to_client", "invalid e2ee key length"},
      {"s", k, "", "client_to_agent", "invalid e2ee key length"},
      {" ", k, k, "client_to_agent",
       "quarvel e2ee stream session, client, and handshake ids are required"},
      {"", "", k, "bad", "invalid e2ee direction"},  // direction first
  };
  for (const auto& c : cases) {
    auto got = NewQuarvelStreamCodec(c.session, "c", "h", c.send, c.recv, c.dir);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().Message(), c.message);
  }
  EXPECT_TRUE(NewQuarvelStreamCodec("s", "c", "h", k, k, "agent_to_client"));
  // Null keys have their own message, distinct from the key length error that an empty key gives.
  auto none = NewAgentQuarvelStreamCodec("s", "c", "h", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "quarvel e2ee stream keys are required");
  auto agent = NewAgentQuarvelStreamCodec("s", "c", "h", &kKeys);
  ASSERT_TRUE(agent);
  EXPECT_EQ((*agent)->SendDir(), "agent_to_client");
  EXPECT_EQ((*agent)->ReceiveDir(), "client_to_agent");
}

TEST(QuarvelStreamCodec, CountersPerStreamAndEnvelopeFields) {
  auto p = newPair();
  std::vector<uint64_t> counters;
  for (int i = 0; i < 3; ++i) counters.push_back(mustEncode(*p.agent, 1, "{}").Counter);
  // Stream 1 has already used 0, 1 and 2 here, yet stream 7 must start at 0, since each stream
  // counts by itself.
  const RelayForwardFrame first7 = mustEncode(*p.agent, 7, "x");
  EXPECT_EQ(counters, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(first7.Counter, 0u);
  EXPECT_EQ(first7.StreamID, 7u);
  EXPECT_EQ(first7.Type, "relay.forward");
  EXPECT_EQ(first7.Version, 1);
  EXPECT_EQ(first7.SessionID, "sess");
  EXPECT_EQ(first7.ClientID, "client");
  EXPECT_EQ(first7.HandshakeID, "hs");
  EXPECT_EQ(first7.Direction, "agent_to_client");
  EXPECT_EQ(first7.MessageID, "msg_x");
  EXPECT_EQ(first7.ContentType, "quarvel.ws.v1");
  EXPECT_EQ(first7.Encryption, kCryptoSuite);
  EXPECT_EQ(first7.PayloadEncoding, "base64url");
  auto sealed = crypto::Base64Decode(crypto::Base64::kRawURL, first7.Payload);
  ASSERT_TRUE(sealed);
  // One byte of plaintext plus the 16-byte GCM tag. The exact size also shows that no nonce
  // travels inside the payload.
  EXPECT_EQ(sealed->size(), 1u + 16u);

  // Failed encodes do not advance the counter.
  auto zero = p.agent->EncodeStream(0, "m", "x");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "quarvel e2ee stream id is required");
  auto blankID = p.agent->EncodeStream(1, " \t", "x");
  ASSERT_FALSE(blankID);
  EXPECT_EQ(blankID.error().Message(), "quarvel e2ee stream message id is required");
  // Stream 1 last used counter 2 before the refused encodes. Had the blank message id used up a
  // counter, this would be 4 instead of 3.
  EXPECT_EQ(mustEncode(*p.agent, 1, "{}").Counter, 3u);

  // This envelope carries counter 4 and is the first one the phone sees. A receiver accepts
  // whatever counter comes first, so the four it never got do not matter.
  auto plain = p.phone->Decode(*p.agent->Encode("m", R"({"type":"hello"})"));
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(*plain, R"({"type":"hello"})");
}

TEST(QuarvelStreamCodec, DecodeChecksInOrder) {
  auto p = newPair();
  const RelayForwardFrame good = mustEncode(*p.agent, 1, "hello");
  struct Case {
    std::string name;
    std::function<void(RelayForwardFrame&)> change;
    std::string message;
  };
  // Each row changes a valid envelope and names the check that must catch it. "hello" seals to 5 +
  // 16 = 21 bytes, which is 28 characters of unpadded base64url, so the added "=" is reported at
  // offset 28. Counter 5 is new to the replay window and passes it; the envelope fails only on
  // opening, because the counter is bound into the sealing.
  const std::vector<Case> cases = {
      {"type", [](auto& e) { e.Type = "relay.ping"; }, "invalid quarvel e2ee relay frame"},
      {"version", [](auto& e) { e.Version = 2; }, "invalid quarvel e2ee relay frame"},
      {"session", [](auto& e) { e.SessionID = "other"; }, "invalid quarvel e2ee routing"},
      {"client", [](auto& e) { e.ClientID = ""; }, "invalid quarvel e2ee routing"},
      {"echo of the own direction", [](auto& e) { e.Direction = "client_to_agent"; },
       "invalid quarvel e2ee routing"},
      {"content type", [](auto& e) { e.ContentType = "text"; },
       "invalid quarvel e2ee content metadata"},
      {"encryption none", [](auto& e) { e.Encryption = "none"; },
       "invalid quarvel e2ee content metadata"},
      {"payload encoding", [](auto& e) { e.PayloadEncoding = "base64"; },
       "invalid quarvel e2ee content metadata"},
      {"stream 0", [](auto& e) { e.StreamID = 0; }, "invalid quarvel e2ee stream metadata"},
      {"handshake", [](auto& e) { e.HandshakeID = "hs2"; }, "invalid quarvel e2ee stream metadata"},
      {"blank message id", [](auto& e) { e.MessageID = " "; },
       "invalid quarvel e2ee payload metadata"},
      {"blank payload", [](auto& e) { e.Payload = ""; }, "invalid quarvel e2ee payload metadata"},
      {"padded payload", [](auto& e) { e.Payload += "="; },
       "decode quarvel e2ee payload: illegal base64 data at input byte 28"},
      {"moved counter", [](auto& e) { e.Counter = 5; },
       "aes-gcm decrypt: message authentication failed"},
      // Routing mismatch is checked before stream metadata, and both before the payload.
      {"two faults", [](auto& e) { e.StreamID = 0, e.SessionID = "x", e.Payload = ""; },
       "invalid quarvel e2ee routing"},
  };
  // All rows share one phone codec and start from the same envelope. A row that wrongly recorded
  // its counter would make the final decode of the original fail as a replay.
  for (const auto& c : cases) {
    RelayForwardFrame env = good;
    c.change(env);
    auto got = p.phone->DecodeStream(env);
    ASSERT_FALSE(got) << c.name;
    // Only the start of the message is compared, so an error may carry further detail after the
    // expected words.
    EXPECT_EQ(got.error().Message().substr(0, c.message.size()), c.message) << c.name;
  }
  // None of the failures left a trace: the original still opens.
  EXPECT_EQ(p.phone->ReceiveStreamCount(), 0u);
  auto opened = p.phone->DecodeStream(good);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(*opened, "hello");
}

TEST(QuarvelStreamCodec, RefusesReplays) {
  auto p = newPair();
  const RelayForwardFrame env1 = mustEncode(*p.agent, 1, "a");
  const RelayForwardFrame env2 = mustEncode(*p.agent, 2, "b");
  ASSERT_TRUE(p.phone->DecodeStream(env1));
  auto again = p.phone->DecodeStream(env1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "e2ee replay detected");
  // The same counter on another stream is its own message.
  EXPECT_EQ(env2.Counter, env1.Counter);
  // Both envelopes carry counter 0. The replay window is kept per stream, so accepting it on
  // stream 1 does not use it up on stream 2.
  auto other = p.phone->DecodeStream(env2);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "b");

  // A tampered envelope fails to open and leaves its counter free for the genuine one.
  RelayForwardFrame genuine = mustEncode(*p.agent, 1, "payload");
  RelayForwardFrame tampered = genuine;
  auto bytes = *crypto::Base64Decode(crypto::Base64::kRawURL, tampered.Payload);
  // One flipped bit keeps the payload valid base64url once it is encoded again, so the envelope
  // gets past decoding and is refused by the GCM tag.
  bytes[0] ^= 1;
  tampered.Payload = crypto::Base64Encode(crypto::Base64::kRawURL, bytes);
  auto bad = p.phone->DecodeStream(tampered);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "aes-gcm decrypt: message authentication failed");
  EXPECT_TRUE(p.phone->DecodeStream(genuine));
}

TEST(QuarvelStreamCodec, DecodeIsForTheApplicationStreamOnly) {
  auto p = newPair();
  const RelayForwardFrame on2 = mustEncode(*p.agent, 2, R"({"a":1})");
  auto viaDecode = p.phone->Decode(on2);
  ASSERT_FALSE(viaDecode);
  EXPECT_EQ(viaDecode.error().Message(), "invalid quarvel e2ee stream metadata");
  // Decode's refusal came before the counter was recorded, so the same envelope is still new to
  // DecodeStream.
  EXPECT_TRUE(p.phone->DecodeStream(on2));

  struct Msg {
    std::string type;
    int64_t n = 0;
    static constexpr auto JsonFields() {
      using namespace util::json;
      return std::tuple{Field("type", &Msg::type), Field("n", &Msg::n)};
    }
  };
  Msg m;
  ASSERT_TRUE(p.phone->DecodeJSON(m, mustEncode(*p.agent, 1, R"({"type":"x","n":4})")));
  EXPECT_EQ(m.type, "x");
  EXPECT_EQ(m.n, 4);
  // A newly sealed envelope that opens normally; the failure comes from the JSON step, where a
  // string does not fit the integer field.
  EXPECT_FALSE(p.phone->DecodeJSON(m, mustEncode(*p.agent, 1, R"({"n":"four"})")));
}

// Counters are sealed in order here but may be opened in any order the window allows.
TEST(QuarvelStreamCodec, ReplayWindowAcceptsReorderingOnce) {
  auto p = newPair();
  std::vector<RelayForwardFrame> sent;
  for (int i = 0; i < 4; ++i) sent.push_back(mustEncode(*p.agent, 1, std::to_string(i)));
  // Counter 1 arrives after 2 and so lies below the highest, but it is inside the window and
  // unmarked, which makes it new.
  for (int i : {0, 2, 1, 3}) {
    auto got = p.phone->DecodeStream(sent[i]);
    ASSERT_TRUE(got) << i << ": " << got.error().Message();
    EXPECT_EQ(*got, std::to_string(i));
  }
  // The second round covers both kinds of repeat: 3 is the highest counter itself, the others are
  // marked bits below it.
  for (int i : {3, 0, 1, 2}) {
    auto got = p.phone->DecodeStream(sent[i]);
    ASSERT_FALSE(got) << i;
    EXPECT_EQ(got.error().Message(), "e2ee replay detected");
  }
}

TEST(ReplayWindow, RefusesRepeatsAndCountersOlderThanTheWindow) {
  constexpr uint64_t W = ReplayWindow::kWindow;
  struct Case {
    std::string name;
    std::vector<uint64_t> accepted;
    uint64_t counter;
    bool fresh;
  };
  // With W = 65536 and W + 5 = 65541 as the highest, counters up to 65541 - 65536 = 5 are too old
  // and 6 is the oldest that can still be new. Counter 10 is 65531 below that highest, so its mark
  // is still held. The last row checks that the arithmetic does not wrap at the largest 64-bit
  // value.
  const std::vector<Case> cases = {
      {"first counter may be anything", {}, 123456789, true},
      {"a gap below the highest", {0, 5}, 3, true},
      {"repeat of the highest", {0, 5}, 5, false},
      {"repeat inside the window", {10, W + 5}, 10, false},
      {"oldest counter inside the window", {W + 5}, 6, true},
      {"one below the window", {W + 5}, 5, false},
      // Never accepted, but too old to tell: refused rather than risk a second acceptance.
      {"never seen, far below", {1, 2 * W}, 3, false},
      {"after a jump beyond the window", {7, 7 + 3 * W}, 7 + 3 * W - 1, true},
      {"top of the 64-bit range", {UINT64_MAX - 1}, UINT64_MAX, true},
  };
  for (const auto& c : cases) {
    ReplayWindow w;
    for (uint64_t a : c.accepted) {
      // Accept expects a counter that Fresh has just approved, so the setup keeps the order of
      // calls the codec needs.
      ASSERT_TRUE(w.Fresh(a)) << c.name;
      w.Accept(a);
    }
    EXPECT_EQ(w.Fresh(c.counter), c.fresh) << c.name;
  }
}

// A million counters go round the 65536-bit bitmap more than 15 times, so a bit left over from an
// earlier round would show up as a false replay.
TEST(QuarvelStreamCodec, ReplayStateStaysFlatOverAMillionMessages) {
  auto p = newPair();
  size_t afterFirst = 0;
  for (int i = 0; i < 1'000'000; ++i) {
    // An empty plaintext still seals to the 16-byte tag, so the payload is not blank and passes
    // the metadata check.
    auto env = p.agent->EncodeStream(1, "m", "");
    ASSERT_TRUE(env);
    ASSERT_TRUE(p.phone->DecodeStream(*env));
    // Measured after the first message, because a stream's window exists only once an envelope on
    // it has opened.
    if (i == 0) afterFirst = p.phone->ReplayStateBytes();
  }
  EXPECT_EQ(p.phone->ReplayStateBytes(), afterFirst);
  // The bitmap takes 65536 / 8 = 8192 bytes, so one stream fits under this bound with room for the
  // other fields.
  EXPECT_LE(afterFirst, 16u * 1024);
}

TEST(QuarvelStreamCodec, ForgedStreamsLeaveNoStateAndStreamsAreBounded) {
  auto p = newPair();
  // Envelopes that never open, on a million stream ids: a payload that is not base64url, and
  // (fewer, opening costs more) a genuine payload moved to another stream.
  RelayForwardFrame forged = mustEncode(*p.agent, 1, "x");
  const std::string genuine = forged.Payload;
  forged.Payload = "!!";
  for (uint64_t id = 2; id < 1'000'002; ++id) {
    forged.StreamID = id;
    ASSERT_FALSE(p.phone->DecodeStream(forged));
  }
  // This payload decodes, so these attempts reach the cipher. They fail there because the stream
  // id is bound into the sealing, and they too must leave no window behind.
  forged.Payload = genuine;
  for (uint64_t id = 2; id < 10'002; ++id) {
    forged.StreamID = id;
    ASSERT_FALSE(p.phone->DecodeStream(forged));
  }
  EXPECT_EQ(p.phone->ReceiveStreamCount(), 0u);

  // Fills the table with exactly 1024 opened streams. Stream 5000 is then the 1025th and is
  // refused by the receiver, although the sender seals it without complaint.
  for (uint64_t id = 1; id <= QuarvelStreamCodec::kMaxReceiveStreams; ++id)
    ASSERT_TRUE(p.phone->DecodeStream(mustEncode(*p.agent, id, "x"))) << id;
  auto past = p.phone->DecodeStream(mustEncode(*p.agent, 5000, "x"));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().Message(), "quarvel e2ee stream limit exceeded");
  // Streams already kept go on.
  EXPECT_TRUE(p.phone->DecodeStream(mustEncode(*p.agent, 3, "y")));
}

}  // namespace
}  // namespace quarvel::relay::e2ee

namespace quarvel::relay::e2ee {
namespace {

// The codec's per-direction cipher gives Encrypt's bytes and Decrypt's results and errors,
// also when its buffers are reused across messages of other sizes.
TEST(DirectionCipher, MatchesEncryptAndDecryptWithReusedBuffers) {
  const std::string key(32, '\x5a');
  // The stream and counter here are placeholders: SealInto and OpenInPlace take the real ones on
  // each call. The long session id keeps the associated data from fitting a small inline string.
  const FrameContext fixed{"sess-long-enough-to-leave-the-short-string-buffer", "client-7", "hs-9",
                           std::string(kDirectionAgentToClient), 0, 0};
  auto cipher = DirectionCipher::New(key, fixed);
  ASSERT_TRUE(cipher);
  std::string sealed, opened;
  struct Case {
    uint64_t stream, counter;
    size_t size;
  };
  // The largest message comes first, so the later ones run in buffers that held more, and stale
  // bytes or a wrong length would show. The last row puts both numbers at the 64-bit maximum.
  for (const Case& c : {Case{1, 0, 70000}, Case{1, 1, 0}, Case{7, 300, 1}, Case{1, 2, 1024},
                        Case{UINT64_MAX, UINT64_MAX, 17}}) {
    FrameContext ctx = fixed;
    ctx.StreamID = c.stream;
    ctx.Counter = c.counter;
    const std::string plain(c.size, 'q');
    ASSERT_TRUE(cipher->SealInto(c.stream, c.counter, plain, sealed));
    EXPECT_EQ(sealed, Encrypt(key, plain, ctx).value()) << c.size;
    opened = sealed;
    ASSERT_TRUE(cipher->OpenInPlace(c.stream, c.counter, opened));
    EXPECT_EQ(opened, plain);
    // Under another counter it does not open, with Decrypt's words, and nothing is left.
    opened = sealed;
    // XOR with 1 always gives a neighbouring counter without overflow: 0 becomes 1, 300 becomes
    // 301, and the maximum becomes one less.
    auto wrong = cipher->OpenInPlace(c.stream, c.counter ^ 1, opened);
    ctx.Counter ^= 1;
    auto want = Decrypt(key, sealed, ctx);
    ASSERT_FALSE(wrong);
    ASSERT_FALSE(want);
    EXPECT_EQ(wrong.error().Message(), want.error().Message());
    EXPECT_TRUE(opened.empty());
  }
  // Fields Encrypt refuses make no cipher, with its error.
  FrameContext bad = fixed;
  bad.ClientID.assign(65536, 'c');
  auto refused = DirectionCipher::New(key, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), Encrypt(key, "", bad).error().Message());
  EXPECT_EQ(DirectionCipher::New(std::string(31, 'k'), fixed).error().Message(),
            Encrypt(std::string(31, 'k'), "", fixed).error().Message());
}

}  // namespace
}  // namespace quarvel::relay::e2ee

namespace quarvel::relay::e2ee {
namespace {

// Runs from phone to agent, so it also covers the agent's receiving side.
TEST(QuarvelStreamCodec, DecodeStreamIntoReplacesTheCallersStringAndEmptiesItOnFailure) {
  CodecPair p = newPair();
  std::string kept = "left over from before";
  for (size_t size : {70000u, 3u, 0u, 1024u}) {
    const std::string plain(size, 'z');
    ASSERT_TRUE(p.agent->DecodeStreamInto(mustEncode(*p.phone, 4, plain), kept)) << size;
    EXPECT_EQ(kept, plain);
  }
  RelayForwardFrame tampered = mustEncode(*p.phone, 4, "secret");
  // Swaps the first character for another one of the alphabet, so decoding succeeds and
  // authentication is what fails. That character holds the top six bits of the first byte, so the
  // byte surely changes.
  tampered.Payload[0] = tampered.Payload[0] == 'A' ? 'B' : 'A';
  auto bad = p.agent->DecodeStreamInto(tampered, kept);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "aes-gcm decrypt: message authentication failed");
  EXPECT_TRUE(kept.empty());
  // Filled again, since the string is already empty from the failure above and would prove nothing
  // about this one.
  kept = "x";
  RelayForwardFrame garbled = mustEncode(*p.phone, 4, "secret");
  // "!" is outside the base64url alphabet, so this failure comes from decoding, before the cipher
  // is reached.
  garbled.Payload += "!";
  auto undecodable = p.agent->DecodeStreamInto(garbled, kept);
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(kept.empty());
}

}  // namespace
}  // namespace quarvel::relay::e2ee
