/*
 * Turns the command line into configuration overrides. Flags are first registered on a FlagSet
 * with the place or callback that receives their value, then one Parse call fills them all.
 * Durations take a second step: they are collected as text and converted after parsing, so a bad
 * value is reported under its flag's name.
 */
#include "app/server_flags.h"

#include "app/flag_set.h"
#include "util/duration.h"
#include "util/text.h"

namespace quarvel::app {

util::Result<bool> parseFlagBool(std::string_view value) {
  std::string v = util::ToLower(util::TrimSpace(value));
  if (v == "1" || v == "t" || v == "y" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "f" || v == "n" || v == "false" || v == "no" || v == "off") return false;
  return util::Fail("must be true or false");
}

util::Result<ServerFlags> parseServerFlags(const std::vector<std::string>& args,
                                           const std::function<void(std::string_view)>& output) {
  ServerFlags out;
  // The flag set keeps pointers into out and the callbacks hold references to it, so out must stay
  // in place until Parse has returned.
  auto& o = out.overrides;
  std::string pairingTTL;
  std::string agentGrace;
  FlagSet fs("server", output);
  fs.String("port", &o.Port, "HTTP port");
  fs.String("auth-token", &o.AuthToken, "AUTH_TOKEN value");
  fs.String("network-exposure-mode", &o.NetworkExposureMode, "lan or relay-only");
  fs.Switch(
      "relay-mode",
      [&o](std::string_view v) -> util::Status {
        // A word that parseFlagBool rejects returns its error from here, before RelayMode is
        // touched.
        QUARVEL_TRY_ASSIGN(auto b, parseFlagBool(v));
        o.RelayMode = b;
        return util::Ok();
      },
      "enable or disable relay mode");
  fs.String("relay-url", &o.RelayURL, "relay ws:// or wss:// URL");
  fs.String("relay-pairing-event-path", &o.RelayPairingPath,
            "owner-only relay pairing event JSON path");
  fs.String("relay-agent-session-state-path", &o.RelaySessionPath,
            "owner-only relay agent session state JSON path");
  fs.String("relay-http-allowlist", &o.RelayHTTPAllowlist,
            "comma-separated METHOD:/path selected HTTP routes");
  fs.String("relay-ws-allowlist", &o.RelayWSAllowlist,
            "comma-separated METHOD:/path selected websocket routes");
  fs.String("relay-pairing-ttl", &pairingTTL, "relay pairing TTL, e.g. 30m");
  fs.String("relay-agent-grace-period", &agentGrace,
            "relay agent reconnect grace period, e.g. 60s");
  // Stricter than relay-mode: "yes" or " true " is accepted there but is a parse error here, since
  // nothing is trimmed or lowercased.
  fs.Switch(
      "help",
      [&out](std::string_view v) -> util::Status {
        // A plain boolean flag: the strict words of strconv.ParseBool.
        for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
          if (v == t) {
            out.showHelp = true;
            return util::Ok();
          }
        }
        for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
          if (v == f) {
            out.showHelp = false;
            return util::Ok();
          }
        }
        return util::Fail("parse error");
      },
      "show help");

  QUARVEL_TRY(fs.Parse(args));
  // Help is answered before the durations are converted, so asking for it together with a
  // malformed TTL still prints the usage instead of failing.
  if (out.showHelp) {
    fs.Usage();
    return out;
  }
  // Empty text means the flag was not given, or was given blank; either way the override is left
  // alone. "30m" is stored as thirty minutes.
  if (!pairingTTL.empty()) {
    auto d = util::ParseDuration(pairingTTL);
    if (!d)
      return util::Fail(util::Wrap("--relay-pairing-ttl must be a valid duration", d.error()));
    o.RelayPairingTTL = *d;
  }
  if (!agentGrace.empty()) {
    auto d = util::ParseDuration(agentGrace);
    if (!d) {
      return util::Fail(
          util::Wrap("--relay-agent-grace-period must be a valid duration", d.error()));
    }
    o.RelayAgentGrace = *d;
  }
  return out;
}

}  // namespace quarvel::app
