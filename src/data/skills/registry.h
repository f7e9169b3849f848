#pragma once
// Which skills exist: the nine built-in skills merged with the store's skill catalog. Nothing is
// cached; every call reads the catalog again, so a registry made before a catalog change sees it.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/records.h"
#include "data/store.h"
#include "util/error.h"
#include "util/time.h"

namespace quarvel::data::skills {

// One skill as the registry serves it.
struct Definition {
  std::string Name;
  std::string Description;
  std::string Prompt;      // the skill's instruction to the agent
  std::string ResultView;  // how the client shows the answer ("review-card" for every built-in)
  std::string TargetType;  // "diff", "step", "error" or "context"
  SkillSource Source;      // "builtin", "local" or "external"
  bool Editable = false;
  util::Time UpdatedAt;  // zero when unknown

  bool operator==(const Definition&) const = default;
};

// The nine built-in skills by name, built afresh on every call.
std::map<std::string, Definition> Builtins();

// A stored skill as the registry serves it: its sync bookkeeping (source of truth, sync state,
// drift, last sync) stays in the store.
Definition fromStoreSkill(const SkillDefinition& stored);
// base with each non-blank text of overlay, overlay's source and editable flag, and overlay's
// update time when it has one.
Definition mergeDefinition(Definition base, const Definition& overlay);
// Over a built-in only the built-in's blank description, result view and target type are filled;
// over anything else as mergeDefinition.
Definition mergeExternalDefinition(Definition base, const Definition& overlay);

class Registry {
 public:
  // store may be absent: the built-ins alone.
  explicit Registry(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  // Every skill, merged, sorted by name (byte order). A catalog read error is returned as it is.
  util::Result<std::vector<Definition>> ListSkills() const;
  // The skill whose name equals the trimmed name exactly; nullopt when there is none.
  util::Result<std::optional<Definition>> GetSkill(std::string_view name) const;

 private:
  std::shared_ptr<Store> store_;
};

Registry NewRegistry(std::shared_ptr<Store> store);

}  // namespace quarvel::data::skills
