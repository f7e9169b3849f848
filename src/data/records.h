/*
 * Defines plain value types and, for those that reach disk, the list of JSON keys that drives both
 * encoding and decoding. SessionRecord is the centre: a summary, a projection and the acknowledged
 * actions. The projection is split into a base with the keys its record file keeps and a derived
 * part with the keys stored beside it, and one shared key list covers both, so old files with
 * everything in one place stay readable. The request and result types at the end have no key lists
 * because they never leave memory. Adding a stored member therefore means adding it to the struct
 * and to its key list.
 */
#pragma once
// The store's records: a session's stored form (SessionRecord: its list entry, its timeline and
// its acknowledged client actions), the parts of the timeline, the catalogs, the permission
// rules and the request and result records of the partial reads. Times are util::Time values;
// every record is a value, copied in and out of the store.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "data/shared_records.h"
#include "util/json.h"
#include "util/time.h"

namespace quarvel::data {

using util::Time;

// Session sources.
inline constexpr std::string_view kSourceQuarvel = "quarvel";
inline constexpr std::string_view kSourceClaudeNative = "claude-native";
inline constexpr std::string_view kSourceCodexNative = "codex-native";
// The colon belongs to the prefix, so the native id starts right at the prefix's size().
inline constexpr std::string_view kClaudeSessionIDPrefix = "claude-session:";
inline constexpr std::string_view kCodexThreadIDPrefix = "codex-thread:";

// The named text types; any other value read from a file stays as it is.
using ControllerState = std::string;       // "IDLE", "THINKING", "RUNNING", "RUNNING_TOOL", ...
using CatalogDomain = std::string;         // "skill", "memory"
using CatalogSourceOfTruth = std::string;  // "claude", "codex"
using CatalogSyncState = std::string;      // "draft", "syncing", "synced", "failed", "idle"
using PermissionScope = std::string;       // "session", "persistent"
using PermissionKind = std::string;        // "shell", "write", "network", "generic"
using SkillSource = std::string;           // "builtin", "local", "external"

// One diff with its review state. The group is given flat, by id and title, so a diff can be read
// without finding its ReviewGroup.
struct DiffContext {
  std::string ContextID;
  std::string Title;
  std::string Path;
  std::string Diff;
  std::string Lang;
  // Kept separately from ReviewStatus; nothing in the type ties the two together, so code that
  // changes one has to consider the other.
  bool PendingReview = false;
  std::string ExecutionID;
  std::string GroupID;
  std::string GroupTitle;
  std::string ReviewStatus;

  // Compares all members, so a field added later takes part in equality without further work.
  bool operator==(const DiffContext&) const = default;
  // Gives member, key and omission rule for each stored field. A member left out here is neither
  // saved nor loaded, while a member can be renamed freely as long as its key text stays.
  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = DiffContext;
    return std::tuple{Field("contextId", &M::ContextID, kOmitEmpty),
                      Field("title", &M::Title, kOmitEmpty),
                      Field("path", &M::Path, kOmitEmpty),
                      Field("diff", &M::Diff, kOmitEmpty),
                      Field("lang", &M::Lang, kOmitEmpty),
                      Field("pendingReview", &M::PendingReview, kOmitEmpty),
                      Field("executionId", &M::ExecutionID, kOmitEmpty),
                      Field("groupId", &M::GroupID, kOmitEmpty),
                      Field("groupTitle", &M::GroupTitle, kOmitEmpty),
                      Field("reviewStatus", &M::ReviewStatus, kOmitEmpty)};
  }
};

// Carries the same data as DiffContext minus the group fields, since it sits in the Files of the
// group it belongs to.
struct ReviewFile {
  std::string ContextID;
  std::string Title;
  std::string Path;
  std::string Diff;
  std::string Lang;
  bool PendingReview = false;
  std::string ExecutionID;
  std::string ReviewStatus;

  bool operator==(const ReviewFile&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = ReviewFile;
    return std::tuple{Field("contextId", &M::ContextID, kOmitEmpty),
                      Field("title", &M::Title, kOmitEmpty),
                      Field("path", &M::Path, kOmitEmpty),
                      Field("diff", &M::Diff, kOmitEmpty),
                      Field("lang", &M::Lang, kOmitEmpty),
                      Field("pendingReview", &M::PendingReview, kOmitEmpty),
                      Field("executionId", &M::ExecutionID, kOmitEmpty),
                      Field("reviewStatus", &M::ReviewStatus, kOmitEmpty)};
  }
};

// A set of files reviewed together, with its own status next to that of each file.
struct ReviewGroup {
  std::string ID;
  std::string Title;
  std::string ExecutionID;
  bool PendingReview = false;
  std::string ReviewStatus;
  // The current file is named by id and path rather than by its index in Files, so reordering the
  // list does not change which one is meant.
  std::string CurrentFileID;
  std::string CurrentPath;
  // The four counts are stored values, not computed from Files. Code that changes the files or
  // their status has to update them as well.
  int64_t PendingCount = 0;
  int64_t AcceptedCount = 0;
  int64_t RevertedCount = 0;
  int64_t RevisedCount = 0;
  std::vector<ReviewFile> Files;

  bool operator==(const ReviewGroup&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = ReviewGroup;
    return std::tuple{Field("id", &M::ID, kOmitEmpty),
                      Field("title", &M::Title, kOmitEmpty),
                      Field("executionId", &M::ExecutionID, kOmitEmpty),
                      Field("pendingReview", &M::PendingReview, kOmitEmpty),
                      Field("reviewStatus", &M::ReviewStatus, kOmitEmpty),
                      Field("currentFileId", &M::CurrentFileID, kOmitEmpty),
                      Field("currentPath", &M::CurrentPath, kOmitEmpty),
                      Field("pendingCount", &M::PendingCount, kOmitEmpty),
                      Field("acceptedCount", &M::AcceptedCount, kOmitEmpty),
                      Field("revertedCount", &M::RevertedCount, kOmitEmpty),
                      Field("revisedCount", &M::RevisedCount, kOmitEmpty),
                      Field("files", &M::Files, kOmitEmpty)};
  }
};

// The controller's state as last saved. It is one of the kept keys, so it is stored in the
// session's record file in full.
struct ControllerSnapshot {
  std::string SessionID;
  ControllerState State;
  std::string CurrentCommand;
  std::string LastStep;
  std::string LastTool;
  std::string ResumeSession;
  std::string ClaudeLifecycle;
  std::string LastUserInput;
  RuntimeMeta ActiveMeta;
  // These are full copies. The projection's own diffs and review groups live outside the record
  // file, but the ones in here are written into it, so large diffs make that file grow.
  std::vector<DiffContext> RecentDiffs;
  // A plain value, so "no recent diff" is a default DiffContext. ProjectionSnapshot::CurrentDiff
  // is optional and can be truly absent.
  DiffContext RecentDiff;
  std::vector<ReviewGroup> ReviewGroups;
  std::string ActiveReviewID;
  std::vector<std::string> ResolvedPermissionIDs;

  bool operator==(const ControllerSnapshot&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = ControllerSnapshot;
    // The session id and state have no kOmitEmpty and are written even when empty; the rest appear
    // only when they hold something.
    return std::tuple{Field("sessionId", &M::SessionID),
                      Field("state", &M::State),
                      Field("currentCommand", &M::CurrentCommand, kOmitEmpty),
                      Field("lastStep", &M::LastStep, kOmitEmpty),
                      Field("lastTool", &M::LastTool, kOmitEmpty),
                      Field("resumeSession", &M::ResumeSession, kOmitEmpty),
                      Field("claudeLifecycle", &M::ClaudeLifecycle, kOmitEmpty),
                      Field("lastUserInput", &M::LastUserInput, kOmitEmpty),
                      Field("activeMeta", &M::ActiveMeta, kOmitEmpty),
                      Field("recentDiffs", &M::RecentDiffs, kOmitEmpty),
                      Field("recentDiff", &M::RecentDiff, kOmitEmpty),
                      Field("reviewGroups", &M::ReviewGroups, kOmitEmpty),
                      Field("activeReviewId", &M::ActiveReviewID, kOmitEmpty),
                      Field("resolvedPermissionIds", &M::ResolvedPermissionIDs, kOmitEmpty)};
  }
};

// Used in two places, the session's summary and its projection. These are separate copies, and
// changing one does not change the other.
struct SessionRuntime {
  std::string ResumeSessionID;
  std::string Command;
  std::string Engine;
  std::string PermissionMode;
  std::string CodexSandboxMode;
  std::string CWD;
  std::string ClaudeLifecycle;
  std::string Source;
  std::string SourcePath;
  int64_t SourceSize = 0;
  // Nanoseconds need the 64 bits: 1772352000 seconds become 1772352000000000000, far beyond 32
  // bits but below the int64 limit of about 9.22e18.
  int64_t SourceModUnixNS = 0;
  int64_t SourceEntryCount = 0;

  bool operator==(const SessionRuntime&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = SessionRuntime;
    return std::tuple{Field("resumeSessionId", &M::ResumeSessionID, kOmitEmpty),
                      Field("command", &M::Command, kOmitEmpty),
                      Field("engine", &M::Engine, kOmitEmpty),
                      Field("permissionMode", &M::PermissionMode, kOmitEmpty),
                      Field("codexSandboxMode", &M::CodexSandboxMode, kOmitEmpty),
                      Field("cwd", &M::CWD, kOmitEmpty),
                      Field("claudeLifecycle", &M::ClaudeLifecycle, kOmitEmpty),
                      Field("source", &M::Source, kOmitEmpty),
                      Field("sourcePath", &M::SourcePath, kOmitEmpty),
                      Field("sourceSize", &M::SourceSize, kOmitEmpty),
                      Field("sourceModUnixNs", &M::SourceModUnixNS, kOmitEmpty),
                      Field("sourceEntryCount", &M::SourceEntryCount, kOmitEmpty)};
  }
};

struct SessionContext {
  std::vector<std::string> EnabledSkillNames;
  std::vector<std::string> EnabledMemoryIDs;
  // Empty lists are left out of the JSON, so a choice of nothing and no choice look the same in
  // the lists; this flag can tell them apart.
  bool Configured = false;

  bool operator==(const SessionContext&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = SessionContext;
    return std::tuple{Field("enabledSkillNames", &M::EnabledSkillNames, kOmitEmpty),
                      Field("enabledMemoryIds", &M::EnabledMemoryIDs, kOmitEmpty),
                      Field("configured", &M::Configured, kOmitEmpty)};
  }
};

// The same type serves the global rules and the rules of a single session; the container it sits
// in says which.
struct PermissionRule {
  std::string ID;
  PermissionScope Scope;
  bool Enabled = false;
  std::string Engine;
  PermissionKind Kind;
  std::string CommandHead;
  std::string TargetPathPrefix;
  std::string Summary;
  // Times are kept to the nanosecond; the tests store one with a fraction of 5 ns.
  Time CreatedAt;
  Time LastMatchedAt;
  int64_t MatchCount = 0;

  bool operator==(const PermissionRule&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = PermissionRule;
    // The id is always written, even when empty.
    return std::tuple{Field("id", &M::ID),
                      Field("scope", &M::Scope, kOmitEmpty),
                      Field("enabled", &M::Enabled),
                      Field("engine", &M::Engine, kOmitEmpty),
                      Field("kind", &M::Kind, kOmitEmpty),
                      Field("commandHead", &M::CommandHead, kOmitEmpty),
                      Field("targetPathPrefix", &M::TargetPathPrefix, kOmitEmpty),
                      Field("summary", &M::Summary, kOmitEmpty),
                      Field("createdAt", &M::CreatedAt, kOmitEmpty),
                      Field("lastMatchedAt", &M::LastMatchedAt, kOmitEmpty),
                      Field("matchCount", &M::MatchCount, kOmitEmpty)};
  }
};

// Sync state of a catalog as a whole. Skills and memories repeat some of these fields for each
// item, so a catalog and one of its items may differ.
struct CatalogMetadata {
  CatalogDomain Domain;
  CatalogSourceOfTruth SourceOfTruth;
  CatalogSyncState SyncState;
  bool DriftDetected = false;
  Time LastSyncedAt;
  std::string VersionToken;
  std::string LastError;

  bool operator==(const CatalogMetadata&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = CatalogMetadata;
    return std::tuple{Field("domain", &M::Domain, kOmitEmpty),
                      Field("sourceOfTruth", &M::SourceOfTruth, kOmitEmpty),
                      Field("syncState", &M::SyncState, kOmitEmpty),
                      Field("driftDetected", &M::DriftDetected, kOmitEmpty),
                      Field("lastSyncedAt", &M::LastSyncedAt, kOmitEmpty),
                      Field("versionToken", &M::VersionToken, kOmitEmpty),
                      Field("lastError", &M::LastError, kOmitEmpty)};
  }
};

// The keys of a projection that its record file keeps: everything but the rows and the keys
// that live in side files. ProjectionSnapshot and the record file's form both build on it, so
// "the projection without its rows" is one assignment of this part.
struct ProjectionKeptKeys {
  // Optional, so "no current step" stays distinct from a step whose fields are all empty.
  std::optional<SnapshotContext> CurrentStep;
  std::optional<SnapshotContext> LatestError;
  ControllerSnapshot Controller;
  SessionRuntime Runtime;
  // The member has the same name as its type. The data:: prefix keeps the type reachable, as
  // inside the struct the bare name means the member.
  data::ContextWindowUsage ContextWindowUsage;
  data::SessionContext SessionContext;
  // Stands beside the context rather than inside it, apart from SessionContext::Configured; the
  // two flags are stored under separate keys.
  bool SessionContextSet = false;
  bool PermissionRulesEnabled = false;
  std::vector<PermissionRule> PermissionRules;
  CatalogMetadata SkillCatalogMeta;
  CatalogMetadata MemoryCatalogMeta;

  bool operator==(const ProjectionKeptKeys&) const = default;
  // Names the base part of a derived record. Assigning one Kept() to another copies these members
  // alone and leaves the derived ones as they were, which is how the light read and the
  // record-only write avoid touching rows.
  ProjectionKeptKeys& Kept() { return *this; }
  const ProjectionKeptKeys& Kept() const { return *this; }
};

// A member of a base record as a member of the derived record, for field lists that name
// inherited members among their own (the JSON key order interleaves them).
template <class D, class B, class T>
constexpr T D::*memberOf(T B::*member) {
  // Relies on the built-in conversion from a base member pointer to a derived one. The address of
  // ProjectionSnapshot::Runtime has ProjectionKeptKeys as its class; naming D as
  // ProjectionSnapshot makes it fit a list whose other pointers belong to that type. B and T are
  // deduced.
  return member;
}

// The projection's keys in their order, over a record M that has the kept keys and the moved
// ones (as rows, or as JSON text where the record file keeps them unread).
template <class M>
constexpr auto projectionFields() {
  using namespace util::json;
  // Fixes the target record so each entry below names just its member. It also accepts M's own
  // members, where the conversion changes nothing.
  constexpr auto m = [](auto member) { return memberOf<M>(member); };
  // A new kept key needs one member in ProjectionKeptKeys. A new moved key needs a member of the
  // same name in each record type this template is used with, or it will not compile. Changing the
  // order here changes the text of stored files.
  return std::tuple{Field("diffs", m(&M::Diffs), kOmitEmpty),
                    Field("currentDiff", m(&M::CurrentDiff), kOmitEmpty),
                    Field("reviewGroups", m(&M::ReviewGroups), kOmitEmpty),
                    Field("activeReviewGroup", m(&M::ActiveReviewGroup), kOmitEmpty),
                    Field("currentStep", m(&M::CurrentStep), kOmitEmpty),
                    Field("latestError", m(&M::LatestError), kOmitEmpty),
                    Field("logEntries", m(&M::LogEntries), kOmitEmpty),
                    Field("rawTerminalByStream", m(&M::RawTerminalByStream), kOmitEmpty),
                    Field("terminalExecutions", m(&M::TerminalExecutions), kOmitEmpty),
                    Field("controller", m(&M::Controller), kOmitEmpty),
                    Field("runtime", m(&M::Runtime), kOmitEmpty),
                    Field("contextWindowUsage", m(&M::ContextWindowUsage), kOmitEmpty),
                    Field("sessionContext", m(&M::SessionContext), kOmitEmpty),
                    Field("sessionContextSet", m(&M::SessionContextSet), kOmitEmpty),
                    Field("permissionRulesEnabled", m(&M::PermissionRulesEnabled), kOmitEmpty),
                    Field("permissionRules", m(&M::PermissionRules), kOmitEmpty),
                    Field("skillCatalogMeta", m(&M::SkillCatalogMeta), kOmitEmpty),
                    Field("memoryCatalogMeta", m(&M::MemoryCatalogMeta), kOmitEmpty)};
}

// The timeline of one session.
struct ProjectionSnapshot : ProjectionKeptKeys {
  // From here on are the moved keys. They are not part of Kept(), so copying the kept part leaves
  // them behind.
  std::vector<DiffContext> Diffs;
  std::optional<DiffContext> CurrentDiff;
  std::vector<ReviewGroup> ReviewGroups;
  // A full copy of a group, not a reference into ReviewGroups; updating the list does not update
  // this one.
  std::optional<ReviewGroup> ActiveReviewGroup;
  // Empty has two meanings: a session without rows, or one read without them. Summary.EntryCount
  // above zero points to the second.
  std::vector<SnapshotLogEntry> LogEntries;
  // Keyed by stream name such as "stdout" and "stderr". The map is sorted, so the order in which
  // streams were added makes no difference.
  std::map<std::string, util::SharedText> RawTerminalByStream;
  std::vector<TerminalExecution> TerminalExecutions;

  // The defaulted comparison covers the base too, so kept and moved keys both count.
  bool operator==(const ProjectionSnapshot&) const = default;
  // Writes the moved keys inline whenever they hold something. The store's record-only write
  // avoids this by encoding a different type.
  static constexpr auto JsonFields() { return projectionFields<ProjectionSnapshot>(); }
};

// A session's list entry.
struct SessionSummary {
  // Also names the session's record file, as the id plus ".json". An id that is empty, holds a
  // path separator or is ".." is refused on writing.
  std::string ID;
  std::string Title;
  Time CreatedAt;
  Time UpdatedAt;
  // When the rows yield no preview, writeSessionLocked puts back the one the caller passed in, so
  // saving without rows does not blank it.
  std::string LastPreview;
  // Compared with the rows actually present: a count above zero with no rows anywhere makes a full
  // read fail instead of returning an empty session.
  int64_t EntryCount = 0;
  SessionRuntime Runtime;
  // Separate from Runtime.Source; setting one leaves the other as it was.
  std::string Source;
  bool External = false;
  std::string Ownership;
  bool ExecutionActive = false;
  std::string ClaudeSessionUUID;
  int64_t JSONLSyncEntryCount = 0;

  bool operator==(const SessionSummary&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = SessionSummary;
    // Id, title and both times are always written, so a list entry shows these keys even when they
    // are empty.
    return std::tuple{Field("id", &M::ID),
                      Field("title", &M::Title),
                      Field("createdAt", &M::CreatedAt),
                      Field("updatedAt", &M::UpdatedAt),
                      Field("lastPreview", &M::LastPreview, kOmitEmpty),
                      Field("entryCount", &M::EntryCount, kOmitEmpty),
                      Field("runtime", &M::Runtime, kOmitEmpty),
                      Field("source", &M::Source, kOmitEmpty),
                      Field("external", &M::External, kOmitEmpty),
                      Field("ownership", &M::Ownership, kOmitEmpty),
                      Field("executionActive", &M::ExecutionActive, kOmitEmpty),
                      Field("claudeSessionUUID", &M::ClaudeSessionUUID, kOmitEmpty),
                      Field("jsonlSyncEntryCount", &M::JSONLSyncEntryCount, kOmitEmpty)};
  }
};

// An acknowledged client action.
struct ClientActionRecord {
  // Entries sit in a vector, and nothing in the type stops the same id from appearing twice.
  std::string ClientActionID;
  std::string Action;
  std::string Status;
  Time AckedAt;

  bool operator==(const ClientActionRecord&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = ClientActionRecord;
    // No key is omitted here: an action with just an id is stored with an empty action and status
    // too.
    return std::tuple{Field("clientActionId", &M::ClientActionID), Field("action", &M::Action),
                      Field("status", &M::Status), Field("ackedAt", &M::AckedAt)};
  }
};

// One stored session.
struct SessionRecord {
  // The index file holds summaries of this same type, so a session's summary is stored twice, and
  // a change has to reach both places.
  SessionSummary Summary;
  ProjectionSnapshot Projection;
  // Stored in the record file itself, so adding an action rewrites that file but needs no rows to
  // be loaded.
  std::vector<ClientActionRecord> ClientActions;

  bool operator==(const SessionRecord&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = SessionRecord;
    // Summary and projection are always written; the list of actions only when it is not empty.
    return std::tuple{Field("summary", &M::Summary), Field("projection", &M::Projection),
                      Field("clientActions", &M::ClientActions, kOmitEmpty)};
  }
};

// A skill has no id field; its name is what distinguishes it and is always written.
struct SkillDefinition {
  std::string Name;
  std::string Description;
  std::string Prompt;
  std::string ResultView;
  std::string TargetType;
  SkillSource Source;
  CatalogSourceOfTruth SourceOfTruth;
  CatalogSyncState SyncState;
  bool Editable = false;
  bool DriftDetected = false;
  Time UpdatedAt;
  Time LastSyncedAt;

  bool operator==(const SkillDefinition&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = SkillDefinition;
    return std::tuple{Field("name", &M::Name),
                      Field("description", &M::Description, kOmitEmpty),
                      Field("prompt", &M::Prompt, kOmitEmpty),
                      Field("resultView", &M::ResultView, kOmitEmpty),
                      Field("targetType", &M::TargetType, kOmitEmpty),
                      Field("source", &M::Source, kOmitEmpty),
                      Field("sourceOfTruth", &M::SourceOfTruth, kOmitEmpty),
                      Field("syncState", &M::SyncState, kOmitEmpty),
                      Field("editable", &M::Editable, kOmitEmpty),
                      Field("driftDetected", &M::DriftDetected, kOmitEmpty),
                      Field("updatedAt", &M::UpdatedAt, kOmitEmpty),
                      Field("lastSyncedAt", &M::LastSyncedAt, kOmitEmpty)};
  }
};

// Memories have an id, so two of them may share a title. Id, title and content are written even
// when empty.
struct MemoryItem {
  std::string ID;
  std::string Title;
  std::string Content;
  std::string Source;
  CatalogSourceOfTruth SourceOfTruth;
  CatalogSyncState SyncState;
  bool Editable = false;
  bool DriftDetected = false;
  Time UpdatedAt;
  Time LastSyncedAt;

  bool operator==(const MemoryItem&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = MemoryItem;
    return std::tuple{Field("id", &M::ID),
                      Field("title", &M::Title),
                      Field("content", &M::Content),
                      Field("source", &M::Source, kOmitEmpty),
                      Field("sourceOfTruth", &M::SourceOfTruth, kOmitEmpty),
                      Field("syncState", &M::SyncState, kOmitEmpty),
                      Field("editable", &M::Editable, kOmitEmpty),
                      Field("driftDetected", &M::DriftDetected, kOmitEmpty),
                      Field("updatedAt", &M::UpdatedAt, kOmitEmpty),
                      Field("lastSyncedAt", &M::LastSyncedAt, kOmitEmpty)};
  }
};

// Stored as an object with meta and items. The store's reader also accepts a bare list of skills
// and then fills in the metadata by normalising.
struct SkillCatalogSnapshot {
  CatalogMetadata Meta;
  std::vector<SkillDefinition> Items;

  bool operator==(const SkillCatalogSnapshot&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = SkillCatalogSnapshot;
    return std::tuple{Field("meta", &M::Meta, kOmitEmpty), Field("items", &M::Items, kOmitEmpty)};
  }
};

// The same shape as the skill catalog, but read strictly as an object; a bare list is refused.
struct MemoryCatalogSnapshot {
  CatalogMetadata Meta;
  std::vector<MemoryItem> Items;

  bool operator==(const MemoryCatalogSnapshot&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = MemoryCatalogSnapshot;
    return std::tuple{Field("meta", &M::Meta, kOmitEmpty), Field("items", &M::Items, kOmitEmpty)};
  }
};

// The global permission rules.
struct PermissionRuleSnapshot {
  // Off by default, so a store without a rules file applies none. It is written even when false,
  // which records the choice.
  bool Enabled = false;
  std::vector<PermissionRule> Items;

  bool operator==(const PermissionRuleSnapshot&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = PermissionRuleSnapshot;
    return std::tuple{Field("enabled", &M::Enabled), Field("items", &M::Items, kOmitEmpty)};
  }
};

// In memory only: one session's rules.
struct SessionPermissionRuleSnapshot {
  // Holds the same data as PermissionRulesEnabled and PermissionRules of the projection, with the
  // session id added so it can travel alone.
  std::string SessionID;
  bool Enabled = false;
  std::vector<PermissionRule> Items;
  bool operator==(const SessionPermissionRuleSnapshot&) const = default;
};

// In memory only: one session's skill and memory choice.
struct SessionContextSnapshot {
  std::string SessionID;
  // Qualified for the same reason as in ProjectionKeptKeys: the member takes over the type's name
  // within the struct.
  data::SessionContext SessionContext;
  bool operator==(const SessionContextSnapshot&) const = default;
};

// In memory only: native ids the user deleted, kept out of the mirrored list.
struct NativeSessionDeletionSet {
  // Two sets, so an id from one tool cannot hide a session of the other. Being sets, they ignore
  // an id that is added twice.
  std::set<std::string> ClaudeSessionIDs;
  std::set<std::string> CodexThreadIDs;
  bool operator==(const NativeSessionDeletionSet&) const = default;
};

// The sizes of a stored timeline. Where it is stored, its keys are the field names.
struct SessionProjectionCounts {
  // Zero is written too, so a stored count of 0 differs from a key that is not there. A timeline
  // with two rows, one diff, one execution and the stdout text "ok" plus a newline would read 2,
  // 1, 1, 3, 0.
  int64_t LogEntryCount = 0;
  int64_t DiffCount = 0;
  int64_t TerminalExecutionCount = 0;
  int64_t TerminalStdoutLength = 0;
  int64_t TerminalStderrLength = 0;

  bool operator==(const SessionProjectionCounts&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = SessionProjectionCounts;
    return std::tuple{Field("LogEntryCount", &M::LogEntryCount), Field("DiffCount", &M::DiffCount),
                      Field("TerminalExecutionCount", &M::TerminalExecutionCount),
                      Field("TerminalStdoutLength", &M::TerminalStdoutLength),
                      Field("TerminalStderrLength", &M::TerminalStderrLength)};
  }
};

// ---- Requests and results of the partial reads (in memory) -------------------------------------

struct SessionHistoryWindowRequest {
  // In the page requests the numbers are signed and default to 0. The types set no bounds, so code
  // serving a request has to decide what zero and negative values mean.
  std::string SessionID;
  int64_t Before = 0;
  int64_t Limit = 0;
};
struct SessionHistoryWindow {
  SessionRecord Record;
  // The rows of the window are given here, next to the record rather than in its projection; start
  // and total place them within the whole timeline.
  std::vector<SnapshotLogEntry> LogEntries;
  int64_t LogEntryStart = 0;
  int64_t LogEntryTotal = 0;
};
struct SessionDiffPageRequest {
  std::string SessionID;
  int64_t Before = 0;
  int64_t Limit = 0;
};
struct SessionDiffPage {
  // The metadata record with the current diff and the review groups; when AllDiffs is set its
  // projection holds no diffs (see AllDiffs).
  SessionRecord Record;
  SessionProjectionCounts Latest;
  // The page itself, copied out, so it stays valid whatever happens to the shared list below.
  std::vector<DiffContext> Diffs;
  int64_t DiffStart = 0;
  int64_t DiffTotal = 0;
  // Every diff of the session, shared and read-only (the store keeps them for the next page);
  // null when the store gives them in the record's projection instead.
  std::shared_ptr<const std::vector<DiffContext>> AllDiffs;
};
struct SessionTerminalRangeRequest {
  std::string SessionID;
  // Names the stream as RawTerminalByStream keys it, for example "stdout".
  std::string Stream;
  int64_t Start = 0;
  int64_t Limit = 0;
};
struct SessionTerminalRange {
  // The metadata record; its projection holds no terminal text (see RawTerminalByStream).
  SessionRecord Record;
  SessionProjectionCounts Latest;
  std::string Stream;
  int64_t Start = 0;
  int64_t End = 0;
  int64_t Total = 0;
  // The requested piece alone, held by the result; a caller that needs the rest of the text uses
  // the shared map below.
  std::string Content;
  // The whole text of every stream, shared and read-only (the store keeps it for the next
  // range); null when the store gives none.
  std::shared_ptr<const std::map<std::string, util::SharedText>> RawTerminalByStream;
};
struct SessionTerminalExecutionPageRequest {
  std::string SessionID;
  int64_t Before = 0;
  int64_t Limit = 0;
  // Off by default, so a caller that needs the output of the executions has to ask for it.
  bool IncludeOutput = false;
};
struct SessionTerminalExecutionPage {
  SessionRecord Record;
  SessionProjectionCounts Latest;
  std::vector<data::TerminalExecution> TerminalExecutions;
  int64_t ExecutionStart = 0;
  int64_t ExecutionTotal = 0;
  // Repeats the request's flag, so a reader of the page can tell output that was left out from
  // output that was empty.
  bool IncludeOutput = false;
};
struct SessionTerminalExecutionRequest {
  std::string SessionID;
  // Picks a single execution by its id instead of by position, so new executions do not shift the
  // target.
  std::string ExecutionID;
  bool IncludeOutput = false;
};
// Carries just the session id and the counts rather than a whole SessionRecord, which keeps the
// answer for one execution small.
struct SessionTerminalExecutionSnapshot {
  std::string SessionID;
  SessionProjectionCounts Latest;
  data::TerminalExecution TerminalExecution;
};
// The lightest of the results: the record and the counts, with no page of rows, diffs or terminal
// data beside them.
struct SessionRuntimeMetadata {
  SessionRecord Record;
  SessionProjectionCounts Latest;
};

}  // namespace quarvel::data
