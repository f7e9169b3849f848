// The log-entries file (a header line, then one compact JSON row per line) and its byte-offset
// index; the legacy single-object layout and its conversion.

#include <fmt/format.h>

#include "data/file_store.h"
#include "data/store_recovery.h"
#include "logx/logx.h"
#include "util/json.h"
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

constexpr size_t kLineBufferSize = 4096;
constexpr size_t kMaxKeptWriteBuffer = 16u << 20;
// Bytes of encoded rows handed to the file at a time: small enough to stay in the cache between
// the encoder and the kernel's copy into the file.
constexpr size_t kWriteChunk = 256u << 10;

std::string trimmedID(std::string_view id) {
  return std::string(util::TrimSpace(id));
}

Error sidecarMissing(std::string_view sessionID, Error cause) {
  return Wrap(fmt::format("session log entries sidecar missing for {}", sessionID),
              std::move(cause));
}

// Opens the log-entries file: missing gives the sidecar-missing error (still not-exist), any
// other failure the label's error.
Result<std::unique_ptr<platform::File>> openLogEntries(platform::FileSystem& fs,
                                                       const Result<std::string>& path,
                                                       std::string_view sessionID,
                                                       platform::OpenMode mode,
                                                       std::string_view label) {
  auto file =
      path ? fs.Open(*path, mode) : Result<std::unique_ptr<platform::File>>(Fail(path.error()));
  if (file) return file;
  if (util::IsNotExist(file.error())) return Fail(sidecarMissing(sessionID, file.error()));
  return Fail(Wrap(label, file.error()));
}

Error endedAtRow(int64_t row, int64_t before) {
  return Error(
      fmt::format("session log entries sidecar ended at row {} before expected {}", row, before));
}

std::string encodeHeader(std::string_view sessionID, int64_t count) {
  sessionLogEntriesSidecarHeader h;
  h.Version = sessionLogEntriesSidecarVersion;
  h.SessionID = trimmedID(sessionID);
  h.EntryCount = count;
  return util::json::Encode(h);
}

// Reads and checks the header line from an open log-entries file; returns the header and the
// line's length in bytes, line feed included.
Result<std::pair<sessionLogEntriesSidecarHeader, size_t>> readHeaderLine(
    LineReader& reader, std::string_view sessionID) {
  auto line = reader.ReadLine();
  if (!line) return Fail(Wrap("read session log entries sidecar header", line.error()));
  if (line->empty() || line->back() != '\n')
    return Fail(Wrap("read session log entries sidecar header", Error::Of(util::kErrEOF)));
  sessionLogEntriesSidecarHeader header;
  if (auto st = util::json::DecodeInto(util::TrimSpace(*line), header); !st)
    return Fail(Wrap("decode session log entries sidecar header", st.error()));
  QUARVEL_TRY(validateSessionLogEntriesHeader(sessionID, header));
  return std::pair{header, line->size()};
}

// How an index that passed its own checks fits the log-entries file beside it. A process killed
// between the two renames of a full write, or inside an append, can leave an index that
// decodes but describes another version of the file: another row count in the header, or the
// same count with the old offsets. Mismatch is empty when the index fits: the header counts
// the same rows, row 0 starts right after the header and the last row ends where the file
// ends. CutShort: the file ends before the rows the index counts do (the last row starts at or
// after the end of the file, or runs into it without its line feed).
struct logFileFit {
  std::string Mismatch;
  bool CountsAgree = true;
  bool CutShort = false;
  platform::FileIdentity Identity;
};

Result<logFileFit> fitOfLogFile(platform::FileSystem& fs, const Result<std::string>& path,
                                std::string_view sessionID, const sessionLogEntriesIndex& index) {
  QUARVEL_TRY_ASSIGN(auto file, openLogEntries(fs, path, sessionID, platform::OpenMode::kRead,
                                               "read session log entries sidecar"));
  platform::File& f = *file;
  struct closer {
    platform::File& f;
    ~closer() { (void)f.Close(); }
  } closeOnReturn{f};
  LineReader reader(f, kLineBufferSize);
  QUARVEL_TRY_ASSIGN(auto header, readHeaderLine(reader, sessionID));
  auto info = f.Stat();
  if (!info) return Fail(Wrap("read session log entries sidecar", info.error()));
  logFileFit fit{{}, true, false, info->Identity()};
  const int64_t headerEnd = static_cast<int64_t>(header.second);
  if (header.first.EntryCount != index.EntryCount) {
    fit.Mismatch =
        fmt::format("session log entries sidecar count mismatch: header count {}, index count {}",
                    header.first.EntryCount, index.EntryCount);
    fit.CountsAgree = false;
    return fit;
  }
  int64_t rowsEnd = headerEnd;
  if (!index.Offsets.empty()) {
    if (index.Offsets.front() != headerEnd) {
      fit.Mismatch = fmt::format(
          "session log entries index does not fit its sidecar: row 0 starts at {}, the header "
          "ends at {}",
          index.Offsets.front(), headerEnd);
      return fit;
    }
    // The last row must start a line (the byte before it is a line feed) and end the file.
    const int64_t last = index.Offsets.back();
    if (last >= info->Size) {
      fit.Mismatch = fmt::format(
          "session log entries index does not fit its sidecar: row {} starts at {}, the file "
          "ends at {}",
          index.EntryCount - 1, last, info->Size);
      fit.CutShort = true;
      return fit;
    }
    if (auto pos = f.Seek(last - 1, platform::Whence::kStart); !pos)
      return Fail(Wrap("seek session log entries sidecar", pos.error()));
    LineReader rowReader(f, kLineBufferSize);
    auto before = rowReader.ReadLine();
    if (!before)
      return Fail(Wrap(fmt::format("read session log entries sidecar row {}", index.EntryCount - 1),
                       before.error()));
    if (*before != "\n") {
      fit.Mismatch = fmt::format(
          "session log entries index does not fit its sidecar: row {} at {} does not start a line",
          index.EntryCount - 1, last);
      return fit;
    }
    auto line = rowReader.ReadLine();
    if (!line)
      return Fail(Wrap(fmt::format("read session log entries sidecar row {}", index.EntryCount - 1),
                       line.error()));
    rowsEnd =
        (!line->empty() && line->back() == '\n') ? last + static_cast<int64_t>(line->size()) : -1;
  }
  fit.CutShort = rowsEnd < 0;
  if (rowsEnd != info->Size)
    fit.Mismatch = fmt::format(
        "session log entries index does not fit its sidecar: its rows end at {}, the file at {}",
        rowsEnd < 0 ? std::string("no line feed") : std::to_string(rowsEnd), info->Size);
  return fit;
}

}  // namespace

// ---- Checks
// --------------------------------------------------------------------------------------

Status validateSessionLogEntriesHeader(std::string_view sessionID,
                                       const sessionLogEntriesSidecarHeader& header) {
  if (header.Version != sessionLogEntriesSidecarVersion)
    return Fail(fmt::format("unsupported session log entries sidecar version: {}", header.Version));
  if (util::TrimSpace(header.SessionID) != util::TrimSpace(sessionID))
    return Fail(fmt::format("session log entries sidecar belongs to {}, not {}",
                            util::TrimSpace(header.SessionID), util::TrimSpace(sessionID)));
  return Ok();
}

Status validateSessionLogEntriesIndex(std::string_view sessionID,
                                      const sessionLogEntriesIndex& index) {
  if (index.Version != sessionLogEntriesSidecarVersion)
    return Fail(fmt::format("unsupported session log entries index version: {}", index.Version));
  if (util::TrimSpace(index.SessionID) != util::TrimSpace(sessionID))
    return Fail(fmt::format("session log entries index belongs to {}, not {}",
                            util::TrimSpace(index.SessionID), util::TrimSpace(sessionID)));
  if (index.EntryCount < 0)
    return Fail(fmt::format("session log entries index has negative count: {}", index.EntryCount));
  if (index.EntryCount != static_cast<int64_t>(index.Offsets.size()))
    return Fail(
        fmt::format("session log entries index count mismatch: got {} offsets, index count {}",
                    index.Offsets.size(), index.EntryCount));
  int64_t previous = -1;
  for (size_t i = 0; i < index.Offsets.size(); ++i) {
    int64_t off = index.Offsets[i];
    if (off < 0)
      return Fail(fmt::format("session log entries index offset {} is negative: {}", i, off));
    if (off <= previous)
      return Fail(fmt::format("session log entries index offset {} is not increasing: {} <= {}", i,
                              off, previous));
    previous = off;
  }
  return Ok();
}

Status FileStore::validateSessionLogEntriesHeaderCountLocked(const StoreLock& lock,
                                                             std::string_view sessionID,
                                                             int64_t expectedCount) {
  QUARVEL_TRY_ASSIGN(auto header, readSessionLogEntriesHeaderLocked(lock, sessionID));
  if (header.EntryCount != expectedCount)
    return Fail(
        fmt::format("session log entries sidecar count mismatch: header count {}, index count {}",
                    header.EntryCount, expectedCount));
  return Ok();
}

// ---- Full write
// ----------------------------------------------------------------------------------

Status FileStore::writeSessionLogEntriesLocked(const StoreLock& lock, std::string_view sessionID,
                                               const std::vector<SnapshotLogEntry>& input) {
  std::string id = trimmedID(sessionID);
  if (id.empty()) return Fail("session id is required");
  auto logPath = sessionFile(sessionID, ".log_entries.json");
  auto indexPath = sessionFile(sessionID, ".log_entries.idx.json");
  if (!logPath || !indexPath)
    return Fail(Error("session id is not a plain file name: " + util::Quote(sessionID)));
  // Adjacent duplicates are left out as the rows are encoded, without copying any row.
  std::vector<const SnapshotLogEntry*> rows;
  rows.reserve(input.size());
  for (const auto& row : input) {
    if (!rows.empty() && equivalentAdjacentLogEntry(*rows.back(), row)) continue;
    rows.push_back(&row);
  }

  sessionLogEntriesIndex index;
  index.Version = sessionLogEntriesSidecarVersion;
  index.SessionID = id;
  index.EntryCount = static_cast<int64_t>(rows.size());
  index.Offsets.reserve(rows.size());
  // The rows are encoded a chunk at a time and each full chunk is written while it is still in
  // the cache. The buffer is kept between writes (up to a bound) so that a session saved again
  // and again does not fault in fresh pages each time.
  std::string& buf = logWriteBuffer_;
  auto written = replaceFileLocked(lock, *logPath, 0644, [&](platform::File& file) -> Status {
    // Run again when the journal does not take the file.
    // A row is written out in pieces as it is encoded, so a row of any size (the joined lines
    // of a long command) costs no more than one chunk of buffer.
    index.Offsets.clear();
    buf.clear();
    Status failed = Ok();
    util::json::Writer w(buf, kWriteChunk, [&](std::string_view piece) {
      if (!failed) return;
      if (auto st = file.Write(piece); !st) failed = Fail(Wrap("write temp file", st.error()));
    });
    w.Raw(encodeHeader(id, static_cast<int64_t>(rows.size())));
    w.Char('\n');
    for (const auto* row : rows) {
      index.Offsets.push_back(static_cast<int64_t>(w.Count()));
      util::json::Write(w, *row);
      w.Char('\n');
      if (!failed) return failed;
    }
    w.Flush();
    return failed;
  });
  if (buf.capacity() > kMaxKeptWriteBuffer) std::string().swap(buf);
  if (!written) return written;
  if (auto st = replaceFileLocked(lock, *indexPath, util::json::Encode(index), 0644); !st)
    return st;
  // The files' identities are those of the replaced files: taken once they are in place.
  afterReplaceLocked(lock, [this, &lock, id, indexPath = *indexPath, logPath = *logPath,
                            index = std::move(index)] {
    rememberLogIndexLocked(lock, indexPath, logPath, index, true);
    // A change journaled for the replaced file no longer applies.
    dropLogEntriesJournalLocked(lock, id);
  });
  return Ok();
}

void FileStore::rememberLogIndexLocked(const StoreLock& /*lock*/, const std::string& indexPath,
                                       const std::string& logPath,
                                       const sessionLogEntriesIndex& index, bool asWritten) {
  auto identity = fs().Stat(indexPath);
  auto logIdentity = fs().Stat(logPath);
  if (!identity || !logIdentity) {
    logIndexCache_.erase(indexPath);
    return;
  }
  logIndexCache_[indexPath] =
      logIndexCacheEntry{identity->Identity(), logIdentity->Identity(), index, asWritten};
}

// ---- Header
// --------------------------------------------------------------------------------------

Result<sessionLogEntriesSidecarHeader> FileStore::readSessionLogEntriesHeaderLocked(
    const StoreLock& /*lock*/, std::string_view sessionID) {
  QUARVEL_TRY_ASSIGN(
      auto file,
      openLogEntries(fs(), sessionFileOrMissing(sessionID, ".log_entries.json"), sessionID,
                     platform::OpenMode::kRead, "read session log entries sidecar"));
  LineReader reader(*file, kLineBufferSize);
  auto header = readHeaderLine(reader, sessionID);
  (void)file->Close();
  if (!header) return Fail(header.error());
  return header->first;
}

// Rewrites the header line; returns the new header line's length minus the old one's. The rows
// are copied by the kernel into the new file, never through this process.
static Result<int64_t> rewriteHeader(platform::FileSystem& fs, const std::string& path,
                                     std::string_view sessionID, int64_t entryCount) {
  QUARVEL_TRY_ASSIGN(auto in,
                     openLogEntries(fs, path, sessionID, platform::OpenMode::kRead,
                                    "open session log entries sidecar for header rewrite"));
  LineReader reader(*in, kLineBufferSize);
  QUARVEL_TRY_ASSIGN(auto old, readHeaderLine(reader, sessionID));
  auto info = in->Stat();
  if (!info) return Fail(Wrap("read session log entries sidecar", info.error()));
  const int64_t bodyStart = static_cast<int64_t>(old.second);
  const int64_t bodyEnd = info->Size;
  const std::string header = encodeHeader(sessionID, entryCount);

  platform::AtomicWriteOptions opts{.Mode = 0644, .CreateParents = false};
  opts.Labels.Create = "create temp log entries sidecar";
  opts.Labels.Chmod = "chmod temp log entries sidecar";
  opts.Labels.Close = "close temp log entries sidecar";
  opts.Labels.Rename = "replace session log entries sidecar";
  auto st = platform::WriteFileAtomicWith(fs, path, opts, [&](platform::File& out) -> Status {
    if (auto w = out.Write(header); !w)
      return Fail(Wrap("write session log entries sidecar header", w.error()));
    if (auto w = out.Write("\n"); !w)
      return Fail(Wrap("write session log entries sidecar newline", w.error()));
    if (bodyEnd > bodyStart) {
      if (auto c = out.CopyFrom(*in, bodyStart, bodyEnd - bodyStart); !c)
        return Fail(Wrap("copy session log entries sidecar body", c.error()));
    }
    return Ok();
  });
  (void)in->Close();
  if (!st) return Fail(st.error());
  return static_cast<int64_t>(header.size() + 1) - bodyStart;
}

Status FileStore::rewriteSessionLogEntriesHeaderLocked(const StoreLock& lock,
                                                       std::string_view sessionID,
                                                       int64_t entryCount) {
  auto path = sessionFileOrMissing(sessionID, ".log_entries.json");
  if (!path) return Fail(sidecarMissing(sessionID, path.error()));
  if (auto st = beforeDirectWriteLocked(lock, {*path}); !st) return st;
  QUARVEL_TRY(rewriteHeader(fs(), *path, sessionID, entryCount));
  return Ok();
}

// ---- Tail changes
// ------------------------------------------------------------------------------------

namespace {

size_t decimalLength(int64_t v) {
  size_t n = v < 0 ? 2 : 1;
  for (uint64_t x = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); x >= 10;
       x /= 10)
    ++n;
  return n;
}

// The index's text up to and including the "[" that opens its offsets, for count rows; empty
// when the encoder does not write the index in that shape.
std::string indexPrefix(std::string_view sessionID, int64_t count) {
  sessionLogEntriesIndex index;
  index.Version = sessionLogEntriesSidecarVersion;
  index.SessionID = trimmedID(sessionID);
  index.EntryCount = count;
  std::string text = util::json::Encode(index);
  if (!text.ends_with("[]}")) return {};
  text.resize(text.size() - 2);
  return text;
}

// Writes tail at offset at, cuts the file right after it and writes head over its first bytes
// (head keeps the length of what it covers), then flushes the file.
Status patchFile(platform::FileSystem& fs, const std::string& path, std::string_view head,
                 int64_t at, std::string_view tail, std::string_view label) {
  auto file = fs.Open(path, platform::OpenMode::kReadWrite);
  if (!file) return Fail(Wrap(label, file.error()));
  platform::File& f = **file;
  auto step = [&]() -> Status {
    QUARVEL_TRY(f.Seek(at, platform::Whence::kStart));
    QUARVEL_TRY(f.Write(tail));
    if (auto st = f.Truncate(at + static_cast<int64_t>(tail.size())); !st) return st;
    QUARVEL_TRY(f.Seek(0, platform::Whence::kStart));
    QUARVEL_TRY(f.Write(head));
    return f.Sync();
  }();
  auto closed = f.Close();
  if (!step) return Fail(Wrap(label, step.error()));
  if (!closed) return Fail(Wrap(label, closed.error()));
  return Ok();
}

}  // namespace

std::optional<std::string> FileStore::sessionLogEntriesJournalPath(std::string_view id) const {
  if (!IsPlainSessionFileName(id)) return std::nullopt;
  std::string name = ".";
  name.append(id);
  name.append(".log_entries.tail");
  return platform::JoinPath(baseDir_, name);
}

Result<bool> FileStore::writeSessionLogEntriesTailLocked(const StoreLock& lock,
                                                         std::string_view sessionID, int64_t keep,
                                                         std::span<const SnapshotLogEntry> tail) {
  const std::string id = trimmedID(sessionID);
  auto logPath = sessionFile(sessionID, ".log_entries.json");
  auto indexPath = sessionFile(sessionID, ".log_entries.idx.json");
  auto journalPath = sessionLogEntriesJournalPath(sessionID);
  if (id.empty() || !logPath || !indexPath || !journalPath || keep < 0) return false;
  QUARVEL_TRY(settleLogEntriesJournalLocked(lock, sessionID));
  // A file replaced within this operation is not on the disk yet.
  if (writeBatch_) {
    for (const auto& staged : writeBatch_->Paths())
      if (staged == *logPath || staged == *indexPath) return false;
  }
  if (journalChanges_) {
    const std::string logName = platform::BaseOf(*logPath),
                      indexName = platform::BaseOf(*indexPath);
    for (const auto& c : *journalChanges_)
      if (c.Name == logName || c.Name == indexName) return false;
  }
  // Both files as this store last wrote or checked them: the offsets are those of the file,
  // the last row ends where the file ends, and the index's text is the index encoded.
  auto cached = logIndexCache_.find(*indexPath);
  if (cached == logIndexCache_.end()) return false;
  auto indexInfo = fs().Stat(*indexPath);
  auto logInfo = fs().Stat(*logPath);
  if (!indexInfo || !logInfo || !(indexInfo->Identity() == cached->second.Identity) ||
      !(logInfo->Identity() == cached->second.LogIdentity))
    return false;
  const std::vector<int64_t>& offsets = cached->second.Index.Offsets;
  const int64_t total = cached->second.Index.EntryCount;
  if (keep > total || total != static_cast<int64_t>(offsets.size())) return false;
  const int64_t count = keep + static_cast<int64_t>(tail.size());
  if (keep == total && tail.empty()) return true;
  const std::string header = encodeHeader(id, count) + "\n";
  if (header.size() != encodeHeader(id, total).size() + 1) return false;
  const std::string prefix = indexPrefix(id, count);
  if (prefix.empty() || prefix.size() != indexPrefix(id, total).size()) return false;

  const int64_t from = keep < total ? offsets[static_cast<size_t>(keep)] : logInfo->Size;
  // A journaled save takes changes up to a bound; a longer one (a row grown by many lines) is
  // measured before it is encoded, so it is not built in memory only to be dropped.
  if (journalChanges_) {
    size_t size = 0;
    for (const auto& row : tail) {
      size += util::json::EncodedSize(row) + 1;
      if (size > kJournalInPlaceLimit) return false;
    }
  }
  auto change = std::make_shared<std::string>();
  std::vector<int64_t> added;
  added.reserve(tail.size());
  for (const auto& row : tail) {
    added.push_back(from + static_cast<int64_t>(change->size()));
    util::json::EncodeTo(*change, row);
    change->push_back('\n');
  }
  // The index keeps its text up to the last kept offset; the rest is written again.
  int64_t indexFrom = static_cast<int64_t>(prefix.size());
  if (keep > 0) {
    indexFrom = indexInfo->Size - 2;
    for (int64_t j = keep; j < total; ++j)
      indexFrom -= static_cast<int64_t>(decimalLength(offsets[static_cast<size_t>(j)]) + 1);
  }
  std::string indexTail;
  indexTail.reserve(added.size() * 8 + 2);
  for (size_t i = 0; i < added.size(); ++i) {
    if (i > 0 || keep > 0) indexTail.push_back(',');
    indexTail.append(std::to_string(added[i]));
  }
  indexTail.append("]}");

  // In a journaled save both changes go to the save journal's record; the cached index follows
  // once they are made.
  if (journalChanges_ && change->size() > kJournalInPlaceLimit) return false;
  if (journalChanges_) {
    journalInPlaceLocked(lock, *logPath, from, header, *change);
    journalInPlaceLocked(lock, *indexPath, indexFrom, prefix, indexTail);
    afterReplaceLocked(lock, [this, logPath = *logPath, indexPath = *indexPath,
                              added = std::move(added), keep, count] {
      auto entry = logIndexCache_.find(indexPath);
      if (entry == logIndexCache_.end()) return;
      auto indexInfo = fs().Stat(indexPath);
      auto logInfo = fs().Stat(logPath);
      if (!indexInfo || !logInfo) {
        logIndexCache_.erase(entry);
        return;
      }
      auto& index = entry->second.Index;
      index.EntryCount = count;
      index.Offsets.resize(static_cast<size_t>(keep));
      index.Offsets.insert(index.Offsets.end(), added.begin(), added.end());
      entry->second.Identity = indexInfo->Identity();
      entry->second.LogIdentity = logInfo->Identity();
    });
    return true;
  }
  QUARVEL_TRY(beforeDirectWriteLocked(lock, {*logPath, *indexPath}));

  logEntriesTailJournal journal;
  journal.Version = sessionLogEntriesSidecarVersion;
  journal.SessionID = id;
  journal.Device = logInfo->Identity().Device;
  journal.Inode = logInfo->Identity().Inode;
  journal.From = from;
  journal.EntryCount = count;
  journal.TailLength = static_cast<int64_t>(change->size());
  const std::string journalHead = util::json::Encode(journal) + "\n";
  auto fill = [&](platform::File& f) -> Status {
    if (auto st = f.Write(journalHead); !st) return Fail(Wrap("write temp file", st.error()));
    if (auto st = f.Write(*change); !st) return Fail(Wrap("write temp file", st.error()));
    return Ok();
  };
  // The journal is the log-entries file's change: its steps carry the file's labels.
  platform::AtomicWriteOptions opts{.Mode = 0644, .CreateParents = false};
  opts.Labels.Create = "create temp log entries sidecar";
  opts.Labels.Chmod = "chmod temp log entries sidecar";
  opts.Labels.Close = "close temp log entries sidecar";
  opts.Labels.Rename = "replace session log entries sidecar";
  if (writeBatch_) {
    QUARVEL_TRY(writeBatch_->Add(*journalPath, opts, fill));
  } else if (auto st = platform::WriteFileAtomicWith(fs(), *journalPath, opts, fill); !st) {
    return Fail(st.error());
  }
  journalSettled_.erase(id);

  // Committed: the journal holds the new end. Making it in place can only fail on an I/O
  // error; the journal then stays and the next read of the session finishes the change.
  afterReplaceLocked(lock, [this, &lock, id, logPath = *logPath, indexPath = *indexPath,
                            journalPath = *journalPath, header, prefix, from, indexFrom,
                            change = std::move(change), indexTail = std::move(indexTail),
                            added = std::move(added), keep, count] {
    writtenFiles_.erase(logPath);
    writtenFiles_.erase(indexPath);
    forgetDecodedFileLocked(lock, logPath);
    forgetDecodedFileLocked(lock, indexPath);
    auto st = patchFile(fs(), logPath, header, from, *change, "write session log entries tail");
    if (st)
      st = patchFile(fs(), indexPath, prefix, indexFrom, indexTail,
                     "write session log entries index tail");
    if (st) st = fs().Remove(journalPath);
    auto entry = logIndexCache_.find(indexPath);
    if (!st || entry == logIndexCache_.end()) {
      if (!st)
        logx::Warn("store", "session {} log entries: change left to its journal: {}", id,
                   st.error().Message());
      logIndexCache_.erase(indexPath);
      return;
    }
    journalSettled_.insert(id);
    auto& index = entry->second.Index;
    index.EntryCount = count;
    index.Offsets.resize(static_cast<size_t>(keep));
    index.Offsets.insert(index.Offsets.end(), added.begin(), added.end());
    auto indexInfo = fs().Stat(indexPath);
    auto logInfo = fs().Stat(logPath);
    if (!indexInfo || !logInfo) {
      logIndexCache_.erase(entry);
      return;
    }
    entry->second.Identity = indexInfo->Identity();
    entry->second.LogIdentity = logInfo->Identity();
  });
  return true;
}

Status FileStore::settleLogEntriesJournalLocked(const StoreLock& lock, std::string_view sessionID) {
  const std::string id = trimmedID(sessionID);
  if (journalSettled_.contains(id)) return Ok();
  auto journalPath = sessionLogEntriesJournalPath(sessionID);
  auto logPath = sessionFile(sessionID, ".log_entries.json");
  auto indexPath = sessionFile(sessionID, ".log_entries.idx.json");
  if (!journalPath || !logPath || !indexPath) return Ok();
  auto data = fs().ReadFile(*journalPath);
  if (!data) {
    if (!util::IsNotExist(data.error()))
      return Fail(Wrap("read session log entries journal", data.error()));
    journalSettled_.insert(id);
    return Ok();
  }
  auto drop = [&](std::string_view why) -> Status {
    if (auto st = fs().Remove(*journalPath); !st && !util::IsNotExist(st.error()))
      return Fail(Wrap("remove session log entries journal", st.error()));
    logx::Warn("store", "session {} log entries: dropped a journal that {}", id, why);
    journalSettled_.insert(id);
    return Ok();
  };
  // The journal is put in place whole, so one that does not read as a journal of this session
  // and of the file beside it is not a change to make.
  const size_t eol = data->find('\n');
  logEntriesTailJournal journal;
  if (eol == std::string::npos ||
      !util::json::DecodeInto(std::string_view(*data).substr(0, eol), journal) ||
      journal.Version != sessionLogEntriesSidecarVersion || journal.SessionID != id ||
      journal.TailLength != static_cast<int64_t>(data->size() - eol - 1) || journal.From < 0)
    return drop("does not decode");
  const std::string_view change = std::string_view(*data).substr(eol + 1);
  auto logInfo = fs().Stat(*logPath);
  if (!logInfo) {
    if (util::IsNotExist(logInfo.error())) return drop("has no log-entries file");
    return Fail(Wrap("read session log entries sidecar", logInfo.error()));
  }
  if (logInfo->Identity().Device != journal.Device || logInfo->Identity().Inode != journal.Inode)
    return drop("belongs to a replaced file");
  const std::string header = encodeHeader(id, journal.EntryCount) + "\n";
  {
    auto in = fs().Open(*logPath, platform::OpenMode::kRead);
    if (!in) return Fail(Wrap("read session log entries sidecar", in.error()));
    LineReader reader(**in, kLineBufferSize);
    auto old = readHeaderLine(reader, sessionID);
    (void)(*in)->Close();
    if (!old) return Fail(old.error());
    if (old->second != header.size() || journal.From < static_cast<int64_t>(header.size()) ||
        journal.From > logInfo->Size)
      return drop("does not fit the log-entries file");
  }
  if (auto st = beforeDirectWriteLocked(lock, {*logPath, *indexPath}); !st) return st;
  if (auto st =
          patchFile(fs(), *logPath, header, journal.From, change, "write session log entries tail");
      !st)
    return st;
  // The index is made again from the file's rows (their line starts).
  auto text = fs().ReadFile(*logPath);
  if (!text) return Fail(Wrap("read session log entries sidecar", text.error()));
  sessionLogEntriesIndex index;
  index.Version = sessionLogEntriesSidecarVersion;
  index.SessionID = id;
  for (size_t pos = header.size(); pos < text->size();) {
    index.Offsets.push_back(static_cast<int64_t>(pos));
    const size_t end = text->find('\n', pos);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  index.EntryCount = static_cast<int64_t>(index.Offsets.size());
  if (index.EntryCount != journal.EntryCount || text->back() != '\n')
    return Fail(fmt::format("session log entries journal of {} left {} rows, its header counts {}",
                            id, index.EntryCount, journal.EntryCount));
  if (auto st = writeJSONFileAtomic(fs(), *indexPath, util::json::Encode(index), 0644); !st)
    return st;
  logIndexCache_.erase(*indexPath);
  writtenFiles_.erase(*logPath);
  writtenFiles_.erase(*indexPath);
  forgetDecodedFileLocked(lock, *logPath);
  forgetDecodedFileLocked(lock, *indexPath);
  if (auto st = fs().Remove(*journalPath); !st && !util::IsNotExist(st.error()))
    return Fail(Wrap("remove session log entries journal", st.error()));
  journalSettled_.insert(id);
  logx::Warn("store", "session {} log entries: finished an interrupted change ({} rows)", id,
             journal.EntryCount);
  return Ok();
}

void FileStore::dropLogEntriesJournalLocked(const StoreLock& /*lock*/, std::string_view sessionID) {
  const std::string id = trimmedID(sessionID);
  if (journalSettled_.contains(id)) return;
  if (auto path = sessionLogEntriesJournalPath(sessionID)) {
    auto st = fs().Remove(*path);
    if (!st && !util::IsNotExist(st.error())) return;
  }
  journalSettled_.insert(id);
}

// ---- Append
// --------------------------------------------------------------------------------------

std::vector<SnapshotLogEntry> dedupeAppendLogEntries(
    const std::optional<SnapshotLogEntry>& previous, std::vector<SnapshotLogEntry> rows) {
  if (rows.empty()) return {};
  rows = dedupeAdjacentLogEntries(std::move(rows));
  std::vector<SnapshotLogEntry> out;
  const SnapshotLogEntry* prev = previous ? &*previous : nullptr;
  for (auto& row : rows) {
    if (prev && equivalentAdjacentLogEntry(*prev, row)) continue;
    out.push_back(std::move(row));
    prev = &out.back();
  }
  return out;
}

Status FileStore::appendSessionLogEntriesLocked(const StoreLock& lock, std::string_view sessionID,
                                                const std::vector<SnapshotLogEntry>& rows,
                                                const sessionLogEntriesIndex& index) {
  std::string id = trimmedID(sessionID);
  if (id.empty()) return Fail("session id is required");
  if (rows.empty()) return Ok();
  if (auto st = beforeDirectWriteLocked(lock, {sessionLogEntriesPath(sessionID).value_or(""),
                                               sessionLogEntriesIndexPath(sessionID).value_or("")});
      !st)
    return st;
  // The rows the index counts, as this store last wrote or checked the files: the new rows are
  // committed through a journal and written in place, without copying the file.
  if (auto it = logIndexCache_.find(sessionLogEntriesIndexPath(sessionID).value_or(""));
      it != logIndexCache_.end() && it->second.Index.EntryCount == index.EntryCount &&
      it->second.Index.Offsets.size() == index.Offsets.size() &&
      (index.Offsets.empty() || (it->second.Index.Offsets.front() == index.Offsets.front() &&
                                 it->second.Index.Offsets.back() == index.Offsets.back()))) {
    QUARVEL_TRY_ASSIGN(auto appended,
                       writeSessionLogEntriesTailLocked(lock, sessionID, index.EntryCount, rows));
    if (appended) return Ok();
  }
  auto path = sessionFileOrMissing(sessionID, ".log_entries.json");
  auto indexPath = sessionFile(sessionID, ".log_entries.idx.json");
  QUARVEL_TRY_ASSIGN(auto out,
                     openLogEntries(fs(), path, sessionID, platform::OpenMode::kAppendExisting,
                                    "open session log entries sidecar for append"));
  platform::File& file = *out;

  // Where the rows the index counts end. Rows left behind that point by an interrupted append
  // were never counted; they are cut off so that the new rows follow the counted ones directly
  // and every offset keeps pointing at its own row.
  int64_t countedEnd = 0;
  {
    auto in = fs().Open(*path, platform::OpenMode::kRead);
    if (!in) return Fail(Wrap("read session log entries sidecar", in.error()));
    LineReader reader(**in, kLineBufferSize);
    QUARVEL_TRY_ASSIGN(auto header, readHeaderLine(reader, sessionID));
    countedEnd = static_cast<int64_t>(header.second);
    if (!index.Offsets.empty()) {
      const int64_t last = index.Offsets.back();
      const int64_t count = static_cast<int64_t>(index.Offsets.size());
      auto pos = (*in)->Seek(last, platform::Whence::kStart);
      if (!pos) return Fail(Wrap("seek session log entries sidecar", pos.error()));
      LineReader rowReader(**in, kLineBufferSize);
      auto line = rowReader.ReadLine();
      if (!line)
        return Fail(
            Wrap(fmt::format("read session log entries sidecar row {}", count - 1), line.error()));
      if (line->empty() || line->back() != '\n' || util::TrimSpace(*line).empty())
        return Fail(endedAtRow(count - 1, count));
      countedEnd = last + static_cast<int64_t>(line->size());
    }
    (void)(*in)->Close();
  }
  auto end = file.Seek(0, platform::Whence::kEnd);
  if (!end) return Fail(Wrap("seek session log entries sidecar for append", end.error()));
  if (*end > countedEnd) {
    logx::Warn(
        "store",
        "session {} log entries: dropping {} bytes after row {} left by an unfinished append", id,
        *end - countedEnd, index.Offsets.size());
    if (auto st = file.Truncate(countedEnd); !st)
      return Fail(Wrap("truncate session log entries sidecar for append", st.error()));
    *end = countedEnd;
  }

  std::vector<int64_t> offsets = index.Offsets;
  offsets.reserve(offsets.size() + rows.size());
  int64_t pos = *end;
  std::string line;
  for (size_t i = 0; i < rows.size(); ++i) {
    line.clear();
    util::json::EncodeTo(line, rows[i]);
    line.push_back('\n');
    offsets.push_back(pos);
    if (auto st = file.Write(line); !st)
      return Fail(Wrap(fmt::format("append session log entry row {}", i), st.error()));
    pos += static_cast<int64_t>(line.size());
  }
  (void)file.Close();

  const int64_t newCount = index.EntryCount + static_cast<int64_t>(rows.size());
  QUARVEL_TRY_ASSIGN(auto delta, rewriteHeader(fs(), *path, sessionID, newCount));

  sessionLogEntriesIndex next;
  next.Version = sessionLogEntriesSidecarVersion;
  next.SessionID = id;
  next.EntryCount = newCount;
  next.Offsets = std::move(offsets);
  if (delta != 0)
    for (auto& off : next.Offsets) off += delta;
  if (auto st = writeJSONFileAtomic(fs(), *indexPath, util::json::Encode(next), 0644); !st)
    return st;
  // The rows before the appended ones are as the file held them, checked or not.
  rememberLogIndexLocked(lock, *indexPath, *path, next, false);
  return Ok();
}

// ---- Index and legacy reads
// ----------------------------------------------------------------------

Result<std::vector<SnapshotLogEntry>> FileStore::readLegacySessionLogEntriesSidecarLocked(
    const StoreLock& /*lock*/, std::string_view sessionID) {
  auto path = sessionFileOrMissing(sessionID, ".log_entries.json");
  auto data = path ? fs().ReadFile(*path) : Result<std::string>(Fail(path.error()));
  if (!data) {
    if (util::IsNotExist(data.error())) return Fail(data.error());
    return Fail(Wrap("read session log entries sidecar", data.error()));
  }
  std::string_view content = util::TrimSpace(*data);
  if (content.empty()) return Fail("session log entries sidecar is empty");
  if (content.front() != '{')
    return Fail(Error("session log entries sidecar is not a single object", &util::kErrNotExist));
  sessionLogEntriesSidecar legacy;
  if (auto st = util::json::DecodeInto(content, legacy); !st)
    return Fail(Wrap("decode legacy session log entries sidecar", st.error()));
  std::string_view owner = util::TrimSpace(legacy.SessionID);
  if (!owner.empty() && owner != util::TrimSpace(sessionID))
    return Fail(fmt::format("session log entries sidecar belongs to {}, not {}", owner,
                            util::TrimSpace(sessionID)));
  auto rows = dedupeAdjacentLogEntries(std::move(legacy.LogEntries));
  if (legacy.EntryCount != 0 && legacy.EntryCount != static_cast<int64_t>(rows.size()))
    return Fail(
        fmt::format("session log entries sidecar count mismatch: got {} entries, sidecar count {}",
                    rows.size(), legacy.EntryCount));
  return rows;
}

Result<sessionLogEntriesIndex> FileStore::readSessionLogEntriesIndexLocked(
    const StoreLock& lock, std::string_view sessionID) {
  QUARVEL_TRY(settleLogEntriesJournalLocked(lock, sessionID));
  auto path = sessionFileOrMissing(sessionID, ".log_entries.idx.json");
  auto logPath = sessionFileOrMissing(sessionID, ".log_entries.json");
  if (path && logPath) {
    auto it = logIndexCache_.find(*path);
    if (it != logIndexCache_.end()) {
      // Checked against the log-entries file when it was cached; both files unchanged since.
      auto identity = fs().Stat(*path);
      auto logIdentity = fs().Stat(*logPath);
      if (identity && logIdentity && identity->Identity() == it->second.Identity &&
          logIdentity->Identity() == it->second.LogIdentity)
        return it->second.Index;
      logIndexCache_.erase(it);
    }
  }
  Result<std::string> data = Fail(path ? Error("") : path.error());
  for (int attempt = 0; path; ++attempt) {
    auto before = fs().Stat(*path);
    data = fs().ReadFile(*path);
    if (!data) break;
    sessionLogEntriesIndex index;
    if (auto st = util::json::DecodeInto(*data, index); !st)
      return Fail(Wrap("decode session log entries index", st.error()));
    QUARVEL_TRY(validateSessionLogEntriesIndex(sessionID, index));
    QUARVEL_TRY_ASSIGN(auto fit, fitOfLogFile(fs(), logPath, sessionID, index));
    if (fit.Mismatch.empty()) {
      auto after = fs().Stat(*path);
      if (before && after && before->Identity() == after->Identity())
        logIndexCache_[*path] = {after->Identity(), fit.Identity, index, false};
      return index;
    }
    // The index describes another version of the file (a process killed between the writes
    // of a full write or of an append): the file's own rows are the truth, as for a missing
    // index.
    if (attempt > 0) return Fail(fit.Mismatch);
    // Rows after the counted ones are dropped only when the header and the index agree on the
    // count; otherwise the header itself may be what is damaged.
    QUARVEL_TRY_ASSIGN(auto rebuilt, rebuildSessionLogEntriesFromFileLocked(
                                         *this, lock, sessionID, fit.Mismatch, fit.CountsAgree));
    // A file cut short inside its counted rows cannot be rebuilt and is left as it is: the rows
    // before the cut are still where the index says (every range read checks each row's
    // offset), and reads that reach the cut fail there.
    if (!rebuilt && fit.CutShort) return index;
    if (!rebuilt) return Fail(fit.Mismatch);
  }
  if (!util::IsNotExist(data.error()))
    return Fail(Wrap("read session log entries index", data.error()));

  QUARVEL_TRY_ASSIGN(auto legacy, readLegacySessionLogEntriesSidecarLocked(lock, sessionID));
  QUARVEL_TRY(writeSessionLogEntriesLocked(lock, sessionID, legacy));

  auto rebuilt = fs().ReadFile(*path);
  if (!rebuilt) return Fail(Wrap("read rebuilt session log entries index", rebuilt.error()));
  sessionLogEntriesIndex index;
  if (auto st = util::json::DecodeInto(*rebuilt, index); !st)
    return Fail(Wrap("decode rebuilt session log entries index", st.error()));
  QUARVEL_TRY(validateSessionLogEntriesIndex(sessionID, index));
  return index;
}

// ---- Range, all, window, last row
// ----------------------------------------------------------------

Result<std::vector<SnapshotLogEntry>> FileStore::readSessionLogEntriesRangeLocked(
    const StoreLock& /*lock*/, std::string_view sessionID, const std::vector<int64_t>& offsets,
    int64_t start, int64_t before, bool* asWritten) {
  if (asWritten) *asWritten = true;
  std::string encoded;
  const int64_t total = static_cast<int64_t>(offsets.size());
  if (start < 0 || before < start || before > total)
    return Fail(fmt::format("invalid session log entries window: start={} before={} total={}",
                            start, before, total));
  if (start == before) return std::vector<SnapshotLogEntry>{};
  QUARVEL_TRY_ASSIGN(
      auto file,
      openLogEntries(fs(), sessionFileOrMissing(sessionID, ".log_entries.json"), sessionID,
                     platform::OpenMode::kRead, "read session log entries sidecar"));
  platform::File& f = *file;
  {
    LineReader headerReader(f, kLineBufferSize);
    if (auto header = readHeaderLine(headerReader, sessionID); !header) return Fail(header.error());
  }
  int64_t pos = offsets[static_cast<size_t>(start)];
  if (auto s = f.Seek(pos, platform::Whence::kStart); !s)
    return Fail(Wrap("seek session log entries sidecar", s.error()));
  LineReader reader(f, kLineBufferSize);
  std::vector<SnapshotLogEntry> rows;
  rows.reserve(static_cast<size_t>(before - start));
  for (int64_t r = start; r < before; ++r) {
    // Each row must begin exactly where the index says; anything else (rows left behind by an
    // unfinished append, a stale index) would hand back the wrong rows.
    const int64_t want = offsets[static_cast<size_t>(r)];
    if (pos != want)
      return Fail(Wrap(
          fmt::format("decode session log entry row {}", r),
          Error(fmt::format("indexed offset {} is not where the row starts ({})", want, pos))));
    auto line = reader.ReadLine();
    if (!line)
      return Fail(Wrap(fmt::format("read session log entries sidecar row {}", r), line.error()));
    if (line->empty() || line->back() != '\n') return Fail(endedAtRow(r, before));
    std::string_view text = util::TrimSpace(*line);
    if (text.empty()) return Fail(endedAtRow(r, before));
    SnapshotLogEntry row;
    if (auto st = util::json::DecodeInto(text, row); !st)
      return Fail(Wrap(fmt::format("decode session log entry row {}", r), st.error()));
    if (asWritten && *asWritten) {
      // A save writes the row's encoding and a line end, nothing else.
      encoded.clear();
      util::json::EncodeTo(encoded, row);
      encoded.push_back('\n');
      *asWritten = encoded == *line;
    }
    rows.push_back(std::move(row));
    pos += static_cast<int64_t>(line->size());
  }
  (void)f.Close();
  return rows;
}

Result<std::vector<SnapshotLogEntry>> FileStore::readAllSessionLogEntriesIfAvailableLocked(
    const StoreLock& lock, std::string_view sessionID, bool* asWritten) {
  QUARVEL_TRY_ASSIGN(auto index, readSessionLogEntriesIndexLocked(lock, sessionID));
  if (!asWritten)
    return readSessionLogEntriesRangeLocked(lock, sessionID, index.Offsets, 0, index.EntryCount);
  // The index read has just matched its cached entry, if it left one, with both files: a file
  // this store wrote whole, or checked before, needs no row checked again.
  auto indexPath = sessionFileOrMissing(sessionID, ".log_entries.idx.json");
  auto cached = indexPath ? logIndexCache_.find(*indexPath) : logIndexCache_.end();
  const bool known = cached != logIndexCache_.end() && cached->second.AsWritten;
  auto rows = readSessionLogEntriesRangeLocked(lock, sessionID, index.Offsets, 0,
                                               index.EntryCount, known ? nullptr : asWritten);
  if (known) {
    *asWritten = true;
  } else if (rows && *asWritten && cached != logIndexCache_.end()) {
    cached->second.AsWritten = true;
  }
  return rows;
}

Result<FileStore::LogEntryWindow> FileStore::readSessionLogEntryWindowLocked(
    const StoreLock& lock, std::string_view sessionID, int64_t before, int64_t limit) {
  for (int attempt = 0;; ++attempt) {
    auto index = readSessionLogEntriesIndexLocked(lock, sessionID);
    if (!index && util::IsNotExist(index.error())) {
      QUARVEL_TRY_ASSIGN(auto record, readSessionFileLocked(lock, sessionID));
      // The stored count, not the one normalisation derives from the (absent) rows.
      const int64_t storedCount = record.Summary.EntryCount;
      SessionRecord normalized = normalizeSessionRecord(std::move(record), clock().Now().UTC());
      if (normalized.Projection.LogEntries.empty() && storedCount > 0)
        return Fail(sidecarMissing(sessionID, index.error()));
      QUARVEL_TRY(writeSessionLocked(lock, normalized));
      index = readSessionLogEntriesIndexLocked(lock, sessionID);
    }
    if (!index) return Fail(index.error());

    const int64_t total = index->EntryCount;
    if (total < 0)
      return Fail(fmt::format("session log entries index has negative count: {}", total));
    if (total != static_cast<int64_t>(index->Offsets.size()))
      return Fail(
          fmt::format("session log entries index count mismatch: got {} offsets, index count {}",
                      index->Offsets.size(), total));
    const int64_t end = (before > 0 && before <= total) ? before : total;
    const int64_t start = (end > 0 && limit > 0 && limit < end) ? end - limit : 0;
    auto rows = readSessionLogEntriesRangeLocked(lock, sessionID, index->Offsets, start, end);
    if (rows) return LogEntryWindow{std::move(*rows), start, total};
    // An index without its log-entries file: rebuild the file from the whole session once.
    if (!util::IsNotExist(rows.error()) || attempt > 0) return Fail(rows.error());
    QUARVEL_TRY_ASSIGN(auto session, readSessionLocked(lock, sessionID));
    QUARVEL_TRY(writeSessionLogEntriesLocked(lock, sessionID, session.Projection.LogEntries));
  }
}

std::optional<SnapshotLogEntry> FileStore::readLastSessionLogEntryLocked(
    const StoreLock& lock, std::string_view sessionID, const sessionLogEntriesIndex& index) {
  if (index.EntryCount <= 0 || index.EntryCount != static_cast<int64_t>(index.Offsets.size()))
    return std::nullopt;
  auto rows = readSessionLogEntriesRangeLocked(lock, sessionID, index.Offsets, index.EntryCount - 1,
                                               index.EntryCount);
  if (!rows || rows->empty()) return std::nullopt;
  return std::move(rows->back());
}

}  // namespace quarvel::data
