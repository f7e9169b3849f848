#pragma once
// The skills a session can run and the prompt a run sends to its agent: the built-in skills
// merged with the stored skill catalog, the check that the session enabled the skill, the
// prompt for the kind of context the skill works on (a diff, a step, an error, free context)
// with the session's enabled and synced memories ahead of it, the engine and the run's
// metadata. Nothing is cached: every call reads the store's catalogs again.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/records.h"
#include "data/store.h"
#include "gateway/command_quoting.h"
#include "protocol/runtime_meta.h"
#include "util/error.h"

namespace quarvel::gateway {

// What a run of a skill sends: the prompt, the agent ("claude", "codex" or "gemini"), the
// working directory and the run's metadata.
struct SkillInvocation {
  std::string Prompt;
  std::string Engine;
  std::string CWD;
  protocol::RuntimeMeta RuntimeMeta;
};

// The piece of session context a skill works on.
struct SkillTarget {
  std::string TargetType{};
  std::string TargetPath{};
  std::string TargetTitle{};
  std::string TargetDiff{};
  std::string ContextID{};
  std::string ContextTitle{};
  std::string TargetText{};
  std::string TargetStack{};
};

// How the dispatcher runs skills.
class CommandSkillLauncher {
 public:
  virtual ~CommandSkillLauncher() = default;
  virtual util::Result<SkillInvocation> BuildInvocation(
      std::string_view name, std::string_view engineName, std::string_view cwd,
      const SkillTarget& target, const data::SessionContext& sessionContext) const = 0;
  // The prompt inside a command line built by the dispatcher, or empty.
  virtual std::string ExtractPrompt(std::string_view command) const = 0;
};

// The nine built-in skills by name.
std::map<std::string, data::SkillDefinition> Builtins();

// The skills over one store (may be absent: the built-ins alone).
class SkillLauncher final : public CommandSkillLauncher {
 public:
  // shell: the shell that runs the command lines whose prompts ExtractPrompt reads.
  SkillLauncher(std::shared_ptr<data::Store> store, CommandShell shell)
      : store_(std::move(store)), shell_(shell) {}

  // Every skill, the stored catalog merged over the built-ins, sorted by name.
  util::Result<std::vector<data::SkillDefinition>> ListSkills() const;
  // The skill of that name (trimmed, case-sensitive); nullopt when there is none.
  util::Result<std::optional<data::SkillDefinition>> GetSkill(std::string_view name) const;

  util::Result<SkillInvocation> BuildInvocation(
      std::string_view name, std::string_view engineName, std::string_view cwd,
      const SkillTarget& target, const data::SessionContext& sessionContext) const override;
  std::string ExtractPrompt(std::string_view command) const override;

 private:
  std::shared_ptr<data::Store> store_;
  CommandShell shell_;
};

// The memory block put ahead of a skill's prompt; empty without enabled memories or items.
std::string BuildMemoryPrefix(const data::SessionContext& sessionContext,
                              const std::vector<data::MemoryItem>& items);

}  // namespace quarvel::gateway
