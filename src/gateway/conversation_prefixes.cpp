/*
 * Builds the text that tells an agent what its session has switched on, and puts it ahead of what
 * the user typed. Each builder collects its parts in a list and joins them with blank lines,
 * starting with a fixed marker; the injection step later searches the input for those same
 * markers, so builders and injection must agree on them. Catalog reads happen only in the
 * builders, while injection works on plain strings. The two runtime checks at the end use none of
 * this and classify a session by its source, engine or command.
 */
#include "gateway/conversation_prefixes.h"

#include <map>
#include <set>

#include "projection/command_rules.h"
#include "util/text.h"

namespace quarvel::gateway {

namespace {

constexpr std::string_view kSkillsMarker = "[Quarvel Enabled Skills]";
constexpr std::string_view kMemoryMarker = "[Quarvel Memory]";
constexpr std::string_view kNone = "- (无)";
constexpr std::string_view kMemoryIntro =
    "以下内容来自当前会话启用且已同步的 Quarvel memory 镜像。它会覆盖当前会话里更早出现过的 "
    "Quarvel skill / memory 注入内容；如果和历史对话冲突，以这里为准。";

std::string joinParts(const std::vector<std::string>& parts) {
  return util::Join(parts, "\n\n");
}

}  // namespace

util::Result<std::string> BuildEnabledSkillsPrefix(data::Store* store, const util::ContextPtr& ctx,
                                                   const data::SessionContext& sc) {
  // Configured separates "never chose" from "chose nothing". With no names and no saved choice
  // there is no block, while a saved empty choice gets a block saying so, which overrides skills
  // named in earlier turns.
  if (!sc.Configured && sc.EnabledSkillNames.empty()) return std::string();
  std::vector<std::string> parts = {
      std::string(kSkillsMarker),
      "以下内容由 Quarvel 会话上下文注入，表示当前会话在 UI 中显式启用的 skills。它会覆盖当前会话里"
      "更早出现过的 Quarvel skill / memory 注入内容；如果和历史对话冲突，以这里为准。",
      "已启用 skills：",
  };
  if (sc.EnabledSkillNames.empty()) {
    parts.emplace_back(kNone);
    parts.emplace_back(
        "如果用户直接询问当前启用了哪些 skill，请明确回答当前没有启用 "
        "skill，不要沿用更早轮次里的旧状态。");
    return joinParts(parts);
  }
  std::map<std::string, data::SkillDefinition> index;
  if (store) {
    QUARVEL_TRY_ASSIGN(auto skills, store->ListSkillCatalog(ctx));
    for (auto& skill : skills) {
      std::string name = util::TrimSpaceCopy(skill.Name);
      // Keys are trimmed because the chosen names are trimmed too. emplace keeps the first of two
      // entries whose names trim to the same text.
      if (!name.empty()) index.emplace(std::move(name), std::move(skill));
    }
  }
  std::set<std::string> listed;
  for (const auto& raw : sc.EnabledSkillNames) {
    std::string name = util::TrimSpaceCopy(raw);
    // Names keep the order of the choice, minus blanks and repeats: " review", "review", "",
    // "gone" lists review and gone.
    if (name.empty() || !listed.insert(name).second) continue;
    std::string part = "- " + name;
    // A chosen name missing from the catalog is still listed, as a bare line without details.
    if (auto it = index.find(name); it != index.end()) {
      const auto& skill = it->second;
      if (auto v = util::TrimSpaceCopy(skill.Description); !v.empty()) part += "\n  描述：" + v;
      if (auto v = util::TrimSpaceCopy(skill.TargetType); !v.empty())
        part += "\n  适用上下文：" + v;
      if (auto v = util::TrimSpaceCopy(skill.Prompt); !v.empty()) part += "\n  使用要求：" + v;
    }
    parts.push_back(std::move(part));
  }
  // Reached with nothing listed when every name was blank, such as a choice of just " ".
  if (listed.empty()) parts.emplace_back(kNone);
  parts.emplace_back(
      "在后续回答中，优先复用这些已启用 skills；如果用户直接询问当前启用了哪些 "
      "skill，请直接列出上面的"
      "项目；若列表为“(无)”，请明确回答当前没有启用 skill。");
  return joinParts(parts);
}

util::Result<std::string> BuildEnabledMemoryPrefix(data::Store* store, const util::ContextPtr& ctx,
                                                   const data::SessionContext& sc) {
  std::vector<std::string> parts = {std::string(kMemoryMarker), std::string(kMemoryIntro),
                                    "已启用 memories："};
  if (sc.EnabledMemoryIDs.empty()) {
    if (!sc.Configured) return std::string();
    parts.emplace_back(kNone);
    parts.emplace_back(
        "如果用户直接询问当前启用了哪些 memory，请明确回答当前没有启用 "
        "memory，不要沿用更早轮次里的旧状态。");
    return joinParts(parts);
  }
  std::vector<data::MemoryItem> selected;
  if (store) {
    QUARVEL_TRY_ASSIGN(auto items, store->ListMemoryCatalog(ctx));
    std::set<std::string> enabled;
    for (const auto& id : sc.EnabledMemoryIDs) {
      if (auto t = util::TrimSpaceCopy(id); !t.empty()) enabled.insert(std::move(t));
    }
    for (auto& item : items) {
      // Walking the catalog and looking ids up in a set makes the output follow the catalog's
      // order, and an id chosen twice adds nothing.
      if (util::TrimSpaceCopy(item.SyncState) == "synced" &&
          enabled.contains(util::TrimSpaceCopy(item.ID))) {
        selected.push_back(std::move(item));
      }
    }
  }
  // Covers a null store as well as chosen ids that match no synced item.
  if (selected.empty()) parts.emplace_back(kNone);
  for (const auto& item : selected) {
    std::string title = util::TrimSpaceCopy(item.Title);
    if (title.empty()) title = item.ID;
    parts.push_back("- " + title + "\n" + util::TrimSpaceCopy(item.Content));
  }
  parts.emplace_back(
      "在后续回答中，优先参考这些 memories；如果用户直接询问当前启用了哪些 memory，请直接列出上面的"
      "项目；若列表为“(无)”，请明确回答当前没有启用 memory。");
  return joinParts(parts);
}

std::string InjectConversationPrefixes(std::string_view input,
                                       const std::vector<std::string>& prefixes) {
  std::vector<std::string> kept;
  for (const auto& p : prefixes) {
    if (auto t = util::TrimSpaceCopy(p); !t.empty()) kept.push_back(std::move(t));
  }
  if (kept.empty()) return std::string(input);
  // One marker anywhere in the input leaves out both blocks, so text that was prefixed once does
  // not gain a second copy.
  if (util::Contains(input, kSkillsMarker) || util::Contains(input, kMemoryMarker)) {
    return std::string(input);
  }
  return joinParts(kept) + "\n\n[User Input]\n" + std::string(input);
}

bool isCodexRuntime(const data::SessionRuntime& runtime) {
  // One matching field is enough, so the two checks do not exclude each other: source
  // "codex-native" with engine "claude" satisfies both.
  if (util::EqualFold(util::TrimSpace(runtime.Source), "codex-native")) return true;
  if (util::EqualFold(util::TrimSpace(runtime.Engine), "codex")) return true;
  return projection::commandHeadNames(runtime.Command, "codex");
}

bool isClaudeRuntime(const data::SessionRuntime& runtime) {
  if (util::EqualFold(util::TrimSpace(runtime.Source), "claude-native")) return true;
  if (util::EqualFold(util::TrimSpace(runtime.Engine), "claude")) return true;
  return projection::commandHeadNames(runtime.Command, "claude");
}

}  // namespace quarvel::gateway
