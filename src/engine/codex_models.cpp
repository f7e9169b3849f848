/*
 * Asks an app-server child started for this one fetch which models it offers, and turns the answer
 * into catalog entries. Control runs from starting the child through the handshake to a loop of
 * "model/list" calls, where each page is decoded, mapped and appended before the next cursor is
 * followed. The fetch sits behind a replaceable function slot; one mutex guards that shared slot,
 * and callers get a copy to run outside the lock.
 */
#include "engine/codex_models.h"

#include <boost/json.hpp>
#include <mutex>

#include "engine/codex_app_session.h"
#include "util/text.h"

namespace quarvel::engine {

namespace json = boost::json;

namespace {

struct codexModelListResponse {
  std::vector<codexModelListItem> Data;
  std::optional<std::string> NextCursor;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = codexModelListResponse;
    return std::tuple{Field("data", &R::Data), Field("nextCursor", &R::NextCursor)};
  }
};

std::mutex fetcherMu;
// Built on first use with the real fetch in it. The reference points at shared state, so fetcherMu
// must be held for as long as it is used.
CodexModelCatalogFetcher& fetcherSlot() {
  static CodexModelCatalogFetcher f = FetchCodexModelCatalog;
  return f;
}

}  // namespace

std::vector<CodexModelCatalogEntry> mapCodexModelCatalogEntries(
    const std::vector<codexModelListItem>& items) {
  std::vector<CodexModelCatalogEntry> out;
  for (const auto& item : items) {
    std::string model(util::TrimSpace(item.Model));
    // The ID stands in for a blank model name; with both blank the item is dropped, so Model is
    // filled in every entry returned.
    if (model.empty()) model = std::string(util::TrimSpace(item.ID));
    if (model.empty()) continue;
    CodexModelCatalogEntry e;
    e.ID = std::string(util::TrimSpace(item.ID));
    e.Model = model;
    e.DisplayName = std::string(util::TrimSpace(item.DisplayName));
    e.Description = std::string(util::TrimSpace(item.Description));
    e.DefaultReasoningEffort = util::ToLower(util::TrimSpace(item.DefaultReasoningEffort));
    e.IsDefault = item.IsDefault;
    e.Hidden = item.Hidden;
    for (const auto& opt : item.SupportedReasoningEfforts) {
      std::string effort = util::ToLower(util::TrimSpace(opt.ReasoningEffort));
      if (effort.empty()) continue;
      // Both lists grow together, so the same index names the same effort in each.
      e.SupportedReasoningEfforts.push_back(effort);
      e.ReasoningEffortOptions.push_back({effort, std::string(util::TrimSpace(opt.Description))});
    }
    // With a blank default and the efforts "low" and "high", the default becomes "low".
    if (e.DefaultReasoningEffort.empty() && !e.SupportedReasoningEfforts.empty()) {
      e.DefaultReasoningEffort = e.SupportedReasoningEfforts.front();
    }
    out.push_back(std::move(e));
  }
  return out;
}

util::Result<std::vector<CodexModelCatalogEntry>> FetchCodexModelCatalog(util::ContextPtr ctx,
                                                                         std::string_view command,
                                                                         std::string_view cwd) {
  if (!ctx) ctx = util::Background();
  QUARVEL_TRY_ASSIGN(auto started, startCodexAppServer(ctx, command, cwd));
  std::shared_ptr<codexAppSession> session = started;
  // Every way out ends the child and waits for it and for the session's read tasks.
  struct closer {
    std::shared_ptr<codexAppSession> s;
    // The session is closed before the two waits, and the guard's own pointer keeps it alive until
    // the last one is over.
    ~closer() {
      s->Close();
      if (auto child = s->child()) (void)child->Wait();
      s->waitReaders();
    }
  } guard{session};

  QUARVEL_TRY(session->initialize(ctx));
  std::vector<CodexModelCatalogEntry> out;
  std::string cursor;
  while (true) {
    json::object params;
    params["includeHidden"] = false;
    params["limit"] = 100;
    if (!cursor.empty()) params["cursor"] = cursor;
    // An error on a later page fails the whole fetch; the entries gathered so far are not
    // returned.
    QUARVEL_TRY_ASSIGN(auto result, session->call(ctx, "model/list", params));
    codexModelListResponse page;
    if (auto st = util::json::FromValue(result, page); !st) {
      return util::Fail(util::Wrap("decode model/list result", st.error()));
    }
    auto entries = mapCodexModelCatalogEntries(page.Data);
    out.insert(out.end(), std::make_move_iterator(entries.begin()),
               std::make_move_iterator(entries.end()));
    std::string next = page.NextCursor ? std::string(util::TrimSpace(*page.NextCursor)) : "";
    if (next.empty()) return out;
    cursor = next;
  }
}

CodexModelCatalogFetcher codexModelCatalogFetcher() {
  std::lock_guard lk(fetcherMu);
  return fetcherSlot();
}

CodexModelCatalogFetcher setCodexModelCatalogFetcher(CodexModelCatalogFetcher fetcher) {
  std::lock_guard lk(fetcherMu);
  CodexModelCatalogFetcher old = fetcherSlot();
  // The slot is never left empty, so a caller can run what it gets without testing it first.
  fetcherSlot() = fetcher ? std::move(fetcher) : CodexModelCatalogFetcher(FetchCodexModelCatalog);
  return old;
}

}  // namespace quarvel::engine
