#pragma once
// A skill launch: the skill looked up, the session's permission to run it checked, the prompt
// built for the kind of context the skill works on (a diff, a step, an error or free context)
// with the session's enabled and synced memories ahead of it, the engine picked and the run's
// metadata filled. A Launcher holds no mutable state and may be shared by any number of tasks.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/records.h"
#include "data/skills/registry.h"
#include "data/store.h"
#include "protocol/runtime_meta.h"
#include "util/error.h"

namespace quarvel::data::skills {

// What a launch sends. Prompt is the plain text (never quoted for a command line).
struct Invocation {
  std::string Prompt;
  std::string Engine;  // "claude", "codex" or "gemini"
  std::string CWD;
  protocol::RuntimeMeta RuntimeMeta;
};

// The piece of session context a launch works on.
struct Target {
  std::string TargetType{};
  std::string TargetPath{};
  std::string TargetTitle{};
  std::string TargetDiff{};
  std::string ContextID{};
  std::string ContextTitle{};
  std::string TargetText{};
  std::string TargetStack{};
};

// What the gateway needs of its current launcher.
class CommandLauncher {
 public:
  virtual ~CommandLauncher() = default;
  virtual util::Result<Invocation> BuildInvocation(std::string_view name,
                                                   std::string_view engineName,
                                                   std::string_view cwd, const Target& target,
                                                   const SessionContext& sessionContext) const = 0;
  virtual std::string ExtractPrompt(std::string_view command) const = 0;
};

class Launcher final : public CommandLauncher {
 public:
  explicit Launcher(std::shared_ptr<Store> store) : registry_(store), store_(std::move(store)) {}

  const Registry& registry() const { return registry_; }

  util::Result<Invocation> BuildInvocation(std::string_view name, std::string_view engineName,
                                           std::string_view cwd, const Target& target,
                                           const SessionContext& sessionContext) const override;
  // The package's ExtractPrompt.
  std::string ExtractPrompt(std::string_view command) const override;

 private:
  Registry registry_;
  std::shared_ptr<Store> store_;
};

std::shared_ptr<Launcher> NewLauncher(std::shared_ptr<Store> store);

// "diff", "step", "error", "context", each also with "current-" ahead (exact case), become the
// bare word; anything else is returned trimmed.
std::string normalizeContextType(std::string_view value);

// The prompt of a skill for the resolved target type; errors name what is missing.
util::Result<std::string> buildPrompt(const Definition& definition, std::string_view targetType,
                                      std::string_view targetPath, std::string_view contextTitle,
                                      std::string_view targetDiff, std::string_view targetText,
                                      std::string_view targetStack);

// The run's metadata of a launch; contextTitle is the resolved title.
protocol::RuntimeMeta MetaForSkill(const Definition& definition, std::string_view targetPath,
                                   std::string_view contextID, std::string_view contextTitle,
                                   std::string_view targetText);

// The memory block put ahead of a launch's prompt; empty when the session enables no memory or
// items is empty.
std::string BuildMemoryPrefix(const SessionContext& sessionContext,
                              const std::vector<MemoryItem>& items);

// The enabled memories whose sync state is exactly "synced", in the store's order; empty without
// a store or without enabled ids. A catalog read error is returned as it is.
util::Result<std::vector<MemoryItem>> loadEnabledMemoryItems(Store* memoryStore,
                                                             const SessionContext& sessionContext);

}  // namespace quarvel::data::skills
