#pragma once
// The Codex model catalog: the models and reasoning efforts the installed Codex program offers,
// asked from a short-lived app-server child of its own.

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/json.h"

namespace quarvel::engine {

struct CodexReasoningEffortOption {
  std::string ReasoningEffort;
  std::string Description;

  bool operator==(const CodexReasoningEffortOption&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = CodexReasoningEffortOption;
    return std::tuple{Field("reasoningEffort", &R::ReasoningEffort),
                      Field("description", &R::Description, kOmitEmpty)};
  }
};

// One model; its JSON form reaches the phone.
struct CodexModelCatalogEntry {
  std::string ID;
  std::string Model;
  std::string DisplayName;
  std::string Description;
  std::string DefaultReasoningEffort;
  std::vector<std::string> SupportedReasoningEfforts;
  std::vector<CodexReasoningEffortOption> ReasoningEffortOptions;
  bool IsDefault = false;
  bool Hidden = false;

  bool operator==(const CodexModelCatalogEntry&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = CodexModelCatalogEntry;
    return std::tuple{Field("id", &R::ID, kOmitEmpty),
                      Field("model", &R::Model),
                      Field("displayName", &R::DisplayName, kOmitEmpty),
                      Field("description", &R::Description, kOmitEmpty),
                      Field("defaultReasoningEffort", &R::DefaultReasoningEffort, kOmitEmpty),
                      Field("supportedReasoningEfforts", &R::SupportedReasoningEfforts, kOmitEmpty),
                      Field("reasoningEffortOptions", &R::ReasoningEffortOptions, kOmitEmpty),
                      Field("isDefault", &R::IsDefault, kOmitEmpty),
                      Field("hidden", &R::Hidden, kOmitEmpty)};
  }
};

// An item of the app-server's "model/list" answer.
struct codexModelReasoningEffortOption {
  std::string ReasoningEffort;
  std::string Description;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = codexModelReasoningEffortOption;
    return std::tuple{Field("reasoningEffort", &R::ReasoningEffort),
                      Field("description", &R::Description)};
  }
};

struct codexModelListItem {
  std::string ID, Model, DisplayName, Description, DefaultReasoningEffort;
  std::vector<codexModelReasoningEffortOption> SupportedReasoningEfforts;
  bool IsDefault = false;
  bool Hidden = false;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = codexModelListItem;
    return std::tuple{Field("id", &R::ID),
                      Field("model", &R::Model),
                      Field("displayName", &R::DisplayName),
                      Field("description", &R::Description),
                      Field("defaultReasoningEffort", &R::DefaultReasoningEffort),
                      Field("supportedReasoningEfforts", &R::SupportedReasoningEfforts),
                      Field("isDefault", &R::IsDefault),
                      Field("hidden", &R::Hidden)};
  }
};

// The entries of one page, in order; items without a model name are left out.
std::vector<CodexModelCatalogEntry> mapCodexModelCatalogEntries(
    const std::vector<codexModelListItem>& items);

// Starts "codex app-server" (the executable as command names it), performs the handshake and
// pages through "model/list". ctx (null: no bound) bounds the whole fetch; cwd, when not blank,
// is the child's working directory. The child is gone when the fetch returns.
util::Result<std::vector<CodexModelCatalogEntry>> FetchCodexModelCatalog(util::ContextPtr ctx,
                                                                         std::string_view command,
                                                                         std::string_view cwd);

// The fetch the session runtime calls; tests replace it.
using CodexModelCatalogFetcher = std::function<util::Result<std::vector<CodexModelCatalogEntry>>(
    util::ContextPtr ctx, std::string_view command, std::string_view cwd)>;
CodexModelCatalogFetcher codexModelCatalogFetcher();
// Installs fetcher (an empty one restores FetchCodexModelCatalog) and returns the previous one.
CodexModelCatalogFetcher setCodexModelCatalogFetcher(CodexModelCatalogFetcher fetcher);

}  // namespace quarvel::engine
