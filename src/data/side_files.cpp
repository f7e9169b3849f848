/*
 * Reads, writes and rebuilds the six JSON files that hold parts of a session's projection beside
 * its record file, and copies those parts to and from a ProjectionSnapshot. Reads go through
 * readSharedSideFile, which checks version and owner and shares decoded values by file identity; a
 * not-exist error sends the readOrRebuild functions back to the record to recreate the file. The
 * terminal and execution writers remember, per path, what they last wrote, so that while the store
 * is journaling a save can replace just the changed end of a file; otherwise they stream it whole.
 * A full save runs through writeNormalizedSessionLocked in the order record, rows, side files, and
 * hydrateProjectionSideDomainsLocked is the way back into a record.
 */
#include "data/side_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "data/normalize.h"
#include "data/titles.h"
#include "util/json_raw.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::data {

using util::Error;
using util::Fail;
using util::Ok;
using util::Result;
using util::Status;
using util::Wrap;

namespace {

// What each side file is called in its messages, and the labels of its reads and writes.
struct sideFileKind {
  // A pointer to member lets one template serve the different files. It gives no path when the id
  // cannot be a plain file name, which the read side reports as not-exist and the write side as an
  // error.
  std::optional<std::string> (FileStore::*path)(std::string_view) const;
  std::string_view readLabel;
  std::string_view decodeLabel;
  std::string_view encodeLabel;
  // Put into the messages of validateSessionSidecar, as in "session diff sidecar belongs to ...".
  std::string_view domain;
};

constexpr sideFileKind kRuntimeMetaFile{
    &FileStore::sessionRuntimeMetaPath, "read session runtime metadata sidecar",
    "decode session runtime metadata sidecar", "encode session runtime metadata sidecar",
    "runtime metadata"};
constexpr sideFileKind kContextFile{&FileStore::sessionContextPath, "read session context sidecar",
                                    "decode session context sidecar",
                                    "encode session context sidecar", "context"};
constexpr sideFileKind kPermissionFile{
    &FileStore::sessionPermissionPath, "read session permission sidecar",
    "decode session permission sidecar", "encode session permission sidecar", "permission"};
constexpr sideFileKind kDiffFile{&FileStore::sessionDiffsPath, "read session diff sidecar",
                                 "decode session diff sidecar", "encode session diff sidecar",
                                 "diff"};
// Used for reads and rebuilds. An ordinary save of the terminal text or the executions goes
// through its own writer further down, which does not use these entries.
constexpr sideFileKind kTerminalFile{
    &FileStore::sessionTerminalPath, "read session terminal sidecar",
    "decode session terminal sidecar", "encode session terminal sidecar", "terminal"};
constexpr sideFileKind kTerminalExecutionFile{
    &FileStore::sessionTerminalExecutionsPath, "read session terminal execution sidecar",
    "decode session terminal execution sidecar", "encode session terminal execution sidecar",
    "terminal execution"};

// Strict read and check of one side file, shared with the decoded-file cache: a side file read
// before and unchanged since is not decoded again, nor copied.
template <class T>
Result<std::shared_ptr<const T>> readSharedSideFile(FileStore& s, const StoreLock& lock,
                                                    std::string_view sessionID,
                                                    const sideFileKind& kind) {
  auto path = (s.*kind.path)(sessionID);
  // Reported as not-exist, so a readOrRebuild caller goes on to its rebuild, whose write then
  // fails with the message about the file name.
  if (!path) return Fail(Wrap(kind.readLabel, Error::Of(util::kErrNotExist)));
  // Taken before the read so that it can be compared with the identity after it. When this fails
  // the read is still tried, and its own error is the one reported.
  auto before = s.fs().Stat(*path);
  if (before) {
    if (auto cached = s.decodedFileLocked<T>(lock, *path, before->Identity())) return cached;
  }
  auto value = std::make_shared<T>();
  if (auto st = s.readStrictJSONFileLocked(lock, *path, *value, kind.readLabel, kind.decodeLabel);
      !st)
    return Fail(st.error());
  // Checked before the value is remembered, so a file of another session or an unsupported version
  // does not enter the cache.
  if (auto st = validateSessionSidecar(sessionID, value->Version, value->SessionID, kind.domain);
      !st)
    return Fail(st.error());
  // The value is cached only if the identity is the same on both sides of the read. Had the file
  // been replaced in between, the old content could be filed under the new identity and served
  // from then on.
  auto after = s.fs().Stat(*path);
  if (before && after && before->Identity() == after->Identity())
    s.rememberDecodedFileLocked(lock, *path, after->Identity(), value);
  return std::shared_ptr<const T>(std::move(value));
}

// The same as the caller's own copy.
template <class T>
Result<T> readSideFile(FileStore& s, const StoreLock& lock, std::string_view sessionID,
                       const sideFileKind& kind) {
  // The copy lets callers normalise or change what they get without altering the cached value that
  // other readers share.
  QUARVEL_TRY_ASSIGN(auto shared, readSharedSideFile<T>(s, lock, sessionID, kind));
  return T(*shared);
}

// Writes the whole value and leaves terminalFiles_ and executionFiles_ alone. When a rebuild
// writes a terminal file this way, the identity check in the terminal writers is what tells them
// that their remembered state no longer fits.
template <class T>
Status writeSideFile(FileStore& s, const StoreLock& lock, std::string_view sessionID,
                     const T& value, const sideFileKind& kind) {
  auto path = (s.*kind.path)(sessionID);
  if (!path) return Fail("session id is not a plain file name: " + util::Quote(sessionID));
  return s.writeJSONFileLocked(lock, *path, value, kind.encodeLabel);
}

// try_emplace leaves a stream that is already there untouched, so only a missing one is added,
// with empty text.
void ensureTerminalStreams(std::map<std::string, util::SharedText>& streams) {
  streams.try_emplace("stdout");
  streams.try_emplace("stderr");
}

// Overwrites whatever version and id the caller had set. The id is trimmed, and
// validateSessionSidecar trims both sides before comparing them.
template <class T>
void stamp(T& sidecar, std::string_view sessionID) {
  sidecar.Version = sessionSideDomainVersion;
  sidecar.SessionID = util::TrimSpaceCopy(sessionID);
}

// The record file holds moved keys (legacy layout) worth writing back with the record.
legacyProjectionKeys movedKeysOf(const ProjectionSnapshot& p) {
  using util::json::RawValue;
  // Only parts that hold something are set, so that a record with nothing to keep can be written
  // back with no moved keys at all.
  legacyProjectionKeys k;
  if (!p.Diffs.empty()) k.Diffs = RawValue::Encoding(p.Diffs);
  if (p.CurrentDiff) k.CurrentDiff = RawValue::Encoding(*p.CurrentDiff);
  if (!p.ReviewGroups.empty()) k.ReviewGroups = RawValue::Encoding(p.ReviewGroups);
  if (p.ActiveReviewGroup) k.ActiveReviewGroup = RawValue::Encoding(*p.ActiveReviewGroup);
  if (!p.LogEntries.empty()) k.LogEntries = RawValue::Encoding(p.LogEntries);
  // One stream with text is enough to keep the whole map. Streams that are present but empty count
  // as nothing, since normalising adds both keys to a projection without output.
  for (const auto& [stream, text] : p.RawTerminalByStream) {
    if (!text.empty()) {
      k.RawTerminalByStream = RawValue::Encoding(p.RawTerminalByStream);
      break;
    }
  }
  if (!p.TerminalExecutions.empty())
    k.TerminalExecutions = RawValue::Encoding(p.TerminalExecutions);
  return k;
}

}  // namespace

// ---- Plain functions
// -----------------------------------------------------------------------------

SessionProjectionCounts projectionCounts(int64_t logEntryCount, const ProjectionSnapshot& p) {
  // Normalising the projection changes none of the counted lists or texts (it only adds the
  // two stream keys, empty), so the counts are taken from it directly.
  SessionProjectionCounts c;
  // The row count is handed in instead of being taken from p, because a record read without its
  // rows has an empty LogEntries. A negative count becomes 0.
  c.LogEntryCount = logEntryCount < 0 ? 0 : logEntryCount;
  c.DiffCount = static_cast<int64_t>(p.Diffs.size());
  c.TerminalExecutionCount = static_cast<int64_t>(p.TerminalExecutions.size());
  // The length is in the same unit as the offsets of terminalTextRangeBounds, which also takes
  // size() as the upper end of a range.
  if (auto it = p.RawTerminalByStream.find("stdout"); it != p.RawTerminalByStream.end())
    c.TerminalStdoutLength = static_cast<int64_t>(it->second.size());
  if (auto it = p.RawTerminalByStream.find("stderr"); it != p.RawTerminalByStream.end())
    c.TerminalStderrLength = static_cast<int64_t>(it->second.size());
  return c;
}

// With terminalFrom set, the terminal text and executions are left empty in the result, which
// saves copying them, and only their counts are filled in from it. The same pointer must then be
// handed to writeProjectionSidecarsLocked, or it would write both files empty.
sessionProjectionSidecars sidecarsFromRecord(const SessionRecord& record,
                                             const ProjectionSnapshot* terminalFrom) {
  const auto& p = record.Projection;
  const std::string& id = record.Summary.ID;
  sessionProjectionSidecars out;

  auto& meta = out.RuntimeMeta;
  meta.Version = sessionSideDomainVersion;
  meta.SessionID = id;
  meta.Controller = p.Controller;
  meta.Runtime = p.Runtime;
  meta.ContextWindowUsage = p.ContextWindowUsage;
  meta.CurrentStep = p.CurrentStep;
  meta.LatestError = p.LatestError;
  meta.SkillCatalogMeta = p.SkillCatalogMeta;
  meta.MemoryCatalogMeta = p.MemoryCatalogMeta;
  // EntryCount comes from the summary, so the summary has to be up to date before this function is
  // called.
  meta.Counts = projectionCounts(record.Summary.EntryCount, p);
  if (terminalFrom) {
    // The row count passed here is a dummy 0: only the three terminal counts are taken from the
    // result, and LogEntryCount keeps the value set above.
    const SessionProjectionCounts big = projectionCounts(0, *terminalFrom);
    meta.Counts.TerminalExecutionCount = big.TerminalExecutionCount;
    meta.Counts.TerminalStdoutLength = big.TerminalStdoutLength;
    meta.Counts.TerminalStderrLength = big.TerminalStderrLength;
  }

  out.Context.Version = sessionSideDomainVersion;
  out.Context.SessionID = id;
  out.Context.SessionContext = p.SessionContext;
  out.Context.SessionContextSet = p.SessionContextSet;

  out.Permission.Version = sessionSideDomainVersion;
  out.Permission.SessionID = id;
  out.Permission.Enabled = p.PermissionRulesEnabled;
  out.Permission.Items = p.PermissionRules;

  out.Diff.Version = sessionSideDomainVersion;
  out.Diff.SessionID = id;
  out.Diff.Diffs = p.Diffs;
  out.Diff.CurrentDiff = p.CurrentDiff;
  out.Diff.ReviewGroups = p.ReviewGroups;
  out.Diff.ActiveReviewGroup = p.ActiveReviewGroup;

  out.Terminal.Version = sessionSideDomainVersion;
  out.Terminal.SessionID = id;
  out.TerminalExecution.Version = sessionSideDomainVersion;
  out.TerminalExecution.SessionID = id;
  if (!terminalFrom) {
    out.Terminal.RawTerminalByStream = p.RawTerminalByStream;
    out.TerminalExecution.TerminalExecutions = p.TerminalExecutions;
  }
  return out;
}

// A configured context counts as set even if the projection's flag says otherwise. The writer
// applies the same rule, so the value returned after a rebuild agrees with the one on disk.
sessionContextSidecar sessionContextSidecarFromProjection(std::string_view sessionID,
                                                          const ProjectionSnapshot& p) {
  sessionContextSidecar out;
  stamp(out, sessionID);
  out.SessionContext = normalizeSessionContext(p.SessionContext);
  out.SessionContextSet = p.SessionContextSet || out.SessionContext.Configured;
  return out;
}

// Sorts a decoded file into usable, missing and wrong. The difference matters to the readOrRebuild
// functions: they replace a file reported as not-exist, but hand back other errors and leave the
// file as it is.
Status validateSessionSidecar(std::string_view sessionID, int64_t version,
                              std::string_view fileSessionID, std::string_view domain) {
  // A file holding just {} decodes to version 0 and no id, and is treated as if it were not there.
  // Version 0 with an id falls through to the unsupported version error.
  if (version == 0 && util::TrimSpace(fileSessionID).empty())
    return Fail(Wrap(fmt::format("session {} sidecar missing for {}", domain, sessionID),
                     Error::Of(util::kErrNotExist)));
  if (version == sessionSideDomainVersion) {
    if (util::TrimSpace(fileSessionID) == util::TrimSpace(sessionID)) return Ok();
    return Fail(
        fmt::format("session {} sidecar belongs to {}, not {}", domain, fileSessionID, sessionID));
  }
  return Fail(fmt::format("unsupported session {} sidecar version: {}", domain, version));
}

void applyRuntimeMetaSidecarToProjection(ProjectionSnapshot& p,
                                         const sessionRuntimeMetaSidecar& meta) {
  p.Controller = meta.Controller;
  p.Runtime = meta.Runtime;
  const auto& usage = meta.ContextWindowUsage;
  // Without a positive limit the used count means nothing, so both numbers are dropped together.
  if (usage.TokenLimit <= 0) {
    p.ContextWindowUsage = {};
  } else {
    p.ContextWindowUsage.TokenLimit = usage.TokenLimit;
    // Keeps 0 <= TokensUsed <= TokenLimit: with a limit of 200, a stored 250 becomes 200 and a
    // stored -5 becomes 0. The limit is known to be positive here, which clamp needs for its
    // bounds to be in order.
    p.ContextWindowUsage.TokensUsed = std::clamp<int64_t>(usage.TokensUsed, 0, usage.TokenLimit);
  }
  p.CurrentStep = meta.CurrentStep;
  p.LatestError = meta.LatestError;
  // Fills in only the fields that are empty, so stored values win. The argument is a copy and the
  // sidecar itself stays as read.
  auto withDefaults = [](CatalogMetadata m, std::string_view domain) {
    if (m.Domain.empty()) m.Domain = domain;
    if (m.SourceOfTruth.empty()) m.SourceOfTruth = "claude";
    if (m.SyncState.empty()) m.SyncState = "idle";
    return m;
  };
  p.SkillCatalogMeta = withDefaults(meta.SkillCatalogMeta, "skill");
  p.MemoryCatalogMeta = withDefaults(meta.MemoryCatalogMeta, "memory");
}

void applyDiffSidecarToProjection(ProjectionSnapshot& p, const sessionDiffSidecar& d) {
  p.Diffs = d.Diffs;
  p.CurrentDiff = d.CurrentDiff;
  p.ReviewGroups = d.ReviewGroups;
  p.ActiveReviewGroup = d.ActiveReviewGroup;
}

void applyTerminalSidecarToProjection(ProjectionSnapshot& p, const sessionTerminalSidecar& t) {
  p.RawTerminalByStream = t.RawTerminalByStream;
}

void applyTerminalExecutionSidecarToProjection(ProjectionSnapshot& p,
                                               const sessionTerminalExecutionSidecar& e) {
  p.TerminalExecutions = e.TerminalExecutions;
}

// Overwrites the projection's parts from all six side files and then normalises the whole, with
// the rows set aside meanwhile. Fields that no side file carries keep the value they had in p.
void applySidecarsToProjection(ProjectionSnapshot& p, const sessionProjectionSidecars& s) {
  applyRuntimeMetaSidecarToProjection(p, s.RuntimeMeta);
  p.SessionContext = normalizeSessionContext(s.Context.SessionContext);
  p.SessionContextSet = s.Context.SessionContextSet;
  p.PermissionRulesEnabled = s.Permission.Enabled;
  p.PermissionRules = normalizePermissionRules(s.Permission.Items);
  applyDiffSidecarToProjection(p, s.Diff);
  applyTerminalSidecarToProjection(p, s.Terminal);
  applyTerminalExecutionSidecarToProjection(p, s.TerminalExecution);
  // The rows are left as they are; normalising them here would only repeat the full read's
  // own final normalisation.
  std::vector<SnapshotLogEntry> rows = std::move(p.LogEntries);
  p.LogEntries.clear();
  p = normalizeProjection(std::move(p));
  p.LogEntries = std::move(rows);
}

// Trims and lowercases before comparing, so " StdErr " gives "stderr", and an empty name means
// stdout. The error quotes the name as the caller sent it.
Result<std::string> normalizeTerminalStream(std::string_view stream) {
  std::string name = util::ToLower(util::TrimSpace(stream));
  if (name.empty()) return std::string("stdout");
  if (name == "stdout" || name == "stderr") return name;
  return Fail(fmt::format("unsupported terminal stream {}", util::Quote(stream)));
}

namespace {

// Works out a half-open range [start, end) that does not cut a character in two, with the two text
// types hidden behind the callbacks. In "中文" (bytes 0-2 and 3-5), start 1 and limit 4 first give
// an end of 5; start moves forward to 3 and end back to 3, and as that leaves nothing the range is
// widened to the whole character, {3, 6}.
template <class Continuation, class RuneLength>
std::pair<int64_t, int64_t> rangeBounds(int64_t n, int64_t start, int64_t limit,
                                        Continuation continuation, RuneLength runeLength) {
  start = std::clamp<int64_t>(start, 0, n);
  // A limit of zero or less asks for the default; a larger one than allowed is cut down without an
  // error.
  if (limit <= 0) limit = kTerminalRangeDefaultLimit;
  if (limit > kTerminalRangeMaxLimit) limit = kTerminalRangeMaxLimit;
  int64_t end = std::min(start + limit, n);
  while (start < n && continuation(start)) ++start;
  while (end > start && end < n && continuation(end)) --end;
  // Moving start forward can carry it past end. In the same text, start 1 and limit 1 give an end
  // of 2, while start moves on to 3.
  if (end < start) end = start;
  // Guarantees progress: while text is left, the range holds at least one character, or one byte
  // where no valid character starts, even if that is more than the limit. A reader that continues
  // from the returned end would otherwise ask for the same empty range again and again.
  if (end == start && start < n) {
    size_t len = runeLength(start);
    end = start + static_cast<int64_t>(len == 0 ? 1 : len);
  }
  return {start, end};
}

}  // namespace

std::pair<int64_t, int64_t> terminalRangeBounds(std::string_view content, int64_t start,
                                                int64_t limit) {
  return rangeBounds(
      static_cast<int64_t>(content.size()), start, limit,
      [&](int64_t i) {
        // UTF-8 continuation bytes have the form 10xxxxxx, so the mask leaves 0x80 for them: 0xAD
        // gives 0x80, while the lead byte 0xE4 gives 0xC0.
        return (static_cast<unsigned char>(content[static_cast<size_t>(i)]) & 0xC0) == 0x80;
      },
      [&](int64_t i) { return util::ValidRuneLength(content, static_cast<size_t>(i)); });
}

std::pair<int64_t, int64_t> terminalTextRangeBounds(const util::SharedText& content, int64_t start,
                                                    int64_t limit) {
  return rangeBounds(
      static_cast<int64_t>(content.size()), start, limit,
      [&](int64_t i) { return !content.RuneBoundary(static_cast<size_t>(i)); },
      [&](int64_t i) {
        // A UTF-8 character takes at most four bytes, so four are enough to measure it without
        // copying more of the text.
        return util::ValidRuneLength(content.substr(static_cast<size_t>(i), 4), 0);
      });
}

// ---- Writers
// -------------------------------------------------------------------------------------

Status writeSessionContextSidecarLocked(FileStore& s, const StoreLock& lock,
                                        std::string_view sessionID, sessionContextSidecar sidecar) {
  stamp(sidecar, sessionID);
  // Normalised before the next line, which reads Configured from the result.
  sidecar.SessionContext = normalizeSessionContext(std::move(sidecar.SessionContext));
  sidecar.SessionContextSet = sidecar.SessionContextSet || sidecar.SessionContext.Configured;
  return writeSideFile(s, lock, sessionID, sidecar, kContextFile);
}

Status writeSessionPermissionSidecarLocked(FileStore& s, const StoreLock& lock,
                                           std::string_view sessionID,
                                           sessionPermissionSidecar sidecar) {
  stamp(sidecar, sessionID);
  // The reader normalises the rules as well, since a file on disk need not have come from here.
  sidecar.Items = normalizePermissionRules(sidecar.Items);
  return writeSideFile(s, lock, sessionID, sidecar, kPermissionFile);
}

namespace {

// The JSON string of text without its opening quote (with its closing one).
std::string stringEnd(std::string_view text) {
  // Used to continue a string already in a file: the result goes over the old closing quote and
  // brings its own. The text a"b becomes a\"b" with the escape in place and the quote at the end.
  std::string out;
  util::json::Writer w(out);
  w.String(text);
  out.erase(0, 1);
  return out;
}

// Scans for the entry with the smallest LastUse on each round, which is cheap for a small keep.
// Callers stamp the entry they have just added with the newest use number first, so it is not the
// one dropped.
template <class M>
void dropLeastUsed(M& states, size_t keep) {
  while (states.size() > keep) {
    auto oldest = states.begin();
    for (auto it = states.begin(); it != states.end(); ++it)
      if (it->second.LastUse < oldest->second.LastUse) oldest = it;
    states.erase(oldest);
  }
}

// Replaces a side file with the text write produces, handed to the file a chunk at a time while
// it is encoded: a side file holding a long command's output is never held whole in memory.
Status writeEncodedSideFileLocked(FileStore& s, const StoreLock& lock, const std::string& path,
                                  const std::function<void(util::json::Writer&)>& write) {
  constexpr size_t kChunk = 256u << 10;
  return s.replaceFileLocked(lock, path, 0644, [&](platform::File& file) -> Status {
    std::string buf;
    // The writer's sink cannot return an error, so the first failed write is kept here and given
    // back at the end. Encoding runs on after a failure, but the pieces that follow are thrown
    // away.
    Status failed = Ok();
    util::json::Writer w(buf, kChunk, [&](std::string_view piece) {
      if (!failed) return;
      if (auto st = file.Write(piece); !st) failed = Fail(Wrap("write temp file", st.error()));
    });
    write(w);
    // Hands over the last piece, which is smaller than a chunk. It must come before failed is
    // returned, because this write can fail too.
    w.Flush();
    return failed;
  });
}

// The opening of a side file's record up to its last key: {"version":N,"sessionId":"<id>",
// as the record's encoding writes it.
void writeSideFileHead(util::json::Writer& w, std::string_view sessionID) {
  // Must give the same bytes as encoding the sidecar struct would, with the id trimmed as stamp
  // does. The object is left open after a comma, so the caller has to write the last key and the
  // closing brace.
  w.Char('{');
  w.Key("version");
  w.Int(sessionSideDomainVersion);
  w.Char(',');
  w.Key("sessionId");
  w.String(util::TrimSpace(sessionID));
  w.Char(',');
}

}  // namespace

// Writes just the new end of stdout when the file is known to be as this store left it and nothing
// else changed, and the whole file otherwise. This relies on streams being written in name order:
// stderr comes before stdout, so the text that usually grows is the last thing in the file.
Status writeTerminalSideFileLocked(FileStore& s, const StoreLock& lock, std::string_view sessionID,
                                   const std::map<std::string, util::SharedText>& streams) {
  auto path = s.sessionTerminalPath(sessionID);
  if (!path) return Fail("session id is not a plain file name: " + util::Quote(sessionID));
  // The file always holds both streams (a missing one empty); with no other stream it has a
  // known end: ...,"stdout":"<text>"}}
  const bool twoStreams = std::all_of(streams.begin(), streams.end(), [](const auto& kv) {
    // A stream with another name could sort after stdout, and the file would then no longer end in
    // stdout's text.
    return kv.first == "stderr" || kv.first == "stdout";
  });
  // Static because textOf returns a reference to it, and the map of pointers further down holds
  // its address.
  static const util::SharedText none;
  auto textOf = [&](const std::string& name) -> const util::SharedText& {
    auto it = streams.find(name);
    return it == streams.end() ? none : it->second;
  };
  // The state is forgotten because the file is about to be written in a way that is not tracked. A
  // later save then starts with a whole write.
  if (!s.journaling() || !twoStreams) {
    s.terminalFiles_.erase(*path);
  } else if (auto known = s.terminalFiles_.find(*path); known != s.terminalFiles_.end()) {
    // The file as this store last wrote it: when only stdout grew at its end, that end is
    // written in place and nothing else is encoded.
    auto& last = known->second;
    const util::SharedText& err = textOf("stderr");
    const util::SharedText& out = textOf("stdout");
    auto info = s.fs().Stat(*path);
    const size_t had = last.Stdout.Size();
    if (info && info->IsRegular && info->Identity() == last.Identity &&
        err.size() == last.Stderr.Size() && out.size() >= had &&
        out.size() - had <= FileStore::kJournalInPlaceLimit / 6 && out.RuneBoundary(had) &&
        err.Print() == last.Stderr && out.Print(had) == last.Stdout) {
      last.LastUse = ++s.tailFileUses_;
      // Neither stream changed, so the file is left alone and no change is journaled.
      if (out.size() == had) return Ok();
      std::string grown = out.substr(had);
      std::string data = stringEnd(grown) + "}}";
      // The file ends in "}} and the new data goes over these three bytes. If it is 100 bytes long
      // and stdout gained two and a line break, then two\n"}} (8 bytes) goes in at 97, and the
      // file ends at 105.
      s.journalInPlaceLocked(lock, *path, last.Identity.Size - 3, {}, std::move(data));
      // The callback looks the entry up again by path instead of keeping a reference, because the
      // entry may be gone when it runs. It owns copies of the path and the grown text for the same
      // reason.
      s.afterReplaceLocked(lock, [&s, path = *path, grown = std::move(grown)] {
        auto it = s.terminalFiles_.find(path);
        auto now = s.fs().Stat(path);
        if (it == s.terminalFiles_.end()) return;
        if (!now) {
          s.terminalFiles_.erase(it);
          return;
        }
        // Identity and text state must move together: the next save takes its write offset from
        // Identity.Size and its comparison from Stdout. If the file cannot be examined, the entry
        // is dropped above and the next save writes it whole.
        it->second.Identity = now->Identity();
        it->second.Stdout.Append(grown);
      });
      return Ok();
    }
    // Some condition failed, so the entry no longer describes the file that is about to be
    // written.
    s.terminalFiles_.erase(known);
  }
  // The record (sessionTerminalSidecar) with both streams present, encoded straight from the
  // caller's texts: {"version":N,"sessionId":"<id>","rawTerminalByStream":{...}}
  std::map<std::string_view, const util::SharedText*> all;
  // Holds pointers into the caller's map, so no text is copied. The map sorts by name, which puts
  // added streams where encoding the sidecar's own map would put them.
  for (const auto& [name, text] : streams) all.emplace(name, &text);
  all.try_emplace("stdout", &none);
  all.try_emplace("stderr", &none);
  auto written = writeEncodedSideFileLocked(s, lock, *path, [&](util::json::Writer& w) {
    writeSideFileHead(w, sessionID);
    w.Key("rawTerminalByStream");
    w.Char('{');
    bool first = true;
    for (const auto& [name, text] : all) {
      if (!first) w.Char(',');
      first = false;
      w.Key(name);
      util::json::Write(w, *text);
    }
    w.Char('}');
    w.Char('}');
  });
  if (!written) return written;
  // With only the two streams the file ends with stdout's text: ..."stdout":"<text>"}}
  if (s.journaling() && twoStreams) {
    // The Prints are taken now and captured by value, so the callback neither holds on to the
    // output nor refers to the caller's streams after this function has returned.
    s.afterReplaceLocked(
        lock, [&s, path = *path, err = textOf("stderr").Print(), out = textOf("stdout").Print()] {
          auto now = s.fs().Stat(path);
          if (!now) return;
          auto& state = s.terminalFiles_[path];
          state.Identity = now->Identity();
          state.Stderr = err;
          state.Stdout = out;
          state.LastUse = ++s.tailFileUses_;
          dropLeastUsed(s.terminalFiles_, FileStore::kTailFileStates);
        });
  }
  return Ok();
}

namespace {

// The item as written and the item now are equal but for their standard output.
bool sameBesideStdout(const rememberedTerminalExecution& was, const TerminalExecution& now) {
  // The sizes are compared before the Prints, which settles most differences cheaply. A field
  // added to TerminalExecution has to be added here and in remember, or a change to it alone would
  // count as no change and not be written.
  const TerminalExecution& a = was.Item;
  return a.ExecutionID == now.ExecutionID && a.Command == now.Command && a.CWD == now.CWD &&
         a.StartedAt == now.StartedAt && a.FinishedAt == now.FinishedAt &&
         a.ExitCode == now.ExitCode && was.Stderr.Size() == now.Stderr.size() &&
         was.Stderr == now.Stderr.Print();
}

bool sameItem(const rememberedTerminalExecution& was, const TerminalExecution& now) {
  return sameBesideStdout(was, now) && was.Stdout.Size() == now.Stdout.size() &&
         was.Stdout == now.Stdout.Print();
}

// Item is filled without its output texts: what is kept of them is their Prints, so remembering a
// file does not keep long outputs in memory.
rememberedTerminalExecution remember(const TerminalExecution& item) {
  rememberedTerminalExecution r;
  r.Item.ExecutionID = item.ExecutionID;
  r.Item.Command = item.Command;
  r.Item.CWD = item.CWD;
  r.Item.StartedAt = item.StartedAt;
  r.Item.FinishedAt = item.FinishedAt;
  r.Item.ExitCode = item.ExitCode;
  r.Stdout = item.Stdout.Print();
  r.Stderr = item.Stderr.Print();
  return r;
}

}  // namespace

// Keeps the leading items that are unchanged and rewrites the file from the first difference on,
// using the remembered byte offset of each item. It falls back to writing the whole file when the
// file is not as remembered or when the new end is too big to go in place.
Status writeTerminalExecutionSideFileLocked(FileStore& s, const StoreLock& lock,
                                            std::string_view sessionID,
                                            const std::vector<TerminalExecution>& items) {
  auto path = s.sessionTerminalExecutionsPath(sessionID);
  if (!path) return Fail("session id is not a plain file name: " + util::Quote(sessionID));
  // The file ends ...,"terminalExecutions":[<item>,<item>]} while it holds any.
  if (!s.journaling() || items.empty()) {
    // An empty list is written in another form further down, so the offsets counted from the
    // file's end would not hold for it. The next save with items therefore writes the file whole.
    s.executionFiles_.erase(*path);
  } else if (auto known = s.executionFiles_.find(*path); known != s.executionFiles_.end()) {
    auto& last = known->second;
    auto info = s.fs().Stat(*path);
    const size_t had = last.Items.size();
    // Counts the leading items that did not change. Going from A, B, C to A, D, C gives 1, and the
    // file is rewritten from B's offset on, with C encoded again although it is the same.
    size_t k = 0;
    while (k < had && k < items.size() && sameItem(last.Items[k], items[k])) ++k;
    if (info && info->IsRegular && info->Identity() == last.Identity) {
      last.LastUse = ++s.tailFileUses_;
      // Nothing was added, removed or changed, so the file stays untouched.
      if (k == had && k == items.size()) return Ok();
      const int64_t size = last.Identity.Size;
      // The byte at which the old file is cut off; data goes in from there.
      int64_t from = 0;
      std::string data;
      size_t next = k;  // the first item encoded whole
      const TerminalExecution* grown = nullptr;
      // In the first case the file ends in ]} and the new items go over these two bytes: at a size
      // of 200, from is 198 and the first new item starts at 199, after its comma. In the second
      // case k is at least 1, because empty lists do not get this far, so there is a comma in
      // front of item k.
      if (k == had) {
        // Items added after the last one.
        from = size - 2;
      } else if (k == items.size()) {
        // Items removed from the end: the comma before the first of them goes too.
        from = last.Offsets[k] - 1;
      } else {
        // Item k differs, so writing starts at its first byte, and the comma in front of it stays
        // in the file.
        from = last.Offsets[k];
        const rememberedTerminalExecution& was = last.Items[k];
        const TerminalExecution& now = items[k];
        const size_t wasSize = was.Stdout.Size();
        // The last item's output grew: its end is written, not the item. It then ends
        // ..."stdout":"<text>"}
        // Its encoding is never shorter than the text, so an end longer than what goes in place
        // is not copied out at all: the whole file is then streamed instead.
        if (now.Stdout.size() > wasSize &&
            now.Stdout.size() - wasSize > FileStore::kJournalInPlaceLimit) {
          // With the entry erased, the call below finds no state and goes straight to the whole
          // write, so it recurses just once. Erasing also ends the life of last and was, which is
          // why the function returns at once.
          s.executionFiles_.erase(known);
          return writeTerminalExecutionSideFileLocked(s, lock, sessionID, items);
        }
        // Item k must be the last one in the file, and have no stderr and some earlier stdout, for
        // the file to end in the text that grew. The Print makes sure that the old text is still
        // the start of the new one, and RuneBoundary that the addition does not complete a
        // character written in part.
        if (k + 1 == had && was.Stderr.Empty() && now.Stderr.empty() && wasSize > 0 &&
            now.Stdout.size() > wasSize && now.Stdout.RuneBoundary(wasSize) &&
            now.Stdout.Print(wasSize) == was.Stdout) {
          if (sameBesideStdout(was, now)) {
            // The file ends in "}]} and all four bytes are written again: the quote and brace
            // here, the bracket and brace after the loop. At a size of 300, a line break and the
            // word more (6 bytes encoded) go in at 296, and the file ends at 306.
            from = size - 4;
            data = stringEnd(now.Stdout.substr(wasSize)) + "}";
            // The grown item is already dealt with, so encoding starts with the items after it.
            next = k + 1;
            grown = &now;
          }
        }
      }
      // Items too big to go in place are not encoded here at all: the whole file is then
      // written, streamed, instead of building a copy of their output first.
      size_t encoded = data.size();
      // EncodedSize measures without building the text, the 1 stands for a comma, and the loop
      // stops as soon as the limit is passed.
      for (size_t i = next; i < items.size() && encoded <= FileStore::kJournalInPlaceLimit; ++i)
        encoded += util::json::EncodedSize(items[i]) + 1;
      if (encoded > FileStore::kJournalInPlaceLimit) {
        s.executionFiles_.erase(known);
        return writeTerminalExecutionSideFileLocked(s, lock, sessionID, items);
      }
      // The items in front of the rewritten part do not move, so their offsets stay valid.
      std::vector<int64_t> offsets(last.Offsets.begin(),
                                   last.Offsets.begin() + static_cast<ptrdiff_t>(std::min(k, had)));
      // An item that only grew still starts where it did.
      if (grown) offsets.push_back(last.Offsets[k]);
      for (size_t i = next; i < items.size(); ++i) {
        // A comma is needed between two new items, and before the first one if it follows an item
        // that stays or that has just grown. When item k itself is replaced, its comma is still in
        // the file in front of from, so none is added.
        if (i > 0 && (i > next || k == had || grown)) data.push_back(',');
        // Taken after the comma is added, so it points at the item's first byte.
        offsets.push_back(from + static_cast<int64_t>(data.size()));
        util::json::EncodeTo(data, items[i]);
      }
      // When items were only removed this is the whole of data. With offsets 60, 100 and 140 and
      // two items left, ]} goes in at 139 and the file ends at 141.
      data.append("]}");
      // The estimate above leaves out the two closing bytes, so the exact size is checked once
      // more before anything is handed to the journal.
      if (data.size() > FileStore::kJournalInPlaceLimit) {
        s.executionFiles_.erase(known);
        return writeTerminalExecutionSideFileLocked(s, lock, sessionID, items);
      }
      s.journalInPlaceLocked(lock, *path, from, {}, std::move(data));
      // What the file now holds after the first k items, without copying the grown item's
      // whole output: only what it added.
      std::string added;
      // Copied while the old size can still be read from last; the callback changes that entry.
      if (grown) added = grown->Stdout.substr(last.Items[k].Stdout.Size());
      std::vector<rememberedTerminalExecution> changed;
      for (size_t i = next; i < items.size(); ++i) changed.push_back(remember(items[i]));
      // Captures are moved out of the callback, hence mutable, and it can be run just once.
      s.afterReplaceLocked(
          lock, [&s, path = *path, k, grown = grown != nullptr, added = std::move(added),
                 offsets = std::move(offsets), changed = std::move(changed)]() mutable {
            auto it = s.executionFiles_.find(path);
            auto now = s.fs().Stat(path);
            if (it == s.executionFiles_.end()) return;
            if (!now) {
              s.executionFiles_.erase(it);
              return;
            }
            auto& state = it->second;
            state.Identity = now->Identity();
            // Cuts the remembered items back to those still in the file, then adds the newly
            // encoded ones. With three items remembered and k at 1 it keeps one, or two if item 1
            // only grew. Items and Offsets must end up equally long, because item k is looked up
            // in both.
            state.Items.resize(grown ? k + 1 : k);
            if (grown) state.Items[k].Stdout.Append(added);
            std::move(changed.begin(), changed.end(), std::back_inserter(state.Items));
            state.Offsets = std::move(offsets);
          });
      return Ok();
    }
    // The identity does not match, so the file was changed since the last save and the offsets
    // cannot be relied on.
    s.executionFiles_.erase(known);
  }
  if (items.empty()) {
    // No state is recorded for an empty list. It goes through the sidecar's own encoding, because
    // the known end that the in-place writes build on holds only for a file with items.
    sessionTerminalExecutionSidecar sidecar;
    stamp(sidecar, sessionID);
    return s.replaceFileLocked(lock, *path, util::json::Encode(sidecar), 0644);
  }
  // The record (sessionTerminalExecutionSidecar) encoded straight from the caller's items, noting
  // where each starts: {"version":N,"sessionId":"<id>","terminalExecutions":[<item>,<item>]}
  std::vector<int64_t> offsets;
  auto written = writeEncodedSideFileLocked(s, lock, *path, [&](util::json::Writer& w) {
    // Starts afresh on each run of the encoder, so that there is one offset per item.
    offsets.clear();
    writeSideFileHead(w, sessionID);
    w.Key("terminalExecutions");
    w.Char('[');
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) w.Char(',');
      // Taken after the comma, so it is the place of the item's first byte. Removing items later
      // relies on the comma standing exactly one byte before it.
      offsets.push_back(static_cast<int64_t>(w.Count()));
      util::json::Write(w, items[i]);
    }
    w.Char(']');
    w.Char('}');
  });
  if (!written) return written;
  if (!s.journaling()) return Ok();
  std::vector<rememberedTerminalExecution> remembered;
  remembered.reserve(items.size());
  // Built here and not in the callback, because items belongs to the caller and may be gone by the
  // time the callback runs.
  for (const auto& item : items) remembered.push_back(remember(item));
  s.afterReplaceLocked(lock, [&s, path = *path, offsets = std::move(offsets),
                              remembered = std::move(remembered)]() mutable {
    auto now = s.fs().Stat(path);
    if (!now) return;
    auto& state = s.executionFiles_[path];
    state.Identity = now->Identity();
    state.Items = std::move(remembered);
    state.Offsets = std::move(offsets);
    state.LastUse = ++s.tailFileUses_;
    dropLeastUsed(s.executionFiles_, FileStore::kTailFileStates);
  });
  return Ok();
}

// Stops at the first failure and returns it, with the files before it already written. When
// terminalFrom is given, the terminal parts of sidecars are ignored and the caller's own texts are
// encoded without a copy.
Status writeProjectionSidecarsLocked(FileStore& s, const StoreLock& lock,
                                     std::string_view sessionID,
                                     const sessionProjectionSidecars& sidecars,
                                     const ProjectionSnapshot* terminalFrom) {
  if (auto st = writeSideFile(s, lock, sessionID, sidecars.RuntimeMeta, kRuntimeMetaFile); !st)
    return st;
  if (auto st = writeSessionContextSidecarLocked(s, lock, sessionID, sidecars.Context); !st)
    return st;
  if (auto st = writeSessionPermissionSidecarLocked(s, lock, sessionID, sidecars.Permission); !st)
    return st;
  if (auto st = writeSideFile(s, lock, sessionID, sidecars.Diff, kDiffFile); !st) return st;
  if (auto st = writeTerminalSideFileLocked(
          s, lock, sessionID,
          terminalFrom ? terminalFrom->RawTerminalByStream : sidecars.Terminal.RawTerminalByStream);
      !st)
    return st;
  return writeTerminalExecutionSideFileLocked(s, lock, sessionID,
                                              terminalFrom
                                                  ? terminalFrom->TerminalExecutions
                                                  : sidecars.TerminalExecution.TerminalExecutions);
}

// ---- Readers
// -------------------------------------------------------------------------------------

Result<sessionRuntimeMetaSidecar> readSessionRuntimeMetaSidecarLocked(FileStore& s,
                                                                      const StoreLock& lock,
                                                                      std::string_view sessionID) {
  auto v = readSideFile<sessionRuntimeMetaSidecar>(s, lock, sessionID, kRuntimeMetaFile);
  // Repairs the caller's copy only; the file and the cached value keep what was stored.
  if (v && v->Counts.LogEntryCount < 0) v->Counts.LogEntryCount = 0;
  return v;
}

Result<sessionContextSidecar> readSessionContextSidecarLocked(FileStore& s, const StoreLock& lock,
                                                              std::string_view sessionID) {
  auto v = readSideFile<sessionContextSidecar>(s, lock, sessionID, kContextFile);
  if (v) v->SessionContext = normalizeSessionContext(std::move(v->SessionContext));
  return v;
}

Result<sessionPermissionSidecar> readSessionPermissionSidecarLocked(FileStore& s,
                                                                    const StoreLock& lock,
                                                                    std::string_view sessionID) {
  auto v = readSideFile<sessionPermissionSidecar>(s, lock, sessionID, kPermissionFile);
  if (v) v->Items = normalizePermissionRules(v->Items);
  return v;
}

Result<sessionDiffSidecar> readSessionDiffSidecarLocked(FileStore& s, const StoreLock& lock,
                                                        std::string_view sessionID) {
  return readSideFile<sessionDiffSidecar>(s, lock, sessionID, kDiffFile);
}

Result<sessionTerminalSidecar> readSessionTerminalSidecarLocked(FileStore& s, const StoreLock& lock,
                                                                std::string_view sessionID) {
  auto v = readSideFile<sessionTerminalSidecar>(s, lock, sessionID, kTerminalFile);
  // Callers can rely on both streams being there, even if the file lacks one.
  if (v) ensureTerminalStreams(v->RawTerminalByStream);
  return v;
}

Result<sessionTerminalExecutionSidecar> readSessionTerminalExecutionSidecarLocked(
    FileStore& s, const StoreLock& lock, std::string_view sessionID) {
  return readSideFile<sessionTerminalExecutionSidecar>(s, lock, sessionID, kTerminalExecutionFile);
}

// ---- Read or rebuild
// -----------------------------------------------------------------------------

Result<sessionProjectionSidecars> sidecarsFromSessionFileLocked(FileStore& s, const StoreLock& lock,
                                                                std::string_view sessionID) {
  // A record file of the current layout holds no rows: normalising it fully would derive a row
  // count of 0 (and drop the stored preview), so such a file is normalised lightly and keeps
  // its stored count. A legacy file with embedded rows is normalised fully.
  QUARVEL_TRY_ASSIGN(auto record, s.readSessionIndexRecordLocked(lock, sessionID));
  return sidecarsFromRecord(record);
}

// Only a not-exist error leads to a rebuild; a file that cannot be decoded or belongs to another
// session is reported and not overwritten. The record file as it is on disk is preferred as the
// source, and the record passed in is used if that cannot be read.
Result<sessionRuntimeMetaSidecar> readOrRebuildSessionRuntimeMetaSidecarLocked(
    FileStore& s, const StoreLock& lock, std::string_view sessionID, const SessionRecord& record) {
  auto v = readSessionRuntimeMetaSidecarLocked(s, lock, sessionID);
  if (v || !util::IsNotExist(v.error())) return v;
  auto fromFile = sidecarsFromSessionFileLocked(s, lock, sessionID);
  sessionRuntimeMetaSidecar rebuilt =
      fromFile ? std::move(fromFile->RuntimeMeta) : sidecarsFromRecord(record).RuntimeMeta;
  // Stored at once, so the next read finds the file. If this write fails, the error is returned
  // instead of the rebuilt value.
  QUARVEL_TRY(writeSideFile(s, lock, sessionID, rebuilt, kRuntimeMetaFile));
  return rebuilt;
}

// Unlike the runtime metadata, the context is rebuilt from the projection passed in, without
// reading the record file again.
Result<sessionContextSidecar> readOrRebuildSessionContextSidecarLocked(
    FileStore& s, const StoreLock& lock, std::string_view sessionID, const ProjectionSnapshot& p) {
  auto v = readSessionContextSidecarLocked(s, lock, sessionID);
  if (v || !util::IsNotExist(v.error())) return v;
  sessionContextSidecar rebuilt = sessionContextSidecarFromProjection(sessionID, p);
  QUARVEL_TRY(writeSessionContextSidecarLocked(s, lock, sessionID, rebuilt));
  return rebuilt;
}

Result<sessionPermissionSidecar> readOrRebuildSessionPermissionSidecarLocked(
    FileStore& s, const StoreLock& lock, std::string_view sessionID, const ProjectionSnapshot& p) {
  auto v = readSessionPermissionSidecarLocked(s, lock, sessionID);
  if (v || !util::IsNotExist(v.error())) return v;
  sessionPermissionSidecar rebuilt;
  stamp(rebuilt, sessionID);
  rebuilt.Enabled = p.PermissionRulesEnabled;
  // Normalised here although the writer does so too, because the writer works on a copy and this
  // value is the one returned.
  rebuilt.Items = normalizePermissionRules(p.PermissionRules);
  QUARVEL_TRY(writeSessionPermissionSidecarLocked(s, lock, sessionID, rebuilt));
  return rebuilt;
}

namespace {

// The shared rebuild of the diffs, terminal and executions files: from the full decode of the
// record file, else from the fallback.
template <class T>
Result<T> rebuildFromRecordFile(FileStore& s, const StoreLock& lock, std::string_view sessionID,
                                const T& fallback, T sessionProjectionSidecars::*member,
                                const sideFileKind& kind,
                                std::type_identity_t<void (*)(T&)> finish) {
  // The member pointer selects which part of the rebuilt sidecars is wanted. If the record file
  // cannot be read for whatever reason, the fallback is used and that error is not passed on. The
  // finish parameter is kept out of template deduction, so that callers can pass nullptr.
  auto fromFile = sidecarsFromSessionFileLocked(s, lock, sessionID);
  T rebuilt = fromFile ? std::move((*fromFile).*member) : fallback;
  stamp(rebuilt, sessionID);
  // Run before the write, so the file and the returned value both have the change.
  if (finish) finish(rebuilt);
  QUARVEL_TRY(writeSideFile(s, lock, sessionID, rebuilt, kind));
  return rebuilt;
}

}  // namespace

Result<sessionDiffSidecar> readOrRebuildSessionDiffSidecarLocked(
    FileStore& s, const StoreLock& lock, std::string_view sessionID,
    const sessionDiffSidecar& fallback) {
  auto v = readSessionDiffSidecarLocked(s, lock, sessionID);
  if (v || !util::IsNotExist(v.error())) return v;
  return rebuildFromRecordFile(s, lock, sessionID, fallback, &sessionProjectionSidecars::Diff,
                               kDiffFile, nullptr);
}

Result<std::shared_ptr<const sessionDiffSidecar>> readOrRebuildSharedSessionDiffSidecarLocked(
    FileStore& s, const StoreLock& lock, std::string_view sessionID,
    const sessionDiffSidecar& fallback) {
  // Tries the shared read first, so the usual case copies nothing. The rebuilt value returned
  // below is not entered in the cache here; a later read of the new file does that.
  auto v = readSharedSideFile<sessionDiffSidecar>(s, lock, sessionID, kDiffFile);
  if (v || !util::IsNotExist(v.error())) return v;
  QUARVEL_TRY_ASSIGN(auto rebuilt,
                     readOrRebuildSessionDiffSidecarLocked(s, lock, sessionID, fallback));
  return std::shared_ptr<const sessionDiffSidecar>(
      std::make_shared<sessionDiffSidecar>(std::move(rebuilt)));
}

Result<sessionTerminalSidecar> readOrRebuildSessionTerminalSidecarLocked(
    FileStore& s, const StoreLock& lock, std::string_view sessionID,
    const sessionTerminalSidecar& fallback) {
  auto v = readSessionTerminalSidecarLocked(s, lock, sessionID);
  if (v || !util::IsNotExist(v.error())) return v;
  return rebuildFromRecordFile(
      s, lock, sessionID, fallback, &sessionProjectionSidecars::Terminal, kTerminalFile,
      +[](sessionTerminalSidecar& t) { ensureTerminalStreams(t.RawTerminalByStream); });
}

Result<std::shared_ptr<const sessionTerminalSidecar>>
readOrRebuildSharedSessionTerminalSidecarLocked(FileStore& s, const StoreLock& lock,
                                                std::string_view sessionID,
                                                const sessionTerminalSidecar& fallback) {
  auto v = readSharedSideFile<sessionTerminalSidecar>(s, lock, sessionID, kTerminalFile);
  if (v) {
    const auto& streams = (*v)->RawTerminalByStream;
    // With both streams present the cached value itself is returned, however long the output is.
    if (streams.contains("stdout") && streams.contains("stderr")) return v;
    // A file without both streams (written by hand, or by an older server) gets them in a
    // copy of its own.
    auto fixed = std::make_shared<sessionTerminalSidecar>(**v);
    ensureTerminalStreams(fixed->RawTerminalByStream);
    return std::shared_ptr<const sessionTerminalSidecar>(std::move(fixed));
  }
  if (!util::IsNotExist(v.error())) return Fail(v.error());
  QUARVEL_TRY_ASSIGN(auto rebuilt,
                     readOrRebuildSessionTerminalSidecarLocked(s, lock, sessionID, fallback));
  return std::shared_ptr<const sessionTerminalSidecar>(
      std::make_shared<sessionTerminalSidecar>(std::move(rebuilt)));
}

Result<sessionTerminalExecutionSidecar> readOrRebuildSessionTerminalExecutionSidecarLocked(
    FileStore& s, const StoreLock& lock, std::string_view sessionID,
    const sessionTerminalExecutionSidecar& fallback) {
  auto v = readSessionTerminalExecutionSidecarLocked(s, lock, sessionID);
  if (v || !util::IsNotExist(v.error())) return v;
  return rebuildFromRecordFile(s, lock, sessionID, fallback,
                               &sessionProjectionSidecars::TerminalExecution,
                               kTerminalExecutionFile, nullptr);
}

// Reads the six files one after another, rebuilding a missing one on its own, so losing one file
// does not cause the others to be rewritten. The first error that is not cured by a rebuild ends
// the read, and what was gathered so far is dropped.
Result<sessionProjectionSidecars> readSessionProjectionSidecarsLocked(FileStore& s,
                                                                      const StoreLock& lock,
                                                                      std::string_view sessionID) {
  QUARVEL_TRY_ASSIGN(auto light, s.readSessionWithoutLogEntriesLocked(lock, sessionID));
  // Built once from the record without its rows, as the last resort for the diff, terminal and
  // execution files when the record file cannot be read again during their rebuild.
  sessionProjectionSidecars fallback = sidecarsFromRecord(light);
  sessionProjectionSidecars out;
  QUARVEL_TRY_ASSIGN(auto meta,
                     readOrRebuildSessionRuntimeMetaSidecarLocked(s, lock, sessionID, light));
  out.RuntimeMeta = std::move(meta);
  QUARVEL_TRY_ASSIGN(
      auto context, readOrRebuildSessionContextSidecarLocked(s, lock, sessionID, light.Projection));
  out.Context = std::move(context);
  auto permission =
      readOrRebuildSessionPermissionSidecarLocked(s, lock, sessionID, light.Projection);
  if (!permission) return Fail(permission.error());
  out.Permission = std::move(*permission);
  QUARVEL_TRY_ASSIGN(auto diff,
                     readOrRebuildSessionDiffSidecarLocked(s, lock, sessionID, fallback.Diff));
  out.Diff = std::move(diff);
  QUARVEL_TRY_ASSIGN(auto terminal, readOrRebuildSessionTerminalSidecarLocked(s, lock, sessionID,
                                                                              fallback.Terminal));
  out.Terminal = std::move(terminal);
  QUARVEL_TRY_ASSIGN(auto executions, readOrRebuildSessionTerminalExecutionSidecarLocked(
                                          s, lock, sessionID, fallback.TerminalExecution));
  out.TerminalExecution = std::move(executions);
  return out;
}

// Saves a whole session. When timeline is given it supplies the rows, terminal text and executions
// that record leaves out; otherwise they come from record itself. keptRows is the number of
// leading rows already in the log-entries file, and a negative value means that the rows are
// written in full.
Status writeNormalizedSessionLocked(FileStore& s, const StoreLock& lock, SessionRecord& record,
                                    const ProjectionSnapshot* timeline, int64_t keptRows) {
  const ProjectionSnapshot& rows = timeline ? *timeline : record.Projection;
  // Copied first because the summary is moved away on the next line. The old preview is put back
  // if the rows give none.
  std::string preview = record.Summary.LastPreview;
  // Must run before sidecarsFromRecord, which takes the row count for the metadata file from this
  // summary.
  record.Summary = deriveProjectionSummary(std::move(record.Summary), rows, s.clock().Now().UTC());
  if (record.Summary.LastPreview.empty()) record.Summary.LastPreview = std::move(preview);
  // A separate timeline also holds the terminal text and executions the record leaves out.
  sessionProjectionSidecars sidecars = sidecarsFromRecord(record, timeline);
  if (auto st = s.writeSessionRecordOnlyLocked(lock, record); !st) return st;
  bool written = false;
  // Equality is allowed and gives an empty tail. With 10 rows and 8 kept, rows 8 and 9 are handed
  // over; a count larger than the list would make subspan undefined and goes to the full write
  // instead.
  if (keptRows >= 0 && keptRows <= static_cast<int64_t>(rows.LogEntries.size())) {
    QUARVEL_TRY_ASSIGN(auto tail,
                       s.writeSessionLogEntriesTailLocked(
                           lock, record.Summary.ID, keptRows,
                           std::span(rows.LogEntries).subspan(static_cast<size_t>(keptRows))));
    written = tail;
  }
  // The tail writer can also decline by returning false without an error, and the rows are then
  // written whole.
  if (!written) {
    if (auto st = s.writeSessionLogEntriesLocked(lock, record.Summary.ID, rows.LogEntries); !st)
      return st;
  }
  return writeProjectionSidecarsLocked(s, lock, record.Summary.ID, sidecars, timeline);
}

Status hydrateProjectionSideDomainsLocked(FileStore& s, const StoreLock& lock,
                                          SessionRecord& record) {
  auto sidecars = readSessionProjectionSidecarsLocked(s, lock, record.Summary.ID);
  if (sidecars) {
    applySidecarsToProjection(record.Projection, *sidecars);
    return Ok();
  }
  // Missing side files were already rebuilt one by one, so this deals with a not-exist error that
  // came through in spite of that, by writing the six files from the record in hand. Other errors
  // are passed on and nothing is written.
  if (!util::IsNotExist(sidecars.error())) return Fail(sidecars.error());
  std::vector<SnapshotLogEntry> rows = std::move(record.Projection.LogEntries);
  record.Projection.LogEntries.clear();
  record.Projection = normalizeProjection(std::move(record.Projection));
  // Put back before movedKeysOf looks at the projection; without them it would find no rows to
  // keep, and the rewritten record file would lose them.
  record.Projection.LogEntries = std::move(rows);
  if (auto st =
          writeProjectionSidecarsLocked(s, lock, record.Summary.ID, sidecarsFromRecord(record));
      !st)
    return st;
  // Rows a legacy record file still embeds stay in it until the full read has moved them to
  // the log-entries file.
  legacyProjectionKeys keep = movedKeysOf(record.Projection);
  return s.writeSessionRecordOnlyLocked(lock, record, keep.Any() ? &keep : nullptr);
}

// The cheap read of a session: the record without rows plus the metadata file, leaving the diff,
// terminal and execution files unopened unless the metadata has to be rebuilt from the record.
Result<sideDomainRecord> readProjectionSideDomainRecordLocked(FileStore& s, const StoreLock& lock,
                                                              std::string_view sessionID) {
  QUARVEL_TRY_ASSIGN(auto light, s.readSessionWithoutLogEntriesLocked(lock, sessionID));
  QUARVEL_TRY_ASSIGN(auto meta,
                     readOrRebuildSessionRuntimeMetaSidecarLocked(s, lock, sessionID, light));
  sideDomainRecord out{std::move(light), meta.Counts};
  applyRuntimeMetaSidecarToProjection(out.Record.Projection, meta);
  // The count comes from the metadata because the rows were not loaded and cannot be counted here.
  out.Record.Summary.EntryCount = meta.Counts.LogEntryCount;
  return out;
}

// Changes one number and writes the rest of the metadata back as read. It uses the plain reader,
// so a missing file is returned as an error and not rebuilt.
Status updateRuntimeMetaCountLocked(FileStore& s, const StoreLock& lock, std::string_view sessionID,
                                    int64_t logEntryCount) {
  QUARVEL_TRY_ASSIGN(auto meta, readSessionRuntimeMetaSidecarLocked(s, lock, sessionID));
  meta.Counts.LogEntryCount = logEntryCount;
  return writeSideFile(s, lock, sessionID, meta, kRuntimeMetaFile);
}

}  // namespace quarvel::data
