#include "support/phone_pairing.h"

#include <chrono>

#include "support/phone_handshake.h"
#include "util/json.h"

namespace quarvel::testing {

util::Result<relay::e2ee::AgentResultFrame> PairOverRelay(PhoneClient& phone,
                                                          const std::string& pairingSecret,
                                                          const std::string& pinnedNodeKey,
                                                          const std::string& handshakeID) {
  namespace e2ee = relay::e2ee;
  constexpr auto kWait = std::chrono::seconds(10);
  PhoneRoute route{phone.SessionID(), phone.ClientID(), handshakeID};
  QUARVEL_TRY_ASSIGN(auto hello, PhonePairingHello(route));
  if (!phone.SendFrame(util::json::Encode(hello.Frame))) return util::Fail("send hello");
  QUARVEL_TRY_ASSIGN(std::string agentText, phone.ReceiveHandshakeFrame(kWait));
  QUARVEL_TRY_ASSIGN(auto agentHello, util::json::Decode<e2ee::AgentHelloFrame>(agentText));
  QUARVEL_TRY_ASSIGN(auto proof, PhoneProof(hello, agentHello,
                                            {.PairingSecret = pairingSecret,
                                             .PinnedNodeIdentityKey = pinnedNodeKey}));
  if (!phone.SendFrame(util::json::Encode(proof.Frame))) return util::Fail("send proof");
  QUARVEL_TRY_ASSIGN(std::string resultText, phone.ReceiveHandshakeFrame(kWait));
  QUARVEL_TRY_ASSIGN(auto result, util::json::Decode<e2ee::AgentResultFrame>(resultText));
  if (result.OK) {
    QUARVEL_TRY(PhoneCheckResult(proof, result));
    QUARVEL_TRY(phone.UseTrafficKeys(handshakeID, proof.Keys));
  }
  return result;
}

}  // namespace quarvel::testing
