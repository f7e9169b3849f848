#pragma once
// A text that grows by appending and is copied often: the joined lines of a terminal row, a
// stream's raw terminal text, an execution's output. It is a list of pieces of shared chunks
// that are never changed once a piece covers them, so a copy shares every byte with the text it
// was taken from and costs one pointer per piece, and a text that grows after being copied only
// adds bytes behind the end its copies see.
//
// Appending writes into the unused room of the last chunk when no other text has taken that
// room yet (the chunk keeps how far it is used; the first text to extend a chunk's used end gets
// the room, any other starts a chunk of its own), so a text growing line by line fills chunks
// that double in size up to 1 MiB instead of one chunk per line. A text and its copies may be
// read, copied and appended on different threads as long as each object is used by one thread
// at a time (like std::string); the bytes they share are never written again.
//
// A full chunk of 1 MiB or more can be written out to a spill file (SpillTo) and read back when
// a text needs its bytes, so a long output is held in memory only as far as its open chunk.
//
// In JSON a SharedText is a plain string, written byte for byte as the same std::string would
// be (also when a multi-byte character is split between two pieces, and through a flushing
// writer), and read from a string.

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.h"
#include "util/json.h"
#include "util/text_print.h"

namespace quarvel::util {

class SharedText {
 public:
  static constexpr size_t npos = std::string::npos;

  SharedText() = default;
  SharedText(std::string_view s) { append(s); }  // NOLINT: a text converts implicitly
  SharedText(const std::string& s) : SharedText(std::string_view(s)) {}  // NOLINT
  SharedText(const char* s) : SharedText(std::string_view(s)) {}         // NOLINT
  SharedText& operator=(std::string_view s) {
    clear();
    append(s);
    return *this;
  }
  SharedText& operator=(const std::string& s) { return *this = std::string_view(s); }
  SharedText& operator=(const char* s) { return *this = std::string_view(s); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t PieceCount() const { return pieces_.size(); }

  void append(std::string_view s);
  // Appends other's bytes by sharing its pieces.
  void append(const SharedText& other);
  void append(const std::string& s) { append(std::string_view(s)); }
  void append(const char* s) { append(std::string_view(s)); }
  void push_back(char c) { append(std::string_view(&c, 1)); }
  SharedText& operator+=(std::string_view s) {
    append(s);
    return *this;
  }
  void clear() {
    pieces_.clear();
    size_ = 0;
  }

  // Calls f(std::string_view) for each piece in order (no empty pieces; a spilled piece may come
  // in several). A view is valid only during its call.
  template <class F>
  void ForEachPiece(F&& f) const {
    using Fn = std::remove_reference_t<F>;
    forEachPiece([](void* self, std::string_view piece) { (*static_cast<Fn*>(self))(piece); },
                 const_cast<void*>(static_cast<const void*>(&f)));
  }
  std::string str() const;
  // The text as one view: its only piece, or else the joined pieces put into scratch (which
  // must outlive the view).
  std::string_view Flat(std::string& scratch) const;
  explicit operator std::string() const { return str(); }
  // The bytes [pos, pos + n) (clamped to the text), as std::string::substr.
  std::string substr(size_t pos, size_t n = npos) const;
  // The first n bytes, sharing this text's pieces.
  SharedText Prefix(size_t n) const { return Slice(0, n); }
  // The bytes [pos, pos + n) (clamped to the text), sharing this text's pieces.
  SharedText Slice(size_t pos, size_t n = npos) const;
  // How many bytes of white space (as util::TrimSpace sees it) lead and trail the text; looks
  // only at the ends, not at the whole text.
  struct SpaceEnds {
    size_t lead = 0, trail = 0;
  };
  SpaceEnds SpaceAtEnds() const;
  // The text as util::TrimSpace would leave it, sharing this text's pieces.
  SharedText TrimmedSpace() const {
    const SpaceEnds e = SpaceAtEnds();
    return Slice(e.lead, size_ - e.lead - e.trail);
  }
  char back() const;
  bool StartsWith(std::string_view prefix) const;
  bool StartsWith(const SharedText& prefix) const;
  bool EndsWith(std::string_view suffix) const;
  // Whether a cut at `at` splits no multi-byte character: the byte there is no continuation
  // byte (or the text ends there).
  bool RuneBoundary(size_t at) const;
  // The fingerprint of the first n bytes.
  TextPrint Print(size_t n = npos) const;

  // Full chunks of 1 MiB and more are written to a file in dir from now on, and their memory is
  // given back once no text is reading them; the file is gone when the process ends. Without a
  // call every chunk stays in memory. The writes happen on a thread of their own: the append
  // that closes a chunk only queues it (and waits while 4 MiB already wait), and a queued chunk
  // is read from memory until it is written.
  static Status SpillTo(const std::string& dir);
  // The bytes written out and still referred to by some text, once every chunk queued so far is
  // written (for tests and benchmarks).
  static size_t SpilledBytes();
  // The spill writer's queue as it is now (for tests).
  struct SpillQueueState {
    size_t waitingBytes = 0;    // chunks queued or being written
    size_t blockedAppends = 0;  // appends waiting for room in the queue
    size_t droppedChunks = 0;   // chunks every text let go before their write (since the start)
  };
  static SpillQueueState SpillQueue();
  // While held, queued chunks wait and are not written (for tests; SpilledBytes would wait).
  static void HoldSpillWrites(bool hold);

  friend bool operator==(const SharedText& a, const SharedText& b);
  friend bool operator==(const SharedText& a, std::string_view b);
  friend bool operator==(const SharedText& a, const std::string& b) {
    return a == std::string_view(b);
  }
  friend bool operator==(const SharedText& a, const char* b) { return a == std::string_view(b); }

 private:
  struct Chunk;
  struct Piece {
    std::shared_ptr<Chunk> chunk;
    size_t offset;
    size_t length;
  };
  // Compares the bytes from pos with s; false when the text is shorter.
  bool matchesAt(size_t pos, std::string_view s) const;
  void forEachPiece(void (*fn)(void*, std::string_view), void* self) const;

  std::vector<Piece> pieces_;
  size_t size_ = 0;
};

// Writes the text's bytes (test failure messages print texts this way).
std::ostream& operator<<(std::ostream& os, const SharedText& t);

}  // namespace quarvel::util

namespace quarvel::util::json {

template <>
struct Traits<SharedText> {
  static void Write(Writer& w, const SharedText& v, unsigned);
  static bool Empty(const SharedText& v) { return v.empty(); }
  static bool Read(const boost::json::value& v, SharedText& out, unsigned, DecodeCtx& ctx) {
    std::string s;
    if (!detail::readString(v, s, ctx)) return false;
    out = s;
    return true;
  }
  static void ReadNull(SharedText&) {}
};

}  // namespace quarvel::util::json
