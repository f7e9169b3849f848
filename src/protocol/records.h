/*
 * Defines plain structs that the JSON code reads and writes through a static JsonFields() table,
 * where each entry ties a key to a member and the order of entries is the order of keys. An entry
 * with kOmitEmpty is left out at "", 0, false, an empty list or an unset optional; the others are
 * written regardless. Records nest by value, in optionals or in vectors, so inner types are
 * defined first. A member added without a table entry still counts in == but never reaches the
 * JSON. The one free function brings usage counts into range.
 */
#pragma once
// The value records nested in events and requests: session list entries, timeline rows and
// their details, review groups, executions, attachments, context-window usage, catalogs, rules,
// processes, directory entries, devices, uploaded images and ICE servers. Times inside them are
// text formed by the producer (RFC 3339 to the second, or with fractions for relay devices).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/runtime_meta.h"
#include "util/json.h"
#include "util/json_raw.h"
#include "util/shared_text.h"

namespace quarvel::protocol {

// One session as shown in a list. The id and title are written even when empty, and runtime
// appears as {} at least, so a blank summary encodes as {"id":"","title":"","runtime":{}}.
struct SessionSummary {
  std::string ID{};
  std::string Title{};
  std::string CreatedAt{};
  std::string UpdatedAt{};
  std::string LastPreview{};
  // A count of 0 leaves no key, so readers must take a missing entryCount as 0.
  int64_t EntryCount = 0;
  std::string Source{};
  bool External = false;
  std::string Ownership{};
  bool ExecutionActive = false;
  // Kept under its own "runtime" key, whereas events spread the same record's keys over their top
  // level. The source inside it therefore cannot clash with Source above.
  RuntimeMeta Runtime{};

  // Compares member by member, including the nested Runtime, so two summaries that differ in one
  // run-context value are unequal.
  bool operator==(const SessionSummary&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SessionSummary;
    // Each entry holds a key and a pointer to a member, so the same table serves both encoding and
    // decoding. Renaming a member is harmless to clients; renaming or reordering keys changes the
    // JSON.
    return std::tuple{Field("id", &R::ID),
                      Field("title", &R::Title),
                      Field("createdAt", &R::CreatedAt, kOmitEmpty),
                      Field("updatedAt", &R::UpdatedAt, kOmitEmpty),
                      Field("lastPreview", &R::LastPreview, kOmitEmpty),
                      Field("entryCount", &R::EntryCount, kOmitEmpty),
                      Field("source", &R::Source, kOmitEmpty),
                      Field("external", &R::External, kOmitEmpty),
                      Field("ownership", &R::Ownership, kOmitEmpty),
                      Field("executionActive", &R::ExecutionActive, kOmitEmpty),
                      Field("runtime", &R::Runtime, kOmitEmpty)};
  }
};

// Details attached to a timeline row, also used alone for things like the current step. Each key
// may be left out, so a blank record is {}. Holders that need to say "no context" wrap it in an
// optional, as HistoryLogEntry does.
struct HistoryContext {
  std::string ID{};
  std::string Type{};
  // Written as "message", while log and error events name their text "msg"; code that copies
  // between them has to map the name.
  std::string Message{};
  std::string Status{};
  std::string Trigger{};
  std::string Target{};
  // A separate key from both target and path, and nothing here fills one from another.
  std::string TargetPath{};
  std::string Tool{};
  std::string Command{};
  std::string Timestamp{};
  std::string Title{};
  std::string Stack{};
  std::string Code{};
  std::string RelatedStep{};
  std::string Path{};
  std::string Diff{};
  std::string Lang{};
  // Not derived from ReviewStatus. The record accepts any combination, so whoever fills it decides
  // whether the two agree. A false value leaves no key.
  bool PendingReview = false;
  std::string Source{};
  std::string SkillName{};
  std::string ExecutionID{};
  std::string GroupID{};
  std::string GroupTitle{};
  std::string ReviewStatus{};

  bool operator==(const HistoryContext&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = HistoryContext;
    return std::tuple{Field("id", &R::ID, kOmitEmpty),
                      Field("type", &R::Type, kOmitEmpty),
                      Field("message", &R::Message, kOmitEmpty),
                      Field("status", &R::Status, kOmitEmpty),
                      Field("trigger", &R::Trigger, kOmitEmpty),
                      Field("target", &R::Target, kOmitEmpty),
                      Field("targetPath", &R::TargetPath, kOmitEmpty),
                      Field("tool", &R::Tool, kOmitEmpty),
                      Field("command", &R::Command, kOmitEmpty),
                      Field("timestamp", &R::Timestamp, kOmitEmpty),
                      Field("title", &R::Title, kOmitEmpty),
                      Field("stack", &R::Stack, kOmitEmpty),
                      Field("code", &R::Code, kOmitEmpty),
                      Field("relatedStep", &R::RelatedStep, kOmitEmpty),
                      Field("path", &R::Path, kOmitEmpty),
                      Field("diff", &R::Diff, kOmitEmpty),
                      Field("lang", &R::Lang, kOmitEmpty),
                      Field("pendingReview", &R::PendingReview, kOmitEmpty),
                      Field("source", &R::Source, kOmitEmpty),
                      Field("skillName", &R::SkillName, kOmitEmpty),
                      Field("executionId", &R::ExecutionID, kOmitEmpty),
                      Field("groupId", &R::GroupID, kOmitEmpty),
                      Field("groupTitle", &R::GroupTitle, kOmitEmpty),
                      Field("reviewStatus", &R::ReviewStatus, kOmitEmpty)};
  }
};

// Describes a file attached to a timeline row. It carries a path and a size but not the content,
// unlike ImageAttachment, which holds the data itself.
struct TimelineAttachment {
  std::string ID{};
  std::string Kind{};
  std::string Name{};
  std::string MIMEType{};
  // A size of 0 is not written, so in the JSON an empty file looks the same as one whose size was
  // never set.
  int64_t Size = 0;
  std::string Path{};
  std::string PreviewStatus{};
  std::string Source{};

  bool operator==(const TimelineAttachment&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = TimelineAttachment;
    return std::tuple{Field("id", &R::ID, kOmitEmpty),
                      Field("kind", &R::Kind, kOmitEmpty),
                      Field("name", &R::Name, kOmitEmpty),
                      Field("mimeType", &R::MIMEType, kOmitEmpty),
                      Field("size", &R::Size, kOmitEmpty),
                      Field("path", &R::Path, kOmitEmpty),
                      Field("previewStatus", &R::PreviewStatus, kOmitEmpty),
                      Field("source", &R::Source, kOmitEmpty)};
  }
};

// One row of the session timeline. Only kind is written unconditionally, so a bare row is
// {"kind":"user"}. The other members are filled as the kind of row needs them.
struct HistoryLogEntry {
  std::string Kind{};
  std::string Message{};
  std::string Label{};
  std::string Timestamp{};
  std::string Stream{};
  // Holds longer text in a util::SharedText instead of a std::string. An empty one drops its key
  // just as an empty string does.
  util::SharedText Text{};
  std::string ExecutionID{};
  std::string Phase{};
  // Optional because 0 is a real result: a row with exit code 0 writes "exitCode":0, and a row
  // without a result writes nothing. A plain integer with kOmitEmpty would lose the zero.
  std::optional<int64_t> ExitCode{};
  // Unset leaves no key, while a set but blank context is written as "context":{}. Check for
  // presence before reading it.
  std::optional<HistoryContext> Context{};
  std::vector<TimelineAttachment> Attachments{};

  bool operator==(const HistoryLogEntry&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = HistoryLogEntry;
    return std::tuple{Field("kind", &R::Kind),
                      Field("message", &R::Message, kOmitEmpty),
                      Field("label", &R::Label, kOmitEmpty),
                      Field("timestamp", &R::Timestamp, kOmitEmpty),
                      Field("stream", &R::Stream, kOmitEmpty),
                      Field("text", &R::Text, kOmitEmpty),
                      Field("executionId", &R::ExecutionID, kOmitEmpty),
                      Field("phase", &R::Phase, kOmitEmpty),
                      Field("exitCode", &R::ExitCode, kOmitEmpty),
                      Field("context", &R::Context, kOmitEmpty),
                      Field("attachments", &R::Attachments, kOmitEmpty)};
  }
};

// One changed file with its diff, listed in ReviewGroup::Files. Every key may be left out, so a
// reader cannot count on id or path being present.
struct ReviewFile {
  std::string ID{};
  std::string Path{};
  std::string Title{};
  std::string Diff{};
  std::string Lang{};
  // Written only when true; a reader treats a missing key as nothing pending.
  bool PendingReview = false;
  std::string ReviewStatus{};
  std::string ExecutionID{};

  bool operator==(const ReviewFile&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = ReviewFile;
    return std::tuple{Field("id", &R::ID, kOmitEmpty),
                      Field("path", &R::Path, kOmitEmpty),
                      Field("title", &R::Title, kOmitEmpty),
                      Field("diff", &R::Diff, kOmitEmpty),
                      Field("lang", &R::Lang, kOmitEmpty),
                      Field("pendingReview", &R::PendingReview, kOmitEmpty),
                      Field("reviewStatus", &R::ReviewStatus, kOmitEmpty),
                      Field("executionId", &R::ExecutionID, kOmitEmpty)};
  }
};

// A set of changed files together with the state of their review. The summary members are stored
// next to the list and not worked out from it, so changing Files means updating them as well.
struct ReviewGroup {
  std::string ID{};
  std::string Title{};
  std::string ExecutionID{};
  bool PendingReview = false;
  std::string ReviewStatus{};
  // This and CurrentPath point out one file by id and by path. Nothing here checks that either
  // matches an entry in Files, so a lookup has to cope with finding none.
  std::string CurrentFileID{};
  std::string CurrentPath{};
  // The four counts are independent numbers and need not add up to the size of Files as far as
  // this type is concerned. A count of 0 leaves no key.
  int64_t PendingCount = 0;
  int64_t AcceptedCount = 0;
  int64_t RevertedCount = 0;
  int64_t RevisedCount = 0;
  std::vector<ReviewFile> Files{};

  bool operator==(const ReviewGroup&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = ReviewGroup;
    return std::tuple{Field("id", &R::ID, kOmitEmpty),
                      Field("title", &R::Title, kOmitEmpty),
                      Field("executionId", &R::ExecutionID, kOmitEmpty),
                      Field("pendingReview", &R::PendingReview, kOmitEmpty),
                      Field("reviewStatus", &R::ReviewStatus, kOmitEmpty),
                      Field("currentFileId", &R::CurrentFileID, kOmitEmpty),
                      Field("currentPath", &R::CurrentPath, kOmitEmpty),
                      Field("pendingCount", &R::PendingCount, kOmitEmpty),
                      Field("acceptedCount", &R::AcceptedCount, kOmitEmpty),
                      Field("revertedCount", &R::RevertedCount, kOmitEmpty),
                      Field("revisedCount", &R::RevisedCount, kOmitEmpty),
                      Field("files", &R::Files, kOmitEmpty)};
  }
};

// One command run with its output. The execution id is written even when empty, so a blank record
// is {"executionId":""}; the same id appears in log events and timeline rows.
struct TerminalExecution {
  std::string ExecutionID{};
  std::string Command{};
  std::string CWD{};
  std::string StartedAt{};
  // Left out while empty, so a reader may find a start time without a finish time.
  std::string FinishedAt{};
  // Unset means no exit code is known, which differs from 0. An exit code of 0 is written out.
  std::optional<int64_t> ExitCode{};
  // The two streams are kept apart, so the order in which their lines were interleaved cannot be
  // rebuilt from this record.
  util::SharedText Stdout{};
  util::SharedText Stderr{};

  bool operator==(const TerminalExecution&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = TerminalExecution;
    return std::tuple{Field("executionId", &R::ExecutionID),
                      Field("command", &R::Command, kOmitEmpty),
                      Field("cwd", &R::CWD, kOmitEmpty),
                      Field("startedAt", &R::StartedAt, kOmitEmpty),
                      Field("finishedAt", &R::FinishedAt, kOmitEmpty),
                      Field("exitCode", &R::ExitCode, kOmitEmpty),
                      Field("stdout", &R::Stdout, kOmitEmpty),
                      Field("stderr", &R::Stderr, kOmitEmpty)};
  }
};

// Token counts for the model's context window. The type itself accepts negative counts or more
// used than the limit; values coming from elsewhere should go through NormalizeContextWindowUsage
// first. Both keys drop out at 0, so a blank record is {}.
struct ContextWindowUsage {
  int64_t TokensUsed = 0;
  // 0 stands for an unknown limit. {120, 0} is written as {"tokensUsed":120}, so a client must not
  // compute a percentage without checking for the limit.
  int64_t TokenLimit = 0;

  bool operator==(const ContextWindowUsage&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = ContextWindowUsage;
    return std::tuple{Field("tokensUsed", &R::TokensUsed, kOmitEmpty),
                      Field("tokenLimit", &R::TokenLimit, kOmitEmpty)};
  }
};

// Negative counts become 0; with a known limit the used count is capped at it. With no limit
// (0) the used count stays as it is.
ContextWindowUsage NormalizeContextWindowUsage(ContextWindowUsage usage);

// The skills and memories switched on for a session, held by name and by id and not as full
// records. An empty list leaves no key, so switching everything off gives {}.
struct SessionContext {
  std::vector<std::string> EnabledSkillNames{};
  std::vector<std::string> EnabledMemoryIDs{};

  bool operator==(const SessionContext&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SessionContext;
    return std::tuple{Field("enabledSkillNames", &R::EnabledSkillNames, kOmitEmpty),
                      Field("enabledMemoryIds", &R::EnabledMemoryIDs, kOmitEmpty)};
  }
};

// Counters that mark a position in a session's data. A session delta carries two of them, "base"
// for where the delta starts and "latest" for where the session now stands. Zero counters leave no
// key, so a reader starts from 0 for each one that is missing, and {} means the very beginning.
struct SessionDeltaKnown {
  int64_t EventCursor = 0;
  int64_t LogEntryCount = 0;
  int64_t DiffCount = 0;
  int64_t TerminalExecutionCount = 0;
  // Stdout and stderr have their own lengths because each stream grows at its own pace.
  int64_t TerminalStdoutLength = 0;
  int64_t TerminalStderrLength = 0;

  bool operator==(const SessionDeltaKnown&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SessionDeltaKnown;
    return std::tuple{Field("eventCursor", &R::EventCursor, kOmitEmpty),
                      Field("logEntryCount", &R::LogEntryCount, kOmitEmpty),
                      Field("diffCount", &R::DiffCount, kOmitEmpty),
                      Field("terminalExecutionCount", &R::TerminalExecutionCount, kOmitEmpty),
                      Field("terminalStdoutLength", &R::TerminalStdoutLength, kOmitEmpty),
                      Field("terminalStderrLength", &R::TerminalStderrLength, kOmitEmpty)};
  }
};

// The sync state of a whole catalog, as opposed to the similar members on a single skill or
// memory. A blank one is {}, and catalog results still write it under "meta".
struct CatalogMetadata {
  std::string Domain{};
  std::string SourceOfTruth{};
  std::string SyncState{};
  // Written only when true, so a missing key reads as no drift.
  bool DriftDetected = false;
  std::string LastSyncedAt{};
  std::string VersionToken{};
  std::string LastError{};

  bool operator==(const CatalogMetadata&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = CatalogMetadata;
    return std::tuple{Field("domain", &R::Domain, kOmitEmpty),
                      Field("sourceOfTruth", &R::SourceOfTruth, kOmitEmpty),
                      Field("syncState", &R::SyncState, kOmitEmpty),
                      Field("driftDetected", &R::DriftDetected, kOmitEmpty),
                      Field("lastSyncedAt", &R::LastSyncedAt, kOmitEmpty),
                      Field("versionToken", &R::VersionToken, kOmitEmpty),
                      Field("lastError", &R::LastError, kOmitEmpty)};
  }
};

// One skill of the catalog. The name is the single key written even when empty; the prompt and the
// rest appear when they hold something.
struct SkillDefinition {
  std::string Name{};
  std::string Description{};
  std::string Prompt{};
  std::string ResultView{};
  std::string TargetType{};
  std::string Source{};
  std::string SourceOfTruth{};
  std::string SyncState{};
  // False leaves no key, so a client that finds no "editable" has to treat the skill as read-only.
  bool Editable = false;
  bool DriftDetected = false;
  std::string UpdatedAt{};
  std::string LastSyncedAt{};

  bool operator==(const SkillDefinition&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = SkillDefinition;
    return std::tuple{Field("name", &R::Name),
                      Field("description", &R::Description, kOmitEmpty),
                      Field("prompt", &R::Prompt, kOmitEmpty),
                      Field("resultView", &R::ResultView, kOmitEmpty),
                      Field("targetType", &R::TargetType, kOmitEmpty),
                      Field("source", &R::Source, kOmitEmpty),
                      Field("sourceOfTruth", &R::SourceOfTruth, kOmitEmpty),
                      Field("syncState", &R::SyncState, kOmitEmpty),
                      Field("editable", &R::Editable, kOmitEmpty),
                      Field("driftDetected", &R::DriftDetected, kOmitEmpty),
                      Field("updatedAt", &R::UpdatedAt, kOmitEmpty),
                      Field("lastSyncedAt", &R::LastSyncedAt, kOmitEmpty)};
  }
};

// One memory entry. Id, title and content are written even when empty, so a blank item is
// {"id":"","title":"","content":""} and an entry without content still shows the key.
struct MemoryItem {
  std::string ID{};
  std::string Title{};
  std::string Content{};
  std::string Source{};
  std::string SourceOfTruth{};
  std::string SyncState{};
  bool Editable = false;
  bool DriftDetected = false;
  std::string UpdatedAt{};
  std::string LastSyncedAt{};

  bool operator==(const MemoryItem&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = MemoryItem;
    return std::tuple{Field("id", &R::ID),
                      Field("title", &R::Title),
                      Field("content", &R::Content),
                      Field("source", &R::Source, kOmitEmpty),
                      Field("sourceOfTruth", &R::SourceOfTruth, kOmitEmpty),
                      Field("syncState", &R::SyncState, kOmitEmpty),
                      Field("editable", &R::Editable, kOmitEmpty),
                      Field("driftDetected", &R::DriftDetected, kOmitEmpty),
                      Field("updatedAt", &R::UpdatedAt, kOmitEmpty),
                      Field("lastSyncedAt", &R::LastSyncedAt, kOmitEmpty)};
  }
};

// A stored permission rule with what it applies to and how often it has matched. The id and the
// enabled flag are written in every case, so a switched-off rule says "enabled":false outright
// instead of relying on a missing key.
struct PermissionRule {
  std::string ID{};
  std::string Scope{};
  bool Enabled = false;
  std::string Engine{};
  std::string Kind{};
  std::string CommandHead{};
  // Like CommandHead, it leaves no key when empty, so the JSON of such a rule does not mention a
  // path at all.
  std::string TargetPathPrefix{};
  std::string Summary{};
  std::string CreatedAt{};
  std::string LastMatchedAt{};
  // A rule that has never matched leaves out this count, and lastMatchedAt too if that is empty.
  int64_t MatchCount = 0;

  bool operator==(const PermissionRule&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = PermissionRule;
    return std::tuple{Field("id", &R::ID),
                      Field("scope", &R::Scope, kOmitEmpty),
                      Field("enabled", &R::Enabled),
                      Field("engine", &R::Engine, kOmitEmpty),
                      Field("kind", &R::Kind, kOmitEmpty),
                      Field("commandHead", &R::CommandHead, kOmitEmpty),
                      Field("targetPathPrefix", &R::TargetPathPrefix, kOmitEmpty),
                      Field("summary", &R::Summary, kOmitEmpty),
                      Field("createdAt", &R::CreatedAt, kOmitEmpty),
                      Field("lastMatchedAt", &R::LastMatchedAt, kOmitEmpty),
                      Field("matchCount", &R::MatchCount, kOmitEmpty)};
  }
};

// One choice offered by an interaction request, which holds them in a vector and so keeps their
// order. Each key is optional: an action with just an id and input needed is
// {"id":"ok","needsInput":true}.
struct InteractionAction {
  std::string ID{};
  std::string Label{};
  std::string Variant{};
  std::string Value{};
  std::string Decision{};
  std::string SubmitMode{};
  bool NeedsInput = false;
  // Written only when true, like NeedsInput, so a client takes a missing flag as false.
  bool Destructive = false;

  bool operator==(const InteractionAction&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = InteractionAction;
    return std::tuple{Field("id", &R::ID, kOmitEmpty),
                      Field("label", &R::Label, kOmitEmpty),
                      Field("variant", &R::Variant, kOmitEmpty),
                      Field("value", &R::Value, kOmitEmpty),
                      Field("decision", &R::Decision, kOmitEmpty),
                      Field("submitMode", &R::SubmitMode, kOmitEmpty),
                      Field("needsInput", &R::NeedsInput, kOmitEmpty),
                      Field("destructive", &R::Destructive, kOmitEmpty)};
  }
};

// One line of runtime information. The label and the available flag are written regardless, which
// lets a client show an entry as unavailable even when it has no value, status or detail.
struct RuntimeInfoItem {
  std::string Label{};
  std::string Value{};
  std::string Status{};
  bool Available = false;
  std::string Detail{};
  // Null is read as no value, so it does not survive a round trip: {"label":"x","meta":null} comes
  // back without the meta key.
  util::json::RawValue Meta{};  // any JSON value; left out when it holds none

  bool operator==(const RuntimeInfoItem&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = RuntimeInfoItem;
    return std::tuple{Field("label", &R::Label),
                      Field("value", &R::Value, kOmitEmpty),
                      Field("status", &R::Status, kOmitEmpty),
                      Field("available", &R::Available),
                      Field("detail", &R::Detail, kOmitEmpty),
                      Field("meta", &R::Meta, kOmitEmpty)};
  }
};

// One process in a runtime listing. The pid is written even when 0; the rest appear when set.
struct RuntimeProcessItem {
  int64_t PID = 0;
  // A parent id of 0 leaves no key, so a reader cannot tell it from an unknown parent.
  int64_t PPID = 0;
  std::string State{};
  std::string Elapsed{};
  std::string Command{};
  std::string CWD{};
  std::string ExecutionID{};
  std::string Source{};
  bool Root = false;
  bool LogAvailable = false;

  bool operator==(const RuntimeProcessItem&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = RuntimeProcessItem;
    return std::tuple{Field("pid", &R::PID),
                      Field("ppid", &R::PPID, kOmitEmpty),
                      Field("state", &R::State, kOmitEmpty),
                      Field("elapsed", &R::Elapsed, kOmitEmpty),
                      Field("command", &R::Command, kOmitEmpty),
                      Field("cwd", &R::CWD, kOmitEmpty),
                      Field("executionId", &R::ExecutionID, kOmitEmpty),
                      Field("source", &R::Source, kOmitEmpty),
                      Field("root", &R::Root, kOmitEmpty),
                      Field("logAvailable", &R::LogAvailable, kOmitEmpty)};
  }
};

// One directory entry. All three keys are written in every case, so an empty file shows "size":0
// and a plain file shows "is_dir":false.
struct FSItem {
  std::string Name{};
  bool IsDir = false;
  int64_t Size = 0;

  bool operator==(const FSItem&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = FSItem;
    // Uses "is_dir" with an underscore where the other records here use camel case. Clients depend
    // on the exact key, so it cannot be brought into line on this side alone.
    return std::tuple{Field("name", &R::Name), Field("is_dir", &R::IsDir), Field("size", &R::Size)};
  }
};

// One device known to adb. The serial is written even when empty; the descriptive members leave no
// key when they hold nothing.
struct ADBDevice {
  std::string Serial{};
  std::string State{};
  std::string Model{};
  std::string Product{};
  std::string DeviceName{};
  std::string TransportID{};

  bool operator==(const ADBDevice&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = ADBDevice;
    return std::tuple{Field("serial", &R::Serial),
                      Field("state", &R::State, kOmitEmpty),
                      Field("model", &R::Model, kOmitEmpty),
                      Field("product", &R::Product, kOmitEmpty),
                      Field("deviceName", &R::DeviceName, kOmitEmpty),
                      Field("transportId", &R::TransportID, kOmitEmpty)};
  }
};

// A device known to the relay. Eight of its ten keys are written in every case, so a client can
// read the three flags and both basic times without checking whether they exist. Only the
// revocation time and the active session may be missing.
struct RelayTrustedDevice {
  std::string DeviceID{};
  std::string DisplayName{};
  std::string FingerprintHex{};
  // Kept as text and never parsed here, so a value like 2026-03-01T08:15:02.25Z goes out exactly
  // as the producer wrote it.
  std::string CreatedAt{};
  std::string LastSeenAt{};
  // Separate from the Revoked flag, and neither is derived from the other. Code that revokes a
  // device has to set both for them to agree.
  std::string RevokedAt{};
  std::string ActiveSessionID{};
  bool Connected = false;
  bool CurrentDevice = false;
  bool Revoked = false;

  bool operator==(const RelayTrustedDevice&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = RelayTrustedDevice;
    return std::tuple{Field("deviceId", &R::DeviceID),
                      Field("displayName", &R::DisplayName),
                      Field("fingerprintHex", &R::FingerprintHex),
                      Field("createdAt", &R::CreatedAt),
                      Field("lastSeenAt", &R::LastSeenAt),
                      Field("revokedAt", &R::RevokedAt, kOmitEmpty),
                      Field("activeSessionId", &R::ActiveSessionID, kOmitEmpty),
                      Field("connected", &R::Connected),
                      Field("currentDevice", &R::CurrentDevice),
                      Field("revoked", &R::Revoked)};
  }
};

// An uploaded image carried inside the JSON itself. The data key is written even when empty; name
// and type are optional, so a receiver may have to manage without them.
struct ImageAttachment {
  std::string Name{};
  std::string MIMEType{};
  // Held as text and not decoded here, so a receiver must be ready for input that fails to decode.
  // Base64 turns 3 bytes into 4 characters, making the text about a third larger than the image.
  std::string Data{};  // Base64, standard alphabet, padding optional

  bool operator==(const ImageAttachment&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = ImageAttachment;
    return std::tuple{Field("name", &R::Name, kOmitEmpty),
                      Field("mimeType", &R::MIMEType, kOmitEmpty), Field("data", &R::Data)};
  }
};

// One ICE server entry in the shape WebRTC uses: a list of URLs with an optional login. A server
// that needs no login leaves out both username and credential.
struct WebRTCIceServer {
  std::vector<std::string> URLs{};
  std::string Username{};
  // Encoded as plain text like the other members, so writing this record's JSON to a log writes
  // the credential too.
  std::string Credential{};

  bool operator==(const WebRTCIceServer&) const = default;
  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = WebRTCIceServer;
    return std::tuple{Field("urls", &R::URLs, kOmitEmpty),
                      Field("username", &R::Username, kOmitEmpty),
                      Field("credential", &R::Credential, kOmitEmpty)};
  }
};

}  // namespace quarvel::protocol
