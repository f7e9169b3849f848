#pragma once
// Relay secrets, the relay URL check, plaintext forward payloads and the audit line.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quarvel::relay {

inline constexpr size_t secretBytes = 32;

// 32 random bytes as base64url without padding (43 characters). "generate relay secret: <cause>"
// when the secure random source fails.
util::Result<std::string> NewSecret();
// SHA-256 of the secret's text (not of its bytes), written the same way: 43 characters.
std::string SecretHash(std::string_view secret);
// What the relay is told of a pairing secret ("pairingSecretHash" of "agent.register"), and
// matches a phone's attach against: SHA-256 of "relay-lookup", "|" and the secret's text, written
// as SecretHash writes. It is not the key of the pairing proof (SHA-256 of the secret alone), so
// a relay that knows only this value cannot make a pairing proof and pair as a phone.
std::string PairingSecretLookupHash(std::string_view secret);

// ws:// or wss:// with a host and nothing else but a port and an optional "/"; ws:// only for
// localhost and loopback, private or link-local addresses.
util::Status ValidateRelayURL(std::string_view raw);
// "localhost", or an IP address that is loopback, private or link-local unicast (brackets
// stripped, case ignored).
bool isDevelopmentHost(std::string_view host);

// base64url without padding, else with padding (that result and its error).
util::Result<std::string> DecodePayloadBase64URL(std::string_view payload);

struct AuditEvent {
  std::string Action;
  std::string Result;
  std::string SessionID;
  std::string ClientID;
  std::string DeviceID;
  uint64_t StreamID = 0;
  std::string Path;
  std::string ErrorCode;
};

// One INFO line under "relay.audit"; string fields trimmed, a blank action or result "unknown".
void LogAuditEvent(const AuditEvent& event);

}  // namespace quarvel::relay
