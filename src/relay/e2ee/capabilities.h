#pragma once
// The capability record both ends of the relay announce.

#include <cstdint>
#include <string>
#include <tuple>

#include "util/error.h"
#include "util/json.h"

namespace quarvel::relay::e2ee {

struct HandshakeInput;

struct CapabilitySet {
  int64_t RelayProtocolVersion = 0;
  int64_t E2EEProtocolVersion = 0;
  std::string CryptoSuite;
  int64_t TunnelProtocolVersion = 0;
  bool SupportsMultiplexStreams = false;
  bool SupportsFileDownload = false;
  bool SupportsDeviceManagement = false;
  bool RequiresE2EE = false;
  bool PlaintextTestMode = false;

  // Copies the three versions, the suite and the five flags into a handshake's input.
  void ApplyToHandshake(HandshakeInput& input) const;

  bool operator==(const CapabilitySet&) const = default;

  static constexpr auto JsonFields() {
    using namespace util::json;
    using C = CapabilitySet;
    return std::tuple{Field("relayProtocolVersion", &C::RelayProtocolVersion),
                      Field("e2eeProtocolVersion", &C::E2EEProtocolVersion),
                      Field("cryptoSuite", &C::CryptoSuite),
                      Field("tunnelProtocolVersion", &C::TunnelProtocolVersion),
                      Field("supportsMultiplexStreams", &C::SupportsMultiplexStreams),
                      Field("supportsFileDownloadStream", &C::SupportsFileDownload),
                      Field("supportsDeviceManagement", &C::SupportsDeviceManagement),
                      Field("requiresE2EE", &C::RequiresE2EE),
                      Field("plaintextTestMode", &C::PlaintextTestMode)};
  }
};

CapabilitySet ProductionCapabilities();
// The production set with RequiresE2EE false and PlaintextTestMode true.
CapabilitySet PlaintextTestCapabilities();

// Versions 1 and the exact suite, then production mode, then the three tunnel features; each
// failure wraps ErrHandshakeFailed.
util::Status ValidateProductionCapabilities(const CapabilitySet& capabilities);

}  // namespace quarvel::relay::e2ee
