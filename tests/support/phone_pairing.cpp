/*
 * Runs the phone's half of a handshake as a fixed exchange in which each send is followed by a
 * wait for the agent. Both entry points build a hello for the route of session, client and
 * handshake ids, then hand over to handshakeOverRelay, which turns the agent's answer into a proof
 * and a set of traffic keys. A failing step ends the exchange early with an error.
 */
#include "support/phone_pairing.h"

#include <chrono>

#include "util/json.h"
#include "util/text.h"

namespace quarvel::testing {

namespace {

namespace e2ee = relay::e2ee;

util::Result<e2ee::AgentResultFrame> handshakeOverRelay(PhoneClient& phone, const PhoneHello& hello,
                                                        const PhoneSecrets& secrets,
                                                        const std::string& handshakeID) {
  // The limit is passed to each of the two waits, so it does not bound the exchange as a whole.
  constexpr auto kWait = std::chrono::seconds(10);
  if (!phone.SendFrame(util::json::Encode(hello.Frame))) return util::Fail("send hello");
  QUARVEL_TRY_ASSIGN(std::string agentText, phone.ReceiveHandshakeFrame(kWait));
  // An agent may answer the hello with a result instead of its own hello, so the raw text decides
  // which type to decode. The search matches only compact JSON, without a space after the colon.
  if (util::Contains(agentText, "\"type\":\"" + std::string(e2ee::kAgentResultType) + "\"")) {
    return util::json::Decode<e2ee::AgentResultFrame>(agentText);
  }
  QUARVEL_TRY_ASSIGN(auto agentHello, util::json::Decode<e2ee::AgentHelloFrame>(agentText));
  QUARVEL_TRY_ASSIGN(auto proof, PhoneProof(hello, agentHello, secrets));
  if (!phone.SendFrame(util::json::Encode(proof.Frame))) return util::Fail("send proof");
  QUARVEL_TRY_ASSIGN(std::string resultText, phone.ReceiveHandshakeFrame(kWait));
  QUARVEL_TRY_ASSIGN(auto result, util::json::Decode<e2ee::AgentResultFrame>(resultText));
  if (result.OK) {
    // The keys are installed last, once the result has passed the check against the proof. A
    // refusal is returned as an ordinary value and installs none.
    QUARVEL_TRY(PhoneCheckResult(proof, result));
    QUARVEL_TRY(phone.UseTrafficKeys(handshakeID, proof.Keys));
  }
  return result;
}

}  // namespace

util::Result<relay::e2ee::AgentResultFrame> PairOverRelay(PhoneClient& phone,
                                                          const std::string& pairingSecret,
                                                          const std::string& pinnedNodeKey,
                                                          const std::string& handshakeID) {
  PhoneRoute route{phone.SessionID(), phone.ClientID(), handshakeID};
  QUARVEL_TRY_ASSIGN(auto hello, PhonePairingHello(route));
  return handshakeOverRelay(
      phone, hello, {.PairingSecret = pairingSecret, .PinnedNodeIdentityKey = pinnedNodeKey},
      handshakeID);
}

util::Result<relay::e2ee::AgentResultFrame> ReconnectOverRelay(PhoneClient& phone,
                                                               const PhoneDevice& device,
                                                               const std::string& pinnedNodeKey,
                                                               const std::string& handshakeID) {
  PhoneRoute route{phone.SessionID(), phone.ClientID(), handshakeID};
  QUARVEL_TRY_ASSIGN(auto hello, PhoneReconnectHello(route, device));
  return handshakeOverRelay(
      phone, hello, {.PairingSecret = "", .PinnedNodeIdentityKey = pinnedNodeKey}, handshakeID);
}

}  // namespace quarvel::testing
