#pragma once
// Fixed values of the end-to-end protocol. The four labels are protocol constants that a phone
// client must hold byte for byte (docs/relay-protocol.md lists them with the layouts they enter).

#include <cstddef>
#include <string_view>

namespace quarvel::relay::e2ee {

inline constexpr int RelayProtocolVersion = 1;
inline constexpr int TunnelProtocolVersion = 1;
inline constexpr int Version = 1;  // the end-to-end protocol, and every handshake frame's version

inline constexpr std::string_view kCryptoSuite = "p256-ecdsa+p256-ecdh+hkdf-sha256+aes-256-gcm";
static_assert(kCryptoSuite.size() == 44);

inline constexpr std::string_view kDirectionClientToAgent = "client_to_agent";
inline constexpr std::string_view kDirectionAgentToClient = "agent_to_client";

inline constexpr std::string_view kKindPairing = "pairing";
inline constexpr std::string_view kKindReconnect = "reconnect";

inline constexpr size_t KeyLength = 32;    // a traffic key
inline constexpr size_t NonceLength = 12;  // a message nonce

// Ahead of the routing fields whose digest gives a message's nonce.
inline constexpr std::string_view kNonceLabel = "quarvel-e2ee-nonce-derive-v1";
// Ahead of "|" and the suite in the HKDF info string of the two traffic keys.
inline constexpr std::string_view kTrafficKeysLabel = "quarvel-e2ee-handshake-traffic-keys-v1.0";
// The purposes that separate a pairing proof from a trusted device's proof.
inline constexpr std::string_view kPairingProofPurpose = "qrv-pairing-v1";
inline constexpr std::string_view kDeviceCredentialProofPurpose = "qrv-devicecred-v1";

static_assert(kNonceLabel.size() == 28);
static_assert(kTrafficKeysLabel.size() == 40);
static_assert(kPairingProofPurpose.size() == 14);
static_assert(kDeviceCredentialProofPurpose.size() == 17);

}  // namespace quarvel::relay::e2ee
