/*
 * Answers questions about agent command lines and about prompts in plain text output, using string
 * tests alone. The command functions split the text at white space and compare whole words, while
 * the prompt functions search for marker phrases. Ids found in a command go through
 * validAgentSessionID before they are returned, so callers get a valid id or an empty string. For
 * prompts, promptOptions proposes the answers, looksLikePermissionPrompt classifies the message,
 * and resolveTextPermissionDecisionToken turns a decision into one of the answers.
 */
#include "engine/command_line.h"

#include "engine/permission_mode.h"
#include "engine/pty_helpers.h"
#include "logx/logx.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::engine {

namespace {

std::string head(std::string_view command) {
  return util::ToLower(util::FirstField(command));
}

bool namesProgram(std::string_view command, std::string_view name) {
  std::string h = head(command);
  if (h.empty()) return false;
  std::string n(name);
  if (h == n || h == n + ".exe" || h == n + ".cmd" || h == n + ".ps1") return true;
  // The separator is part of the suffix, so "/opt/claude" matches and "/opt/myclaude" does not.
  return util::HasSuffix(h, "/" + n) || util::HasSuffix(h, "\\" + n);
}

// The results are views into command, which must outlive them.
std::vector<std::string_view> words(std::string_view command) {
  return util::Fields(util::TrimSpace(command));
}

std::string wordAfter(const std::vector<std::string_view>& w, std::string_view flag) {
  // Stopping one short keeps w[i + 1] in range. A flag that is the last word has no value and
  // counts as absent.
  for (size_t i = 0; i + 1 < w.size(); ++i) {
    if (w[i] == flag) return std::string(w[i + 1]);
  }
  return {};
}

}  // namespace

bool isClaudeCommandName(std::string_view command) {
  return namesProgram(command, "claude");
}
bool isCodexCommandName(std::string_view command) {
  return namesProgram(command, "codex");
}
bool isAICommandName(std::string_view command) {
  return isClaudeCommandName(command) || isCodexCommandName(command) ||
         namesProgram(command, "gemini");
}

bool shouldUseClaudeResumeInteractive(std::string_view command) {
  if (!isClaudeCommandName(command)) return false;
  auto w = words(command);
  bool resume = false;
  for (size_t i = 0; i < w.size(); ++i) {
    // A print flag decides at once, even after a --resume that was already seen.
    if (w[i] == "--print" || w[i] == "-p") return false;
    if (w[i] == "--resume" && i + 1 < w.size()) resume = true;
  }
  return resume;
}

bool isValidAgentSessionID(std::string_view id) {
  if (id.empty()) return false;
  // The ranges are spelled out because std::isalnum depends on the locale and is undefined for
  // negative char values.
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(id[0])) return false;
  for (char c : id) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::string validAgentSessionID(std::string_view id) {
  return isValidAgentSessionID(id) ? std::string(id) : std::string();
}

std::string extractResumeArg(std::string_view command) {
  auto w = words(command);
  // The positional form comes first, and an invalid id there gives empty without trying --resume.
  // When the third word starts with "-", as in "codex resume --last", the search for --resume runs
  // instead.
  if (w.size() >= 3 && isCodexCommandName(w[0]) &&
      util::EqualFold(util::TrimSpace(w[1]), "resume") && !util::HasPrefix(w[2], "-")) {
    return validAgentSessionID(w[2]);
  }
  return validAgentSessionID(wordAfter(w, "--resume"));
}

std::string extractClaudeSessionIDArg(std::string_view command) {
  return validAgentSessionID(wordAfter(words(command), "--session-id"));
}

// For "codex resume abc -m x fix it", i moves to 2 at "resume" and to 3 past "abc"; "-m" and "x"
// are then dropped, which leaves "fix it".
std::string extractCodexInitialPrompt(std::string_view command) {
  auto w = words(command);
  if (w.size() < 2 || !isCodexCommandName(w[0])) return {};
  size_t i = 1;
  if (util::EqualFold(util::TrimSpace(w[1]), "resume")) {
    i = 2;
    if (i < w.size() && !util::HasPrefix(w[i], "-")) ++i;
  }
  std::vector<std::string> kept;
  for (; i < w.size(); ++i) {
    std::string_view x = w[i];
    if (x == "-c" || x == "-m" || x == "--config" || x == "--resume" || x == "--model") {
      ++i;  // and the word after it
      continue;
    }
    // Words are joined again with single spaces, so the original spacing of the prompt is lost.
    kept.emplace_back(x);
  }
  return std::string(util::TrimSpace(util::Join(kept, " ")));
}

std::string extractCodexModelFlag(std::string_view command) {
  auto w = words(command);
  for (size_t i = 0; i + 1 < w.size(); ++i) {
    if (w[i] == "-m" || w[i] == "--model") return std::string(util::TrimSpace(w[i + 1]));
  }
  return {};
}

// The token Model_Reasoning_Effort="high" with the key model_reasoning_effort gives high. On
// false, *value is left untouched.
bool extractCodexConfigOverride(std::string_view token, std::string_view key, std::string* value) {
  std::string_view t = util::TrimSpace(token);
  // The "=" belongs to the prefix, so a longer key that merely starts with this one does not
  // match.
  std::string prefix = util::ToLower(util::TrimSpace(key)) + "=";
  if (!util::HasPrefix(util::ToLower(t), prefix)) return false;
  // The key is ASCII, so its length in the token equals its lower-cased length.
  std::string_view v = util::TrimSpace(t.substr(prefix.size()));
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  // A value of only quotes, as in key="", counts as not found, and the caller's search goes on.
  if (v.empty()) return false;
  *value = std::string(v);
  return true;
}

std::string extractCodexReasoningEffortFlag(std::string_view command) {
  auto w = words(command);
  std::string value;
  for (size_t i = 0; i < w.size(); ++i) {
    std::string_view x = w[i];
    // Steps to the word after the flag, so the pair is tested once; a word without the flag is
    // tested as it is. The first match wins.
    if ((x == "-c" || x == "--config") && i + 1 < w.size()) {
      ++i;
      x = w[i];
    }
    if (extractCodexConfigOverride(x, "model_reasoning_effort", &value)) return value;
  }
  return {};
}

std::string appendPermissionModeToCommand(std::string_view command, std::string_view mode) {
  mode = util::TrimSpace(mode);
  // A substring test, so the form "--permission-mode=plan" also counts as already given.
  if (!isPermissionMode(mode) || util::Contains(util::ToLower(command), "--permission-mode")) {
    return std::string(command);
  }
  return std::string(command) + " --permission-mode " + std::string(mode);
}

namespace {

std::vector<std::string> choosePromptOptions(std::string_view text) {
  // The groups are tried in order and the first hit decides. "Proceed? [y/N]" gives y/n here,
  // before "proceed" could give yes/no, and "approve this permission" gives yes/no before
  // "permission" is tried.
  for (std::string_view m : {"[y/N]", "[Y/n]", "(y/n)", "(Y/n)"}) {
    if (util::Contains(text, m)) return {"y", "n"};
  }
  std::string lower = util::ToLower(text);
  for (std::string_view m : {"should i proceed", "proceed", "approve", "yes/no"}) {
    if (util::Contains(lower, m)) return {"yes", "no"};
  }
  for (std::string_view m :
       {"permission", "authorize", "always allow", "always deny", "allow once", "allow this time",
        "授权", "权限", "允许", "还没授权", "需要你的授权", "拿到权限后", "你授权后"}) {
    if (util::Contains(lower, m)) return {"y", "n"};
  }
  return {};
}

}  // namespace

std::vector<std::string> promptOptions(std::string_view text) {
  auto options = choosePromptOptions(text);
  logx::Info("pty", "promptOptions: options=[{}] preview={}", util::Join(options, " "),
             util::Quote(ptyDebugPreview(text)));
  return options;
}

bool looksLikePermissionPrompt(std::string_view message, const std::vector<std::string>& options) {
  std::string lower = util::ToLower(util::TrimSpace(message));
  for (std::string_view m : {"permission", "authorize", "approval", "allow once", "allow this time",
                             "always allow", "always deny", "授权", "权限", "允许"}) {
    if (util::Contains(lower, m)) return true;
  }
  // Without this exit the loop below would have nothing to reject, and a message without options
  // would pass as a permission prompt.
  if (options.empty()) return false;
  for (const auto& o : options) {
    std::string t = util::ToLower(util::TrimSpace(o));
    bool known = false;
    for (std::string_view w : {"y", "n", "yes", "no", "allow", "deny", "approve", "reject", "允许",
                               "取消", "同意", "拒绝"}) {
      if (t == w) known = true;
    }
    // One unknown answer is enough to refuse: {"yes", "no"} passes, {"yes", "later"} does not.
    if (!known) return false;
  }
  return true;
}

std::string resolveTextPermissionDecisionToken(std::string_view decision,
                                               const std::vector<std::string>& options) {
  std::string d = util::ToLower(util::TrimSpace(decision));
  std::vector<std::string> opts;
  for (const auto& o : options) {
    auto t = util::TrimSpace(o);
    if (!t.empty()) opts.emplace_back(t);
  }
  // Relies on the order of the options, with the agreeing answer first as in promptOptions. With
  // {"yes", "no"}, "approve" gives "yes" and any other decision gives "no"; a single option is
  // returned for both.
  if (!opts.empty()) return d == "approve" ? opts.front() : opts.back();
  // Without usable options only the two known decisions have an answer; others give an empty
  // string.
  if (d == "approve") return "y";
  if (d == "deny") return "n";
  return {};
}

}  // namespace quarvel::engine
