/*
 * Turns a save's changes into one checksummed journal record, reads such records back, and carries
 * a change out either on disk or on a string in memory. Encoding and decoding must agree on the
 * byte order and on the hashed text, since both go through the same check function. The disk and
 * in-memory forms must likewise give the same bytes for the same change, so an edit to one needs
 * the matching edit to the other.
 */
#include "data/save_journal.h"

#include <fmt/format.h>

namespace quarvel::data {

using util::Fail;
using util::Ok;
using util::Status;
using util::Wrap;

namespace {

// Takes the running hash, so hashing two pieces in turn equals hashing them joined. The unsigned
// char matters: a sign-extended byte of 0x80 or more would flip the high bits and alter the
// result.
uint64_t fnv1a(uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;

std::string checkOf(const std::vector<saveJournalFileEntry>& files, std::string_view payload) {
  // The decoder encodes its parsed entries again to get this text, so a changed key, key order or
  // omission rule makes existing records fail their check.
  uint64_t h = fnv1a(kFnvOffset, util::json::Encode(files));
  h = fnv1a(h, payload);
  return fmt::format("{:016x}", h);
}

bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

std::string encodeSaveJournalRecord(const std::vector<saveJournalChange>& changes) {
  saveJournalRecordLine line;
  line.Version = saveJournalVersion;
  std::string payload;
  for (const auto& c : changes) {
    line.Files.push_back({c.Name, c.InPlace, c.From, c.Mode, static_cast<int64_t>(c.Head.size()),
                          static_cast<int64_t>(c.Data.size())});
    // Lengths alone separate the pieces, so they may contain newlines. With a head of 4 bytes and
    // data of 10, the next file's head starts at byte 14.
    payload.append(c.Head);
    payload.append(c.Data);
  }
  line.Check = checkOf(line.Files, payload);
  std::string out = util::json::Encode(line);
  out.push_back('\n');
  out.append(payload);
  return out;
}

std::vector<std::vector<saveJournalChange>> decodeSaveJournal(std::string_view text, bool* cut) {
  std::vector<std::vector<saveJournalChange>> out;
  if (cut) *cut = false;
  while (!text.empty()) {
    // Stops at the first bad record but still returns the whole ones before it.
    auto fail = [&] {
      if (cut) *cut = true;
      return out;
    };
    const size_t eol = text.find('\n');
    if (eol == std::string_view::npos) return fail();
    saveJournalRecordLine line;
    if (!util::json::DecodeInto(text.substr(0, eol), line) || line.Version != saveJournalVersion)
      return fail();
    std::string_view rest = text.substr(eol + 1);
    uint64_t need = 0;
    for (const auto& f : line.Files) {
      // Negative lengths must go before the casts below, where -1 would become a huge unsigned
      // value.
      if (f.HeadLength < 0 || f.Length < 0 || f.From < 0 || !plainName(f.Name)) return fail();
      need += static_cast<uint64_t>(f.HeadLength) + static_cast<uint64_t>(f.Length);
    }
    // Needed because substr shortens silently: if 14 bytes are due and 9 remain, the record was
    // cut.
    if (need > rest.size()) return fail();
    const std::string_view payload = rest.substr(0, static_cast<size_t>(need));
    if (checkOf(line.Files, payload) != line.Check) return fail();
    std::vector<saveJournalChange> record;
    size_t at = 0;
    for (const auto& f : line.Files) {
      saveJournalChange c;
      c.Name = f.Name;
      c.InPlace = f.InPlace;
      c.From = f.From;
      c.Mode = f.Mode;
      c.Head = std::string(payload.substr(at, static_cast<size_t>(f.HeadLength)));
      at += static_cast<size_t>(f.HeadLength);
      c.Data = std::string(payload.substr(at, static_cast<size_t>(f.Length)));
      at += static_cast<size_t>(f.Length);
      record.push_back(std::move(c));
    }
    out.push_back(std::move(record));
    text = rest.substr(payload.size());
  }
  return out;
}

std::string contentAfter(std::string content,
                         const std::vector<const saveJournalChange*>& changes) {
  for (const auto* c : changes) {
    if (!c->InPlace) {
      content = c->Data;
      continue;
    }
    // Cuts or pads with zeros to From. For "abcdefgh" with From 4, Data "XY" and Head "12", the
    // steps give "abcd", "abcdXY" and "12cdXY".
    content.resize(static_cast<size_t>(c->From), '\0');
    content.append(c->Data);
    // A head longer than the content replaces all of it and extends it, as writing it to the file
    // would.
    content.replace(0, std::min(c->Head.size(), content.size()), c->Head);
  }
  return content;
}

Status applySaveJournalChange(platform::FileSystem& fs, const std::string& dir,
                              const saveJournalChange& change, bool sync) {
  const std::string path = platform::JoinPath(dir, change.Name);
  if (!change.InPlace) {
    // Created in the target's own folder, so the rename does not cross file systems.
    auto tmp = fs.CreateTemp(dir, platform::TempPrefixFor(path));
    if (!tmp) return Fail(Wrap("create temp file", tmp.error()));
    platform::File& f = *tmp->Stream;
    auto st = [&]() -> Status {
      if (auto w = f.Write(change.Data); !w) return Fail(Wrap("write temp file", w.error()));
      if (auto c = f.Chmod(static_cast<platform::FileMode>(change.Mode)); !c)
        return Fail(Wrap("chmod temp file", c.error()));
      if (sync) {
        // Must precede the rename, or the final name could point at content not yet flushed.
        if (auto s = f.Sync(); !s) return Fail(Wrap("sync temp file", s.error()));
      }
      return Ok();
    }();
    auto closed = f.Close();
    // An earlier error is kept over a failed close, and either one prevents the rename.
    if (st && !closed) st = Fail(Wrap("close temp file", closed.error()));
    if (st) {
      if (auto r = fs.Rename(tmp->Path, path); !r) st = Fail(Wrap("replace file", r.error()));
    }
    if (!st) (void)fs.Remove(tmp->Path);
    return st;
  }
  auto file = fs.Open(path, platform::OpenMode::kReadWrite);
  if (!file) return Fail(Wrap("open " + change.Name, file.error()));
  platform::File& f = **file;
  auto st = [&]() -> Status {
    QUARVEL_TRY(f.Seek(change.From, platform::Whence::kStart));
    QUARVEL_TRY(f.Write(change.Data));
    // Drops what an older, longer tail left behind: From 100 with 20 bytes of data leaves 120.
    if (auto t = f.Truncate(change.From + static_cast<int64_t>(change.Data.size())); !t) return t;
    if (!change.Head.empty()) {
      QUARVEL_TRY(f.Seek(0, platform::Whence::kStart));
      QUARVEL_TRY(f.Write(change.Head));
    }
    if (sync) return f.Sync();
    return Ok();
  }();
  auto closed = f.Close();
  if (!st) return Fail(Wrap("change " + change.Name + " in place", st.error()));
  if (!closed) return Fail(Wrap("change " + change.Name + " in place", closed.error()));
  return Ok();
}

}  // namespace quarvel::data
