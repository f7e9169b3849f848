/*
 * Tells from a session's runtime fields whether it is a Codex or a Claude session, through one
 * matcher given each tool's names.
 */
#include "gateway/session_runtimes.h"

#include "util/text.h"

namespace quarvel::gateway {

namespace {

// The runtime names the tool by its source, its engine or the head of its command.
bool runtimeNames(const data::SessionRuntime& runtime, std::string_view nativeSource,
                  std::string_view tool) {
  // One matching field is enough, so both checks can hold at once: source "codex-native" with
  // engine "claude" satisfies each.
  if (util::EqualFold(util::TrimSpace(runtime.Source), nativeSource)) return true;
  if (util::EqualFold(util::TrimSpace(runtime.Engine), tool)) return true;
  const std::string head = util::ToLower(util::TrimSpace(commandHead(runtime.Command)));
  if (head.empty()) return false;
  const std::string name(tool);
  // The separator keeps the match to a whole file name: "/usr/bin/claude" matches, "myclaude" does
  // not.
  return head == name || head == name + ".exe" || head.ends_with("/" + name) ||
         head.ends_with("\\" + name);
}

}  // namespace

std::string commandHead(std::string_view command) {
  return std::string(util::FirstField(command));
}

bool isCodexRuntime(const data::SessionRuntime& runtime) {
  return runtimeNames(runtime, "codex-native", "codex");
}

bool isClaudeRuntime(const data::SessionRuntime& runtime) {
  return runtimeNames(runtime, "claude-native", "claude");
}

}  // namespace quarvel::gateway
