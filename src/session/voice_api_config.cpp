#include "session/voice_api_config.h"

#include <re2/re2.h>

#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/fs.h"
#include "platform/path_style.h"
#include "projection/command_rules.h"
#include "util/json_raw.h"
#include "util/text.h"

namespace quarvel::session {

namespace {

using projection::firstNonEmptyString;

constexpr std::string_view kOpenAIBaseURL = "https://api.openai.com/v1";
constexpr std::string_view kAnthropicBaseURL = "https://api.anthropic.com";

std::string joinHome(const std::string& home, std::string_view dir, std::string_view file) {
  return platform::JoinPath(platform::HostPathStyle(), {home, dir, file});
}

protocol::RuntimeInfoItem unavailableItem(std::string label, std::string status, std::string detail,
                                          const voiceAPIConfigCandidate& candidate) {
  protocol::RuntimeInfoItem item;
  item.Label = std::move(label);
  item.Value = "unavailable";
  item.Status = std::move(status);
  item.Available = false;
  item.Detail = std::move(detail);
  item.Meta = util::json::RawValue::Encoding(candidate);
  return item;
}

// The entry of a complete candidate, or the "missing" entry without the key.
protocol::RuntimeInfoItem candidateItem(std::string label, std::string readyDetail,
                                        std::string incompletePrefix,
                                        voiceAPIConfigCandidate candidate) {
  const std::string reason =
      voiceAPIConfigMissingReason(candidate.APIURL, candidate.APIKey, candidate.ModelName);
  if (!reason.empty()) {
    candidate.APIKey.clear();
    candidate.KeySource.clear();
    return unavailableItem(std::move(label), "missing", incompletePrefix + reason, candidate);
  }
  protocol::RuntimeInfoItem item;
  item.Label = std::move(label);
  item.Value = candidate.ModelName + " · " + candidate.EndpointType;
  item.Status = "ready";
  item.Available = true;
  item.Detail = std::move(readyDetail);
  item.Meta = util::json::RawValue::Encoding(candidate);
  return item;
}

// The line up to a "#" that stands outside quotes.
std::string_view stripTomlComment(std::string_view line) {
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote == '"') {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quote = 0;
      }
    } else if (quote == '\'') {
      if (c == '\'') quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      return line.substr(0, i);
    }
  }
  return line;
}

std::string_view trimChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string voiceAPIConfigMissingReason(std::string_view apiURL, std::string_view apiKey,
                                        std::string_view modelName) {
  std::vector<std::string> missing;
  if (util::TrimSpace(apiURL).empty()) missing.emplace_back("API URL");
  if (util::TrimSpace(apiKey).empty()) missing.emplace_back("API Key");
  if (util::TrimSpace(modelName).empty()) missing.emplace_back("Model Name");
  return util::Join(missing, "、");
}

std::optional<std::pair<std::string, std::string>> splitTomlAssignment(std::string_view line) {
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string key = util::TrimSpaceCopy(line.substr(0, eq));
  if (key.empty()) return std::nullopt;
  return std::pair{std::move(key), util::TrimSpaceCopy(line.substr(eq + 1))};
}

std::string parseTomlStringValue(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    return util::TrimSpaceCopy(value.substr(1, value.size() - 2));
  return std::string(value);
}

codexVoiceConfig parseCodexVoiceConfig(std::string_view raw) {
  codexVoiceConfig cfg;
  std::string section;
  for (std::string_view line : util::Split(raw, "\n")) {
    line = util::TrimSpace(stripTomlComment(line));
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      section = util::TrimSpaceCopy(trimChars(line, "[]"));
      continue;
    }
    auto kv = splitTomlAssignment(line);
    if (!kv) continue;
    const std::string value = parseTomlStringValue(kv->second);
    if (section.empty()) {
      if (kv->first == "model_provider") cfg.ModelProvider = value;
      if (kv->first == "model") cfg.Model = value;
      continue;
    }
    constexpr std::string_view kProviders = "model_providers.";
    if (!util::HasPrefix(section, kProviders)) continue;
    const std::string name =
        std::string(trimChars(std::string_view(section).substr(kProviders.size()), "\"'"));
    if (name.empty()) continue;
    codexVoiceProvider& p = cfg.Providers[util::ToLower(name)];
    if (kv->first == "base_url") p.BaseURL = value;
    if (kv->first == "wire_api") p.WireAPI = value;
    if (kv->first == "env_key") p.EnvKey = value;
  }
  return cfg;
}

std::string codexVoiceEndpointType(std::string_view wireAPI) {
  const std::string w = util::ToLower(util::TrimSpace(wireAPI));
  if (w == "chat" || w == "chat-completions" || w == "chat_completions") return "chat_completions";
  return "responses";
}

std::string voiceAPIEndpointURL(std::string_view rawBaseURL, std::string_view endpointType) {
  const std::string base = util::TrimSpaceCopy(rawBaseURL);
  if (base.empty()) return "";
  const std::string_view suffix = endpointType == "responses"            ? "responses"
                                  : endpointType == "anthropic_messages" ? "messages"
                                                                         : "chat/completions";
  auto parsed = boost::urls::parse_uri_reference(base);
  if (!parsed || !parsed->has_scheme() || !parsed->has_authority() || parsed->host().empty())
    return base;
  boost::urls::url u(*parsed);
  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) {
    path = "/v1/" + std::string(suffix);
  } else if (!util::HasSuffix(path, "/" + std::string(suffix))) {
    path += "/" + std::string(suffix);
  }
  u.set_encoded_path(path);
  return std::string(u.buffer());
}

std::vector<std::string> uniqueNonEmptyStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    std::string t = util::TrimSpaceCopy(v);
    if (t.empty()) continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || util::EqualFold(o, t);
    if (!seen) out.push_back(std::move(t));
  }
  return out;
}

std::string cleanVoiceAPIModelName(std::string_view value) {
  static const RE2 kTerminalSequence(R"(\x1b\[[0-9;]*[[:alpha:]]|\[[0-9;]*m\]?)");
  std::string s(value);
  RE2::GlobalReplace(&s, kTerminalSequence, "");
  return util::TrimSpaceCopy(s);
}

std::pair<std::string, std::string> readCodexVoiceAPIKey(const std::string& authPath,
                                                         std::string_view envKey,
                                                         const config::Environment& env) {
  // The credentials file: one object of texts; other values, or a file that cannot be read
  // or parsed, give nothing.
  std::map<std::string, std::string> file;
  if (auto text = platform::ReadFile(authPath)) {
    if (auto v = util::json::Parse(*text); v && v->is_object()) {
      for (const auto& kv : v->as_object()) {
        if (kv.value().is_string())
          file[std::string(kv.key())] = std::string(kv.value().as_string());
      }
    }
  }
  for (const std::string& name :
       uniqueNonEmptyStrings({std::string(envKey), "CODEX_API_KEY", "OPENAI_API_KEY"})) {
    if (auto it = file.find(name); it != file.end()) {
      std::string key = util::TrimSpaceCopy(it->second);
      if (!key.empty()) return {std::move(key), "~/.codex/auth.json:" + name};
    }
    std::string key = env.Getenv ? util::TrimSpaceCopy(env.Getenv(name)) : std::string();
    if (!key.empty()) return {std::move(key), "env:" + name};
  }
  return {};
}

std::pair<std::string, std::string> firstAnthropicAPIKey(
    const std::map<std::string, std::string>& settingsEnv, const config::Environment& env) {
  for (std::string_view name : {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY"}) {
    if (auto it = settingsEnv.find(std::string(name)); it != settingsEnv.end()) {
      std::string key = util::TrimSpaceCopy(it->second);
      if (!key.empty()) return {std::move(key), "~/.claude/settings.json:" + std::string(name)};
    }
    std::string key = env.Getenv ? util::TrimSpaceCopy(env.Getenv(name)) : std::string();
    if (!key.empty()) return {std::move(key), "env:" + std::string(name)};
  }
  return {};
}

protocol::RuntimeInfoItem buildCodexVoiceAPIConfigItem(const std::string& homeDir,
                                                       const config::Environment& env) {
  const std::string configPath = joinHome(homeDir, ".codex", "config.toml");
  const std::string authPath = joinHome(homeDir, ".codex", "auth.json");
  voiceAPIConfigCandidate candidate{.Provider = "codex", .SourcePath = configPath};
  auto raw = platform::ReadFile(configPath);
  if (!raw) {
    return unavailableItem("Codex", "missing",
                           "未读取到 ~/.codex/config.toml：" + raw.error().Message(), candidate);
  }
  const codexVoiceConfig cfg = parseCodexVoiceConfig(*raw);
  const std::string name = firstNonEmptyString({cfg.ModelProvider, "openai"});
  codexVoiceProvider provider;
  if (auto it = cfg.Providers.find(util::ToLower(name)); it != cfg.Providers.end())
    provider = it->second;
  if (util::TrimSpace(provider.BaseURL).empty() && util::EqualFold(name, "openai")) {
    provider = codexVoiceProvider{
        .BaseURL = std::string(kOpenAIBaseURL), .WireAPI = "responses", .EnvKey = "OPENAI_API_KEY"};
  }
  if (util::TrimSpace(provider.EnvKey).empty()) provider.EnvKey = "OPENAI_API_KEY";

  candidate.ModelName = cleanVoiceAPIModelName(cfg.Model);
  candidate.EndpointType = codexVoiceEndpointType(provider.WireAPI);
  candidate.APIURL = voiceAPIEndpointURL(provider.BaseURL, candidate.EndpointType);
  std::tie(candidate.APIKey, candidate.KeySource) =
      readCodexVoiceAPIKey(authPath, util::TrimSpaceCopy(provider.EnvKey), env);
  return candidateItem("Codex", "来自 ~/.codex/config.toml 和 ~/.codex/auth.json",
                       "Codex 配置不完整：", std::move(candidate));
}

protocol::RuntimeInfoItem buildClaudeVoiceAPIConfigItem(const std::string& homeDir,
                                                        const config::Environment& env) {
  const std::string settingsPath = joinHome(homeDir, ".claude", "settings.json");
  voiceAPIConfigCandidate candidate{.Provider = "claude", .SourcePath = settingsPath};
  auto raw = platform::ReadFile(settingsPath);
  if (!raw) {
    return unavailableItem("Claude", "missing",
                           "未读取到 ~/.claude/settings.json：" + raw.error().Message(), candidate);
  }
  claudeSettings settings;
  if (auto st = util::json::DecodeInto(*raw, settings); !st) {
    return unavailableItem("Claude", "invalid",
                           "解析 ~/.claude/settings.json 失败：" + st.error().Message(), candidate);
  }
  auto envValue = [&](const char* name) -> std::string {
    auto it = settings.Env.find(name);
    return it == settings.Env.end() ? std::string() : it->second;
  };
  candidate.ModelName = cleanVoiceAPIModelName(firstNonEmptyString(
      {envValue("ANTHROPIC_MODEL"), settings.Model, envValue("ANTHROPIC_DEFAULT_SONNET_MODEL"),
       envValue("ANTHROPIC_DEFAULT_OPUS_MODEL"), envValue("ANTHROPIC_DEFAULT_HAIKU_MODEL")}));
  std::tie(candidate.APIKey, candidate.KeySource) = firstAnthropicAPIKey(settings.Env, env);
  candidate.EndpointType = "anthropic_messages";
  candidate.APIURL =
      voiceAPIEndpointURL(firstNonEmptyString({envValue("ANTHROPIC_BASE_URL"), kAnthropicBaseURL}),
                          candidate.EndpointType);
  return candidateItem("Claude", "来自 ~/.claude/settings.json", "Claude 配置不完整：",
                       std::move(candidate));
}

std::pair<std::vector<protocol::RuntimeInfoItem>, int> buildVoiceAPIConfigItems(
    const config::Environment& env) {
  auto home = env.UserHomeDir ? env.UserHomeDir()
                              : util::Result<std::string>(util::Fail("no home directory"));
  if (!home) {
    protocol::RuntimeInfoItem item;
    item.Label = "本机配置";
    item.Value = "unavailable";
    item.Status = "missing";
    item.Available = false;
    item.Detail = "读取用户目录失败：" + home.error().Message();
    return {{std::move(item)}, 0};
  }
  std::vector<protocol::RuntimeInfoItem> items = {buildCodexVoiceAPIConfigItem(*home, env),
                                                  buildClaudeVoiceAPIConfigItem(*home, env)};
  int available = 0;
  for (const auto& i : items) available += i.Available ? 1 : 0;
  return {std::move(items), available};
}

}  // namespace quarvel::session
