/*
 * Answers small questions about commands, steps and permission modes by comparing trimmed or
 * lower-cased text with fixed words. The command checks share one path: the first word is cut out
 * and lower-cased, then compared with a tool name, so tool names must be passed in lower case.
 */
#include "projection/command_rules.h"

#include "util/text.h"

namespace quarvel::projection {

std::string firstNonEmptyString(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string_view t = util::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

std::string commandHead(std::string_view command) {
  // Called on every event with whole command lines: only the first word is read.
  return util::ToLower(util::FirstField(command));
}

namespace {

bool headNames(std::string_view head, std::string_view tool) {
  if (head == tool) return true;
  // With head "/usr/bin/claude" (15 characters) and tool "claude" (6), index 15 - 6 - 1 = 8 is the
  // slash, so it matches; "myclaude" has a letter there and does not. The strict size test keeps
  // that index from going below zero.
  if (head.size() > tool.size() && util::HasSuffix(head, tool)) {
    char sep = head[head.size() - tool.size() - 1];
    if (sep == '/' || sep == '\\') return true;
  }
  return head.size() == tool.size() + 4 && util::HasPrefix(head, tool) &&
         util::HasSuffix(head, ".exe");
}

}  // namespace

bool commandHeadNames(std::string_view command, std::string_view tool) {
  std::string head = commandHead(command);
  return !head.empty() && headNames(head, tool);
}

bool isAICommand(std::string_view command) {
  std::string head = commandHead(command);
  if (head.empty()) return false;
  for (std::string_view tool : {"claude", "codex", "gemini"})
    if (headNames(head, tool)) return true;
  return false;
}

bool isTerminalStepStatus(std::string_view status) {
  std::string s = util::ToLower(util::TrimSpace(status));
  for (std::string_view v : {"done", "success", "complete", "completed", "succeeded"})
    if (s == v) return true;
  return false;
}

bool isTerminalStepMessage(std::string_view message) {
  std::string m = util::ToLower(util::TrimSpace(message));
  if (m.empty()) return false;
  if (m == "tool completed" || m == "command completed") return true;
  // These are prefixes, so more text may follow; the space in "completed " means that the bare
  // word alone does not match here.
  for (std::string_view p : {"completed ", "done", "finished", "resolved", "applied file changes"})
    if (util::HasPrefix(m, p)) return true;
  return false;
}

bool shouldAutoAcceptReviewForPermissionMode(std::initializer_list<std::string_view> modes) {
  std::string mode = firstNonEmptyString(modes);
  if (mode.empty()) return false;
  return mode != "default";
}

}  // namespace quarvel::projection
