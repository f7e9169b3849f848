#pragma once
// Voice API configurations: the model API settings (endpoint URL, key, model, endpoint kind)
// that the phone's voice function may take over, read from the agents' own configuration on
// the desktop: Codex's config.toml and auth.json, Claude Code's settings.json. Read afresh on
// every call; nothing is kept.
//
// A ready entry carries the API key in its meta for the asking phone. The key never goes into a
// log line, and the answer that carries it must reach only the connection that asked: it is not
// stored, and not retained for replay.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/environment.h"
#include "protocol/records.h"
#include "util/json.h"

namespace quarvel::session {

// The configuration attached to an entry.
struct voiceAPIConfigCandidate {
  std::string Provider{};  // "codex" or "claude"
  std::string APIURL{};
  std::string APIKey{};
  std::string ModelName{};
  std::string EndpointType{};  // "responses", "chat_completions" or "anthropic_messages"
  std::string SourcePath{};
  std::string KeySource{};

  bool operator==(const voiceAPIConfigCandidate&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = voiceAPIConfigCandidate;
    return std::tuple{Field("provider", &R::Provider),
                      Field("apiUrl", &R::APIURL, kOmitEmpty),
                      Field("apiKey", &R::APIKey, kOmitEmpty),
                      Field("modelName", &R::ModelName, kOmitEmpty),
                      Field("endpointType", &R::EndpointType, kOmitEmpty),
                      Field("sourcePath", &R::SourcePath, kOmitEmpty),
                      Field("keySource", &R::KeySource, kOmitEmpty)};
  }
};

struct codexVoiceProvider {
  std::string BaseURL{};
  std::string WireAPI{};
  std::string EnvKey{};
  bool operator==(const codexVoiceProvider&) const = default;
};

struct codexVoiceConfig {
  std::string ModelProvider;
  std::string Model;
  std::map<std::string, codexVoiceProvider> Providers;  // by lower-cased name
  bool operator==(const codexVoiceConfig&) const = default;
};

// Claude Code's settings file, as far as the runtime reads it.
struct claudeSettings {
  std::string Model;
  std::string ModelReasoningEffort;
  std::map<std::string, std::string> Env;

  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = claudeSettings;
    return std::tuple{Field("model", &R::Model),
                      Field("model_reasoning_effort", &R::ModelReasoningEffort),
                      Field("env", &R::Env)};
  }
};

// The Codex entry, then the Claude entry, and how many of them are ready; the single "本机配置"
// entry and 0 when the home directory is unknown.
std::pair<std::vector<protocol::RuntimeInfoItem>, int> buildVoiceAPIConfigItems(
    const config::Environment& env = config::ProcessEnvironment());
protocol::RuntimeInfoItem buildCodexVoiceAPIConfigItem(const std::string& homeDir,
                                                       const config::Environment& env);
protocol::RuntimeInfoItem buildClaudeVoiceAPIConfigItem(const std::string& homeDir,
                                                        const config::Environment& env);

// "API URL", "API Key", "Model Name" of the blank ones, joined by "、".
std::string voiceAPIConfigMissingReason(std::string_view apiURL, std::string_view apiKey,
                                        std::string_view modelName);

// The loose line reader of Codex's config.toml: top-level model_provider and model, and the
// [model_providers.<name>] sections' base_url, wire_api and env_key.
codexVoiceConfig parseCodexVoiceConfig(std::string_view raw);
// "key = value" split at the first "=" (key trimmed and not empty, value trimmed).
std::optional<std::pair<std::string, std::string>> splitTomlAssignment(std::string_view line);
// The text between matching quotes, trimmed; otherwise the value as it is. No escapes decoded.
std::string parseTomlStringValue(std::string_view value);

std::string codexVoiceEndpointType(std::string_view wireAPI);
std::string voiceAPIEndpointURL(std::string_view rawBaseURL, std::string_view endpointType);

// The key and where it was found ("~/.codex/auth.json:NAME" or "env:NAME").
std::pair<std::string, std::string> readCodexVoiceAPIKey(const std::string& authPath,
                                                         std::string_view envKey,
                                                         const config::Environment& env);
// The key and where it was found ("~/.claude/settings.json:NAME" or "env:NAME").
std::pair<std::string, std::string> firstAnthropicAPIKey(
    const std::map<std::string, std::string>& settingsEnv, const config::Environment& env);

std::vector<std::string> uniqueNonEmptyStrings(const std::vector<std::string>& values);
// The model name without terminal colour or cursor sequences (or their remnants), trimmed.
std::string cleanVoiceAPIModelName(std::string_view value);

}  // namespace quarvel::session
