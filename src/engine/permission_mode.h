#pragma once
// Agent permission modes: the closed set of values a run's permission mode takes. Only these
// reach an agent's command line; any other text counts as no mode, so nothing from a request
// can add words to a command. The session runtime normalises modes onto this same set.

#include <array>
#include <string_view>

namespace quarvel::engine {

inline constexpr std::string_view kPermissionModeDefault = "default";
inline constexpr std::string_view kPermissionModeAuto = "auto";
inline constexpr std::string_view kPermissionModeBypassPermissions = "bypassPermissions";
// Codex only: the approval policy of Codex's own configuration.
inline constexpr std::string_view kPermissionModeConfig = "config";

inline constexpr std::array<std::string_view, 4> kPermissionModes = {
    kPermissionModeDefault, kPermissionModeAuto, kPermissionModeBypassPermissions,
    kPermissionModeConfig};

// One of the modes, exactly (letter case included).
constexpr bool isPermissionMode(std::string_view mode) {
  for (std::string_view m : kPermissionModes) {
    if (m == mode) return true;
  }
  return false;
}

}  // namespace quarvel::engine
