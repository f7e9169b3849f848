/*
 * Reads agent command lines and request values as plain text and turns them into yes/no answers,
 * session ids or one of a fixed set of values. The head checks rest on
 * projection::commandHeadNames, and the id searches cut the line into words and look behind an
 * option. resolveResumeSessionID and normalizePermissionModeForRuntime apply these rules across a
 * list of records. Nothing is kept between calls.
 */
#include "session/command_heads.h"

#include <vector>

#include "engine/command_line.h"
#include "engine/permission_mode.h"
#include "util/text.h"

namespace quarvel::session {

namespace {

// The earliest flag in the line wins, whatever the order of flags: "--session a --session-id b"
// gives "a". An option in last place has no value and is not matched. The bound i + 1 < size also
// holds for an empty list, where size - 1 would wrap round.
std::string wordAfter(const std::vector<std::string_view>& words,
                      std::initializer_list<std::string_view> flags) {
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    for (std::string_view f : flags)
      if (words[i] == f) return std::string(words[i + 1]);
  }
  return {};
}

}  // namespace

bool isClaudeCommandHead(std::string_view command) {
  return projection::commandHeadNames(command, "claude");
}

bool isCodexCommandHead(std::string_view command) {
  return projection::commandHeadNames(command, "codex");
}

bool isSupportedAISessionCommand(std::string_view command) {
  return isClaudeCommandHead(command) || isCodexCommandHead(command);
}

bool isClaudeCommand(std::string_view command) {
  return isSupportedAISessionCommand(command);
}

bool runnerIsClaudeSession(engine::Engine* runner,
                           std::initializer_list<std::string_view> commands) {
  // Only the runner's type is asked, so a provider counts even while its session id is still
  // empty.
  if (runner && dynamic_cast<engine::ClaudeSessionProvider*>(runner)) return true;
  for (std::string_view c : commands)
    if (isSupportedAISessionCommand(c)) return true;
  return false;
}

std::string extractManagedClaudeSessionID(std::string_view command, std::string_view fallback) {
  // An invalid id comes back empty from the check, so a bad option value falls through to the
  // fallback: "--session-id ;reboot" with " fb " gives "fb".
  std::string id = engine::validAgentSessionID(
      util::TrimSpace(wordAfter(util::Fields(command), {"--session-id", "--session"})));
  if (!id.empty()) return id;
  return engine::validAgentSessionID(util::TrimSpace(fallback));
}

std::string resolveResumeSessionID(engine::Engine* runner,
                                   std::initializer_list<const protocol::RuntimeMeta*> metas) {
  for (const protocol::RuntimeMeta* m : metas) {
    if (!m) continue;
    // The record's own resume id goes in as the fallback, so both its sources are tried before the
    // next record.
    std::string id = extractManagedClaudeSessionID(m->Command, m->ResumeSessionID);
    if (!id.empty()) return id;
  }
  if (auto* p = dynamic_cast<engine::ClaudeSessionProvider*>(runner)) {
    return engine::validAgentSessionID(util::TrimSpace(p->ClaudeSessionID()));
  }
  return {};
}

std::string extractResumeArg(std::string_view command) {
  auto words = util::Fields(command);
  // The length test comes first since words[1] and words[2] are read after it. "codex resume
  // --last" fails the last test and goes on to look for "--resume", while an invalid id after
  // "resume" ends the search with an empty result.
  if (words.size() >= 3 && isCodexCommandHead(command) &&
      util::ToLower(util::TrimSpace(words[1])) == "resume" && !util::HasPrefix(words[2], "-")) {
    return engine::validAgentSessionID(words[2]);
  }
  return engine::validAgentSessionID(util::TrimSpace(wordAfter(words, {"--resume"})));
}

std::string extractResumeSessionID(std::string_view command, std::string_view fallback) {
  auto words = util::Fields(command);
  for (size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == "--resume") return std::string(words[i + 1]);
  return std::string(fallback);
}

std::string NormalizeClaudePermissionMode(std::string_view mode) {
  std::string_view m = util::TrimSpace(mode);
  if (m == engine::kPermissionModeDefault || m == engine::kPermissionModeBypassPermissions)
    return std::string(m);
  return std::string(engine::kPermissionModeAuto);
}

std::string NormalizePermissionModeForEngine(std::string_view mode, std::string_view engine) {
  // The engine name may differ in case, the mode may not: with " CODEX ", " config " stays
  // "config" but "Config" becomes "auto".
  if (util::EqualFold(util::TrimSpace(engine), "codex") &&
      util::TrimSpace(mode) == engine::kPermissionModeConfig)
    return std::string(engine::kPermissionModeConfig);
  return NormalizeClaudePermissionMode(mode);
}

std::string normalizePermissionModeForRuntime(
    std::string_view mode, std::initializer_list<const protocol::RuntimeMeta*> metas) {
  std::string engine;
  for (const protocol::RuntimeMeta* m : metas) {
    if (!m) continue;
    std::string_view e = util::TrimSpace(m->Engine);
    if (util::EqualFold(e, "codex") || isCodexCommandHead(m->Command)) {
      engine = "codex";
      break;
    }
    // The first named engine is only remembered; the walk goes on because a later record may still
    // name Codex and override it.
    if (engine.empty() && !e.empty()) engine = std::string(e);
  }
  return NormalizePermissionModeForEngine(mode, engine);
}

std::string normalizeClaudeLifecycle(std::string_view value) {
  std::string_view v = util::TrimSpace(value);
  for (std::string_view l :
       {"inactive", "starting", "active", "waiting_input", "resumable", "unknown"})
    if (v == l) return std::string(v);
  return {};
}

std::string normalizeBlockingKind(std::string_view value) {
  std::string v = util::ToLower(util::TrimSpace(value));
  for (std::string_view k : {"permission", "review", "plan", "reply", "ready"})
    if (v == k) return v;
  return {};
}

bool isAIPrompt(std::string_view message) {
  std::string_view m = util::TrimSpace(message);
  if (m.empty()) return false;
  // After trimming, "> " is a bare ">" and "ready >" ends in " >". ">>" has no blank or line break
  // before its last sign and "a > b" does not end in one, so neither matches.
  return util::Contains(m, ">   Type your message") || m == ">" || util::HasSuffix(m, " >") ||
         util::HasSuffix(m, "\n>");
}

util::Result<engine::Mode> ParseMode(std::string_view raw) {
  std::string_view m = util::TrimSpace(raw);
  if (m.empty()) return engine::Mode(engine::kModeExec);
  if (m == engine::kModeExec || m == engine::kModePty) return engine::Mode(m);
  return util::Fail("unknown mode: " + std::string(raw));
}

}  // namespace quarvel::session
