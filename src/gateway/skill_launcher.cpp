/*
 * Turns a skill name plus a piece of session context into the full prompt and metadata for an
 * agent run. A lookup starts from the built-in definitions, lays the store's catalog over them by
 * source, and picks the exact name. The invocation then checks that the session enabled the skill,
 * settles the context type and title, builds the body for that type, and puts the enabled, synced
 * memories in front. Any failing step ends the build with its error, so a caller gets a whole
 * invocation or none.
 */
#include "gateway/skill_launcher.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/context.h"
#include "util/text.h"

namespace quarvel::gateway {

namespace {

// Source "builtin" is what mergeExternalDefinition later tests to protect the prompt, so it must
// stay exactly this word.
data::SkillDefinition builtin(std::string name, std::string description, std::string targetType,
                              std::string prompt) {
  data::SkillDefinition d;
  d.Name = std::move(name);
  d.Description = std::move(description);
  d.Prompt = std::move(prompt);
  d.ResultView = "review-card";
  d.TargetType = std::move(targetType);
  d.Source = "builtin";
  return d;
}

// Only what the registry serves of a stored skill: its sync bookkeeping stays in the store.
data::SkillDefinition fromStoreSkill(const data::SkillDefinition& s) {
  data::SkillDefinition d;
  d.Name = s.Name;
  d.Description = s.Description;
  d.Prompt = s.Prompt;
  d.ResultView = s.ResultView;
  d.TargetType = s.TargetType;
  d.Source = s.Source;
  d.Editable = s.Editable;
  d.UpdatedAt = s.UpdatedAt;
  return d;
}

// A blank overlay text means "not set" and keeps the base value: a local "review" with description
// " " and a new prompt changes the prompt alone. Name is left as it is, since both sides were
// matched by it.
data::SkillDefinition mergeDefinition(data::SkillDefinition base,
                                      const data::SkillDefinition& overlay) {
  if (!util::IsBlank(overlay.Description)) base.Description = overlay.Description;
  if (!util::IsBlank(overlay.Prompt)) base.Prompt = overlay.Prompt;
  if (!util::IsBlank(overlay.ResultView)) base.ResultView = overlay.ResultView;
  if (!util::IsBlank(overlay.TargetType)) base.TargetType = overlay.TargetType;
  // Source and Editable are taken over without a blank test, so the result counts as the overlay's
  // kind from here on.
  base.Source = overlay.Source;
  base.Editable = overlay.Editable;
  if (!overlay.UpdatedAt.IsZero()) base.UpdatedAt = overlay.UpdatedAt;
  return base;
}

// An external copy of a built-in only fills what the built-in leaves blank: it never changes the
// built-in's prompt.
data::SkillDefinition mergeExternalDefinition(data::SkillDefinition base,
                                              const data::SkillDefinition& overlay) {
  // The base is protected just while its Source is "builtin". An entry that came from the catalog,
  // or that a local copy has already changed, takes the full merge.
  if (base.Source != "builtin") return mergeDefinition(std::move(base), overlay);
  if (util::IsBlank(base.Description) && !util::IsBlank(overlay.Description))
    base.Description = overlay.Description;
  if (util::IsBlank(base.ResultView) && !util::IsBlank(overlay.ResultView))
    base.ResultView = overlay.ResultView;
  if (util::IsBlank(base.TargetType) && !util::IsBlank(overlay.TargetType))
    base.TargetType = overlay.TargetType;
  // Source and Editable are left alone on this path, so the skill still lists as a built-in one.
  return base;
}

// Maps both spellings of a known type to the short one: "current-diff" and "diff" give "diff".
// Other values come back trimmed but unchanged, and the match is case-sensitive, so "Error" stays
// "Error" and buildPrompt rejects it.
std::string normalizeContextType(std::string_view value) {
  std::string v = util::TrimSpaceCopy(value);
  for (std::string_view t : {"diff", "step", "error", "context"}) {
    if (v == t || v == "current-" + std::string(t)) return std::string(t);
  }
  return v;
}

// The stored names are trimmed before the comparison, but name is not, so callers pass the
// definition's own name.
bool isSkillEnabled(std::string_view name, const data::SessionContext& sc) {
  return std::any_of(sc.EnabledSkillNames.begin(), sc.EnabledSkillNames.end(),
                     [&](const std::string& n) { return util::TrimSpace(n) == name; });
}

// Lays out the skill's prompt, then title and path lines if present, then the block for the
// context type. The type decides which target fields are required; a missing one fails here
// instead of sending the agent a prompt with nothing to work on.
util::Result<std::string> buildPrompt(const data::SkillDefinition& def, std::string_view type,
                                      std::string_view targetPath, std::string_view contextTitle,
                                      const SkillTarget& t) {
  std::string p = util::TrimSpaceCopy(def.Prompt);
  if (!contextTitle.empty()) p += "\n\n上下文标题：" + std::string(contextTitle);
  if (!targetPath.empty()) p += "\n目标路径：" + std::string(targetPath);
  const std::string kind = normalizeContextType(type);
  if (kind == "diff") {
    const std::string diff = util::TrimSpaceCopy(t.TargetDiff);
    if (diff.empty()) return util::Fail(fmt::format("target diff is required for {}", def.Name));
    // The fence is tagged diff and the text was trimmed, so " @@ x \n" becomes the single line "@@
    // x" between the fences.
    return p + "\n\n```diff\n" + diff + "\n```";
  }
  if (kind == "step") {
    const std::string text = util::TrimSpaceCopy(t.TargetText);
    if (text.empty()) return util::Fail(fmt::format("target text is required for {}", def.Name));
    return p + "\n\n步骤上下文：\n" + text;
  }
  if (kind == "error") {
    const std::string text = util::TrimSpaceCopy(t.TargetText),
                      stack = util::TrimSpaceCopy(t.TargetStack);
    // Either part is enough for an error: a message without a stack trace passes, and so does a
    // stack trace without a message.
    if (text.empty() && stack.empty())
      return util::Fail(fmt::format("target text or stack is required for {}", def.Name));
    if (!text.empty()) p += "\n\n错误信息：\n" + text;
    if (!stack.empty()) p += "\n\n错误堆栈：\n```text\n" + stack + "\n```";
    return p;
  }
  if (kind == "context") {
    // Free context has no required field; without text the prompt ends after the title and path
    // lines.
    if (const std::string text = util::TrimSpaceCopy(t.TargetText); !text.empty())
      p += "\n\n当前补充上下文：\n" + text;
    return p;
  }
  // The message shows the type as it was passed in, before the "current-" form was mapped.
  return util::Fail(fmt::format("unsupported skill context: {}", type));
}

util::Result<std::vector<data::MemoryItem>> loadEnabledMemoryItems(data::Store* store,
                                                                   const data::SessionContext& sc) {
  std::vector<data::MemoryItem> out;
  // Without a store or enabled ids the catalog is not read, so a catalog error cannot stop a run
  // that wants no memories.
  if (!store || sc.EnabledMemoryIDs.empty()) return out;
  QUARVEL_TRY_ASSIGN(auto items, store->ListMemoryCatalog(util::Background()));
  for (auto& item : items) {
    const std::string id = util::TrimSpaceCopy(item.ID);
    const bool enabled =
        std::any_of(sc.EnabledMemoryIDs.begin(), sc.EnabledMemoryIDs.end(),
                    [&](const std::string& e) { return util::TrimSpace(e) == id; });
    // Both conditions must hold: an enabled item in state "draft" is left out without an error.
    // The result keeps the catalog's order, not the order of the enabled ids.
    if (enabled && item.SyncState == "synced") out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

std::map<std::string, data::SkillDefinition> Builtins() {
  std::map<std::string, data::SkillDefinition> out;
  // The key is copied before d is moved, because a pair initialises its first member before its
  // second. emplace also ignores a name that is already there, so a repeated built-in would not
  // replace the first.
  auto add = [&](data::SkillDefinition d) { out.emplace(d.Name, std::move(d)); };
  add(builtin("review", "审查当前 diff", "diff",
              "请审查下面这份 diff，重点指出 bug、可维护性问题、回归风险和可执行改进建议。"));
  add(builtin("analyze", "分析当前上下文", "diff",
              "请分析下面的上下文，优先给出问题归因、当前状态判断、最值得执行的下一步，"
              "以及必要时的验证建议。"));
  add(builtin("flutter-context", "理解 Flutter 端上下文时优先复用已启用记忆索引", "context",
              "请先阅读上方已注入的 Quarvel memory，优先复用其中与 Flutter "
              "端相关的架构索引、函数逻辑索引和输入/权限生命周期记录来回答问题或理解上下文。"
              "默认不要重新全量扫描 Flutter "
              "代码；如果这些记忆不足以支撑当前任务，再明确指出还需要补充读取的具体 Flutter "
              "文件、函数或模块，并说明为什么。"));
  add(builtin("doctor", "诊断当前上下文", "error",
              "请基于下面的上下文做诊断，输出最可能的问题类别、建议检查项、推荐执行顺序，"
              "以及需要人工确认的风险点。"));
  add(builtin("simplify", "简化当前 diff", "diff",
              "请基于下面这份 diff 提出简化方案，优先减少复杂度、重复和不必要抽象。"));
  add(builtin("debug", "分析当前错误", "error",
              "请分析当前错误上下文，给出最可能原因、定位思路和下一步修复建议。"));
  add(builtin(
      "security-review", "安全审查当前 diff", "diff",
      "请对下面这份 diff 做安全审查，重点关注认证、授权、注入、敏感数据暴露和危险默认值。"));
  add(builtin("explain-step", "解释当前步骤", "step",
              "请解释下面这个步骤正在做什么、它为什么重要，以及我应该关注哪些输出或副作用。"));
  add(builtin("next-step", "推断下一步", "step",
              "请基于下面这个当前步骤上下文，推断最可能的下一步动作、需要检查的点，"
              "以及如果失败应如何继续定位。"));
  return out;
}

util::Result<std::vector<data::SkillDefinition>> SkillLauncher::ListSkills() const {
  auto merged = Builtins();
  if (store_) {
    QUARVEL_TRY_ASSIGN(const auto stored, store_->ListSkillCatalog(util::Background()));
    // Catalog order matters when a name occurs twice, because the second entry is merged over the
    // result of the first.
    for (const auto& item : stored) {
      data::SkillDefinition d = fromStoreSkill(item);
      auto it = merged.find(d.Name);
      // A name unknown so far is added whatever its source. For a known name just "local" and
      // "external" change anything; a stored "doctor" with source "builtin" is passed over.
      if (it == merged.end()) {
        merged.emplace(d.Name, std::move(d));
      } else if (d.Source == "local") {
        it->second = mergeDefinition(std::move(it->second), d);
      } else if (d.Source == "external") {
        it->second = mergeExternalDefinition(std::move(it->second), d);
      }
    }
  }
  std::vector<data::SkillDefinition> out;
  out.reserve(merged.size());
  for (auto& [name, d] : merged) out.push_back(std::move(d));  // a std::map is in byte order
  return out;
}

util::Result<std::optional<data::SkillDefinition>> SkillLauncher::GetSkill(
    std::string_view name) const {
  // Builds the whole merged list for one name, so a catalog that cannot be read is an error here,
  // distinct from the empty optional for an unknown name.
  QUARVEL_TRY_ASSIGN(auto all, ListSkills());
  const std::string want = util::TrimSpaceCopy(name);
  for (auto& d : all) {
    if (d.Name == want) return std::optional(std::move(d));
  }
  return std::optional<data::SkillDefinition>();
}

util::Result<SkillInvocation> SkillLauncher::BuildInvocation(
    std::string_view name, std::string_view engineName, std::string_view cwd,
    const SkillTarget& target, const data::SessionContext& sessionContext) const {
  QUARVEL_TRY_ASSIGN(const auto found, GetSkill(name));
  if (!found) return util::Fail(fmt::format("unknown skill: {}", name));
  const data::SkillDefinition& def = *found;
  // The test uses the definition's name, not the argument, so a request for " review " still
  // matches the enabled entry "review".
  if (!isSkillEnabled(def.Name, sessionContext))
    return util::Fail("当前 skill 未在本会话启用，请先到 Skill 管理界面勾选");
  // The target's type wins and the skill's own is the default. The title falls back from context
  // title to target title to this type, so a bare "review" is titled "diff".
  std::string type = util::TrimSpaceCopy(target.TargetType);
  if (type.empty()) type = util::TrimSpaceCopy(def.TargetType);
  std::string title = util::TrimSpaceCopy(target.ContextTitle);
  if (title.empty()) title = util::TrimSpaceCopy(target.TargetTitle);
  if (title.empty()) title = type;
  // Built before the memories are loaded, so a missing diff or text is reported without reading
  // the memory catalog.
  QUARVEL_TRY_ASSIGN(std::string prompt, buildPrompt(def, type, target.TargetPath, title, target));
  QUARVEL_TRY_ASSIGN(const auto memories, loadEnabledMemoryItems(store_.get(), sessionContext));
  if (std::string prefix = BuildMemoryPrefix(sessionContext, memories); !prefix.empty())
    prompt = prefix + "\n\n" + prompt;

  SkillInvocation inv;
  inv.Prompt = std::move(prompt);
  const std::string engine = util::ToLower(util::TrimSpace(engineName));
  // Trimmed and lower-cased first: " CODEX " gives "codex", while "gpt" or an empty name gives
  // "claude".
  inv.Engine = engine == "codex" || engine == "gemini" ? engine : "claude";
  inv.CWD = std::string(cwd);
  protocol::RuntimeMeta& m = inv.RuntimeMeta;
  m.Source = "skill-center";
  m.SkillName = def.Name;
  m.Target = title;
  // This is the skill's declared type, not the one used for the prompt: a target of "current-diff"
  // on "review" records "diff" here and "current-diff" as Target.
  m.TargetType = def.TargetType;
  m.TargetPath = target.TargetPath;
  m.ResultView = def.ResultView;
  m.ContextID = target.ContextID;
  m.ContextTitle = title;
  m.TargetText = util::TrimSpaceCopy(target.TargetText);
  return inv;
}

std::string SkillLauncher::ExtractPrompt(std::string_view command) const {
  return gateway::ExtractPrompt(command, shell_);
}

std::string BuildMemoryPrefix(const data::SessionContext& sessionContext,
                              const std::vector<data::MemoryItem>& items) {
  // Both tests are needed: ids may be enabled while no item passed the sync filter, and a header
  // without entries would only add noise to the prompt.
  if (sessionContext.EnabledMemoryIDs.empty() || items.empty()) return "";
  std::vector<std::string> parts = {
      "[Quarvel Memory]",
      "以下内容来自当前会话启用且已同步的 Quarvel memory 镜像，请在回答与执行 skill 时一并参考：",
  };
  for (const auto& item : items) {
    std::string title = util::TrimSpaceCopy(item.Title);
    // An item without a title is listed by its id, so it gives "- m1" followed by its content on
    // the next line.
    if (title.empty()) title = item.ID;
    parts.push_back("- " + title + "\n" + util::TrimSpaceCopy(item.Content));
  }
  return util::Join(parts, "\n\n");
}

}  // namespace quarvel::gateway
