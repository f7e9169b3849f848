/*
 * Turns a skill name and a piece of session context into an Invocation. BuildInvocation drives the
 * rest: it resolves the definition, type and title, buildPrompt picks one builder by kind, and the
 * memory block is joined on last. A step that fails returns its error at once, so a caller gets a
 * complete Invocation or none. The helpers keep no state and work only on their arguments.
 */
#include "data/skills/launcher.h"

#include <fmt/format.h>

#include <algorithm>

#include "data/skills/prompt_quoting.h"
#include "util/context.h"
#include "util/text.h"

namespace quarvel::data::skills {

namespace {

constexpr std::string_view kNotEnabled = "当前 skill 未在本会话启用，请先到 Skill 管理界面勾选";

// Whether the session's enabled names hold the skill's name; an empty list enables nothing,
// whether or not the session saved a choice.
bool isSkillEnabled(std::string_view name, const SessionContext& sc) {
  // Both sides are trimmed but case is kept: " review " in the list enables "review", "Review"
  // does not.
  const std::string_view want = util::TrimSpace(name);
  return std::any_of(sc.EnabledSkillNames.begin(), sc.EnabledSkillNames.end(),
                     [&](const std::string& n) { return util::TrimSpace(n) == want; });
}

// The path follows after a single line feed, so it sits right under the title. It is put in
// untrimmed, and only an empty one is left out.
std::string promptHead(const Definition& def, std::string_view targetPath,
                       std::string_view contextTitle) {
  std::string p = util::TrimSpaceCopy(def.Prompt);
  if (!contextTitle.empty()) p += fmt::format("\n\n上下文标题：{}", contextTitle);
  if (!targetPath.empty()) p += fmt::format("\n目标路径：{}", targetPath);
  return p;
}

util::Result<std::string> buildDiffPrompt(const Definition& def, std::string head,
                                          std::string_view targetDiff) {
  // Trimmed before the fence is built, so "\n+x\n" gives one line "+x" between the markers, and a
  // diff of blanks counts as missing.
  const std::string_view diff = util::TrimSpace(targetDiff);
  if (diff.empty()) return util::Fail(fmt::format("target diff is required for {}", def.Name));
  return fmt::format("{}\n\n```diff\n{}\n```", head, diff);
}

util::Result<std::string> buildStepPrompt(const Definition& def, std::string head,
                                          std::string_view targetText) {
  const std::string_view text = util::TrimSpace(targetText);
  if (text.empty()) return util::Fail(fmt::format("target text is required for {}", def.Name));
  return fmt::format("{}\n\n步骤上下文：\n{}", head, text);
}

util::Result<std::string> buildErrorPrompt(const Definition& def, std::string head,
                                           std::string_view targetText,
                                           std::string_view targetStack) {
  const std::string_view text = util::TrimSpace(targetText);
  const std::string_view stack = util::TrimSpace(targetStack);
  // Either one is enough; the launch fails only when both are blank, and a blank one gets no
  // heading.
  if (text.empty() && stack.empty())
    return util::Fail(fmt::format("target text or stack is required for {}", def.Name));
  if (!text.empty()) head += fmt::format("\n\n错误信息：\n{}", text);
  if (!stack.empty()) head += fmt::format("\n\n错误堆栈：\n```text\n{}\n```", stack);
  return head;
}

// Extra text is optional for this kind, so it cannot fail and returns a plain string; blank text
// leaves the head as it is.
std::string buildContextPrompt(std::string head, std::string_view targetText) {
  if (const std::string_view text = util::TrimSpace(targetText); !text.empty())
    head += fmt::format("\n\n当前补充上下文：\n{}", text);
  return head;
}

}  // namespace

std::string normalizeContextType(std::string_view value) {
  const std::string_view v = util::TrimSpace(value);
  for (std::string_view t : {"diff", "step", "error", "context"}) {
    // "current-" is 8 characters, so "current-step" is compared as "step". The prefix test must
    // come first: substr(8) throws on a shorter string.
    if (v == t || (util::HasPrefix(v, "current-") && v.substr(8) == t)) return std::string(t);
  }
  return std::string(v);
}

util::Result<std::string> buildPrompt(const Definition& def, std::string_view targetType,
                                      std::string_view targetPath, std::string_view contextTitle,
                                      std::string_view targetDiff, std::string_view targetText,
                                      std::string_view targetStack) {
  const std::string kind = normalizeContextType(targetType);
  if (kind == "diff")
    return buildDiffPrompt(def, promptHead(def, targetPath, contextTitle), targetDiff);
  if (kind == "step")
    return buildStepPrompt(def, promptHead(def, targetPath, contextTitle), targetText);
  if (kind == "error")
    return buildErrorPrompt(def, promptHead(def, targetPath, contextTitle), targetText,
                            targetStack);
  if (kind == "context")
    return buildContextPrompt(promptHead(def, targetPath, contextTitle), targetText);
  // Quotes the type as passed in, not the normalised kind. An empty type ends here too.
  return util::Fail(fmt::format("unsupported skill context: {}", targetType));
}

protocol::RuntimeMeta MetaForSkill(const Definition& def, std::string_view targetPath,
                                   std::string_view contextID, std::string_view contextTitle,
                                   std::string_view targetText) {
  protocol::RuntimeMeta m;
  m.Source = "skill-center";
  m.SkillName = def.Name;
  m.Target = std::string(contextTitle);
  // The definition's own type, not the one the launch resolved: "review" launched on
  // "current-step" still reports "diff".
  m.TargetType = def.TargetType;
  m.TargetPath = std::string(targetPath);
  m.ResultView = def.ResultView;
  m.ContextID = std::string(contextID);
  m.ContextTitle = std::string(contextTitle);
  m.TargetText = util::TrimSpaceCopy(targetText);
  return m;
}

util::Result<Invocation> Launcher::BuildInvocation(std::string_view name,
                                                   std::string_view engineName,
                                                   std::string_view cwd, const Target& target,
                                                   const SessionContext& sessionContext) const {
  // Two outcomes are kept apart: a failed catalog read returns its own error here, while a lookup
  // that finds nothing succeeds with an empty value and becomes "unknown skill".
  QUARVEL_TRY_ASSIGN(auto found, registry_.GetSkill(name));
  if (!found) return util::Fail(fmt::format("unknown skill: {}", name));
  const Definition& def = *found;
  if (!isSkillEnabled(def.Name, sessionContext)) return util::Fail(std::string(kNotEnabled));

  // The caller's type wins over the definition's, which serves as the default. The title then
  // falls back from ContextTitle to TargetTitle to this type, with any "current-" still on it.
  std::string type = util::TrimSpaceCopy(target.TargetType);
  if (type.empty()) type = util::TrimSpaceCopy(def.TargetType);
  std::string title = util::TrimSpaceCopy(target.ContextTitle);
  if (title.empty()) title = util::TrimSpaceCopy(target.TargetTitle);
  if (title.empty()) title = type;

  // Built before the memories are read, so a missing diff or text is reported without touching the
  // memory catalog.
  QUARVEL_TRY_ASSIGN(auto prompt,
                     buildPrompt(def, type, target.TargetPath, title, target.TargetDiff,
                                 target.TargetText, target.TargetStack));
  QUARVEL_TRY_ASSIGN(auto memories, loadEnabledMemoryItems(store_.get(), sessionContext));
  if (std::string prefix = BuildMemoryPrefix(sessionContext, memories); !prefix.empty())
    prompt = prefix + "\n\n" + prompt;

  Invocation inv;
  inv.Prompt = std::move(prompt);
  // " CODEX " becomes "codex"; an empty or unknown name such as "gpt" falls back to "claude"
  // instead of failing.
  const std::string engine = util::ToLower(util::TrimSpace(engineName));
  inv.Engine = engine == "codex" || engine == "gemini" ? engine : "claude";
  inv.CWD = std::string(cwd);
  inv.RuntimeMeta =
      MetaForSkill(def, target.TargetPath, target.ContextID, title, target.TargetText);
  return inv;
}

std::string Launcher::ExtractPrompt(std::string_view command) const {
  // The namespace is needed: inside the member, a bare ExtractPrompt would name the member itself
  // and recurse without end.
  return skills::ExtractPrompt(command);
}

std::shared_ptr<Launcher> NewLauncher(std::shared_ptr<Store> store) {
  return std::make_shared<Launcher>(std::move(store));
}

std::string BuildMemoryPrefix(const SessionContext& sessionContext,
                              const std::vector<MemoryItem>& items) {
  if (sessionContext.EnabledMemoryIDs.empty() || items.empty()) return "";
  std::vector<std::string> parts = {
      "[Quarvel Memory]",
      "以下内容来自当前会话启用且已同步的 Quarvel memory 镜像，请在回答与执行 skill 时一并参考：",
  };
  for (const auto& item : items) {
    std::string title = util::TrimSpaceCopy(item.Title);
    // A blank title would leave an empty bullet, so the id stands in: id "m1" with body " first
    // body " gives "- m1\nfirst body".
    if (title.empty()) title = item.ID;
    parts.push_back(fmt::format("- {}\n{}", title, util::TrimSpace(item.Content)));
  }
  return util::Join(parts, "\n\n");
}

util::Result<std::vector<MemoryItem>> loadEnabledMemoryItems(Store* memoryStore,
                                                             const SessionContext& sc) {
  std::vector<MemoryItem> out;
  // Returning before the read means a session without memories cannot fail on a catalog error.
  if (!memoryStore || sc.EnabledMemoryIDs.empty()) return out;
  QUARVEL_TRY_ASSIGN(auto items, memoryStore->ListMemoryCatalog(util::Background()));
  for (auto& item : items) {
    // A view into item.ID, so it must not be used once item has been moved into out.
    const std::string_view id = util::TrimSpace(item.ID);
    const bool enabled =
        std::any_of(sc.EnabledMemoryIDs.begin(), sc.EnabledMemoryIDs.end(),
                    [&](const std::string& e) { return util::TrimSpace(e) == id; });
    // Ids are matched trimmed but the state is not: " synced" is left out.
    if (enabled && item.SyncState == "synced") out.push_back(std::move(item));
  }
  return out;
}

}  // namespace quarvel::data::skills
