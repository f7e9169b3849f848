/*
 * Builds the production and plaintext test capability sets and checks a given set against the
 * production rules. A set is plain data: ApplyToHandshake copies it unchecked into a handshake's
 * input, so validation is a separate call. The checks stop at the first failure.
 */
#include "relay/e2ee/capabilities.h"

#include "relay/e2ee/constants.h"
#include "relay/e2ee/errors.h"
#include "relay/e2ee/transcript.h"

namespace quarvel::relay::e2ee {

void CapabilitySet::ApplyToHandshake(HandshakeInput& input) const {
  // On the right these names mean the set's own fields, which hide the namespace constants of the
  // same spelling.
  input.RelayProtocolVersion = RelayProtocolVersion;
  input.E2EEProtocolVersion = E2EEProtocolVersion;
  input.TunnelProtocolVersion = TunnelProtocolVersion;
  input.CryptoSuite = CryptoSuite;
  input.RequiresE2EE = RequiresE2EE;
  input.PlaintextTestMode = PlaintextTestMode;
  input.SupportsMultiplexStreams = SupportsMultiplexStreams;
  input.SupportsFileDownload = SupportsFileDownload;
  input.SupportsDeviceManagement = SupportsDeviceManagement;
}

CapabilitySet ProductionCapabilities() {
  CapabilitySet c;
  c.RelayProtocolVersion = e2ee::RelayProtocolVersion;
  c.E2EEProtocolVersion = Version;
  c.CryptoSuite = std::string(kCryptoSuite);
  c.TunnelProtocolVersion = e2ee::TunnelProtocolVersion;
  c.SupportsMultiplexStreams = true;
  c.SupportsFileDownload = true;
  c.SupportsDeviceManagement = true;
  c.RequiresE2EE = true;
  c.PlaintextTestMode = false;
  return c;
}

CapabilitySet PlaintextTestCapabilities() {
  // Starting from the production set keeps versions, suite and features equal, so
  // ValidateProductionCapabilities refuses this set for its mode alone.
  CapabilitySet c = ProductionCapabilities();
  c.RequiresE2EE = false;
  c.PlaintextTestMode = true;
  return c;
}

namespace {

bool validateCapabilityVersions(const CapabilitySet& c) {
  // Versions must match exactly: 2 is refused just like 0, the value in an unfilled set.
  return c.RelayProtocolVersion == e2ee::RelayProtocolVersion && c.E2EEProtocolVersion == Version &&
         c.TunnelProtocolVersion == e2ee::TunnelProtocolVersion && c.CryptoSuite == kCryptoSuite;
}

bool supportsRequiredTunnelFeatures(const CapabilitySet& c) {
  return c.SupportsMultiplexStreams && c.SupportsFileDownload && c.SupportsDeviceManagement;
}

}  // namespace

util::Status ValidateProductionCapabilities(const CapabilitySet& c) {
  if (!validateCapabilityVersions(c))
    return util::Fail(handshakeFailure("unsupported capability version"));
  // The flags are independent, so a set with both true is refused too.
  if (!c.RequiresE2EE || c.PlaintextTestMode)
    return util::Fail(handshakeFailure("e2ee production mode required"));
  if (!supportsRequiredTunnelFeatures(c))
    return util::Fail(handshakeFailure("missing required tunnel capability"));
  return util::Ok();
}

}  // namespace quarvel::relay::e2ee
