#pragma once
// Runtime information queries: the phone's runtime_info requests and the slash commands that
// only show information (help, model, cost, context, doctor) answered with one
// runtime_info_result event: the model of the active run, the Claude Code and Codex model
// catalogs, the voice API candidates, the cost telemetry status, a read-only environment check
// and the run context. Nothing is cached and no runner of the session is started.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/driver.h"
#include "config/environment.h"
#include "engine/codex_models.h"
#include "protocol/catalog_events.h"
#include "protocol/records.h"
#include "session/service_view.h"
#include "session/voice_api_config.h"
#include "util/context.h"
#include "util/error.h"

namespace quarvel::session {

// Query key to title, in the order of the help text.
struct RuntimeInfoQuery {
  std::string_view Key;
  std::string_view Title;
};
extern const std::vector<RuntimeInfoQuery> runtimeInfoQueries;

using ClaudeModelsFromAPI = std::function<util::Result<std::vector<protocol::RuntimeInfoItem>>(
    const std::string& baseURL, const std::string& authToken, const std::string& currentModel)>;
using ClaudeModelsFromCLI = std::function<util::Result<std::vector<protocol::RuntimeInfoItem>>(
    const std::string& cwd, const std::string& currentModel)>;

// The Android tools' status for "doctor": the Android driver's DetectStatus, or whatever the
// caller reaches it through (the gateway hands in its Android service). Never fails; listing
// devices and emulator images runs the tools as children under ctx.
using AndroidStatusDetector = std::function<adb::Status(util::ContextPtr ctx)>;

struct RuntimeInfoTimings {
  std::chrono::milliseconds CodexCatalog{12000};
  std::chrono::milliseconds ModelsAPI{10000};
  std::chrono::milliseconds ModelsCLI{12000};
  // The Android tools' check of "doctor" (it runs adb and the emulator tool).
  std::chrono::milliseconds AndroidStatus{10000};
};

// What the queries read of the machine; every empty member means the real one.
struct RuntimeInfoOptions {
  engine::CodexModelCatalogFetcher fetchCodexModelCatalog;  // engine's fetcher
  ClaudeModelsFromAPI fetchClaudeModelsFromAPI;             // fetchModelsFromAPI
  ClaudeModelsFromCLI fetchClaudeModelsFromNativeCLI;       // fetchModelsFromNativeCLI
  AndroidStatusDetector detectStatus;                       // adb::DetectStatus
  std::function<util::Result<std::string>(const std::string& name)> lookPath;  // LookPath
  // Home folder and variables; the Android driver reads the process environment itself.
  config::Environment env = config::ProcessEnvironment();
  RuntimeInfoTimings timings;
};

// Answers one query for the session (svc may be null). ctx is the caller's: it bounds the
// Android tools' check of "doctor" together with that check's own time-out. Fails only for a
// query that is not in the table ("unsupported runtime_info query: <query as sent>").
util::Result<protocol::RuntimeInfoResultEvent> BuildRuntimeInfoResult(
    util::ContextPtr ctx, std::string_view sessionID, std::string_view query, std::string_view cwd,
    ServiceView* svc, const RuntimeInfoOptions& options = {});

// The active run's command when it is a Codex command (arguments kept), else "codex".
std::string codexCatalogCommand(const Snapshot& snapshot);
// The model, "codex", "claude (via skill-center)", "claude (resumed session)" or "unknown".
std::string detectModelValue(const protocol::RuntimeMeta& meta);
// The absolute form of the path, or the error's text.
std::string cwdDetail(std::string_view cwd);

// The Claude Code model catalog: the API's model list, else the CLI's, else the configured
// model alone. Fails only when the settings file cannot be found, read or parsed.
util::Result<std::vector<protocol::RuntimeInfoItem>> fetchClaudeModelCatalog(
    const RuntimeInfoOptions& options = {});
util::Result<std::vector<protocol::RuntimeInfoItem>> fetchClaudeModelCatalogWithSettings(
    const std::string& homeDir, const claudeSettings& settings,
    const RuntimeInfoOptions& options = {});

// GET <base>/v1/models with the bearer token; the models whose id holds "claude".
util::Result<std::vector<protocol::RuntimeInfoItem>> fetchModelsFromAPI(
    const std::string& baseURL, const std::string& authToken, const std::string& currentModel,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));
// `claude /model`, its output parsed by parseClaudeModelCLIOutput.
util::Result<std::vector<protocol::RuntimeInfoItem>> fetchModelsFromNativeCLI(
    const std::string& cwd, const std::string& currentModel,
    std::chrono::milliseconds timeout = std::chrono::seconds(12));
util::Result<std::vector<protocol::RuntimeInfoItem>> parseClaudeModelCLIOutput(
    std::string_view output, std::string_view currentModel);

}  // namespace quarvel::session
