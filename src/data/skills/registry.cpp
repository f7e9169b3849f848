/*
 * Builds the skill list by laying the store's catalog over a map of compiled-in definitions keyed
 * by name. ListSkills starts from Builtins, converts each stored entry with fromStoreSkill and
 * lets a name clash be settled by the entry's source: local goes through mergeDefinition, external
 * through mergeExternalDefinition. GetSkill runs that whole merge for each lookup and then
 * searches the result.
 */
#include "data/skills/registry.h"

#include <algorithm>

#include "util/context.h"
#include "util/text.h"

namespace quarvel::data::skills {

namespace {

// Leaves Editable false and UpdatedAt at its default.
Definition builtin(std::string name, std::string description, std::string targetType,
                   std::string prompt) {
  Definition d;
  d.Name = std::move(name);
  d.Description = std::move(description);
  d.Prompt = std::move(prompt);
  d.ResultView = "review-card";
  d.TargetType = std::move(targetType);
  d.Source = "builtin";
  return d;
}

void sortDefinitions(std::vector<Definition>& defs) {
  std::sort(defs.begin(), defs.end(),
            [](const Definition& a, const Definition& b) { return a.Name < b.Name; });
}

}  // namespace

std::map<std::string, Definition> Builtins() {
  std::map<std::string, Definition> out;
  // Reading d.Name beside std::move(d) works because the pair's key is built before its value.
  // emplace doesn't overwrite, so a repeated name would keep the first definition.
  auto add = [&](Definition d) { out.emplace(d.Name, std::move(d)); };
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

Definition fromStoreSkill(const SkillDefinition& s) {
  Definition d;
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

// The name stays base's, and a blank overlay text can't clear a field. A local "review" with a new
// description and a blank prompt keeps the built-in prompt, but its source becomes "local".
Definition mergeDefinition(Definition base, const Definition& overlay) {
  if (!util::IsBlank(overlay.Description)) base.Description = overlay.Description;
  if (!util::IsBlank(overlay.Prompt)) base.Prompt = overlay.Prompt;
  if (!util::IsBlank(overlay.ResultView)) base.ResultView = overlay.ResultView;
  if (!util::IsBlank(overlay.TargetType)) base.TargetType = overlay.TargetType;
  base.Source = overlay.Source;
  base.Editable = overlay.Editable;
  if (!overlay.UpdatedAt.IsZero()) base.UpdatedAt = overlay.UpdatedAt;
  return base;
}

// An external copy of a built-in never changes the built-in's prompt, source or editability.
Definition mergeExternalDefinition(Definition base, const Definition& overlay) {
  // Tests the source base has now, not its name: a built-in already overlaid by a local entry
  // counts as local here and takes the full merge.
  if (base.Source != "builtin") return mergeDefinition(std::move(base), overlay);
  // Definitions from Builtins have all three texts filled, so an external copy leaves them
  // unchanged, update time included.
  if (util::IsBlank(base.Description) && !util::IsBlank(overlay.Description))
    base.Description = overlay.Description;
  if (util::IsBlank(base.ResultView) && !util::IsBlank(overlay.ResultView))
    base.ResultView = overlay.ResultView;
  if (util::IsBlank(base.TargetType) && !util::IsBlank(overlay.TargetType))
    base.TargetType = overlay.TargetType;
  return base;
}

util::Result<std::vector<Definition>> Registry::ListSkills() const {
  auto merged = Builtins();
  if (store_) {
    // A failed read returns here, so callers get the error rather than the built-ins alone.
    QUARVEL_TRY_ASSIGN(auto stored, store_->ListSkillCatalog(util::Background()));
    for (const auto& item : stored) {
      Definition d = fromStoreSkill(item);
      auto it = merged.find(d.Name);
      // A new name is taken whatever its source. On a clash, a source other than "local" or
      // "external" is ignored: a stored "review" marked "builtin" leaves the compiled-in one as it
      // is.
      if (it == merged.end()) {
        merged.emplace(d.Name, std::move(d));
      } else if (d.Source == "local") {
        it->second = mergeDefinition(std::move(it->second), d);
      } else if (d.Source == "external") {
        it->second = mergeExternalDefinition(std::move(it->second), d);
      }
    }
  }
  std::vector<Definition> out;
  out.reserve(merged.size());
  for (auto& [name, d] : merged) out.push_back(std::move(d));
  sortDefinitions(out);
  return out;
}

util::Result<std::optional<Definition>> Registry::GetSkill(std::string_view name) const {
  QUARVEL_TRY_ASSIGN(auto all, ListSkills());
  const std::string_view want = util::TrimSpace(name);
  for (auto& d : all) {
    // Only the argument was trimmed, and case counts: " review " finds "review", "Review" doesn't.
    // Moving out is fine because the list is local.
    if (d.Name == want) return std::optional(std::move(d));
  }
  // No match is a success holding an empty optional, which callers can tell from a failed catalog
  // read.
  return std::optional<Definition>();
}

Registry NewRegistry(std::shared_ptr<Store> store) {
  return Registry(std::move(store));
}

}  // namespace quarvel::data::skills
