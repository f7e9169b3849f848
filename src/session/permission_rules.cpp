/*
 * Turns the answer to a permission request into a plan, and a remembered approval into a rule that
 * can answer later requests. Both paths fill gaps in the request from the controller and
 * projection snapshots. A rule is built from the match context of one decision; a later prompt is
 * reduced to the same kind of context, compared with the rules in list order, and on a match can
 * be answered with a ready-made approval. No state is kept between calls: rule lists come in as
 * arguments and results go out as copies.
 */
#include "session/permission_rules.h"

#include <fmt/format.h>

#include <array>

#include "projection/command_rules.h"
#include "util/text.h"

namespace quarvel::session {

namespace {

using projection::firstNonEmptyString;

std::string lowerTrimmed(std::string_view s) {
  return util::ToLower(util::TrimSpace(s));
}

// Finds substrings, not whole words, so "edit" is also found in "editing". Callers pass text that
// is already lower-cased, to fit the lower-case word lists.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (util::Contains(text, w)) return true;
  }
  return false;
}

// Compares the whole word, unlike containsAny: the option "n" counts as a refusal, but "next" does
// not.
bool isOneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (word == w) return true;
  }
  return false;
}

// A context with engine "any" matches only rules whose engine is empty or "any", while a rule
// built from such a context covers every engine.
std::string engineOrAny(std::string_view engine) {
  std::string e = lowerTrimmed(engine);
  return e.empty() ? "any" : e;
}

// The four templates share one contract: two placeholders, first the subject, then the context
// lines. A literal brace added to any of them must be doubled, because fmt reads a single one as a
// placeholder.
constexpr std::string_view kDenyTemplate =
    "用户拒绝了刚才请求的文件修改/"
    "写入权限。请不要继续写入或编辑该目标，并基于当前上下文给出不写文件的替代方案或下一步建议。目标"
    "：{}\n{}\n";
constexpr std::string_view kApproveReadTemplate =
    "用户已批准刚才请求的只读/"
    "查看权限。请在当前已保存的会话上下文中继续刚才被权限拦截的读取或查看操作，不要执行编辑、写入或"
    "其它副作用动作。目标：{}\n{}\n";
constexpr std::string_view kApproveShellTemplate =
    "用户已批准刚才请求的命令执行权限。请在当前已保存的会话上下文中继续刚才被权限拦截的命令执行；请"
    "重新发起新的命令调用，不要把该权限解释为文件写入任务。目标：{}\n{}\n";
// Also serves approvals whose wording points to neither reading nor a command. The demand to read
// the file again before retrying keeps the edit from resting on content that changed while the
// request was waiting.
constexpr std::string_view kApproveWriteTemplate =
    "用户已批准刚才请求的文件修改/"
    "写入权限。请在当前已保存的会话上下文中继续刚才被权限拦截的任务。执行要求：先重新读取目标文件的"
    "当前内容，再基于最新内容继续刚才的修改；只有在重新读取完成后，才重试刚才被拦截的编辑或写入工具"
    "调用。不要再次向用户请求同一权限，直接继续完成即可。目标：{}\n{}\n";

}  // namespace

// The decision word is normalized but not checked here: "maybe" or an empty word still yields a
// "direct" plan. Only a denial for a Claude command takes the other branch.
util::Result<PermissionDecisionPlan> BuildPermissionDecisionPlan(
    const protocol::PermissionDecisionRequestEvent& req, const data::ProjectionSnapshot& projection,
    const data::ControllerSnapshot& controller) {
  const protocol::RuntimeMeta& active = controller.ActiveMeta;
  PermissionDecisionPlan plan;
  plan.Decision = lowerTrimmed(req.Decision);
  protocol::RuntimeMeta& m = plan.Meta;
  m.Source = "permission-decision";
  // The request wins over the snapshots. The controller's own resume session comes before the one
  // in its active metadata, and the projection is the last resort.
  m.ResumeSessionID =
      firstNonEmptyString({req.ResumeSessionID, controller.ResumeSession, active.ResumeSessionID,
                           projection.Runtime.ResumeSessionID});
  m.ContextID = firstNonEmptyString({req.ContextID, active.ContextID});
  m.ContextTitle = firstNonEmptyString({req.ContextTitle, active.ContextTitle});
  m.TargetPath = firstNonEmptyString({req.TargetPath, active.TargetPath});
  m.Engine = firstNonEmptyString({req.FallbackEngine, active.Engine});
  m.Target = firstNonEmptyString({req.FallbackTarget, active.Target});
  m.TargetType = firstNonEmptyString({req.FallbackTargetType, active.TargetType});
  // The stored runtime command comes before both controller values, while the working directory
  // below asks the active metadata first. The order matters: this command decides between the two
  // actions further down.
  m.Command = firstNonEmptyString(
      {req.FallbackCommand, projection.Runtime.Command, controller.CurrentCommand, active.Command});
  m.CWD = firstNonEmptyString({req.FallbackCWD, active.CWD, projection.Runtime.CWD});
  m.CodexSandboxMode = firstNonEmptyString(
      {req.CodexSandboxMode, active.CodexSandboxMode, projection.Runtime.CodexSandboxMode});
  m.TargetText = plan.Decision;
  m.PermissionMode = firstNonEmptyString(
      {req.PermissionMode, active.PermissionMode, projection.Runtime.PermissionMode});
  m.PermissionRequestID = util::TrimSpaceCopy(req.PermissionRequestID);

  // Tests the resolved command, not the one in the request, so a denial that names no command
  // still takes this branch when a snapshot supplies "claude -p".
  if (IsClaudeCommandLike(m.Command) && plan.Decision == "deny") {
    // The prompt is written from the raw request, so values that only the snapshots supplied
    // appear in plan.Meta but not in the text.
    QUARVEL_TRY_ASSIGN(plan.Prompt, BuildPermissionDecisionPrompt(plan.Decision, req));
    plan.Action = std::string(kPermissionDecisionDenyThenInput);
    return plan;
  }
  plan.Action = std::string(kPermissionDecisionDirect);
  return plan;
}

util::Result<std::string> BuildPermissionDecisionPrompt(
    std::string_view decision, const protocol::PermissionDecisionRequestEvent& req) {
  const std::string d = lowerTrimmed(decision);
  if (d.empty()) return util::Fail("permission decision is required");
  // The subject comes out trimmed, while the context lines below keep most values as sent: "
  // /w/a.go " gives the subject "/w/a.go" but a TargetPath line with its blanks.
  std::string subject = firstNonEmptyString({req.TargetPath, req.ContextTitle});
  if (subject.empty()) subject = "刚才请求的操作";
  std::vector<std::string> lines;
  // Empty values leave no line. With none set, the context is empty and the text ends in two
  // newlines.
  auto add = [&](std::string_view label, const std::string& value) {
    if (!value.empty()) lines.push_back(fmt::format("{}: {}", label, value));
  };
  add("PermissionRequestID", req.PermissionRequestID);
  add("ResumeSessionID", req.ResumeSessionID);
  add("TargetPath", req.TargetPath);
  add("ContextID", req.ContextID);
  add("ContextTitle", req.ContextTitle);
  add("PermissionMode", req.PermissionMode);
  add("OriginalPrompt", util::TrimSpaceCopy(req.PromptMessage));
  const std::string context = util::Join(lines, "\n");

  std::string_view tmpl;
  if (d == "deny") {
    tmpl = kDenyTemplate;
  } else if (d == "approve") {
    const data::PermissionKind intent = PermissionDecisionIntent(req);
    tmpl = intent == "read"    ? kApproveReadTemplate
           : intent == "shell" ? kApproveShellTemplate
                               : kApproveWriteTemplate;
  } else {
    return util::Fail("permission decision must be one of: approve, deny");
  }
  // The template is chosen at run time, so fmt cannot check it at compile time and needs
  // fmt::runtime. Braces inside the subject or context are harmless, since arguments are not
  // parsed as format text.
  return fmt::format(fmt::runtime(tmpl), subject, context);
}

// Looks at the message, target type and command as one text, so a hint in any of them counts.
data::PermissionKind PermissionDecisionIntent(const protocol::PermissionDecisionRequestEvent& req) {
  const std::string text = util::ToLower(util::TrimSpace(
      req.PromptMessage + " " + req.FallbackTargetType + " " + req.FallbackCommand));
  // Reading is tested before commands: "view then bash" gives "read", whose instruction forbids
  // side effects. Swapping the two tests would turn it into a command approval.
  if (containsAny(text, {"read", "view", "查看", "读取"})) return "read";
  if (containsAny(text, {"bash", "command", "命令"})) return "shell";
  return "write";
}

bool IsClaudeCommandLike(std::string_view command) {
  const std::string head = PermissionCommandHead(command);
  if (head.empty()) return false;
  // The suffixes include the separator, so "/usr/local/bin/claude" passes and "claudette" does
  // not.
  return head == "claude" || util::HasSuffix(head, "/claude") ||
         util::HasSuffix(head, "\\claude") || head == "claude.exe";
}

std::string PermissionCommandHead(std::string_view command) {
  const std::string lower = lowerTrimmed(command);
  auto words = util::Fields(lower);
  return words.empty() ? std::string() : std::string(words.front());
}

// The tests run from the most specific to the least: "Needs NETWORK access to write" is "network"
// although it also says "write". Unlike PermissionDecisionIntent, this never yields "read".
data::PermissionKind ClassifyPermissionKind(std::string_view promptMessage,
                                            std::string_view targetPath, std::string_view command) {
  const std::string msg = lowerTrimmed(promptMessage);
  const std::string cmd = lowerTrimmed(command);
  if (containsAny(msg, {"network", "联网", "网络"})) return "network";
  // A command without a target path is enough for "shell", whatever the message says short of
  // network. With a target present, the wording decides: "Proceed?" for "claude" is "shell"
  // without a path and "generic" with "/a".
  if (containsAny(msg, {"command", "命令"}) || (!cmd.empty() && targetPath.empty())) return "shell";
  if (containsAny(msg, {"修改文件", "write", "edit", "文件"})) return "write";
  return "generic";
}

PermissionMatchContext PermissionContextFromDecision(
    const protocol::PermissionDecisionRequestEvent& req, const data::ProjectionSnapshot& projection,
    const data::ControllerSnapshot& controller) {
  const protocol::RuntimeMeta& active = controller.ActiveMeta;
  const std::string command = firstNonEmptyString(
      {req.FallbackCommand, projection.Runtime.Command, controller.CurrentCommand, active.Command});
  PermissionMatchContext ctx;
  // Falls back to the working directory, which PermissionContextFromPrompt does not. The path is
  // then rarely empty, so the command alone no longer makes the kind "shell".
  ctx.TargetPath = firstNonEmptyString({req.TargetPath, active.TargetPath, projection.Runtime.CWD});
  ctx.Engine = engineOrAny(
      firstNonEmptyString({req.FallbackEngine, active.Engine, projection.Runtime.Engine}));
  ctx.Kind = ClassifyPermissionKind(req.PromptMessage, ctx.TargetPath, command);
  ctx.CommandHead = PermissionCommandHead(command);
  return ctx;
}

PermissionMatchContext PermissionContextFromPrompt(std::string_view promptMessage,
                                                   const protocol::RuntimeMeta& meta,
                                                   const data::ProjectionSnapshot& projection,
                                                   const data::ControllerSnapshot& controller) {
  const protocol::RuntimeMeta& active = controller.ActiveMeta;
  const std::string command = firstNonEmptyString(
      {meta.Command, projection.Runtime.Command, controller.CurrentCommand, active.Command});
  PermissionMatchContext ctx;
  // Stays empty when neither source names a target. Such a context can match only rules with an
  // empty path prefix.
  ctx.TargetPath = firstNonEmptyString({meta.TargetPath, active.TargetPath});
  ctx.Engine =
      engineOrAny(firstNonEmptyString({meta.Engine, active.Engine, projection.Runtime.Engine}));
  ctx.Kind = ClassifyPermissionKind(promptMessage, ctx.TargetPath, command);
  ctx.CommandHead = PermissionCommandHead(command);
  return ctx;
}

data::PermissionRule BuildPermissionRule(const protocol::PermissionDecisionRequestEvent& req,
                                         std::string_view scope,
                                         const data::ProjectionSnapshot& projection,
                                         const data::ControllerSnapshot& controller,
                                         const util::Clock& clock) {
  // Using the shared context gives the rule a lower-cased engine and command head, the form in
  // which MatchPermissionRule later compares them.
  const PermissionMatchContext ctx = PermissionContextFromDecision(req, projection, controller);
  data::PermissionRule rule;
  rule.Scope = util::TrimSpaceCopy(scope);
  if (rule.Scope.empty()) rule.Scope = "session";
  rule.Enabled = true;
  rule.Engine = ctx.Engine;
  rule.Kind = ctx.Kind;
  rule.CommandHead = ctx.CommandHead;
  // Taken from the request alone, not from ctx.TargetPath, which may hold a fallback. A request
  // without a target thus yields an empty prefix that covers every path, even though the summary
  // may show the working directory.
  rule.TargetPathPrefix = util::TrimSpaceCopy(req.TargetPath);
  rule.Summary = SummarizePermissionRule(ctx);
  rule.CreatedAt = clock.Now().UTC();
  // Must follow the assignments above, because the ID is put together from the scope, engine,
  // kind, command head and prefix. Creation time is not part of it, so approving the same thing
  // twice gives the same ID.
  rule.ID = PermissionRuleID(rule);
  return rule;
}

std::string SummarizePermissionRule(const PermissionMatchContext& ctx) {
  std::vector<std::string> parts;
  if (!ctx.Engine.empty() && ctx.Engine != "any") {
    std::string engine = ctx.Engine;
    // Only an ASCII letter is raised; the first byte of a multi-byte character is left alone,
    // which keeps the UTF-8 text intact.
    if (engine[0] >= 'a' && engine[0] <= 'z') engine[0] = static_cast<char>(engine[0] - 'a' + 'A');
    parts.push_back(std::move(engine));
  }
  if (!ctx.Kind.empty()) parts.push_back(ctx.Kind);
  if (!ctx.CommandHead.empty()) parts.push_back(ctx.CommandHead);
  if (!util::TrimSpace(ctx.TargetPath).empty()) parts.push_back(ctx.TargetPath);
  if (parts.empty()) return "自动允许规则";
  return util::Join(parts, " · ");
}

std::string PermissionRuleID(const data::PermissionRule& rule) {
  return fmt::format("{}|{}|{}|{}|{}", util::TrimSpace(rule.Scope), util::TrimSpace(rule.Engine),
                     util::TrimSpace(rule.Kind), util::TrimSpace(rule.CommandHead),
                     util::TrimSpace(rule.TargetPathPrefix));
}

bool PermissionPathCovers(std::string_view prefix, std::string_view targetPath,
                          platform::PathStyle style) {
  if (prefix.empty()) return true;
  if (targetPath.empty()) return false;
  // Cleaning comes before comparing, so "/p/../etc" is judged as "/etc" and not by its first
  // characters.
  std::string base = platform::CleanPath(style, prefix);
  std::string path = platform::CleanPath(style, targetPath);
  if (style == platform::PathStyle::Windows) {
    base = util::ToLower(base);
    path = util::ToLower(path);
  }
  if (path == base) return true;
  if (!util::HasPrefix(path, base)) return false;
  // A root ("/", "C:\") ends in its separator; any other prefix must be followed by one.
  if (platform::IsPathSeparator(style, base.back())) return true;
  // The index is in range: path starts with base and differs from it, so it is longer. For base
  // "/w/proj" and path "/w/project/x" the character here is "e", and the sibling folder is
  // refused.
  return platform::IsPathSeparator(style, path[base.size()]);
}

std::optional<data::PermissionRule> MatchPermissionRule(
    const std::vector<data::PermissionRule>& items, const PermissionMatchContext& ctx,
    platform::PathStyle style) {
  for (const auto& rule : items) {
    if (!rule.Enabled) continue;
    // An empty or "any" engine is a wildcard in the rule only. A context with engine "any" does
    // not satisfy a rule for "codex".
    if (!rule.Engine.empty() && rule.Engine != "any" && rule.Engine != ctx.Engine) continue;
    // A "generic" rule covers all kinds, but a "write" rule does not cover a "generic" context.
    if (!rule.Kind.empty() && rule.Kind != "generic" && rule.Kind != ctx.Kind) continue;
    if (!rule.CommandHead.empty() && rule.CommandHead != ctx.CommandHead) continue;
    if (!PermissionPathCovers(rule.TargetPathPrefix, ctx.TargetPath, style)) continue;
    return rule;
  }
  return std::nullopt;
}

std::vector<data::PermissionRule> MarkPermissionRuleMatched(
    const std::vector<data::PermissionRule>& items, std::string_view id, const util::Clock& clock) {
  // Read once, so all entries sharing the ID carry the same time.
  const util::Time now = clock.Now().UTC();
  std::vector<data::PermissionRule> out = items;
  for (auto& rule : out) {
    if (rule.ID != id) continue;
    rule.MatchCount++;
    rule.LastMatchedAt = now;
  }
  return out;
}

protocol::PermissionDecisionRequestEvent BuildPermissionDecisionFromEvent(
    std::string_view, std::string_view message, const protocol::RuntimeMeta& meta,
    const data::ProjectionSnapshot& projection, const data::ControllerSnapshot& controller) {
  const protocol::RuntimeMeta& active = controller.ActiveMeta;
  protocol::PermissionDecisionRequestEvent req;
  req.Base.Action = "permission_decision";
  req.Decision = "approve";
  req.PermissionMode = firstNonEmptyString(
      {meta.PermissionMode, active.PermissionMode, projection.Runtime.PermissionMode});
  req.CodexSandboxMode = firstNonEmptyString(
      {meta.CodexSandboxMode, active.CodexSandboxMode, projection.Runtime.CodexSandboxMode});
  req.PermissionRequestID = util::TrimSpaceCopy(meta.PermissionRequestID);
  req.ResumeSessionID =
      firstNonEmptyString({meta.ResumeSessionID, controller.ResumeSession, active.ResumeSessionID,
                           projection.Runtime.ResumeSessionID});
  // Target and context fields come from the event's metadata alone. Filling them from the active
  // metadata could tie the approval to a target the prompt did not name.
  req.TargetPath = util::TrimSpaceCopy(meta.TargetPath);
  req.ContextID = util::TrimSpaceCopy(meta.ContextID);
  req.ContextTitle = util::TrimSpaceCopy(meta.ContextTitle);
  req.FallbackTarget = util::TrimSpaceCopy(meta.Target);
  req.FallbackTargetType = util::TrimSpaceCopy(meta.TargetType);
  req.PromptMessage = util::TrimSpaceCopy(message);
  req.FallbackCommand = firstNonEmptyString(
      {meta.Command, projection.Runtime.Command, controller.CurrentCommand, active.Command});
  req.FallbackCWD = firstNonEmptyString({meta.CWD, active.CWD, projection.Runtime.CWD});
  req.FallbackEngine = firstNonEmptyString({meta.Engine, active.Engine, projection.Runtime.Engine});
  return req;
}

bool LooksLikePermissionPromptForRule(const protocol::PromptRequestEvent& event) {
  // The order of the options counts: approval first, refusal second, extra ones ignored. The size
  // test must stay in front, as it guards both index accesses.
  if (event.Options.size() >= 2 &&
      isOneOf(lowerTrimmed(event.Options[0]), {"y", "yes", "approve"}) &&
      isOneOf(lowerTrimmed(event.Options[1]), {"n", "no", "deny"}))
    return true;
  // Without such a pair of options, any kind other than "generic" qualifies, so a command without
  // a target path is enough.
  return ClassifyPermissionKind(event.Message, util::TrimSpaceCopy(event.Base.Meta.TargetPath),
                                util::TrimSpaceCopy(event.Base.Meta.Command)) != "generic";
}

bool LooksLikePermissionInteractionForRule(const protocol::InteractionRequestEvent& event) {
  if (util::Contains(lowerTrimmed(event.Kind), "permission")) return true;
  bool approving = false, denying = false;
  for (const auto& action : event.Actions) {
    // The decision outranks the value and the value the label: a button labelled "Later" whose
    // decision is "approve" counts as approving.
    const std::string word =
        util::ToLower(firstNonEmptyString({action.Decision, action.Value, action.Label}));
    approving = approving || isOneOf(word, {"y", "yes", "allow", "accept", "approve"});
    denying = denying || isOneOf(word, {"n", "no", "deny", "reject"});
  }
  // The two answers may stand in any order among the actions, but both must be there; a lone
  // "Allow" leaves it to the wording.
  if (approving && denying) return true;
  // The title is read only when the message is blank, and a target from either source keeps a bare
  // command from counting as "shell".
  return ClassifyPermissionKind(firstNonEmptyString({event.Message, event.Title}),
                                firstNonEmptyString({event.TargetPath, event.Base.Meta.TargetPath}),
                                util::TrimSpaceCopy(event.Base.Meta.Command)) != "generic";
}

}  // namespace quarvel::session
