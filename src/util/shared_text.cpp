#include "util/shared_text.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <system_error>

#include "util/random.h"
#include "util/task_runner.h"
#include "util/text.h"
#include "util/thread_name.h"

namespace quarvel::util {

namespace {

constexpr size_t kMinChunk = 64;
constexpr size_t kMaxChunk = size_t{1} << 20;
// Chunks this big are written out once full; smaller ones stay in memory.
constexpr size_t kSpillChunk = kMaxChunk;
// A spilled piece is read back and handed on in blocks of at most this size.
constexpr size_t kReadBlock = size_t{1} << 20;
// At most this many bytes of closed chunks wait in memory for the spill writer; a close that
// would go beyond waits for a write (one chunk bigger than this waits alone).
constexpr size_t kMaxWaitingSpill = size_t{4} << 20;

// The one spill file of the process: written at its end, read anywhere, started afresh once no
// chunk refers to it any more (so its disk space comes back).
class SpillFile {
 public:
  Status Open(const std::string& dir) {
    std::lock_guard lk(mu_);
    dir_ = dir;
    return reopenLocked();
  }
  // Where the bytes went; -1 when there is no file or the write failed (they stay in memory).
  int64_t Write(const char* p, size_t n) {
    std::lock_guard lk(mu_);
    if (!file_.is_open()) return -1;
    file_.seekp(static_cast<std::streamoff>(end_));
    file_.write(p, static_cast<std::streamsize>(n));
    file_.flush();
    if (!file_) {
      file_.clear();
      return -1;
    }
    const int64_t at = end_;
    end_ += static_cast<int64_t>(n);
    live_ += n;
    return at;
  }
  void Read(int64_t at, char* p, size_t n) {
    std::lock_guard lk(mu_);
    file_.seekg(static_cast<std::streamoff>(at));
    file_.read(p, static_cast<std::streamsize>(n));
    if (!file_ || static_cast<size_t>(file_.gcount()) != n) {
      file_.clear();
      throw std::runtime_error("read back of spilled text failed");
    }
  }
  void Release(size_t n) {
    std::lock_guard lk(mu_);
    live_ -= n;
    if (live_ == 0 && end_ > 0) (void)reopenLocked();
  }
  size_t Live() {
    std::lock_guard lk(mu_);
    return live_;
  }

 private:
  Status reopenLocked() {
    if (file_.is_open()) file_.close();
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove(path_, ec);
    path_ = (std::filesystem::path(dir_) / ("quarvel-text-" + RandomHex(8) + ".spill")).string();
    file_.open(path_, std::ios::in | std::ios::out | std::ios::trunc | std::ios::binary);
    end_ = 0;
    if (!file_.is_open()) {
      path_.clear();
      return Fail("open text spill file in " + dir_ + " failed");
    }
#ifndef _WIN32
    // Gone from the folder at once; the open file lives until the process ends.
    std::filesystem::remove(path_, ec);
    path_.clear();
#endif
    return Ok();
  }

  std::mutex mu_;
  std::fstream file_;
  std::string dir_, path_;
  int64_t end_ = 0;
  size_t live_ = 0;
};

SpillFile& spillFile() {
  static SpillFile* file = new SpillFile;  // never destroyed: chunks may outlive static objects
  return *file;
}

// Calls f(piece, from, length) for the part [from, from + length) of each piece that the bytes
// [pos, pos + n) of the pieces cover, in order.
template <class Pieces, class F>
void piecesInRange(const Pieces& pieces, size_t pos, size_t n, F&& f) {
  for (const auto& p : pieces) {
    if (n == 0) return;
    if (pos >= p.length) {
      pos -= p.length;
      continue;
    }
    const size_t take = std::min(n, p.length - pos);
    f(p, pos, take);
    n -= take;
    pos = 0;
  }
}

// Calls f(std::string_view) for the bytes [pos, pos + n) of the pieces in order; a piece outside
// the range is passed over without its bytes being looked at or read back.
template <class Pieces, class F>
void walkRange(const Pieces& pieces, size_t pos, size_t n, F&& f) {
  std::string block;
  piecesInRange(pieces, pos, n, [&](const auto& p, size_t from, size_t take) {
    auto [memory, at] = p.chunk->bytes();
    if (memory) {
      f(std::string_view(memory.get() + p.offset + from, take));
      return;
    }
    for (size_t done = 0; done < take;) {
      const size_t k = std::min(kReadBlock, take - done);
      block.resize(k);
      spillFile().Read(at + static_cast<int64_t>(p.offset + from + done), block.data(), k);
      f(std::string_view(block));
      done += k;
    }
  });
}

}  // namespace

struct SharedText::Chunk {
  // Only a chunk that may be written out shares its bytes through their own owner; the bytes of
  // a smaller one live as long as the chunk, so reading them takes no lock and no count.
  explicit Chunk(size_t capacity) : writable(new char[capacity]), capacity(capacity) {
    if (maySpill()) memory = std::shared_ptr<const char[]>(writable);
  }
  ~Chunk() {
    if (spillAt >= 0) spillFile().Release(spilled);
    if (!maySpill()) delete[] writable;
  }
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
  bool maySpill() const { return capacity >= kSpillChunk; }
  // The bytes while they are in memory (null once written out), and where they were written.
  std::pair<std::shared_ptr<const char[]>, int64_t> bytes() const {
    if (!maySpill()) return {std::shared_ptr<const char[]>(std::shared_ptr<void>(), writable), -1};
    std::lock_guard lk(mu);
    return {memory, spillAt};
  }
  // Closes the chunk to appends once its bytes end at `end` (false when another text has
  // appended beyond it), then hands those bytes to the spill writer, which writes them out and
  // lets their memory go once no reader holds it.
  static bool sealAndSpill(const std::shared_ptr<Chunk>& c, size_t end);
  // Writes the closed bytes out and lets the memory go (on the spill writer's thread); on a
  // failed write they stay in memory.
  void writeOut() {
    const int64_t at = spillFile().Write(writable, sealedEnd);
    if (at < 0) return;
    std::lock_guard lk(mu);
    spillAt = at;
    spilled = sealedEnd;
    memory.reset();
  }

  class Writer;

  mutable std::mutex mu;
  std::shared_ptr<const char[]> memory;  // guarded by mu
  int64_t spillAt = -1;                  // guarded by mu
  size_t spilled = 0;                    // the bytes written out
  size_t sealedEnd = 0;  // the bytes the first close hands on (set before the hand-over)
  // Appends write here: only bytes no text covers yet, so only before the chunk is full, and a
  // chunk is written out only once full.
  char* writable;
  const size_t capacity;
  std::atomic<size_t> used{0};      // the end of the bytes some text owns
  std::atomic<bool> sealed{false};  // closed to appends and handed to the writer (or kept)
};

// The spill writer: one thread that writes closed chunks to the spill file, so the thread that
// closed a chunk (a command's drain, appending its output) does not wait for the file. Each
// waiting chunk is held by the writer (a chunk every text has let go is dropped unwritten) and
// stays readable from memory until written; at most kMaxWaitingSpill bytes wait, and a close
// beyond that blocks until a write is done. The writer lives until the process ends (chunks may
// outlive static objects); at exit it finishes the write under way, writes nothing more and its
// thread is joined.
class SharedText::Chunk::Writer {
 public:
  static Writer& Get() {
    static Writer* writer = new Writer;  // never destroyed, like the spill file
    return *writer;
  }
  // Starts the thread (once); closed chunks wait for writes from then on.
  Status Start() {
    std::lock_guard lk(mu_);
    if (started_) return Ok();
    try {
      thread_.Spawn({"util", "text spill writer panic recovered"}, [this] { run(); });
    } catch (const std::system_error& e) {
      return Fail(std::string("start text spill writer failed: ") + e.what());
    }
    started_ = true;
    std::atexit([] { Get().stop(); });
    return Ok();
  }
  // Queues a closed chunk, waiting while too many bytes wait; without a thread (no spill file
  // asked for) or after exit began the chunk stays in memory.
  void Enqueue(const std::shared_ptr<Chunk>& c) {
    std::unique_lock lk(mu_);
    if (!started_ || stopping_) return;
    if (!fits(c->capacity)) {
      ++blocked_;
      room_.wait(lk, [&] { return stopping_ || fits(c->capacity); });
      --blocked_;
      if (stopping_) return;
    }
    queue_.push_back(c);
    waitingBytes_ += c->capacity;
    work_.notify_one();
  }
  // Waits until every chunk queued so far is written or dropped.
  void Flush() {
    std::unique_lock lk(mu_);
    room_.wait(lk, [&] { return stopping_ || waitingBytes_ == 0; });
  }
  void Hold(bool hold) {
    std::lock_guard lk(mu_);
    held_ = hold;
    work_.notify_one();
  }
  SharedText::SpillQueueState State() {
    std::lock_guard lk(mu_);
    return {waitingBytes_, blocked_, dropped_};
  }

 private:
  bool fits(size_t n) const { return waitingBytes_ == 0 || waitingBytes_ + n <= kMaxWaitingSpill; }

  void run() {
    SetCurrentThreadName("text-spill");
    for (;;) {
      std::shared_ptr<Chunk> c;
      {
        std::unique_lock lk(mu_);
        work_.wait(lk, [&] { return stopping_ || (!held_ && !queue_.empty()); });
        if (stopping_) return;
        c = std::move(queue_.front());
        queue_.pop_front();
      }
      const size_t n = c->capacity;
      // The writer's hold is the last one: no text can reach the chunk any more.
      const bool dropped = c.use_count() == 1;
      try {
        if (!dropped) c->writeOut();
      } catch (...) {
        // The bytes stay in memory (the write only ever throws for want of memory).
      }
      c.reset();  // may free the chunk, here and not under the lock
      {
        std::lock_guard lk(mu_);
        waitingBytes_ -= n;
        if (dropped) ++dropped_;
      }
      room_.notify_all();
    }
  }
  // Lets the write under way finish, then ends the thread and joins it.
  void stop() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    work_.notify_one();
    room_.notify_all();
    thread_.Join();
  }

  std::mutex mu_;
  std::condition_variable work_, room_;
  std::deque<std::shared_ptr<Chunk>> queue_;
  size_t waitingBytes_ = 0;  // the chunks queued and the one being written
  size_t blocked_ = 0;       // closes waiting for room
  size_t dropped_ = 0;       // chunks let go by every text before their write
  bool started_ = false, stopping_ = false, held_ = false;
  TaskGroup thread_;  // the writer's thread, joined at exit
};

bool SharedText::Chunk::sealAndSpill(const std::shared_ptr<Chunk>& c, size_t end) {
  if (!c->maySpill()) return false;
  if (end < c->capacity &&
      !c->used.compare_exchange_strong(end, c->capacity, std::memory_order_acq_rel))
    return false;
  // A chunk an append filled exactly is closed by then; the texts that go on from it later
  // close it again, and only the first close hands it on (its memory may be gone after).
  if (c->sealed.exchange(true, std::memory_order_acq_rel)) return true;
  c->sealedEnd = end;
  Writer::Get().Enqueue(c);
  return true;
}

Status SharedText::SpillTo(const std::string& dir) {
  // What waits goes to the file it was closed for.
  Chunk::Writer::Get().Flush();
  if (auto st = spillFile().Open(dir); !st) return st;
  return Chunk::Writer::Get().Start();
}

size_t SharedText::SpilledBytes() {
  Chunk::Writer::Get().Flush();
  return spillFile().Live();
}

SharedText::SpillQueueState SharedText::SpillQueue() {
  return Chunk::Writer::Get().State();
}

void SharedText::HoldSpillWrites(bool hold) {
  Chunk::Writer::Get().Hold(hold);
}

void SharedText::forEachPiece(void (*fn)(void*, std::string_view), void* self) const {
  walkRange(pieces_, 0, size_, [&](std::string_view piece) { fn(self, piece); });
}

std::string_view SharedText::Flat(std::string& scratch) const {
  if (pieces_.empty()) return {};
  // One piece of a chunk that is never written out can be looked at in place.
  if (pieces_.size() == 1 && pieces_[0].chunk->capacity < kSpillChunk) {
    const Piece& p = pieces_[0];
    return std::string_view(p.chunk->writable + p.offset, p.length);
  }
  scratch = str();
  return scratch;
}

void SharedText::append(std::string_view s) {
  if (s.empty()) return;
  if (!pieces_.empty()) {
    Piece& last = pieces_.back();
    Chunk& c = *last.chunk;
    size_t end = last.offset + last.length;
    // Takes the room behind this text's end unless another text took it first.
    if (c.capacity - end >= s.size() &&
        c.used.compare_exchange_strong(end, end + s.size(), std::memory_order_acq_rel)) {
      std::memcpy(c.writable + end, s.data(), s.size());
      last.length += s.size();
      size_ += s.size();
      if (end + s.size() == c.capacity) (void)Chunk::sealAndSpill(last.chunk, c.capacity);
      return;
    }
    // The text goes on in a chunk of its own; the one it leaves is written out when this text
    // was the last to add to it.
    if (end == last.offset + last.length) (void)Chunk::sealAndSpill(last.chunk, end);
  }
  // The first chunk is as big as the text (most texts never grow); later ones grow with the
  // text, so a long text is a few hundred pieces, not one per append.
  const size_t capacity =
      pieces_.empty() ? s.size() : std::max(s.size(), std::clamp(size_, kMinChunk, kMaxChunk));
  auto chunk = std::make_shared<Chunk>(capacity);
  std::memcpy(chunk->writable, s.data(), s.size());
  chunk->used.store(s.size(), std::memory_order_release);
  if (s.size() == capacity) (void)Chunk::sealAndSpill(chunk, capacity);
  pieces_.push_back(Piece{std::move(chunk), 0, s.size()});
  size_ += s.size();
}

void SharedText::append(const SharedText& other) {
  if (&other == this) {
    const SharedText copy = other;
    append(copy);
    return;
  }
  auto from = other.pieces_.begin();
  // A piece that goes on where this text's last piece ends (a text built from slices of
  // another as it grows) lengthens that piece instead of adding one.
  if (from != other.pieces_.end() && !pieces_.empty()) {
    Piece& last = pieces_.back();
    if (last.chunk == from->chunk && last.offset + last.length == from->offset) {
      last.length += from->length;
      ++from;
    }
  }
  pieces_.insert(pieces_.end(), from, other.pieces_.end());
  size_ += other.size_;
}

std::string SharedText::str() const {
  std::string out;
  out.reserve(size_);
  ForEachPiece([&](std::string_view p) { out.append(p); });
  return out;
}

std::string SharedText::substr(size_t pos, size_t n) const {
  std::string out;
  if (pos >= size_) return out;
  n = std::min(n, size_ - pos);
  out.reserve(n);
  walkRange(pieces_, pos, n, [&](std::string_view p) { out.append(p); });
  return out;
}

SharedText SharedText::Slice(size_t pos, size_t n) const {
  if (pos == 0 && n >= size_) return *this;
  SharedText out;
  if (pos >= size_) return out;
  piecesInRange(pieces_, pos, std::min(n, size_ - pos),
                [&](const Piece& p, size_t from, size_t take) {
                  out.pieces_.push_back(Piece{p.chunk, p.offset + from, take});
                  out.size_ += take;
                });
  return out;
}

SharedText::SpaceEnds SharedText::SpaceAtEnds() const {
  // A window of the end is trimmed; the answer holds once at least 4 bytes of it stay (a rune
  // cut at the window's edge is then not the one that decides) or the window is the whole text.
  SpaceEnds e;
  for (size_t w = 64;; w *= 2) {
    w = std::min(w, size_);
    const std::string tail = substr(size_ - w);
    const size_t keep = TrimRightSpace(tail).size();
    if (w == size_ || keep >= 4) {
      e.trail = w - keep;
      break;
    }
  }
  const size_t rest = size_ - e.trail;
  for (size_t w = 64;; w *= 2) {
    w = std::min(w, rest);
    const std::string head = substr(0, w);
    const size_t keep = TrimLeftSpace(head).size();
    if (w == rest || keep >= 4) {
      e.lead = w - keep;
      break;
    }
  }
  return e;
}

char SharedText::back() const {
  return substr(size_ - 1, 1)[0];
}

bool SharedText::matchesAt(size_t pos, std::string_view s) const {
  if (pos > size_ || s.size() > size_ - pos) return false;
  bool same = true;
  walkRange(pieces_, pos, s.size(), [&](std::string_view p) {
    if (!same) return;
    same = p == s.substr(0, p.size());
    s.remove_prefix(p.size());
  });
  return same;
}

bool SharedText::StartsWith(std::string_view prefix) const {
  return matchesAt(0, prefix);
}

bool SharedText::StartsWith(const SharedText& prefix) const {
  if (prefix.size_ > size_) return false;
  // Walks both piece lists at once; a stretch both share (same chunk, same place) is equal
  // without looking at its bytes, another one is compared byte by byte.
  size_t i = 0, iAt = 0;  // this text's piece and the bytes of it already passed
  size_t pos = 0;         // the bytes of both passed
  for (const Piece& q : prefix.pieces_) {
    size_t qAt = 0;
    while (qAt < q.length) {
      const Piece& p = pieces_[i];
      const size_t take = std::min(p.length - iAt, q.length - qAt);
      const bool shared = p.chunk == q.chunk && p.offset + iAt == q.offset + qAt;
      if (!shared && prefix.substr(pos, take) != substr(pos, take)) return false;
      qAt += take;
      iAt += take;
      pos += take;
      if (iAt == p.length) {
        ++i;
        iAt = 0;
      }
    }
  }
  return true;
}

bool SharedText::EndsWith(std::string_view suffix) const {
  return suffix.size() <= size_ && matchesAt(size_ - suffix.size(), suffix);
}

bool SharedText::RuneBoundary(size_t at) const {
  if (at >= size_) return true;
  const std::string b = substr(at, 1);
  return (static_cast<unsigned char>(b[0]) & 0xC0) != 0x80;
}

TextPrint SharedText::Print(size_t n) const {
  TextPrint p;
  walkRange(pieces_, 0, std::min(n, size_), [&](std::string_view piece) { p.Append(piece); });
  return p;
}

bool operator==(const SharedText& a, const SharedText& b) {
  return a.size_ == b.size_ && a.StartsWith(b);
}

bool operator==(const SharedText& a, std::string_view b) {
  return a.size_ == b.size() && a.matchesAt(0, b);
}

std::ostream& operator<<(std::ostream& os, const SharedText& t) {
  t.ForEachPiece([&](std::string_view p) { os << p; });
  return os;
}

}  // namespace quarvel::util

namespace quarvel::util::json {

void Traits<SharedText>::Write(Writer& w, const SharedText& v, unsigned) {
  w.StringBegin();
  v.ForEachPiece([&](std::string_view p) { w.StringPiece(p); });
  w.StringEnd();
}

}  // namespace quarvel::util::json
