/*
 * Converts tunnel frames between the in-memory struct and their JSON, holding both directions to
 * one table of field rules. An outgoing frame is validated, copied into a JSON record with its
 * payload as base64url, encoded, and then handed to the stream codec under the frame's own stream
 * id. An incoming envelope is opened by the codec first, then parsed, then validated with the
 * stream type check relaxed. The functions keep no state of their own, and the codec belongs to
 * the caller.
 */
#include "relay/e2ee/tunnel.h"

#include <fmt/format.h>

#include <array>
#include <tuple>

#include "crypto/base64.h"
#include "util/json.h"
#include "util/text.h"

namespace quarvel::relay::e2ee {

namespace {

// Wire twin of TunnelFrame, with the same members in the same order. Both conversions fill the
// structs by position, so a member added or moved here must be added or moved there too. Payload
// holds base64url text here but raw bytes in TunnelFrame.
struct tunnelFrameJSON {
  std::string Type;
  int64_t Version = 0;
  uint64_t StreamID = 0;
  std::string StreamType;
  uint64_t Seq = 0;
  uint64_t Ack = 0;
  uint32_t Window = 0;
  std::string Payload;
  std::string ErrorCode;
  std::map<std::string, std::string> Metadata;

  static constexpr auto JsonFields() {
    using namespace util::json;
    using F = tunnelFrameJSON;
    return std::tuple{Field("type", &F::Type),
                      Field("version", &F::Version),
                      Field("streamId", &F::StreamID, kOmitEmpty),
                      Field("streamType", &F::StreamType, kOmitEmpty),
                      Field("seq", &F::Seq, kOmitEmpty),
                      Field("ack", &F::Ack, kOmitEmpty),
                      Field("window", &F::Window, kOmitEmpty),
                      Field("payload", &F::Payload, kOmitEmpty),
                      Field("errorCode", &F::ErrorCode, kOmitEmpty),
                      Field("metadata", &F::Metadata, kOmitEmpty)};
  }
};

enum class Need { kForbidden, kRequired, kAllowed };
constexpr Need F = Need::kForbidden;
constexpr Need R = Need::kRequired;
constexpr Need A = Need::kAllowed;

// One row of the table. The rows are written by position, so swapping two Need members still
// compiles but changes the meaning of the rows.
struct tunnelFieldRule {
  std::string_view type;
  Need streamID, streamType, seq, ack, window, payload, errorCode, metadata;
  // Set for "stream.open" alone; the caller of validateTunnelFrame can still waive the check.
  bool knownStreamType;
};

// The "stream.data" row, for example, requires a stream id, a seq and a payload and forbids the
// other five fields. Keep the array size equal to the number of rows: a spare element would be
// zero-filled, and its empty type would match a frame that has no type.
constexpr std::array<tunnelFieldRule, 8> kRules{{
    {kTunnelPing, F, F, F, F, F, F, F, F, false},
    {kTunnelPong, F, F, F, F, F, F, F, F, false},
    {kTunnelStreamOpen, R, R, F, F, R, F, F, A, true},
    {kTunnelStreamData, R, F, R, F, F, R, F, F, false},
    {kTunnelStreamAck, R, F, F, R, R, F, F, F, false},
    {kTunnelStreamClose, R, F, R, F, F, F, F, F, false},
    {kTunnelStreamError, R, F, F, F, F, F, R, A, false},
    {kTunnelStreamReset, R, F, F, F, F, F, F, A, false},
}};

// The caller decides what counts as present; kAllowed passes either way.
util::Status checkField(Need need, bool present, std::string_view name) {
  if (need == Need::kRequired && !present)
    return util::Fail(fmt::format("tunnel frame missing {}", name));
  if (need == Need::kForbidden && present)
    return util::Fail(fmt::format("tunnel frame has unexpected {}", name));
  return util::Ok();
}

bool isTunnelStreamType(std::string_view t) {
  return t == kStreamTypeQuarvelWS || t == kStreamTypeFileDownload;
}

// Stops at the first failure, so the order of the checks decides which message a frame with
// several faults gets. Zero means absent for the numbers, so seq and ack values have to start at
// 1.
util::Status validateTunnelFrame(const TunnelFrame& f, bool requireKnownStreamType) {
  if (f.Version != TunnelVersion) return util::Fail("invalid tunnel frame version");
  const tunnelFieldRule* rule = nullptr;
  for (const auto& r : kRules)
    if (r.type == f.Type) rule = &r;
  if (rule == nullptr) return util::Fail(fmt::format("unknown tunnel frame type: {}", f.Type));
  QUARVEL_TRY(checkField(rule->streamID, f.StreamID != 0, "streamId"));
  QUARVEL_TRY(checkField(rule->streamType, !util::TrimSpace(f.StreamType).empty(), "streamType"));
  // Runs after the presence check, so a blank stream type is reported as missing and not as
  // unknown.
  if (rule->knownStreamType && requireKnownStreamType && !isTunnelStreamType(f.StreamType))
    return util::Fail(fmt::format("unknown tunnel stream type: {}", f.StreamType));
  QUARVEL_TRY(checkField(rule->seq, f.Seq != 0, "seq"));
  QUARVEL_TRY(checkField(rule->ack, f.Ack != 0, "ack"));
  QUARVEL_TRY(checkField(rule->window, f.Window != 0, "window"));
  // Not trimmed, unlike the text fields: the payload is binary, and a single space byte is a real
  // payload.
  QUARVEL_TRY(checkField(rule->payload, !f.Payload.empty(), "payload"));
  QUARVEL_TRY(checkField(rule->errorCode, !util::TrimSpace(f.ErrorCode).empty(), "errorCode"));
  QUARVEL_TRY(checkField(rule->metadata, !f.Metadata.empty(), "metadata"));
  return util::Ok();
}

util::Result<TunnelFrame> unmarshalTunnelFrame(std::string_view raw, bool requireKnownStreamType) {
  tunnelFrameJSON j;
  if (auto st = util::json::DecodeInto(raw, j); !st)
    return util::Fail(util::Wrap("parse tunnel frame", st.error()));
  TunnelFrame f{std::move(j.Type),
                j.Version,
                j.StreamID,
                std::move(j.StreamType),
                j.Seq,
                j.Ack,
                j.Window,
                {},
                std::move(j.ErrorCode),
                {}};
  f.Metadata = std::move(j.Metadata);
  // A blank payload is left empty instead of being decoded, so "stream.data" with "  " fails below
  // as missing its payload.
  if (!util::TrimSpace(j.Payload).empty()) {
    auto bytes = crypto::Base64Decode(crypto::Base64::kRawURL, j.Payload);
    if (!bytes) return util::Fail(util::Wrap("decode tunnel payload", bytes.error()));
    f.Payload = std::move(*bytes);
  }
  // Has to follow the decoding, because the payload rule looks at the decoded bytes.
  QUARVEL_TRY(validateTunnelFrame(f, requireKnownStreamType));
  return f;
}

}  // namespace

util::Status ValidateTunnelFrame(const TunnelFrame& frame) {
  return validateTunnelFrame(frame, true);
}

util::Result<std::string> MarshalTunnelFrame(const TunnelFrame& frame) {
  QUARVEL_TRY(ValidateTunnelFrame(frame));
  tunnelFrameJSON j{frame.Type,      frame.Version, frame.StreamID, frame.StreamType,
                    frame.Seq,       frame.Ack,     frame.Window,   {},
                    frame.ErrorCode, frame.Metadata};
  if (!frame.Payload.empty())
    j.Payload = crypto::Base64Encode(crypto::Base64::kRawURL, frame.Payload);
  // The writer cannot fail on these field types: every string is written (invalid UTF-8 as
  // U+FFFD) and every number is exact.
  return util::json::Encode(j);
}

std::pair<TunnelFrame, util::Status> NewTunnelErrorFrame(
    uint64_t streamID, std::string_view code, const std::map<std::string, std::string>& metadata) {
  TunnelFrame f;
  f.Type = std::string(kTunnelStreamError);
  f.Version = TunnelVersion;
  f.StreamID = streamID;
  f.ErrorCode = std::string(code);
  f.Metadata = metadata;
  // Computed before the return, which moves the frame out. The frame comes back even when this
  // fails, so the caller has to look at the status.
  util::Status st = ValidateTunnelFrame(f);
  return {std::move(f), std::move(st)};
}

util::Result<TunnelFrame> UnmarshalTunnelFrameForRouting(std::string_view raw) {
  return unmarshalTunnelFrame(raw, false);
}

util::Result<RelayForwardFrame> EncodeTunnelFrame(QuarvelStreamCodec& codec,
                                                  std::string_view messageID,
                                                  const TunnelFrame& frame) {
  // An invalid frame stops here and never reaches the codec. A ping does pass, with stream id 0.
  QUARVEL_TRY_ASSIGN(std::string raw, MarshalTunnelFrame(frame));
  return codec.EncodeStream(frame.StreamID, messageID, raw);
}

util::Result<TunnelFrame> DecodeTunnelFrameForRouting(QuarvelStreamCodec& codec,
                                                      const RelayForwardFrame& envelope) {
  QUARVEL_TRY_ASSIGN(std::string plain, codec.DecodeStream(envelope));
  return UnmarshalTunnelFrameForRouting(plain);
}

}  // namespace quarvel::relay::e2ee
