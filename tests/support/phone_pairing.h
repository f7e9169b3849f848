#pragma once
// A phone's handshakes over the relay, as the phone app drives them: the pairing one (hello, the
// agent's hello checked against the pinned node key, the proof from the pairing secret, the
// agent's result) and a trusted device's reconnect (the same with the device's proof and
// signature in place of the pairing secret). On an accepted result the phone uses the new
// traffic keys.

#include <string>

#include "relay/e2ee/frames.h"
#include "support/phone_client.h"
#include "support/phone_handshake.h"
#include "util/error.h"

namespace quarvel::testing {

// The agent's result frame (ok or refused); an error when the exchange itself broke.
util::Result<relay::e2ee::AgentResultFrame> PairOverRelay(PhoneClient& phone,
                                                          const std::string& pairingSecret,
                                                          const std::string& pinnedNodeKey,
                                                          const std::string& handshakeID);
// The same for a trusted device; a hello the agent refuses at once gives its result frame too.
util::Result<relay::e2ee::AgentResultFrame> ReconnectOverRelay(PhoneClient& phone,
                                                               const PhoneDevice& device,
                                                               const std::string& pinnedNodeKey,
                                                               const std::string& handshakeID);

}  // namespace quarvel::testing
