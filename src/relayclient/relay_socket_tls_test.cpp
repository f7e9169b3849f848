// wss:// to the relay: the certificate chain and the name in it are checked, so nobody between
// the server and the relay can pose as the relay and take the reconnect secret.

#include <gtest/gtest.h>

#include "relay/frames.h"
#include "relay/secrets.h"
#include "relayclient/agent_test_util.h"
#include "relayclient/relay_socket.h"
#include "util/text.h"

namespace quarvel::relayclient {
namespace {

using quarvel::testing::TestCertificate;
using quarvel::testing::TestRelay;

// Swaps the loopback address in a relay URL for the host a case dials. Scheme, port and path stay,
// so "localhost" still leads to the same listener while the name checked against the certificate
// changes.
std::string withHost(std::string url, const std::string& host) {
  return util::ReplaceAll(url, "127.0.0.1", host);
}

TEST(RelaySocketTLS, TheChainAndTheNameAreChecked) {
  auto ca = TestCertificate::New();
  ASSERT_TRUE(ca);
  quarvel::testing::TempDir dir;
  const std::string caFile = dir.Write("test-ca.pem", ca->CertificatePEM);

  struct tc {
    std::string name;
    std::string san;  // issued by the test authority; "" for a self-signed certificate
    bool trustTestCA;
    std::string host;  // dialled instead of 127.0.0.1
    bool accepted;
  };
  // The first four rows vary the chain, the last three the name, with the chain held good. In the
  // last row the certificate lists only the IP address, so dialling localhost fails the name check
  // though the authority is trusted.
  const std::vector<tc> cases = {
      {"self-signed", "", false, "127.0.0.1", false},
      {"self-signed, another authority trusted", "", true, "127.0.0.1", false},
      {"issued by the test authority, not trusted", "IP:127.0.0.1", false, "127.0.0.1", false},
      {"issued by the test authority, trusted", "IP:127.0.0.1", true, "127.0.0.1", true},
      {"issued for another name", "DNS:relay.example.org", true, "127.0.0.1", false},
      {"issued for the host name dialled", "DNS:localhost", true, "localhost", true},
      {"issued for the address, a name dialled", "IP:127.0.0.1", true, "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh self-signed certificate has no tie to ca, so it must fail even in the row that
    // trusts ca.
    auto cert = c.san.empty() ? TestCertificate::New() : TestCertificate::Issue(*ca, c.san);
    ASSERT_TRUE(cert) << cert.error().Message();
    auto relay = TestRelay::StartTLS(*cert);
    ASSERT_TRUE(relay) << relay.error().Message();
    RelaySocket::Options o;
    o.TestCAFile = c.trustTestCA ? caFile : "";
    auto sock = RelaySocket::Dial(withHost((*relay)->AgentURL(), c.host), o);
    if (!c.accepted) {
      ASSERT_FALSE(sock);
      // Matching the text ties the failure to the certificate check; a refused connection or a
      // time-out would not satisfy it.
      EXPECT_TRUE(util::Contains(sock.error().Message(), "certificate verify failed"))
          << sock.error().Message();
      continue;
    }
    ASSERT_TRUE(sock) << sock.error().Message();
    // A register frame and its answer show that messages pass over the accepted socket, beyond the
    // handshake having succeeded.
    relay::AgentRegisterFrame reg;
    reg.Type = std::string(relay::kAgentRegisterType);
    reg.Version = relay::Version;
    reg.SessionID = "rs_tls";
    reg.PairingSecretHash = relay::PairingSecretLookupHash("p");
    reg.AgentReconnectSecretHash = relay::SecretHash("r");
    ASSERT_TRUE((*sock)->Write(util::json::Encode(reg), 5s));
    auto answer = (*sock)->Read(5s);
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_TRUE(util::Contains(*answer, "agent.registered"));
  }
}

TEST(RelaySocketTLS, AnUntrustedRelayEndsRunAtTheDialAndATrustedOneServes) {
  auto ca = TestCertificate::New();
  ASSERT_TRUE(ca);
  {
    agentRig rig;
    auto selfSigned = TestRelay::Start(true);
    ASSERT_TRUE(selfSigned);
    rig.relay = std::move(*selfSigned);
    rig.cfg.RelayURL = rig.relay->URL();
    rig.start();
    auto st = rig.ended();
    ASSERT_TRUE(st);
    // st has two layers: the outer one says that the run came to an end, the inner one is the
    // run's own result, which has to be an error here.
    ASSERT_FALSE(*st);
    EXPECT_TRUE(st->error().Message().starts_with("connect relay agent websocket: "))
        << st->error().Message();
    EXPECT_TRUE(rig.relay->AgentHellos().empty());  // nothing was sent to it
  }
  agentRig rig;
  auto leaf = TestCertificate::Issue(*ca, "IP:127.0.0.1");
  ASSERT_TRUE(leaf);
  auto trusted = TestRelay::StartTLS(*leaf);
  ASSERT_TRUE(trusted);
  rig.relay = std::move(*trusted);
  rig.cfg.RelayURL = rig.relay->URL();
  rig.cfg.TestCAFile = rig.dir.Write("test-ca.pem", ca->CertificatePEM);
  // The rig keeps a pointer to ca. ca is declared before the rig and so is destroyed after it,
  // which keeps the pointer valid.
  rig.phoneTrust = &*ca;
  rig.start();
  auto event = rig.pairingFile();
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->RelayURL.starts_with("wss://"));
  auto phone = rig.attach(event->SessionID, event->PairingSecret);
  ASSERT_TRUE(phone);
  // The phone attaching and the handler serving it are separate events, so the count is awaited
  // instead of read once.
  EXPECT_TRUE(waitFor([&] { return rig.handler.served == 1; }));
}

}  // namespace
}  // namespace quarvel::relayclient
