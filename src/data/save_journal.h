#pragma once
// The store's save journal: a live save's changes to the session files, written first as one
// record appended to ".saves.journal" in the store folder and flushed once, then made in the files
// themselves without flushing them. The journal is the durable copy of what the files hold since
// its last checkpoint; a checkpoint flushes those files and removes it. After a crash the journal
// is read again and every record in it is made once more, in order; a record cut by the crash (or
// otherwise not whole) ends it and is not made (its save never reported success).
//
// Why making a record again is safe: a record holds, per file, either the file's whole new
// content or a change in place (a fixed-length head written over the file's first bytes, and a
// tail written at an offset and the file cut right after it). The bytes a change keeps (after the
// head, before its offset) are either never changed by any record since the checkpoint, and then
// hold what the checkpoint flushed, or were written by an earlier record, which the replay makes
// again first. Every other write to the store's files makes a checkpoint first, so no record can
// make a file older than a write made outside the journal.
//
// Record layout: one JSON line {"version":1,"check":"<hex>","files":[...]} and then, per file in
// order, its head and its data; check is a 64-bit FNV-1a hash of the encoded files list and the
// bytes after the line.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/fs.h"
#include "util/error.h"
#include "util/json.h"

namespace quarvel::data {

inline constexpr int64_t saveJournalVersion = 1;
inline constexpr std::string_view kSaveJournalName = ".saves.journal";

// One file's change in a record. Name is a plain file name in the store folder.
struct saveJournalChange {
  std::string Name;
  // A change in place: Head over the first bytes, Data at From, the file cut after it. Else
  // Data is the whole new content.
  bool InPlace = false;
  int64_t From = 0;
  int64_t Mode = 0644;
  std::string Head;
  std::string Data;
};

// The record's line.
struct saveJournalFileEntry {
  std::string Name;
  bool InPlace = false;
  int64_t From = 0;
  int64_t Mode = 0;
  int64_t HeadLength = 0;
  int64_t Length = 0;

  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = saveJournalFileEntry;
    return std::tuple{Field("name", &M::Name),
                      Field("inPlace", &M::InPlace, kOmitEmpty),
                      Field("from", &M::From, kOmitEmpty),
                      Field("mode", &M::Mode),
                      Field("headLength", &M::HeadLength, kOmitEmpty),
                      Field("length", &M::Length)};
  }
};

struct saveJournalRecordLine {
  int64_t Version = 0;
  std::string Check;
  std::vector<saveJournalFileEntry> Files;

  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = saveJournalRecordLine;
    return std::tuple{Field("version", &M::Version), Field("check", &M::Check),
                      Field("files", &M::Files)};
  }
};

// The record of one save's changes.
std::string encodeSaveJournalRecord(const std::vector<saveJournalChange>& changes);

// The whole records at the start of a journal's text, in order. cut is set when bytes follow
// them that do not read as a whole record (the end of a record a crash cut).
std::vector<std::vector<saveJournalChange>> decodeSaveJournal(std::string_view text, bool* cut);

// Makes one change in the file dir/change.Name: a new content through a temporary file renamed
// over it, or the change in place. With sync the file is flushed before the rename or after the
// change (the folder is not).
util::Status applySaveJournalChange(platform::FileSystem& fs, const std::string& dir,
                                    const saveJournalChange& change, bool sync);

// A file's content after its changes, in order, starting from content (what the file holds).
// The bytes a change keeps come from content only where no change wrote them, and those bytes no
// record touches, so the result does not depend on how much of the changes content holds.
std::string contentAfter(std::string content, const std::vector<const saveJournalChange*>& changes);

}  // namespace quarvel::data
