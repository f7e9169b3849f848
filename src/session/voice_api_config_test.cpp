#include "session/voice_api_config.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "util/json_raw.h"
#include "util/text.h"

namespace quarvel::session {
namespace {

using quarvel::testing::TempDir;

// A home folder with the given files and an environment of fixed variables.
struct Home {
  TempDir dir{"quarvel-voice"};
  std::map<std::string, std::string> vars;
  bool homeFails = false;

  config::Environment Env() const {
    config::Environment env;
    env.Getenv = [this](std::string_view k) {
      auto it = vars.find(std::string(k));
      return it == vars.end() ? std::string() : it->second;
    };
    env.UserHomeDir = [this]() -> util::Result<std::string> {
      if (homeFails) return util::Fail("$HOME is not defined");
      return dir.path();
    };
    return env;
  }
  void Codex(const std::string& toml) const { dir.Write(".codex/config.toml", toml); }
  void Auth(const std::string& json) const { dir.Write(".codex/auth.json", json); }
  void Claude(const std::string& json) const { dir.Write(".claude/settings.json", json); }
};

voiceAPIConfigCandidate candidateOf(const protocol::RuntimeInfoItem& item) {
  auto c = util::json::Decode<voiceAPIConfigCandidate>(item.Meta.Text);
  EXPECT_TRUE(c) << item.Meta.Text;
  return c ? *c : voiceAPIConfigCandidate{};
}

TEST(VoiceConfig, TomlLineReader) {
  const std::string toml = R"(# top comment
model_provider = "My-Proxy"   # trailing comment
model = 'gpt-5 # not a comment'
ignored_key = 3
[profiles.x]
model = "profile model"
[model_providers."my-proxy"]
base_url = "http://h:1/api/#frag" # comment
wire_api = chat
env_key = "PROXY_KEY"
name_with_escape = "a\"#b"
[[model_providers.'Second']]
base_url = 'https://second'
base_url = 'https://second/v2'
[model_providers.]
base_url = "nowhere"
[   ]
model = "top again"
 = value without key
no equals sign
)";
  codexVoiceConfig cfg = parseCodexVoiceConfig(toml);
  EXPECT_EQ(cfg.ModelProvider, "My-Proxy");
  EXPECT_EQ(cfg.Model, "top again");
  ASSERT_EQ(cfg.Providers.size(), 2u);
  EXPECT_EQ(cfg.Providers["my-proxy"],
            (codexVoiceProvider{
                .BaseURL = "http://h:1/api/#frag", .WireAPI = "chat", .EnvKey = "PROXY_KEY"}));
  EXPECT_EQ(cfg.Providers["second"].BaseURL, "https://second/v2");

  EXPECT_EQ(parseTomlStringValue("\" padded \""), "padded");
  EXPECT_EQ(parseTomlStringValue("'x\""), "'x\"");
  EXPECT_EQ(parseTomlStringValue("\""), "\"");
  EXPECT_EQ(parseTomlStringValue("\"a\\nb\""), "a\\nb");  // no escapes decoded
  EXPECT_FALSE(splitTomlAssignment(" = 1"));
  EXPECT_EQ(splitTomlAssignment(" k = a = b ")->second, "a = b");
}

TEST(VoiceConfig, EndpointURLs) {
  struct Case {
    std::string base, type, want;
  } cases[] = {
      {"https://api.openai.com/v1", "responses", "https://api.openai.com/v1/responses"},
      {"https://h", "responses", "https://h/v1/responses"},
      {"https://h/", "chat_completions", "https://h/v1/chat/completions"},
      {"http://h:8080/api/", "chat_completions", "http://h:8080/api/chat/completions"},
      {"http://h/api/chat/completions/", "chat_completions", "http://h/api/chat/completions"},
      {"https://api.anthropic.com", "anthropic_messages", "https://api.anthropic.com/v1/messages"},
      {"https://h/v1/messages", "anthropic_messages", "https://h/v1/messages"},
      {"https://h/x?k=1#f", "responses", "https://h/x/responses?k=1#f"},
      {"  api.example.com/v1  ", "responses", "api.example.com/v1"},
      {"localhost:8080", "responses", "localhost:8080"},
      {"http://bad host/", "responses", "http://bad host/"},
      {"   ", "responses", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(voiceAPIEndpointURL(c.base, c.type), c.want) << c.base;
  EXPECT_EQ(codexVoiceEndpointType(" Chat-Completions "), "chat_completions");
  EXPECT_EQ(codexVoiceEndpointType("chat"), "chat_completions");
  EXPECT_EQ(codexVoiceEndpointType(""), "responses");
  EXPECT_EQ(codexVoiceEndpointType("websocket"), "responses");
}

TEST(VoiceConfig, SmallRules) {
  EXPECT_EQ(voiceAPIConfigMissingReason("", " ", ""), "API URL、API Key、Model Name");
  EXPECT_EQ(voiceAPIConfigMissingReason("u", "", "m"), "API Key");
  EXPECT_EQ(voiceAPIConfigMissingReason("u", "k", "m"), "");
  EXPECT_EQ(uniqueNonEmptyStrings({" openai_api_key ", "CODEX_API_KEY", "", "OPENAI_API_KEY"}),
            (std::vector<std::string>{"openai_api_key", "CODEX_API_KEY"}));
  EXPECT_EQ(cleanVoiceAPIModelName(" \x1b[1mclaude-sonnet\x1b[0m [2m] "), "claude-sonnet");
  EXPECT_EQ(cleanVoiceAPIModelName("[38;5;12mopus[0m"), "opus");
  EXPECT_EQ(cleanVoiceAPIModelName("\x1b[2K"), "");
}

TEST(VoiceConfig, CodexDefaultsToOpenAIWithTheEnvironmentKey) {
  Home h;
  h.Codex("model = \"gpt-5\"\n");
  h.vars["OPENAI_API_KEY"] = " sk-env ";
  auto item = buildCodexVoiceAPIConfigItem(h.dir.path(), h.Env());
  EXPECT_EQ(item.Label, "Codex");
  EXPECT_EQ(item.Value, "gpt-5 · responses");
  EXPECT_EQ(item.Status, "ready");
  EXPECT_TRUE(item.Available);
  EXPECT_EQ(item.Detail, "来自 ~/.codex/config.toml 和 ~/.codex/auth.json");
  auto c = candidateOf(item);
  EXPECT_EQ(c.Provider, "codex");
  EXPECT_EQ(c.APIURL, "https://api.openai.com/v1/responses");
  EXPECT_EQ(c.APIKey, "sk-env");
  EXPECT_EQ(c.KeySource, "env:OPENAI_API_KEY");
  EXPECT_EQ(c.EndpointType, "responses");
  EXPECT_EQ(c.SourcePath, h.dir.File(".codex/config.toml"));
}

TEST(VoiceConfig, CodexProviderSectionsAndKeyOrder) {
  Home h;
  h.Codex(
      "model_provider = \"proxy\"\nmodel = \"m1\"\n"
      "[model_providers.\"PROXY\"]\nbase_url = \"http://h/api/\"\nwire_api = \"chat\"\n"
      "env_key = \"PROXY_KEY\"\n");
  h.Auth(R"({"CODEX_API_KEY":"from-file","PROXY_KEY":"  ","n":5})");
  // The provider's own variable in the environment beats CODEX_API_KEY in the file.
  h.vars["PROXY_KEY"] = "from-env";
  auto c = candidateOf(buildCodexVoiceAPIConfigItem(h.dir.path(), h.Env()));
  EXPECT_EQ(c.APIURL, "http://h/api/chat/completions");
  EXPECT_EQ(c.EndpointType, "chat_completions");
  EXPECT_EQ(c.APIKey, "from-env");
  EXPECT_EQ(c.KeySource, "env:PROXY_KEY");
  h.vars.clear();
  c = candidateOf(buildCodexVoiceAPIConfigItem(h.dir.path(), h.Env()));
  EXPECT_EQ(c.KeySource, "~/.codex/auth.json:CODEX_API_KEY");

  // An env_key equal to OPENAI_API_KEY apart from case: only its own spelling is tried.
  h.Codex(
      "model = \"m\"\n[model_providers.openai]\nbase_url = \"https://o\"\nenv_key = "
      "\"openai_api_key\"\n");
  h.Auth("not json");
  h.vars["OPENAI_API_KEY"] = "upper";
  auto item = buildCodexVoiceAPIConfigItem(h.dir.path(), h.Env());
  EXPECT_EQ(item.Status, "missing");
  h.vars["openai_api_key"] = "lower";
  c = candidateOf(buildCodexVoiceAPIConfigItem(h.dir.path(), h.Env()));
  EXPECT_EQ(c.KeySource, "env:openai_api_key");
  EXPECT_EQ(c.APIURL, "https://o/v1/responses");

  // An "openai" section without a base URL is replaced by the built-in provider as a whole.
  h.Codex("model = \"m\"\n[model_providers.OpenAI]\nwire_api = \"chat\"\nenv_key = \"X\"\n");
  c = candidateOf(buildCodexVoiceAPIConfigItem(h.dir.path(), h.Env()));
  EXPECT_EQ(c.APIURL, "https://api.openai.com/v1/responses");
  EXPECT_EQ(c.KeySource, "env:OPENAI_API_KEY");
}

TEST(VoiceConfig, IncompleteAndUnreadableEntriesCarryNoKey) {
  Home h;
  auto item = buildCodexVoiceAPIConfigItem(h.dir.path(), h.Env());
  EXPECT_EQ(item.Value, "unavailable");
  EXPECT_EQ(item.Status, "missing");
  EXPECT_FALSE(item.Available);
  EXPECT_TRUE(util::HasPrefix(item.Detail, "未读取到 ~/.codex/config.toml："));
  EXPECT_NE(item.Detail.find("no such file or directory"), std::string::npos) << item.Detail;
  EXPECT_EQ(candidateOf(item),
            (voiceAPIConfigCandidate{.Provider = "codex",
                                     .SourcePath = h.dir.File(".codex/config.toml")}));

  // A provider with no URL, no key and no model.
  h.Codex("model_provider = \"local\"\n");
  item = buildCodexVoiceAPIConfigItem(h.dir.path(), h.Env());
  EXPECT_EQ(item.Detail, "Codex 配置不完整：API URL、API Key、Model Name");
  h.Codex("model = \"m\"\n");
  item = buildCodexVoiceAPIConfigItem(h.dir.path(), h.Env());
  EXPECT_EQ(item.Detail, "Codex 配置不完整：API Key");
  h.Codex("model = \"\x1b[1m\"\n");
  h.Auth(R"({"OPENAI_API_KEY":"sk-secret"})");
  item = buildCodexVoiceAPIConfigItem(h.dir.path(), h.Env());
  EXPECT_EQ(item.Detail, "Codex 配置不完整：Model Name");
  EXPECT_EQ(item.Meta.Text.find("sk-secret"), std::string::npos);
  auto c = candidateOf(item);
  EXPECT_EQ(c.APIKey, "");
  EXPECT_EQ(c.KeySource, "");
  EXPECT_EQ(c.APIURL, "https://api.openai.com/v1/responses");
}

TEST(VoiceConfig, ClaudeEntries) {
  Home h;
  auto item = buildClaudeVoiceAPIConfigItem(h.dir.path(), h.Env());
  EXPECT_EQ(item.Status, "missing");
  EXPECT_TRUE(util::HasPrefix(item.Detail, "未读取到 ~/.claude/settings.json："));

  for (const std::string bad : {"{", R"({"model": 3})", R"({"env": {"A": 1}})",
                                R"({"model_reasoning_effort": true})", "[]"}) {
    h.Claude(bad);
    item = buildClaudeVoiceAPIConfigItem(h.dir.path(), h.Env());
    EXPECT_EQ(item.Status, "invalid") << bad;
    EXPECT_TRUE(util::HasPrefix(item.Detail, "解析 ~/.claude/settings.json 失败：")) << bad;
    EXPECT_EQ(candidateOf(item).SourcePath, h.dir.File(".claude/settings.json"));
  }

  // Only ANTHROPIC_API_KEY in the file, ANTHROPIC_AUTH_TOKEN in the environment: the token wins.
  h.Claude(R"({"model":"opus","env":{"ANTHROPIC_API_KEY":"file-key",
              "ANTHROPIC_DEFAULT_SONNET_MODEL":"sonnet","ANTHROPIC_BASE_URL":" "}})");
  h.vars["ANTHROPIC_AUTH_TOKEN"] = "env-token";
  item = buildClaudeVoiceAPIConfigItem(h.dir.path(), h.Env());
  EXPECT_EQ(item.Value, "opus · anthropic_messages");
  EXPECT_EQ(item.Detail, "来自 ~/.claude/settings.json");
  auto c = candidateOf(item);
  EXPECT_EQ(c.APIKey, "env-token");
  EXPECT_EQ(c.KeySource, "env:ANTHROPIC_AUTH_TOKEN");
  EXPECT_EQ(c.APIURL, "https://api.anthropic.com/v1/messages");
  EXPECT_EQ(c.EndpointType, "anthropic_messages");

  // The model: ANTHROPIC_MODEL first; the base URL only from the file, never the environment.
  h.Claude(R"({"model":"opus","env":{"ANTHROPIC_MODEL":"[1mhaiku[0m",
              "ANTHROPIC_AUTH_TOKEN":"file-token","ANTHROPIC_BASE_URL":"https://proxy/api"}})");
  h.vars["ANTHROPIC_BASE_URL"] = "https://from-env";
  c = candidateOf(buildClaudeVoiceAPIConfigItem(h.dir.path(), h.Env()));
  EXPECT_EQ(c.ModelName, "haiku");
  EXPECT_EQ(c.KeySource, "~/.claude/settings.json:ANTHROPIC_AUTH_TOKEN");
  EXPECT_EQ(c.APIURL, "https://proxy/api/messages");

  // A model that is only a colour sequence.
  h.Claude(R"({"model":"\u001b[31m"})");
  item = buildClaudeVoiceAPIConfigItem(h.dir.path(), h.Env());
  EXPECT_EQ(item.Status, "missing");
  EXPECT_EQ(item.Detail, "Claude 配置不完整：Model Name");
  EXPECT_EQ(item.Meta.Text.find("env-token"), std::string::npos);
}

TEST(VoiceConfig, BothEntriesAndTheirCount) {
  Home h;
  h.homeFails = true;
  auto [items, count] = buildVoiceAPIConfigItems(h.Env());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Label, "本机配置");
  EXPECT_EQ(items[0].Detail, "读取用户目录失败：$HOME is not defined");
  EXPECT_EQ(count, 0);

  h.homeFails = false;
  h.Codex("model = \"gpt\"\n");
  h.Claude(R"({"model":"opus"})");
  h.vars["OPENAI_API_KEY"] = "k1";
  std::tie(items, count) = buildVoiceAPIConfigItems(h.Env());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Label, "Codex");
  EXPECT_EQ(items[1].Label, "Claude");
  EXPECT_EQ(count, 1);
  h.vars["ANTHROPIC_API_KEY"] = "k2";
  std::tie(items, count) = buildVoiceAPIConfigItems(h.Env());
  EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace quarvel::session
