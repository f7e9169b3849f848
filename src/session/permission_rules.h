#pragma once
// Permission decisions and rules: the plan that carries out the user's answer to a permission
// request, the written follow-up instruction for Claude Code, the rules that remember an
// approval, and the matching of new prompts against stored rules. Rule identity
// (PermissionRuleID) and rule matching (MatchPermissionRule) are defined here for the whole
// server. All functions are pure apart from reading the clock.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/records.h"
#include "platform/path_style.h"
#include "protocol/requests.h"
#include "protocol/run_events.h"
#include "util/clock.h"
#include "util/error.h"

namespace quarvel::session {

using PermissionDecisionAction = std::string;
inline constexpr std::string_view kPermissionDecisionDirect = "direct";
inline constexpr std::string_view kPermissionDecisionDenyThenInput = "deny_then_input";

struct PermissionDecisionPlan {
  PermissionDecisionAction Action;
  std::string Decision;  // trimmed, lower-cased
  protocol::RuntimeMeta Meta;
  std::string Prompt;  // the follow-up instruction of "deny_then_input"

  bool operator==(const PermissionDecisionPlan&) const = default;
};

// What a rule is matched against.
struct PermissionMatchContext {
  std::string Engine;         // trimmed, lower-cased; "any" when unknown
  data::PermissionKind Kind;  // "network", "shell", "write" or "generic"
  std::string CommandHead;
  std::string TargetPath;

  bool operator==(const PermissionMatchContext&) const = default;
};

util::Result<PermissionDecisionPlan> BuildPermissionDecisionPlan(
    const protocol::PermissionDecisionRequestEvent& req, const data::ProjectionSnapshot& projection,
    const data::ControllerSnapshot& controller);

// The instruction typed into Claude Code after a decision ("deny", or "approve" with the
// request's intent). Fails for a blank decision or another word.
util::Result<std::string> BuildPermissionDecisionPrompt(
    std::string_view decision, const protocol::PermissionDecisionRequestEvent& req);

// "read", "shell" or "write".
data::PermissionKind PermissionDecisionIntent(const protocol::PermissionDecisionRequestEvent& req);

// The first word names Claude Code: "claude", ".../claude", "...\claude" or exactly
// "claude.exe".
bool IsClaudeCommandLike(std::string_view command);

PermissionMatchContext PermissionContextFromDecision(
    const protocol::PermissionDecisionRequestEvent& req, const data::ProjectionSnapshot& projection,
    const data::ControllerSnapshot& controller);
PermissionMatchContext PermissionContextFromPrompt(std::string_view promptMessage,
                                                   const protocol::RuntimeMeta& meta,
                                                   const data::ProjectionSnapshot& projection,
                                                   const data::ControllerSnapshot& controller);

data::PermissionKind ClassifyPermissionKind(std::string_view promptMessage,
                                            std::string_view targetPath, std::string_view command);

// The first blank-separated word of the trimmed, lower-cased command.
std::string PermissionCommandHead(std::string_view command);

// A rule that approves what the request asked, for the scope ("session" when blank).
data::PermissionRule BuildPermissionRule(const protocol::PermissionDecisionRequestEvent& req,
                                         std::string_view scope,
                                         const data::ProjectionSnapshot& projection,
                                         const data::ControllerSnapshot& controller,
                                         const util::Clock& clock = util::RealClock());

std::string SummarizePermissionRule(const PermissionMatchContext& ctx);

// "scope|engine|kind|commandHead|targetPathPrefix", each trimmed.
std::string PermissionRuleID(const data::PermissionRule& rule);

// Whether the target path lies at or below the prefix: both cleaned by the style's rules
// (so ".." cannot climb out of the prefix), compared case-insensitively on Windows, matching
// only the whole prefix or at a separator after it. An empty prefix covers every path; a
// non-empty one no empty path.
bool PermissionPathCovers(std::string_view prefix, std::string_view targetPath,
                          platform::PathStyle style);

// The first enabled rule, in list order, whose engine, kind, command head and path prefix
// cover the context; paths by the host's rules unless a style is given.
std::optional<data::PermissionRule> MatchPermissionRule(
    const std::vector<data::PermissionRule>& items, const PermissionMatchContext& ctx,
    platform::PathStyle style = platform::HostPathStyle());

// A new list in which every rule with this id has one more match, at the clock's time.
std::vector<data::PermissionRule> MarkPermissionRuleMatched(
    const std::vector<data::PermissionRule>& items, std::string_view id,
    const util::Clock& clock = util::RealClock());

// The approval a rule sends in the user's place for a prompt with this message and metadata.
protocol::PermissionDecisionRequestEvent BuildPermissionDecisionFromEvent(
    std::string_view sessionID, std::string_view message, const protocol::RuntimeMeta& meta,
    const data::ProjectionSnapshot& projection, const data::ControllerSnapshot& controller);

// Whether stored rules may answer the prompt or interaction.
bool LooksLikePermissionPromptForRule(const protocol::PromptRequestEvent& event);
bool LooksLikePermissionInteractionForRule(const protocol::InteractionRequestEvent& event);

}  // namespace quarvel::session
