#include "config/environment.h"

#include <charconv>
#include <cstdlib>

#include "util/text.h"

namespace quarvel::config {

Environment ProcessEnvironment() {
  Environment env;
  env.Getenv = [](std::string_view key) -> std::string {
    const char* v = std::getenv(std::string(key).c_str());
    return v ? std::string(v) : std::string();
  };
  env.UserHomeDir = []() -> util::Result<std::string> {
#ifdef _WIN32
    const char* v = std::getenv("USERPROFILE");
    if (v == nullptr || *v == '\0') return util::Fail("%userprofile% is not defined");
#else
    const char* v = std::getenv("HOME");
    if (v == nullptr || *v == '\0') return util::Fail("$HOME is not defined");
#endif
    return std::string(v);
  };
  return env;
}

std::string getEnv(const Environment& env, std::string_view key, std::string_view def) {
  std::string v = env.Getenv(key);
  if (v.empty()) return std::string(def);
  return v;
}

bool getEnvBool(const Environment& env, std::string_view key, bool def) {
  std::string v = util::ToLower(util::TrimSpace(env.Getenv(key)));
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return def;
}

int64_t getEnvInt(const Environment& env, std::string_view key, int64_t def) {
  std::string raw = env.Getenv(key);
  std::string_view v = util::TrimSpace(raw);
  if (v.empty()) return def;
  // An optional sign, then decimal digits only; from_chars takes "-" but not "+", and must not
  // see a second sign after a stripped "+".
  std::string_view digits = v;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return def;
  std::string text = neg ? "-" + std::string(digits) : std::string(digits);
  int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return def;
  return out;
}

util::Result<util::Duration> getEnvDurationStrict(const Environment& env, std::string_view key,
                                                  util::Duration def) {
  std::string raw = env.Getenv(key);
  std::string_view v = util::TrimSpace(raw);
  if (v.empty()) return def;
  auto d = util::ParseDuration(v);
  if (!d) return util::Fail(util::Wrap(std::string(key) + " must be a valid duration", d.error()));
  return *d;
}

}  // namespace quarvel::config
