/*
 * Brings sessions, timeline rows, catalogs and permission rules into one canonical form. A record
 * goes through a common step that cleans the projection, infers a native source while the incoming
 * values are still in place, and only then fills ownership, merges the two runtimes and sets
 * defaults. The full path then derives the summary from the cleaned projection, while the light
 * path drops the rows and keeps the stored summary. Row de-duplication rests on a short key for
 * user, markdown and system rows and a longer key for other kinds; the direct row comparison must
 * agree with both.
 */
#include "data/normalize.h"

#include <algorithm>
#include <set>

#include "data/titles.h"
#include "util/text.h"

namespace quarvel::data {

namespace {

using util::TrimSpace;

// One separator for each nesting level: parts of a row key, fields of an attachment, attachments
// in a list. The attachment key is itself a part of the row key, so the three must stay different.
constexpr char kKeySep = '\x1F';
constexpr char kAttachmentFieldSep = '\x1E';
constexpr char kAttachmentSep = '\x1D';

bool isBlank(std::string_view s) {
  return TrimSpace(s).empty();
}

// Leaves 0 <= TokensUsed <= TokenLimit. The lower bounds come first, so a negative limit counts as
// zero, and a zero limit also clears the usage: 900 used of 800 becomes 800 of 800, and 500 used
// of 0 becomes 0 of 0.
void clampUsage(data::ContextWindowUsage& u) {
  u.TokenLimit = std::max<int64_t>(u.TokenLimit, 0);
  u.TokensUsed = std::max<int64_t>(u.TokensUsed, 0);
  if (u.TokenLimit > 0) u.TokensUsed = std::min(u.TokensUsed, u.TokenLimit);
  if (u.TokenLimit == 0) u.TokensUsed = 0;
}

void defaultCatalogMeta(CatalogMetadata& m, std::string_view domain) {
  if (m.Domain.empty()) m.Domain = domain;
  if (m.SourceOfTruth.empty()) m.SourceOfTruth = "claude";
  if (m.SyncState.empty()) m.SyncState = "idle";
}

// Returns a reference to one of the caller's strings, untrimmed, or to the static empty string
// when all are blank. The strings pointed to must outlive the use of the result.
const std::string& firstNonBlank(std::initializer_list<const std::string*> values) {
  static const std::string kEmpty;
  for (const auto* v : values)
    if (!isBlank(*v)) return *v;
  return kEmpty;
}

bool isKind(const SnapshotLogEntry& row, std::initializer_list<std::string_view> kinds) {
  for (auto k : kinds)
    if (row.Kind == k) return true;
  return false;
}

// Steps 1 to 7 of the full record normalisation.
SessionRecord normalizeRecordCommon(SessionRecord r, bool dropRows) {
  // The projection is cleaned before anything reads it, because the steps below and the summary
  // derivation work on its normalised fields.
  r.Projection = normalizeProjection(std::move(r.Projection));
  if (dropRows) r.Projection.LogEntries.clear();
  // The zero time and zero ttl switch expiry off and the zero limit keeps all distinct IDs, so
  // here the records are only trimmed and de-duplicated.
  r.ClientActions = normalizeClientActionRecords(std::move(r.ClientActions), Time(),
                                                 std::chrono::nanoseconds(0), 0);
  // Must run before the defaults below. Once kSourceQuarvel has been written to a source field,
  // isQuarvelOwnedSummary holds and no native source would be inferred any more.
  std::string native = inferNativeSource(r);
  std::string defaultSource = native.empty() ? std::string(kSourceQuarvel) : native;
  auto& s = r.Summary;
  if (!native.empty()) s.External = true;
  // An ownership already present is kept as it is. An external session without a recognised native
  // source keeps an empty ownership, since neither branch applies to it.
  if (s.Ownership.empty()) {
    if (!native.empty())
      s.Ownership = native;
    else if (!s.External)
      s.Ownership = kSourceQuarvel;
  }
  auto& pr = r.Projection.Runtime;
  // The projection's runtime wins over the summary's, which only fills its gaps. The result is
  // then merged back into the summary, so both sides end with the same values.
  pr = mergeSessionRuntime(s.Runtime, pr);
  // The merge turns a blank source into an empty one, so testing for empty also covers a source of
  // white space only.
  if (pr.Source.empty()) pr.Source = defaultSource;
  s.Runtime = mergeSessionRuntime(s.Runtime, pr);
  if (s.Runtime.Source.empty()) s.Runtime.Source = defaultSource;
  if (s.Source.empty()) s.Source = defaultSource;
  // Only the exact upper-case IDLE, once trimmed, or a blank state counts as inactive; "idle" in
  // lower case counts as active.
  std::string_view state = TrimSpace(r.Projection.Controller.State);
  s.ExecutionActive = !state.empty() && state != "IDLE";
  return r;
}

// The separator goes in even when the part is empty, so each part keeps its position in the key
// and a value cannot slide into its neighbour's place.
void appendPart(std::string& key, std::string_view part) {
  key.push_back(kKeySep);
  key.append(part);
}

template <class T>
void sortByTimeNewestFirst(std::vector<T>& items, Time T::*field) {
  // The arguments are swapped to get descending order. std::sort is not stable, so items with
  // equal times come out in no promised order.
  std::sort(items.begin(), items.end(),
            [field](const T& a, const T& b) { return (b.*field).Before(a.*field); });
}

// Source must already have its default when this is called, because the sync state and the
// editable flag depend on it. Existing truth and sync values are kept, but editable is always
// overwritten: "local" gives "draft" and editable, "builtin" gives "idle" and not editable.
void defaultSyncFields(std::string_view source, CatalogSourceOfTruth& truth, CatalogSyncState& sync,
                       bool& editable) {
  if (truth.empty()) truth = "claude";
  if (sync.empty()) sync = source == "local" ? "draft" : "idle";
  editable = source != "builtin";
}

}  // namespace

// ---- Projection and rows
// -------------------------------------------------------------------------

ProjectionSnapshot normalizeProjection(ProjectionSnapshot p) {
  // try_emplace leaves existing text alone and adds an empty entry only where the stream is
  // missing, so both streams can be looked up afterwards.
  p.RawTerminalByStream.try_emplace("stdout");
  p.RawTerminalByStream.try_emplace("stderr");
  p.LogEntries = dedupeAdjacentLogEntries(std::move(p.LogEntries));
  p.PermissionRules = normalizePermissionRules(p.PermissionRules);
  clampUsage(p.ContextWindowUsage);
  p.SessionContext = normalizeSessionContext(std::move(p.SessionContext));
  defaultCatalogMeta(p.SkillCatalogMeta, "skill");
  defaultCatalogMeta(p.MemoryCatalogMeta, "memory");
  return p;
}

std::vector<SnapshotLogEntry> dedupeAdjacentLogEntries(std::vector<SnapshotLogEntry> rows) {
  if (rows.size() < 2) return rows;
  // In place: rows move only after a dropped one, so a timeline without duplicates (nearly
  // every one) is not moved row by row into a second vector.
  size_t kept = 1;
  // Each row is compared with the last kept one, not with rows[i - 1], which may already have been
  // moved from. For A A B B the second A is dropped, the first B moves to index 1, the second B
  // matches it, and the erase leaves A B.
  for (size_t i = 1; i < rows.size(); ++i) {
    if (equivalentAdjacentLogEntry(rows[kept - 1], rows[i])) continue;
    // Without a dropped row so far, kept equals i, and the test avoids moving a row onto itself.
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
  return rows;
}

// Equal keys, compared part by part: the cheap parts first, so that rows with different times
// (nearly all neighbours) are told apart without collapsing their texts.
bool equivalentAdjacentLogEntry(const SnapshotLogEntry& earlier, const SnapshotLogEntry& later) {
  if (earlier.Kind != later.Kind) return false;
  if (logEntryDisplayTimestamp(earlier) != logEntryDisplayTimestamp(later)) return false;
  // The kinds are equal by now, so looking at the earlier row is enough. For these three kinds
  // only kind, time and text count; a difference in label, attachments or context does not keep
  // the rows apart.
  if (!isKind(earlier, {"user", "markdown", "system"})) {
    // ExitCode is optional, so a code of 0 differs from no code. The attachment keys come last
    // because they have to be built, and the short circuit skips them once a cheaper field
    // differs.
    if (earlier.Label != later.Label || earlier.Stream != later.Stream ||
        earlier.ExecutionID != later.ExecutionID || earlier.Phase != later.Phase ||
        earlier.ExitCode != later.ExitCode ||
        snapshotLogEntryAttachmentDedupeKey(earlier.Attachments) !=
            snapshotLogEntryAttachmentDedupeKey(later.Attachments))
      return false;
    // A missing context compares equal to one whose fields are empty, just as in
    // snapshotLogEntryDedupeKey. The field list here and the one there must be changed together.
    static const SnapshotContext kNone;
    const SnapshotContext& a = earlier.Context ? *earlier.Context : kNone;
    const SnapshotContext& b = later.Context ? *later.Context : kNone;
    if (a.ID != b.ID || a.Type != b.Type || a.Path != b.Path || a.Title != b.Title ||
        a.Message != b.Message || a.Target != b.Target || a.TargetPath != b.TargetPath ||
        a.Tool != b.Tool || a.Command != b.Command || a.Source != b.Source ||
        a.ExecutionID != b.ExecutionID)
      return false;
  }
  // Texts that are already identical need no collapsing; the normalised forms are built only when
  // the raw ones differ.
  const std::string textA = logEntryDisplayText(earlier);
  const std::string textB = logEntryDisplayText(later);
  return textA == textB || normalizeLogEntryText(textA) == normalizeLogEntryText(textB);
}

// The row's own time wins, and the context's is used only when that is blank. Times are compared
// as text, so two spellings of the same instant count as different.
std::string logEntryDisplayTimestamp(const SnapshotLogEntry& row) {
  std::string_view ts = TrimSpace(row.Timestamp);
  if (!ts.empty()) return std::string(ts);
  if (row.Context) return util::TrimSpaceCopy(row.Context->Timestamp);
  return {};
}

// Falls back from Message to Text to the context's message, taking the first that is not blank.
// The result is not trimmed; normalizeLogEntryText does that for comparisons.
std::string logEntryDisplayText(const SnapshotLogEntry& row) {
  if (!isBlank(row.Message)) return row.Message;
  if (std::string text = row.Text.str(); !isBlank(text)) return text;
  if (row.Context) return row.Context->Message;
  return {};
}

std::string normalizeLogEntryText(std::string_view text) {
  return util::CollapseSpace(text);
}

std::string displayLogEntryDedupeKey(const SnapshotLogEntry& row) {
  std::string key = row.Kind;
  appendPart(key, logEntryDisplayTimestamp(row));
  appendPart(key, normalizeLogEntryText(logEntryDisplayText(row)));
  return key;
}

// The order of the attachments is part of the key, so the same two files listed the other way
// round give another key. An empty list gives an empty string.
std::string snapshotLogEntryAttachmentDedupeKey(const std::vector<TimelineAttachment>& items) {
  std::string key;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& a = items[i];
    if (i > 0) key.push_back(kAttachmentSep);
    // Kept in a named string because the array below holds pointers, which must stay valid through
    // the loop.
    const std::string size = std::to_string(a.Size);
    const std::string* parts[] = {&a.ID, &a.Kind, &a.Name,          &a.MIMEType,
                                  &size, &a.Path, &a.PreviewStatus, &a.Source};
    for (size_t j = 0; j < std::size(parts); ++j) {
      if (j > 0) key.push_back(kAttachmentFieldSep);
      key.append(*parts[j]);
    }
  }
  return key;
}

// Kind is followed by 8 row parts and 11 context parts, so the key holds 19 separators as long as
// no value contains one. Context status is left out, so a change of status alone does not make a
// row different.
std::string snapshotLogEntryDedupeKey(const SnapshotLogEntry& row) {
  std::string key = row.Kind;
  appendPart(key, logEntryDisplayTimestamp(row));
  appendPart(key, normalizeLogEntryText(logEntryDisplayText(row)));
  appendPart(key, row.Label);
  appendPart(key, row.Stream);
  appendPart(key, row.ExecutionID);
  appendPart(key, row.Phase);
  appendPart(key, row.ExitCode ? std::to_string(*row.ExitCode) : std::string());
  appendPart(key, snapshotLogEntryAttachmentDedupeKey(row.Attachments));
  static const SnapshotContext kNone;
  const SnapshotContext& c = row.Context ? *row.Context : kNone;
  for (const std::string* part : {&c.ID, &c.Type, &c.Path, &c.Title, &c.Message, &c.Target,
                                  &c.TargetPath, &c.Tool, &c.Command, &c.Source, &c.ExecutionID})
    appendPart(key, *part);
  return key;
}

// ---- Records
// -------------------------------------------------------------------------------------

SessionRecord normalizeSessionRecord(SessionRecord r, Time now) {
  // The summary is derived last, from the cleaned projection and the merged runtime. Deriving it
  // earlier would work on rows that still hold adjacent duplicates.
  r = normalizeRecordCommon(std::move(r), false);
  r.Summary = deriveProjectionSummary(std::move(r.Summary), r.Projection, now);
  return r;
}

SessionRecord normalizeSessionRecordLightweight(SessionRecord r) {
  // The rows are gone after this, so the summary must not be derived again from the projection;
  // the stored counts and previews stay.
  return normalizeRecordCommon(std::move(r), true);
}

std::string nativeSourceFromValue(std::string_view value) {
  // Case and outer white space are ignored, and a match is returned in its lower-case form. Any
  // other value gives an empty string, which callers read as "not native".
  std::string v = util::ToLower(TrimSpace(value));
  if (v == kSourceCodexNative || v == kSourceClaudeNative) return v;
  return {};
}

bool isQuarvelOwnedSummary(const SessionSummary& s) {
  for (const std::string* v : {&s.Ownership, &s.Source, &s.Runtime.Source})
    if (util::EqualFold(TrimSpace(*v), kSourceQuarvel)) return true;
  return false;
}

std::string inferNativeSource(const SessionRecord& r) {
  const auto& s = r.Summary;
  const auto& ctl = r.Projection.Controller;
  // Evidence is tried from strongest to weakest: a mark of own ownership ends the search, then
  // come explicit source values, then the ID prefix, and last the engine or command. An own
  // session therefore stays own even if its ID carries a native prefix.
  if (isQuarvelOwnedSummary(s)) return {};
  for (const std::string* v : {&s.Source, &s.Runtime.Source, &r.Projection.Runtime.Source,
                               &ctl.ActiveMeta.Source, &s.Ownership}) {
    std::string native = nativeSourceFromValue(*v);
    if (!native.empty()) return native;
  }
  std::string_view id = TrimSpace(s.ID);
  if (util::HasPrefix(id, kCodexThreadIDPrefix)) return std::string(kSourceCodexNative);
  if (util::HasPrefix(id, kClaudeSessionIDPrefix)) return std::string(kSourceClaudeNative);
  // Engine and command are trusted only for external sessions, because an own session may run the
  // same tools.
  if (!s.External) return {};
  SessionRuntime merged = mergeSessionRuntime(s.Runtime, r.Projection.Runtime);
  std::string engine = util::ToLower(TrimSpace(merged.Engine));
  std::string command = util::ToLower(
      TrimSpace(firstNonBlank({&merged.Command, &ctl.CurrentCommand, &ctl.ActiveMeta.Command})));
  // The trailing space in the prefix demands a whole word: "codex resume" matches, "codexx" does
  // not.
  if (engine == "codex" || command == "codex" || util::HasPrefix(command, "codex "))
    return std::string(kSourceCodexNative);
  if (engine == "claude" || command == "claude" || util::HasPrefix(command, "claude "))
    return std::string(kSourceClaudeNative);
  return {};
}

// Overlay values win unless they are blank or zero, so an overlay cannot reset a field. Chosen
// text is copied untrimmed. The fields are listed one by one into a fresh object, so a field added
// to SessionRuntime must be added here too or the merge loses it.
SessionRuntime mergeSessionRuntime(const SessionRuntime& base, const SessionRuntime& overlay) {
  SessionRuntime out;
  auto text = [](const std::string& b, const std::string& o) -> std::string {
    if (!isBlank(o)) return o;
    if (!isBlank(b)) return b;
    return {};
  };
  auto num = [](int64_t b, int64_t o) { return o != 0 ? o : b; };
  out.ResumeSessionID = text(base.ResumeSessionID, overlay.ResumeSessionID);
  out.Command = text(base.Command, overlay.Command);
  out.Engine = text(base.Engine, overlay.Engine);
  out.PermissionMode = text(base.PermissionMode, overlay.PermissionMode);
  out.CodexSandboxMode = text(base.CodexSandboxMode, overlay.CodexSandboxMode);
  out.CWD = text(base.CWD, overlay.CWD);
  out.ClaudeLifecycle = text(base.ClaudeLifecycle, overlay.ClaudeLifecycle);
  out.Source = text(base.Source, overlay.Source);
  out.SourcePath = text(base.SourcePath, overlay.SourcePath);
  out.SourceSize = num(base.SourceSize, overlay.SourceSize);
  out.SourceModUnixNS = num(base.SourceModUnixNS, overlay.SourceModUnixNS);
  out.SourceEntryCount = num(base.SourceEntryCount, overlay.SourceEntryCount);
  return out;
}

std::vector<ClientActionRecord> normalizeClientActionRecords(std::vector<ClientActionRecord> items,
                                                             Time now, std::chrono::nanoseconds ttl,
                                                             int64_t limit) {
  if (items.empty()) return {};
  std::optional<Time> cutoff;
  // Expiry needs both a positive ttl and a real current time. A record acknowledged exactly at the
  // cutoff is kept.
  if (ttl.count() > 0 && !now.IsZero()) cutoff = now.Add(-ttl);
  std::vector<bool> taken(items.size(), false);
  std::set<std::string> seen;
  // Walks backwards so that the last record of each ID wins; the decrement inside the condition
  // stops the unsigned index at 0. Survivors are only marked here and collected forwards below,
  // which keeps their original order.
  for (size_t i = items.size(); i-- > 0;) {
    auto& it = items[i];
    it.ClientActionID = util::TrimSpaceCopy(it.ClientActionID);
    it.Action = util::TrimSpaceCopy(it.Action);
    it.Status = util::TrimSpaceCopy(it.Status);
    if (it.ClientActionID.empty()) continue;
    // Expiry is tested before the ID is recorded, so an expired record does not block an earlier
    // one with the same ID. Records without an acknowledgement time do not expire.
    if (cutoff && !it.AckedAt.IsZero() && it.AckedAt.Before(*cutoff)) continue;
    if (!seen.insert(it.ClientActionID).second) continue;
    taken[i] = true;
  }
  std::vector<ClientActionRecord> out;
  for (size_t i = 0; i < items.size(); ++i)
    if (taken[i]) out.push_back(std::move(items[i]));
  // Cuts from the front, so the last records in the list survive: with a limit of 1, b and a leave
  // only a.
  if (limit > 0 && static_cast<int64_t>(out.size()) > limit)
    out.erase(out.begin(), out.end() - limit);
  return out;
}

SessionContext normalizeSessionContext(SessionContext c) {
  c.EnabledSkillNames = normalizeStringSlice(c.EnabledSkillNames);
  c.EnabledMemoryIDs = normalizeStringSlice(c.EnabledMemoryIDs);
  // The flag is only ever raised. A context that was configured with empty lists stays configured.
  if (!c.EnabledSkillNames.empty() || !c.EnabledMemoryIDs.empty()) c.Configured = true;
  return c;
}

std::vector<std::string> normalizeStringSlice(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Duplicates are found after trimming and with case respected, so " b" and "b" are one entry
  // while "B" is another.
  for (const auto& item : items) {
    std::string t = util::TrimSpaceCopy(item);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Catalogs and rules
// --------------------------------------------------------------------------

std::vector<SkillDefinition> normalizeSkillCatalog(const std::vector<SkillDefinition>& items) {
  std::vector<SkillDefinition> out;
  std::set<std::string> seen;
  for (SkillDefinition s : items) {
    s.Name = util::TrimSpaceCopy(s.Name);
    if (s.Name.empty()) continue;
    s.Description = util::TrimSpaceCopy(s.Description);
    s.Prompt = util::TrimSpaceCopy(s.Prompt);
    s.ResultView = util::TrimSpaceCopy(s.ResultView);
    s.TargetType = util::TrimSpaceCopy(s.TargetType);
    if (s.Source.empty()) s.Source = "local";
    defaultSyncFields(s.Source, s.SourceOfTruth, s.SyncState, s.Editable);
    // The first definition of a name wins, and later ones are dropped whatever they contain.
    if (!seen.insert(s.Name).second) continue;
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(),
            [](const SkillDefinition& a, const SkillDefinition& b) { return a.Name < b.Name; });
  return out;
}

std::vector<MemoryItem> normalizeMemoryCatalog(const std::vector<MemoryItem>& items) {
  std::vector<MemoryItem> out;
  std::set<std::string> seen;
  for (MemoryItem m : items) {
    m.ID = util::TrimSpaceCopy(m.ID);
    if (m.ID.empty()) continue;
    m.Title = util::TrimSpaceCopy(m.Title);
    m.Content = util::TrimSpaceCopy(m.Content);
    m.Source = util::TrimSpaceCopy(m.Source);
    if (m.Source.empty()) m.Source = "local";
    defaultSyncFields(m.Source, m.SourceOfTruth, m.SyncState, m.Editable);
    // The first item of an ID wins even if a later one has a newer UpdatedAt; the sort below only
    // orders the survivors.
    if (!seen.insert(m.ID).second) continue;
    out.push_back(std::move(m));
  }
  sortByTimeNewestFirst(out, &MemoryItem::UpdatedAt);
  return out;
}

SkillCatalogSnapshot normalizeSkillCatalogSnapshot(SkillCatalogSnapshot s) {
  defaultCatalogMeta(s.Meta, "skill");
  s.Items = normalizeSkillCatalog(s.Items);
  return s;
}

MemoryCatalogSnapshot normalizeMemoryCatalogSnapshot(MemoryCatalogSnapshot s) {
  defaultCatalogMeta(s.Meta, "memory");
  s.Items = normalizeMemoryCatalog(s.Items);
  return s;
}

std::vector<PermissionRule> normalizePermissionRules(const std::vector<PermissionRule>& items) {
  std::vector<PermissionRule> out;
  std::set<std::string> seen;
  for (PermissionRule r : items) {
    r.ID = util::TrimSpaceCopy(r.ID);
    // The ID is trimmed before the duplicate check, so "r" and " r" are the same rule and the
    // first is kept.
    if (r.ID.empty() || !seen.insert(r.ID).second) continue;
    // Engine and command head are folded to lower case, but the path prefix keeps its case.
    r.Engine = util::ToLower(TrimSpace(r.Engine));
    r.CommandHead = util::ToLower(TrimSpace(r.CommandHead));
    r.TargetPathPrefix = util::TrimSpaceCopy(r.TargetPathPrefix);
    r.Summary = util::TrimSpaceCopy(r.Summary);
    if (r.Scope.empty()) r.Scope = "session";
    if (r.Kind.empty()) r.Kind = "generic";
    out.push_back(std::move(r));
  }
  sortByTimeNewestFirst(out, &PermissionRule::CreatedAt);
  return out;
}

// ---- Metadata cache entries
// ----------------------------------------------------------------------

namespace {
sessionRecordMeta metaOf(const SessionRecord& n) {
  sessionRecordMeta m;
  m.Summary = n.Summary;
  m.ClientActions = n.ClientActions;
  m.SessionContext = n.Projection.SessionContext;
  // Non-empty skill or memory lists have already raised Configured during normalisation, so such a
  // context counts as set even if the record's own flag was not.
  m.SessionContextSet = n.Projection.SessionContextSet || n.Projection.SessionContext.Configured;
  return m;
}
}  // namespace

sessionRecordMeta sessionMetaFromRecord(const SessionRecord& r, Time now) {
  // Normalisation takes its record by value, so it works on a copy and the caller's record does
  // not change.
  return metaOf(normalizeSessionRecord(r, now));
}

sessionRecordMeta sessionMetaFromLightweightRecord(const SessionRecord& r) {
  return metaOf(normalizeSessionRecordLightweight(r));
}

}  // namespace quarvel::data
