#pragma once
// A phone's pairing handshake over the relay, as the pairing screen drives it: hello, the
// agent's hello checked against the pinned node key, the proof from the pairing secret, the
// agent's result. On an accepted result the phone uses the new traffic keys.

#include <string>

#include "relay/e2ee/frames.h"
#include "support/phone_client.h"
#include "util/error.h"

namespace quarvel::testing {

// The agent's result frame (ok or refused); an error when the exchange itself broke.
util::Result<relay::e2ee::AgentResultFrame> PairOverRelay(PhoneClient& phone,
                                                          const std::string& pairingSecret,
                                                          const std::string& pinnedNodeKey,
                                                          const std::string& handshakeID);

}  // namespace quarvel::testing
