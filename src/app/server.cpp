#include "app/server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/android_control.h"
#include "app/flag_set.h"
#include "app/relay_startup.h"
#include "app/server_flags.h"
#include "app/web_assets.h"
#include "config/config.h"
#include "config/environment.h"
#include "data/file_store.h"
#include "gateway/handler.h"
#include "gateway/native_bridge.h"
#include "gateway/push_trigger.h"
#include "gateway/session_service.h"
#include "logx/logx.h"
#include "platform/child_records.h"
#include "platform/open_files.h"
#include "platform/signals.h"
#include "push/apns.h"
#include "push/service.h"
#include "transport/http_request.h"
#include "transport/http_server.h"
#include "transport/response_writer.h"
#include "transport/serve_mux.h"
#include "tts/http_handler.h"
#include "util/duration.h"
#include "util/shared_text.h"

namespace quarvel::app {

namespace {

constexpr const char* kProductName = "Quarvel";
constexpr const char* kBanner = "========================================";

// A start-up failure that has been logged already with its own line: a missing setting, a bad
// flag, a busy port. It ends start-up with the recovery line but without a stack, which is kept
// for real faults.
class StartupFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& message) {
  throw StartupFailure(message);
}

void writeStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

struct Bootstrapped {
  config::Config cfg;
  std::shared_ptr<data::FileStore> store;
};

Bootstrapped bootstrap(const config::Overrides& overrides, const BuildInfo& info) {
  logx::Info("bootstrap", "{}", kBanner);
  logx::Info("bootstrap", "{} backend {}", kProductName, info.version);
  logx::Info("bootstrap", "build metadata: commit={} buildDate={}", info.commit, info.buildDate);
  logx::Info("bootstrap", "{}", kBanner);
  logx::Info("bootstrap", "Starting {}", kProductName);
  logx::Info("bootstrap", "Loading configuration");
  auto cfg = config::LoadWithOverrides(overrides);
  if (!cfg) {
    logx::Error("bootstrap", "load configuration failed: {}", cfg.error().Message());
    fail(cfg.error().Message());
  }
  logx::Info("bootstrap", "Initializing session store");
  auto store = data::NewFileStore("");
  if (!store) {
    logx::Error("bootstrap", "initialize session store failed: {}", store.error().Message());
    fail(store.error().Message());
  }
  logx::Info("bootstrap", "Session store ready: driver=file dir={}", (*store)->BaseDir());
  // Long output of a live session is kept in a spill file beside the sessions, not in memory.
  if (auto st = util::SharedText::SpillTo((*store)->BaseDir()); !st)
    logx::Warn("bootstrap", "long texts stay in memory: {}", st.error().Message());
  return {std::move(*cfg), std::move(*store)};
}

// Ends what a previous run that was killed left running (the process groups of its agents and
// commands), then records this run's children for the next start to do the same.
void takeOverChildRecords() {
  auto home = config::ProcessEnvironment().UserHomeDir();
  if (!home || home->empty()) {
    logx::Warn("bootstrap", "child records disabled: home directory unknown");
    return;
  }
  const std::string dir = *home + "/.quarvel/children";
  auto ended = platform::EndLeftoverChildren(dir);
  if (!ended) {
    logx::Warn("bootstrap", "end leftover children failed: {}", ended.error().Message());
  } else {
    for (const auto& c : *ended) {
      logx::Warn("bootstrap", "ended leftover child of an earlier run: pid={} group={}", c.PID,
                 c.Group);
    }
  }
  if (auto st = platform::RecordChildrenIn(dir); !st) {
    logx::Warn("bootstrap", "record children failed: {}", st.error().Message());
  }
}

std::string rawEnv(const char* key) {
  const char* v = std::getenv(key);
  return v ? v : "";
}

std::shared_ptr<push::Service> initPushService() {
  logx::Info("bootstrap", "Initializing push service");
  push::APNsConfig apns;
  apns.AuthKeyPath = rawEnv("APNS_AUTH_KEY_PATH");
  apns.KeyID = rawEnv("APNS_KEY_ID");
  apns.TeamID = rawEnv("APNS_TEAM_ID");
  apns.Topic = rawEnv("APNS_TOPIC");
  apns.Production = rawEnv("APNS_PRODUCTION") == "true";
  if (apns.AuthKeyPath.empty() || apns.KeyID.empty() || apns.TeamID.empty() || apns.Topic.empty()) {
    logx::Info("bootstrap", "APNs not configured, push notifications disabled");
    return std::make_shared<push::NoopService>();
  }
  push::APNsOptions opts;
  // Test setting: the end-to-end tests point the client at their stand-in for APNs.
  opts.BaseURL = rawEnv("QUARVEL_TEST_APNS_BASE_URL");
  if (!opts.BaseURL.empty()) {
    logx::Warn("bootstrap", "test setting QUARVEL_TEST_APNS_BASE_URL={} replaces the APNs endpoint",
               opts.BaseURL);
  }
  auto service = push::NewAPNsService(apns, opts);
  if (!service) {
    logx::Warn("bootstrap", "initialize APNs service failed: {}", service.error().Message());
    return std::make_shared<push::NoopService>();
  }
  logx::Info("bootstrap", "APNs service ready: topic={} production={}", apns.Topic,
             apns.Production);
  return std::move(*service);
}

// Test settings: environment variables that shorten the gateway's waits so end-to-end tests run
// in seconds. They are not configuration: a missing, blank or unreadable value keeps the
// normal delay.
gateway::GatewayTimings gatewayTimingsWithTestSettings() {
  gateway::GatewayTimings timings;
  const std::string releaseAfter = rawEnv("QUARVEL_TEST_RELEASE_AFTER");
  if (!releaseAfter.empty()) {
    auto d = util::ParseDuration(releaseAfter);
    if (d && *d > util::Duration::zero()) {
      timings.ReleaseAfter = *d;
      logx::Warn("bootstrap",
                 "test setting QUARVEL_TEST_RELEASE_AFTER={} shortens the release delay",
                 releaseAfter);
    }
  }
  return timings;
}

// QUARVEL_TEST_WEBRTC_GATHER_TIMEOUT shortens the mirroring bridge's wait for the answer's
// candidates, so a test sees the answer that goes out with the candidates gathered so far.
std::optional<std::chrono::milliseconds> gatherTimeoutTestSetting() {
  const std::string value = rawEnv("QUARVEL_TEST_WEBRTC_GATHER_TIMEOUT");
  if (value.empty()) return std::nullopt;
  auto d = util::ParseDuration(value);
  if (!d || *d <= util::Duration::zero()) return std::nullopt;
  logx::Warn(
      "bootstrap",
      "test setting QUARVEL_TEST_WEBRTC_GATHER_TIMEOUT={} shortens the WebRTC gathering wait",
      value);
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
}

std::shared_ptr<gateway::Handler> initWebSocketHandler(
    const std::shared_ptr<data::FileStore>& store, std::shared_ptr<push::Service> pushService,
    const config::Config& cfg) {
  logx::Info("bootstrap", "Preparing websocket handler");
  gateway::HandlerOptions opts;
  opts.Timings = gatewayTimingsWithTestSettings();
  // Every live session runs its commands and agents through the session runtime.
  opts.NewService = gateway::NewSessionServiceFactory();
  // Own Claude Code sessions and their transcripts are kept in step both ways, and the agents'
  // own histories (Claude Code's projects, Codex's threads) under the user's home are listed
  // and loaded as mirror sessions.
  gateway::NativeHistories natives;
  natives.Codex.UserHomeDir = [] { return config::ProcessEnvironment().UserHomeDir(); };
  opts.Bridge = std::make_shared<gateway::NativeHistoryBridge>(std::move(natives));
  // Android devices through adb and the emulator, mirrored over WebRTC.
  opts.Android = NewAndroidService(gatherTimeoutTestSetting());
  auto handler = gateway::NewHandler(cfg.AuthToken, store, std::move(opts));
  handler->PushService = std::move(pushService);
  // Every runtime event of a session now reaches the push trigger.
  (void)gateway::AttachPushNotifier(*handler);
  logx::Info("bootstrap", "WebSocket handler ready");
  return handler;
}

// Relay mode: the node identity and trusted-device stores go to the gateway and the relay agent,
// which then starts on a task of its own. Start-up ends on their errors.
void initRelay(const config::Config& cfg, const std::shared_ptr<gateway::Handler>& handler) {
  if (!cfg.Relay.Enabled) return;
  const config::Environment env = config::ProcessEnvironment();
  auto stores = openRelayStores(cfg, env);
  if (!stores) {
    logx::Error("relay", "start relay client failed: {}", stores.error().Message());
    fail(stores.error().Message());
  }
  handler->DeviceTrust = stores->DeviceTrust;
  handler->NodeIdentity = stores->NodeIdentity;
  if (auto st = startRelayClient(cfg, env, handler, *stores); !st) {
    logx::Error("relay", "start relay client failed: {}", st.error().Message());
    fail(st.error().Message());
  }
}

std::shared_ptr<tts::HTTPHandler> initTTSHandler(const config::Config& cfg) {
  if (!cfg.TTS.Enabled) {
    logx::Info("bootstrap", "TTS handler disabled");
    return nullptr;
  }
  logx::Info("bootstrap", "Preparing TTS handler");
  auto provider = std::make_shared<tts::ChatTTSHTTPProvider>(
      cfg.TTS.PythonServiceURL, std::chrono::seconds(cfg.TTS.RequestTimeoutSeconds));
  auto service = tts::NewService(provider, cfg.TTS.MaxTextLength, cfg.TTS.DefaultFormat);
  auto handler = tts::NewHTTPHandler(cfg.AuthToken, cfg.TTS.Enabled, cfg.TTS.Provider, service);
  logx::Info("bootstrap", "TTS handler ready: provider={} url={}", cfg.TTS.Provider,
             cfg.TTS.PythonServiceURL);
  return handler;
}

std::shared_ptr<transport::ServeMux> buildMux(const std::shared_ptr<gateway::Handler>& handler,
                                              const std::shared_ptr<tts::HTTPHandler>& speech,
                                              const config::Config& cfg, const BuildInfo& info) {
  auto web = WebAssets();
  if (!web) {
    logx::Error("bootstrap", "prepare embedded web assets failed: {}", web.error().Message());
    fail(web.error().Message());
  }
  logx::Info("bootstrap", "Registering routes");
  auto mux = std::make_shared<transport::ServeMux>();
  mux->Handle("/ws", [handler](transport::ResponseWriter& w, transport::HttpRequest& r) {
    handler->ServeHTTP(w, r);
  });
  mux->Handle("/healthz", serveHealthz);
  mux->Handle("/version", [info](transport::ResponseWriter& w, transport::HttpRequest& r) {
    serveVersion(w, r, info);
  });
  mux->Handle("/download",
              [token = cfg.AuthToken](transport::ResponseWriter& w, transport::HttpRequest& r) {
                serveDownload(w, r, token);
              });
  if (speech) {
    mux->Handle("/api/tts/synthesize",
                [speech](transport::ResponseWriter& w, transport::HttpRequest& r) {
                  speech->HandleSynthesize(w, r);
                });
    mux->Handle("/api/tts/healthz",
                [speech](transport::ResponseWriter& w, transport::HttpRequest& r) {
                  speech->HandleHealthz(w, r);
                });
    logx::Info("bootstrap",
               "Registered routes: /ws, /healthz, /version, /download, /api/tts/synthesize, "
               "/api/tts/healthz, /");
  } else {
    logx::Info("bootstrap", "Registered routes: /ws, /healthz, /version, /download, /");
  }
  mux->Handle("/", staticHandler(std::move(*web)));
  return mux;
}

// Go's Duration.Round(time.Millisecond): halves away from zero.
util::Duration roundToMillis(util::Duration d) {
  using namespace std::chrono;
  auto ns = d.count();
  auto ms = (ns + (ns >= 0 ? 500000 : -500000)) / 1000000;
  return milliseconds(ms);
}

void startHTTPServer(const std::string& addr, std::shared_ptr<transport::ServeMux> mux,
                     std::chrono::steady_clock::time_point start, const config::Summary& summary) {
  transport::HttpServer server(
      [mux](transport::ResponseWriter& w, transport::HttpRequest& r) { mux->ServeHTTP(w, r); });
  logx::Info("bootstrap", "Starting HTTP server");
  if (auto st = server.Listen(addr); !st) {
    logx::Error("bootstrap", "HTTP listen failed: {}", st.error().Message());
    fail("listen tcp " + addr + ": " + st.error().Message());
  }
  auto elapsed = roundToMillis(std::chrono::steady_clock::now() - start);
  logx::Info("bootstrap", "Ready: addr={} exposureMode={} health={} version={} ws={} startup={}",
             addr, summary.ExposureMode, summary.HealthURL, summary.VersionURL,
             summary.WebSocketURL, util::FormatDuration(elapsed));
  auto st = server.Serve();
  logx::Error("bootstrap", "HTTP server stopped unexpectedly: {}", st.error().Message());
  fail("serve http: " + st.error().Message());
}

// Flags, configuration, services and routes, then serving until the server stops.
void startServer(const std::vector<std::string>& args, const BuildInfo& info,
                 std::chrono::steady_clock::time_point start, int& failStatus) {
  auto flags = parseServerFlags(args, writeStderr);
  if (!flags) {
    failStatus = flags.error().Is(kErrHelp) ? 0 : 2;
    fail(flags.error().Message());
  }
  if (flags->showHelp) return;
  auto boot = bootstrap(flags->overrides, info);
  takeOverChildRecords();
  config::Summary summary = boot.cfg.Summary();
  std::string listen = boot.cfg.ListenAddress();
  config::LogConfigSummary(summary);
  auto pushService = initPushService();
  auto handler = initWebSocketHandler(boot.store, std::move(pushService), boot.cfg);
  initRelay(boot.cfg, handler);
  auto speech = initTTSHandler(boot.cfg);
  auto mux = buildMux(handler, speech, boot.cfg, info);
  startHTTPServer(listen, std::move(mux), start, summary);
}

}  // namespace

int RunServer(const std::vector<std::string>& args, const BuildInfo& info) {
  auto start = std::chrono::steady_clock::now();
  platform::IgnoreSigpipe();
  if (auto st = platform::RaiseOpenFileLimit(); !st) {
    logx::Warn("bootstrap", "raise open files limit failed: {}", st.error().Message());
  }
  int failStatus = 1;
  bool failed = false;
  bool ok = logx::Recover("bootstrap", "server startup panic", [&] {
    try {
      startServer(args, info, start, failStatus);
    } catch (const StartupFailure& e) {
      logx::Line("ERROR", "bootstrap", std::string("server startup panic: ") + e.what());
      failed = true;
    }
  });
  return ok && !failed ? 0 : failStatus;
}

}  // namespace quarvel::app
