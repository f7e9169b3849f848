#pragma once
// Codex's own defaults from its config.toml, and the two mappings that turn the session's
// permission mode and sandbox setting into what the app-server receives. The file is read by a
// small line reader, not a TOML parser: only four top-level assignments matter, and reading
// stops at the first table header.

#include <optional>
#include <string>
#include <string_view>

#include "config/environment.h"
#include "util/error.h"

namespace quarvel::engine {

// Each field is empty when the file does not set it.
struct codexConfigDefaults {
  std::string model;
  std::string reasoningEffort;  // lower-cased
  std::string approvalPolicy;
  std::string sandboxMode;

  bool operator==(const codexConfigDefaults&) const = default;
};

// $CODEX_HOME/config.toml (CODEX_HOME trimmed), else ~/.codex/config.toml; no path (and no
// error) when the home folder is blank; "resolve Codex config home: ..." when it is unknown.
util::Result<std::optional<std::string>> codexConfigPath(const config::Environment& env);
// Empty defaults for no path or a missing file.
util::Result<codexConfigDefaults> loadCodexConfigDefaults(const config::Environment& env);
util::Result<codexConfigDefaults> loadCodexConfigDefaults();
util::Result<codexConfigDefaults> readCodexConfigDefaults(const std::string& path);

// The line up to a "#" outside single or double quotes.
std::string_view stripTomlComment(std::string_view line);

struct codexConfigAssignment {
  std::string key;  // lower-cased
  std::string value;
};
// "key = value" with the value's surrounding quote characters removed (not unescaped).
std::optional<codexConfigAssignment> parseCodexConfigAssignment(std::string_view line);

// "never" for bypassPermissions, the config's policy for "config" (else "on-request"), and
// "on-request" for every other mode.
std::string codexApprovalPolicy(std::string_view permissionMode,
                                const codexConfigDefaults& defaults);
// "read-only", "workspace-write" or "danger-full-access"; empty means "workspace-write" and
// "config" takes the config's mode; anything else is "invalid Codex sandbox mode: <value>".
util::Result<std::string> normalizeCodexSandboxMode(std::string_view value,
                                                    const codexConfigDefaults& defaults);

}  // namespace quarvel::engine
