/*
 * Tests tunnel frames in three steps: the field rules of each type, the exact JSON and its way
 * back, and the trip through a pair of stream codecs. The tables start from valid frames and
 * change a field or two, so that a failure points at one rule. Error texts are compared exactly or
 * by prefix, which means that rewording a message in the tunnel code or in the codec breaks cases
 * here.
 */
#include "relay/e2ee/tunnel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/e2ee/constants.h"

namespace quarvel::relay::e2ee {
namespace {

// Sets only the type and version 1. That is already a valid "ping" or "pong"; the stream types
// need more fields before they pass.
TunnelFrame frame(std::string type) {
  TunnelFrame f;
  f.Type = std::move(type);
  f.Version = 1;
  return f;
}

TEST(TunnelFrame, FieldRules) {
  struct Case {
    std::string name;
    TunnelFrame f;
    std::string message;  // empty: valid
  };
  // These six frames are valid as they stand and appear unchanged in the table, which proves the
  // baseline before the cases below alter it.
  auto open = frame("stream.open");
  open.StreamID = 3, open.StreamType = "file.download", open.Window = 8;
  auto data = frame("stream.data");
  data.StreamID = 3, data.Seq = 1, data.Payload = "x";
  auto ack = frame("stream.ack");
  ack.StreamID = 3, ack.Ack = 1, ack.Window = 8;
  auto close = frame("stream.close");
  close.StreamID = 3, close.Seq = 2;
  auto err = frame("stream.error");
  err.StreamID = 3, err.ErrorCode = "download_denied", err.Metadata = {{"path", "/x"}};
  auto reset = frame("stream.reset");
  reset.StreamID = 3, reset.Metadata = {{"reason", "user"}};
  // Takes the frame by value, so each change is made to a copy and the baseline stays intact for
  // later cases.
  auto with = [](TunnelFrame f, auto change) {
    change(f);
    return f;
  };
  // Each required or forbidden message is exercised through a type whose row has that rule. The
  // version case also carries an unknown type, to show that the version is checked first.
  const std::vector<Case> cases = {
      {"ping", frame("ping"), ""},
      {"pong", frame("pong"), ""},
      {"open", open, ""},
      {"open with metadata",
       with(open,
            [](auto& f) {
              // Metadata is optional for "stream.open": the frame passes with it here and without
              // it in the case before.
              f.Metadata = {{"path", "a"}};
            }),
       ""},
      {"data", data, ""},
      {"ack", ack, ""},
      {"close", close, ""},
      {"error", err, ""},
      {"reset", reset, ""},
      {"version 2 and unknown type", with(frame("nope"), [](auto& f) { f.Version = 2; }),
       "invalid tunnel frame version"},
      {"unknown type", frame("stream.nope"), "unknown tunnel frame type: stream.nope"},
      {"ping with stream", with(frame("ping"), [](auto& f) { f.StreamID = 1; }),
       "tunnel frame has unexpected streamId"},
      {"pong with metadata",
       with(frame("pong"),
            [](auto& f) {
              // Forbidden for "ping" and "pong", though "stream.open", "stream.error" and
              // "stream.reset" may carry it.
              f.Metadata = {{"a", "b"}};
            }),
       "tunnel frame has unexpected metadata"},
      {"open without stream", with(open, [](auto& f) { f.StreamID = 0; }),
       "tunnel frame missing streamId"},
      {"open with blank type", with(open, [](auto& f) { f.StreamType = "  "; }),
       "tunnel frame missing streamType"},
      {"open of an unknown type", with(open, [](auto& f) { f.StreamType = "other"; }),
       "unknown tunnel stream type: other"},
      {"open type compared exactly", with(open, [](auto& f) { f.StreamType = " quarvel.ws"; }),
       "unknown tunnel stream type:  quarvel.ws"},
      {"open with seq", with(open, [](auto& f) { f.Seq = 1; }), "tunnel frame has unexpected seq"},
      {"open without window", with(open, [](auto& f) { f.Window = 0; }),
       "tunnel frame missing window"},
      {"data with stream type", with(data, [](auto& f) { f.StreamType = "file.download"; }),
       "tunnel frame has unexpected streamType"},
      {"data without seq", with(data, [](auto& f) { f.Seq = 0; }), "tunnel frame missing seq"},
      {"data with empty payload", with(data, [](auto& f) { f.Payload.clear(); }),
       "tunnel frame missing payload"},
      {"data with ack", with(data, [](auto& f) { f.Ack = 1; }), "tunnel frame has unexpected ack"},
      {"ack without ack", with(ack, [](auto& f) { f.Ack = 0; }), "tunnel frame missing ack"},
      {"ack with window 0", with(ack, [](auto& f) { f.Window = 0; }),
       "tunnel frame missing window"},
      {"ack with payload", with(ack, [](auto& f) { f.Payload = "p"; }),
       "tunnel frame has unexpected payload"},
      {"close with metadata",
       with(close,
            [](auto& f) {
              f.Metadata = {{"k", "v"}};
            }),
       "tunnel frame has unexpected metadata"},
      {"close with error code", with(close, [](auto& f) { f.ErrorCode = "x"; }),
       "tunnel frame has unexpected errorCode"},
      {"error with blank code", with(err, [](auto& f) { f.ErrorCode = " \t"; }),
       "tunnel frame missing errorCode"},
      {"reset with window", with(reset, [](auto& f) { f.Window = 1; }),
       "tunnel frame has unexpected window"},
      // The first failing field in order decides the message.
      {"many faults", with(data, [](auto& f) { f.StreamID = 0, f.Seq = 0, f.Payload.clear(); }),
       "tunnel frame missing streamId"},
  };
  for (const auto& c : cases) {
    auto st = ValidateTunnelFrame(c.f);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful status.
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      // Stops the test if the frame was accepted, since the next line reads the error.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.message) << c.name;
    }
  }
}

TEST(TunnelFrame, JsonKeyOrderAndOmission) {
  struct Case {
    TunnelFrame f;
    std::string wire;
  };
  auto open = frame("stream.open");
  // The largest values of the two fields, 2^64-1 and 2^32-1. A detour through a double would round
  // the stream id, so this shows that it is written and read exactly. The metadata is given as b,
  // a, but std::map sorts it and the wire has a first.
  open.StreamID = 18446744073709551615u, open.StreamType = "file.download",
  open.Window = 4294967295u, open.Metadata = {{"b", "2"}, {"a", "1"}};
  auto data = frame("stream.data");
  // The length 3 is needed because the literal contains a zero byte, where the string would
  // otherwise end. The bytes ff 00 01 split into the 6-bit values 63, 48, 0 and 1, giving "_wAB";
  // the underscore shows the URL alphabet, as standard base64 has a slash there.
  data.StreamID = 5, data.Seq = 9, data.Payload = std::string("\xff\x00\x01", 3);
  auto err = frame("stream.error");
  err.StreamID = 5, err.ErrorCode = "download_failed";
  const std::vector<Case> cases = {
      {frame("ping"), R"({"type":"ping","version":1})"},
      {open, R"({"type":"stream.open","version":1,"streamId":18446744073709551615,)"
             R"("streamType":"file.download","window":4294967295,"metadata":{"a":"1","b":"2"}})"},
      {data, R"({"type":"stream.data","version":1,"streamId":5,"seq":9,"payload":"_wAB"})"},
      {err, R"({"type":"stream.error","version":1,"streamId":5,"errorCode":"download_failed"})"},
  };
  for (const auto& c : cases) {
    auto raw = MarshalTunnelFrame(c.f);
    ASSERT_TRUE(raw) << raw.error().Message();
    EXPECT_EQ(*raw, c.wire);
    // The routing parser waives only the stream type check, so it also serves as the inverse for
    // these ordinary frames.
    auto back = UnmarshalTunnelFrameForRouting(*raw);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c.f);
  }
  // Has no stream id, seq or payload, so marshalling must refuse it instead of writing an
  // incomplete frame.
  auto bad = frame("stream.data");
  EXPECT_FALSE(MarshalTunnelFrame(bad));
}

TEST(TunnelFrame, UnmarshalForRouting) {
  struct Case {
    std::string raw, message;  // empty message: accepted
  };
  // The unpadded decoder stops at the first "=" of "eA==", hence byte 2. The window 4294967296 is
  // one more than 32 bits hold and fails while parsing, before the field rules run. An unknown key
  // does no harm.
  const std::vector<Case> cases = {
      {R"({"type":"stream.open","version":1,"streamId":2,"streamType":"other","window":1})", ""},
      {R"({"type":"stream.data","version":1,"streamId":2,"seq":1,"payload":"  "})",
       "tunnel frame missing payload"},
      {R"({"type":"stream.data","version":1,"streamId":2,"seq":1,"payload":"eA=="})",
       "decode tunnel payload: illegal base64 data at input byte 2"},
      {R"({"type":"stream.data","version":"1"})", "parse tunnel frame: "},
      {R"({"type":"stream.ack","version":1,"streamId":2,"ack":1,"window":4294967296})",
       "parse tunnel frame: "},
      {R"({"type":"ping","version":1,"extra":true})", ""},
      {"[", "parse tunnel frame: "},
  };
  for (const auto& c : cases) {
    auto got = UnmarshalTunnelFrameForRouting(c.raw);
    if (c.message.empty()) {
      EXPECT_TRUE(got) << c.raw << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.raw;
      // Compares only the prefix, because the JSON parser's own detail follows "parse tunnel
      // frame: ".
      EXPECT_EQ(got.error().Message().substr(0, c.message.size()), c.message) << c.raw;
    }
  }
  // Relies on the unknown stream type being the first case. The frame that routing accepted must
  // still fail the strict validation.
  auto other = UnmarshalTunnelFrameForRouting(cases[0].raw);
  ASSERT_TRUE(other);
  EXPECT_EQ(ValidateTunnelFrame(*other).error().Message(), "unknown tunnel stream type: other");
}

TEST(TunnelFrame, ErrorFramesAndSealing) {
  auto [f, st] = NewTunnelErrorFrame(4, "download_denied", {});
  EXPECT_TRUE(st);
  EXPECT_EQ(*MarshalTunnelFrame(f),
            R"({"type":"stream.error","version":1,"streamId":4,"errorCode":"download_denied"})");
  // The pair's second member carries the failure; the frame beside it is ignored here.
  EXPECT_EQ(NewTunnelErrorFrame(0, "x", {}).second.error().Message(),
            "tunnel frame missing streamId");
  EXPECT_EQ(NewTunnelErrorFrame(4, " ", {}).second.error().Message(),
            "tunnel frame missing errorCode");

  const TrafficKeys keys{std::string(32, 'a'), std::string(32, 'b')};
  // Both ends get the same three identifiers and the same two keys. The phone is built for the
  // client-to-agent direction, so what one codec seals the other can open.
  auto agent = NewAgentQuarvelStreamCodec("s", "c", "h", &keys);
  auto phone = NewQuarvelStreamCodec("s", "c", "h", keys.ClientToAgent, keys.AgentToClient,
                                     kDirectionClientToAgent);
  ASSERT_TRUE(agent && phone);
  auto env = EncodeTunnelFrame(**agent, "m", f);
  ASSERT_TRUE(env);
  // The envelope shows the frame's stream id without being opened.
  EXPECT_EQ(env->StreamID, 4u);
  auto back = DecodeTunnelFrameForRouting(**phone, *env);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, f);

  // The inner stream id is not compared with the envelope's.
  auto inner = frame("stream.reset");
  // The frame says 99 while the envelope is sealed on stream 6. EncodeTunnelFrame would use 99 for
  // both, so the test marshals the frame and calls EncodeStream itself.
  inner.StreamID = 99;
  auto raw = MarshalTunnelFrame(inner);
  auto moved = (*phone)->EncodeStream(6, "m", *raw);
  ASSERT_TRUE(moved);
  auto routed = DecodeTunnelFrameForRouting(**agent, *moved);
  ASSERT_TRUE(routed) << routed.error().Message();
  EXPECT_EQ(routed->StreamID, 99u);

  // A ping is a valid frame and marshals, but its stream id is 0. The message is the codec's,
  // which shows that the refusal comes from there and not from the field rules.
  auto ping = EncodeTunnelFrame(**agent, "m", frame("ping"));
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().Message(), "quarvel e2ee stream id is required");
}

}  // namespace
}  // namespace quarvel::relay::e2ee
