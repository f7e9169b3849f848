/*
 * Finds Codex's config.toml, reads a few settings from it, and turns session settings into policy
 * and sandbox words. Loading goes from codexConfigPath to readCodexConfigDefaults, which passes
 * each line through stripTomlComment and parseCodexConfigAssignment and keeps four known keys. The
 * resulting struct is then handed to codexApprovalPolicy and normalizeCodexSandboxMode, which
 * consult it when the session's value is "config". The functions share no state, so they can be
 * called in any order.
 */
#include "engine/codex_config.h"

#include "platform/fs.h"
#include "platform/path_style.h"
#include "util/text.h"

namespace quarvel::engine {

namespace {

// The longest line the reader takes, its line feed included.
constexpr size_t kMaxConfigLineBytes = 64 * 1024;

}  // namespace

util::Result<std::optional<std::string>> codexConfigPath(const config::Environment& env) {
  const auto style = platform::HostPathStyle();
  std::string codexHome(util::TrimSpace(env.Getenv("CODEX_HOME")));
  // A set CODEX_HOME returns before the home folder is looked up, so a failing UserHomeDir does
  // not matter in that case.
  if (!codexHome.empty()) {
    return std::optional<std::string>(platform::JoinPath(style, {codexHome, "config.toml"}));
  }
  auto home = env.UserHomeDir();
  if (!home) return util::Fail(util::Wrap("resolve Codex config home", home.error()));
  // A blank home succeeds with no path, which loadCodexConfigDefaults turns into empty defaults;
  // joining it would give a path outside a real home.
  if (util::TrimSpace(*home).empty()) return std::optional<std::string>();
  return std::optional<std::string>(platform::JoinPath(style, {*home, ".codex", "config.toml"}));
}

util::Result<codexConfigDefaults> loadCodexConfigDefaults(const config::Environment& env) {
  QUARVEL_TRY_ASSIGN(auto path, codexConfigPath(env));
  if (!path) return codexConfigDefaults{};
  return readCodexConfigDefaults(*path);
}

util::Result<codexConfigDefaults> loadCodexConfigDefaults() {
  return loadCodexConfigDefaults(config::ProcessEnvironment());
}

util::Result<codexConfigDefaults> readCodexConfigDefaults(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) {
    if (util::IsNotExist(data.error())) return codexConfigDefaults{};
    return util::Fail(util::Wrap("read Codex config " + path, data.error()));
  }
  codexConfigDefaults out;
  std::string_view rest = *data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
    // The line feed counts towards the limit: 65,535 bytes plus a line feed pass, 65,536 plus a
    // line feed fail. One such line fails the whole read and drops the settings already found, but
    // lines after the first table header are not measured.
    if ((nl == std::string_view::npos ? line.size() : line.size() + 1) > kMaxConfigLineBytes) {
      return util::Fail(
          util::Wrap("scan Codex config " + path, util::Error("bufio.Scanner: token too long")));
    }
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::string_view text = util::TrimSpace(stripTomlComment(line));
    // The first table header ends the top level, and with it every setting read here.
    if (util::HasPrefix(text, "[")) break;
    auto a = parseCodexConfigAssignment(text);
    if (!a) continue;
    // Keys arrive lower-cased, so "Model" matches too, and a repeated key overwrites the earlier
    // value.
    if (a->key == "model") {
      out.model = a->value;
    } else if (a->key == "model_reasoning_effort") {
      out.reasoningEffort = util::ToLower(a->value);
    } else if (a->key == "approval_policy") {
      out.approvalPolicy = a->value;
    } else if (a->key == "sandbox_mode") {
      out.sandboxMode = a->value;
    }
  }
  return out;
}

// The result is a view into the caller's buffer, so it must not outlive that buffer.
std::string_view stripTomlComment(std::string_view line) {
  bool inSingle = false, inDouble = false, escaped = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (escaped) {
      escaped = false;
      continue;
    }
    // A backslash escapes only inside double quotes; in single quotes it is an ordinary character,
    // as in TOML literal strings.
    if (c == '\\' && inDouble) {
      escaped = true;
    } else if (c == '"' && !inSingle) {
      inDouble = !inDouble;
    } else if (c == '\'' && !inDouble) {
      inSingle = !inSingle;
    } else if (c == '#' && !inSingle && !inDouble) {
      return line.substr(0, i);
    }
  }
  return line;
}

std::optional<codexConfigAssignment> parseCodexConfigAssignment(std::string_view line) {
  std::string_view text = util::TrimSpace(stripTomlComment(line));
  if (text.empty() || text.front() == '[') return std::nullopt;
  // The first "=" splits the line, so "a=b=c" gives key "a" and value "b=c".
  size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  std::string_view key = util::TrimSpace(text.substr(0, eq));
  std::string_view value = util::TrimSpace(text.substr(eq + 1));
  while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
  // An empty quoted value counts as no assignment, so it does not clear a value set by an earlier
  // line.
  if (key.empty() || value.empty()) return std::nullopt;
  return codexConfigAssignment{util::ToLower(key), std::string(value)};
}

std::string codexApprovalPolicy(std::string_view permissionMode,
                                const codexConfigDefaults& defaults) {
  std::string_view mode = util::TrimSpace(permissionMode);
  if (mode == "bypassPermissions") return "never";
  if (mode == "config") {
    std::string_view policy = util::TrimSpace(defaults.approvalPolicy);
    if (!policy.empty()) return std::string(policy);
  }
  return "on-request";
}

util::Result<std::string> normalizeCodexSandboxMode(std::string_view value,
                                                    const codexConfigDefaults& defaults) {
  std::string_view mode = util::TrimSpace(value);
  if (mode.empty()) return std::string("workspace-write");
  if (mode == "read-only" || mode == "workspace-write" || mode == "danger-full-access") {
    return std::string(mode);
  }
  if (mode == "config") {
    std::string_view configured = util::TrimSpace(defaults.sandboxMode);
    if (configured.empty()) return std::string("workspace-write");
    // The empty defaults end the recursion after one step: a configured "config" resolves to
    // "workspace-write" instead of looping. A bad configured mode is named in the error in place
    // of the word "config".
    return normalizeCodexSandboxMode(configured, codexConfigDefaults{});
  }
  return util::Fail("invalid Codex sandbox mode: " + std::string(value));
}

}  // namespace quarvel::engine
