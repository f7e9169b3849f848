#pragma once
// Where the configuration reads its inputs: the environment and the user's home directory,
// both injectable so tests never touch the process environment.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/duration.h"
#include "util/error.h"

namespace quarvel::config {

struct Environment {
  // The variable's value, or "" when it is not set (an empty value counts as unset).
  std::function<std::string(std::string_view key)> Getenv;
  // The current user's home directory, or the platform's error when it cannot be determined.
  std::function<util::Result<std::string>()> UserHomeDir;
};

// The process environment and the real home directory ($HOME; %USERPROFILE% on Windows).
Environment ProcessEnvironment();

// The four variable readers. They differ on purpose, and users see the differences:
// getEnv keeps the value as it is (blanks included) when it is non-empty, else the default.
std::string getEnv(const Environment& env, std::string_view key, std::string_view def);
// Trimmed and lower-cased: 1/true/yes/on and 0/false/no/off; blank or any other word gives the
// default, silently.
bool getEnvBool(const Environment& env, std::string_view key, bool def);
// Trimmed decimal integer with an optional sign; blank, unreadable or out of range gives the
// default, silently.
int64_t getEnvInt(const Environment& env, std::string_view key, int64_t def);
// Trimmed duration text ("90s", "1.5h", "0"); blank gives the default; anything unreadable is
// the error "<KEY> must be a valid duration: <parser's message>".
util::Result<util::Duration> getEnvDurationStrict(const Environment& env, std::string_view key,
                                                  util::Duration def);

}  // namespace quarvel::config
