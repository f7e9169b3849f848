#include "util/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/json_parser.h"
#include "util/text.h"

namespace quarvel::util::json {

namespace bj = boost::json;

// ---- Writer ------------------------------------------------------------------------------------

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

// The index of the first byte at or after i that a JSON string cannot hold as it is (a control
// character, a quote, a backslash) or that starts a multi-byte rune; n when there is none.
inline size_t skipPlain(const char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  while (i + 16 <= n) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed compare: bytes of 0x80 and above count as negative, so they are caught too.
    __m128i m = _mm_or_si128(_mm_cmplt_epi8(b, space),
                             _mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, slash)));
    if (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m)))
      return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      uint64_t q = w ^ (kOnes * '"');
      uint64_t b = w ^ (kOnes * '\\');
      // Each term marks a byte below 0x20, a quote, a backslash or a high byte; borrows only
      // mark bytes above a marked one, so the lowest mark is exact.
      uint64_t special =
          (((w - kOnes * 0x20) & ~w) | ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | w) & kHigh;
      if (special) return i + static_cast<size_t>(__builtin_ctzll(special) >> 3);
      i += 8;
    }
  }
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return i;
    ++i;
  }
  return n;
}

// The length of the valid UTF-8 rune starting at p[i] (a byte of 0x80 or above), 0 when the
// byte starts none.
inline size_t runeLength(const unsigned char* p, size_t i, size_t n) {
  unsigned c = p[i];
  auto cont = [&](size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (!cont(1) || !cont(2)) return 0;
    unsigned c1 = p[i + 1];
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return 0;  // overlong, surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    unsigned c1 = p[i + 1];
    if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The escape of a byte below 0x20, a quote or a backslash.
inline std::string_view escapeOf(unsigned char c, char (&buf)[6]) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    default:
      buf[0] = '\\';
      buf[1] = 'u';
      buf[2] = '0';
      buf[3] = '0';
      buf[4] = kHex[c >> 4];
      buf[5] = kHex[c & 15];
      return std::string_view(buf, 6);
  }
}

// Walks s as the writer encodes it: sink.Run(from, length) for bytes kept as they are,
// sink.Lit(text) for an escape or a replacement character.
template <class Sink>
inline void scanString(std::string_view s, Sink& sink) {
  const char* p = s.data();
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  const size_t n = s.size();
  size_t run = 0;  // start of the pending bytes kept as they are
  size_t i = 0;
  char buf[6];
  for (;;) {
    i = skipPlain(p, i, n);
    if (i == n) break;
    if (u[i] >= 0x80) {
      // A stretch of multi-byte runes (CJK text) is checked rune by rune without going back to
      // the plain-ASCII scan in between.
      do {
        size_t len = runeLength(u, i, n);
        if (len == 0) {
          sink.Run(run, i - run);
          sink.Lit(kReplacement);
          run = ++i;
        } else {
          i += len;
        }
      } while (i < n && u[i] >= 0x80);
      continue;
    }
    sink.Run(run, i - run);
    sink.Lit(escapeOf(u[i], buf));
    run = ++i;
  }
  sink.Run(run, n - run);
}

}  // namespace

void Writer::String(std::string_view s) {
  Char('"');
  stringBody(s);
  Char('"');
}

void Writer::stringBody(std::string_view s) {
  if (!out_) {
    struct Counter {
      size_t n = 0;
      void Run(size_t, size_t len) { n += len; }
      void Lit(std::string_view t) { n += t.size(); }
    } c;
    scanString(s, c);
    count_ += c.n;
    return;
  }
  if (flush_) {
    struct FlushingAppender {
      Writer& w;
      const char* p;
      void Run(size_t from, size_t len) { w.appendFlushing(p + from, len); }
      void Lit(std::string_view t) { w.appendFlushing(t.data(), t.size()); }
    } a{*this, s.data()};
    scanString(s, a);
    return;
  }
  struct Appender {
    std::string& o;
    const char* p;
    void Run(size_t from, size_t len) { o.append(p + from, len); }
    void Lit(std::string_view t) { o.append(t); }
  } a{*out_, s.data()};
  scanString(s, a);
}

namespace {
// The bytes at the end of s that start a multi-byte character s does not hold whole: the lead
// byte and the continuation bytes after it, when there are fewer than the lead asks for.
size_t openSequenceTail(std::string_view s) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const unsigned char b = u[s.size() - back];
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t want = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return want > back ? back : 0;
  }
  return 0;
}
}  // namespace

void Writer::StringBegin() {
  heldCount_ = 0;
  Char('"');
}

// A character split between pieces is put together first: the open tail of one piece and the
// continuation bytes that follow it (at most 3 bytes in all after the lead), so the scan sees
// the same bytes for it as in the joined text.
void Writer::StringPiece(std::string_view p) {
  if (heldCount_ > 0) {
    const auto lead = static_cast<unsigned char>(held_[0]);
    const size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    char joined[4];
    std::memcpy(joined, held_, heldCount_);
    size_t n = heldCount_;
    while (n < want && !p.empty() && (static_cast<unsigned char>(p.front()) & 0xC0) == 0x80) {
      joined[n++] = p.front();
      p.remove_prefix(1);
    }
    if (n < want && p.empty()) {  // still open: wait for the next piece
      std::memcpy(held_, joined, n);
      heldCount_ = n;
      return;
    }
    heldCount_ = 0;
    stringBody(std::string_view(joined, n));
  }
  const size_t tail = openSequenceTail(p);
  stringBody(p.substr(0, p.size() - tail));
  std::memcpy(held_, p.data() + p.size() - tail, tail);
  heldCount_ = tail;
}

void Writer::StringEnd() {
  if (heldCount_ > 0) stringBody(std::string_view(held_, heldCount_));
  heldCount_ = 0;
  Char('"');
}

void Writer::appendFlushing(const char* p, size_t len) {
  while (len > 0) {
    const size_t room = out_->size() < flushAt_ ? flushAt_ - out_->size() : 1;
    const size_t n = std::min(len, room);
    out_->append(p, n);
    p += n;
    len -= n;
    flushIfFull();
  }
}

void Writer::Int(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  Raw(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

void Writer::Uint(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  Raw(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

void Writer::Double(double v) {
  if (!std::isfinite(v)) {
    Null();
    return;
  }
  if (v == 0) {
    // Negative zero too: the decoder reads "-0" as the integer 0 (a float field from it as +0),
    // so a "-0" written here would not come back as itself.
    Raw("0");
    return;
  }
  if (v == std::trunc(v) && std::fabs(v) < 1e21) {
    // Whole numbers print without an exponent or fraction, as Go does.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    Raw(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  Raw(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

void Writer::Value(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      Null();
      break;
    case bj::kind::bool_:
      Bool(v.get_bool());
      break;
    case bj::kind::int64:
      Int(v.get_int64());
      break;
    case bj::kind::uint64:
      Uint(v.get_uint64());
      break;
    case bj::kind::double_:
      Double(v.get_double());
      break;
    case bj::kind::string: {
      const auto& s = v.get_string();
      String(std::string_view(s.data(), s.size()));
      break;
    }
    case bj::kind::array: {
      Char('[');
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) Char(',');
        first = false;
        Value(item);
      }
      Char(']');
      break;
    }
    case bj::kind::object: {
      Char('{');
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) Char(',');
        first = false;
        Key(std::string_view(kv.key().data(), kv.key().size()));
        Value(kv.value());
      }
      Char('}');
      break;
    }
  }
}

void Traits<Time>::Write(Writer& w, const Time& v, unsigned flags) {
  const bool seconds = (flags & kTimeSeconds) != 0;
  const Time::Civil c = v.ToCivil();
  const int32_t off = v.Offset();
  const int32_t offAbs = off < 0 ? -off : off;
  if (c.year < 0 || c.year > 9999 || offAbs / 3600 > 99) {
    w.String(seconds ? v.FormatRFC3339() : v.FormatRFC3339Nano());
    return;
  }
  // The same text as Time's formatters, built in place: this runs for every event.
  char buf[48];
  char* p = buf;
  auto digits = [&p](int64_t x, int width) {
    for (int k = width - 1; k >= 0; --k) {
      p[k] = static_cast<char>('0' + x % 10);
      x /= 10;
    }
    p += width;
  };
  *p++ = '"';
  digits(c.year, 4);
  *p++ = '-';
  digits(c.month, 2);
  *p++ = '-';
  digits(c.day, 2);
  *p++ = 'T';
  digits(c.hour, 2);
  *p++ = ':';
  digits(c.minute, 2);
  *p++ = ':';
  digits(c.second, 2);
  if (!seconds && v.Nanosecond() != 0) {
    *p++ = '.';
    int32_t ns = v.Nanosecond();
    int width = 9;
    while (ns % 10 == 0) {
      ns /= 10;
      --width;
    }
    digits(ns, width);
  }
  if (off == 0) {
    *p++ = 'Z';
  } else {
    *p++ = off < 0 ? '-' : '+';
    digits(offAbs / 3600, 2);
    *p++ = ':';
    digits((offAbs / 60) % 60, 2);
  }
  *p++ = '"';
  w.Raw(std::string_view(buf, static_cast<size_t>(p - buf)));
}

// ---- Decode errors
// -------------------------------------------------------------------------------

std::string_view KindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
      return "number";
    case bj::kind::double_:
      return "number";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
  }
  return "value";
}

bool DecodeCtx::Fail(const bj::value& v, std::string_view wantType) {
  got = std::string(KindName(v));
  if (v.is_double()) got = fmt::format("number {}", v.get_double());
  want = std::string(wantType);
  return false;
}

std::string DecodeCtx::Message() const {
  std::string where;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (!where.empty() && !(it->size() && (*it)[0] == '[')) where.push_back('.');
    where += *it;
  }
  if (!detail.empty()) {
    if (where.empty()) return fmt::format("json: {}", detail);
    return fmt::format("json: field \"{}\": {}", where, detail);
  }
  if (where.empty())
    return fmt::format("json: cannot unmarshal {} into value of type {}", got, want);
  return fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", got, where, want);
}

namespace detail {

// ---- Plans
// -----------------------------------------------------------------------------------------

void FinishPlan(Plan& plan) {
  // For every key keep only the shallowest fields; when several share the shallowest depth the
  // key is ambiguous and none is used.
  std::unordered_map<std::string_view, std::pair<int, int>> best;  // key -> (depth, count)
  for (const auto& f : plan.fields) {
    auto [it, fresh] = best.try_emplace(f.key, f.depth, 1);
    if (fresh) continue;
    if (f.depth < it->second.first)
      it->second = {f.depth, 1};
    else if (f.depth == it->second.first)
      ++it->second.second;
  }
  std::vector<FlatField> kept;
  kept.reserve(plan.fields.size());
  for (const auto& f : plan.fields) {
    const auto& b = best[f.key];
    if (f.depth == b.first && b.second == 1) kept.push_back(f);
  }
  for (auto& f : kept) {
    f.keyText = ",";
    Writer w(f.keyText);
    w.Key(f.key);
  }
  plan.fields = std::move(kept);
}

namespace {

inline uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
inline uint32_t load4(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// a == b for two keys, compared in place: keys are short, and a call to memcmp per candidate
// costs more than the comparison itself.
inline bool sameKey(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n >= 8) {
    // Words from the front and then overlapping ones up to the end.
    size_t i = 0;
    for (; i + 8 < n; i += 8) {
      if (load8(x + i) != load8(y + i)) return false;
    }
    return load8(x + n - 8) == load8(y + n - 8);
  }
  if (n >= 4) return load4(x) == load4(y) && load4(x + n - 4) == load4(y + n - 4);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

}  // namespace

int Plan::Find(std::string_view key, int hint) const {
  // Keys usually arrive in field order with omitted ones skipped: look forward from the hint
  // first, then wrap around.
  const int n = static_cast<int>(fields.size());
  if (hint < 0 || hint > n) hint = 0;
  for (int i = hint; i < n; ++i) {
    if (sameKey(fields[i].key, key)) return i;
  }
  for (int i = 0; i < hint; ++i) {
    if (sameKey(fields[i].key, key)) return i;
  }
  for (int i = 0; i < n; ++i) {
    if (EqualFoldASCII(fields[i].key, key)) return i;
  }
  return -1;
}

void WriteRecord(Writer& w, const Plan& plan, const void* obj) {
  const char* base = static_cast<const char*>(obj);
  w.Char('{');
  size_t skip = 1;  // the first key is written without its comma
  for (const auto& f : plan.fields) {
    const void* p = base + f.offset;
    const bool omit = (f.flags & kOmitEmpty) != 0;
    switch (f.fast) {
      case FastKind::kString: {
        const auto& v = *static_cast<const std::string*>(p);
        if (omit && v.empty()) continue;
        w.Raw(std::string_view(f.keyText).substr(skip));
        w.String(v);
        break;
      }
      case FastKind::kBool: {
        bool v = *static_cast<const bool*>(p);
        if (omit && !v) continue;
        w.Raw(std::string_view(f.keyText).substr(skip));
        w.Bool(v);
        break;
      }
      case FastKind::kInt64: {
        int64_t v = *static_cast<const int64_t*>(p);
        if (omit && v == 0) continue;
        w.Raw(std::string_view(f.keyText).substr(skip));
        w.Int(v);
        break;
      }
      case FastKind::kOther:
        if (omit && f.empty(p)) continue;
        w.Raw(std::string_view(f.keyText).substr(skip));
        f.write(w, p, f.flags);
        break;
    }
    skip = 0;
  }
  w.Char('}');
}

namespace {
thread_local std::string tBuffer;
constexpr size_t kKeptBuffer = 1 << 20;  // a larger buffer is not kept for the next encoding
}  // namespace

std::string TakeBuffer() {
  std::string b = std::move(tBuffer);
  b.clear();
  return b;
}

void GiveBackBuffer(std::string&& buf) {
  if (buf.capacity() <= kKeptBuffer) tBuffer = std::move(buf);
}

bool ReadRecord(const bj::value& v, const Plan& plan, void* obj, DecodeCtx& ctx) {
  if (!v.is_object()) return ctx.Fail(v, "object");
  char* base = static_cast<char*>(obj);
  int hint = 0;
  for (const auto& kv : v.get_object()) {
    std::string_view key(kv.key().data(), kv.key().size());
    int idx = plan.Find(key, hint);
    if (idx < 0) continue;
    hint = idx + 1;
    const FlatField& f = plan.fields[static_cast<size_t>(idx)];
    void* p = base + f.offset;
    if (kv.value().is_null()) {
      f.readNull(p);
      continue;
    }
    if (!f.read(kv.value(), p, f.flags, ctx)) {
      ctx.path.emplace_back(f.key);
      return false;
    }
  }
  return true;
}

bool readString(const bj::value& v, std::string& out, DecodeCtx& ctx) {
  if (!v.is_string()) return ctx.Fail(v, "string");
  const auto& s = v.get_string();
  std::string_view sv(s.data(), s.size());
  if (ctx.validUTF8 || IsValidUTF8(sv))
    out.assign(sv);
  else
    out = ToValidUTF8(sv);
  return true;
}

bool readBool(const bj::value& v, bool& out, DecodeCtx& ctx) {
  if (!v.is_bool()) return ctx.Fail(v, "bool");
  out = v.get_bool();
  return true;
}

bool readInt(const bj::value& v, int64_t& out, int64_t lo, int64_t hi, std::string_view typeName,
             DecodeCtx& ctx) {
  if (v.is_int64()) {
    int64_t x = v.get_int64();
    if (x < lo || x > hi) {
      ctx.got = fmt::format("number {}", x);
      ctx.want = std::string(typeName);
      return false;
    }
    out = x;
    return true;
  }
  if (v.is_uint64()) {
    uint64_t x = v.get_uint64();
    if (x > static_cast<uint64_t>(hi)) {
      ctx.got = fmt::format("number {}", x);
      ctx.want = std::string(typeName);
      return false;
    }
    out = static_cast<int64_t>(x);
    return true;
  }
  return ctx.Fail(v, typeName);
}

bool readUint(const bj::value& v, uint64_t& out, uint64_t hi, std::string_view typeName,
              DecodeCtx& ctx) {
  if (v.is_uint64() || (v.is_int64() && v.get_int64() >= 0)) {
    uint64_t x = v.is_uint64() ? v.get_uint64() : static_cast<uint64_t>(v.get_int64());
    if (x > hi) {
      ctx.got = fmt::format("number {}", x);
      ctx.want = std::string(typeName);
      return false;
    }
    out = x;
    return true;
  }
  if (v.is_int64()) {
    ctx.got = fmt::format("number {}", v.get_int64());
    ctx.want = std::string(typeName);
    return false;
  }
  return ctx.Fail(v, typeName);
}

bool readDouble(const bj::value& v, double& out, DecodeCtx& ctx) {
  if (v.is_double())
    out = v.get_double();
  else if (v.is_int64())
    out = static_cast<double>(v.get_int64());
  else if (v.is_uint64())
    out = static_cast<double>(v.get_uint64());
  else
    return ctx.Fail(v, "float64");
  return true;
}

bool readTime(const bj::value& v, Time& out, DecodeCtx& ctx) {
  if (!v.is_string()) return ctx.Fail(v, "time");
  const auto& s = v.get_string();
  auto t = Time::ParseRFC3339(std::string_view(s.data(), s.size()));
  if (!t) return ctx.FailText(t.error().Message());
  out = *t;
  return true;
}

bool isArray(const bj::value& v, DecodeCtx& ctx, size_t& n) {
  if (!v.is_array()) return ctx.Fail(v, "array");
  n = v.get_array().size();
  return true;
}

const bj::value& arrayAt(const bj::value& v, size_t i) {
  return v.get_array()[i];
}
bool isNull(const bj::value& v) {
  return v.is_null();
}
bool isObject(const bj::value& v, DecodeCtx& ctx) {
  if (!v.is_object()) return ctx.Fail(v, "object");
  return true;
}

bool forEachMember(const bj::value& v,
                   bool (*fn)(void* self, std::string_view key, const bj::value& val), void* self) {
  // A key with invalid UTF-8 is handed over with U+FFFD in place of the bad bytes, as string
  // values are read: the writer puts it out that way, so it reads back as the same key.
  std::string mended;
  for (const auto& kv : v.get_object()) {
    std::string_view key(kv.key().data(), kv.key().size());
    if (!IsValidUTF8(key)) {
      mended = ToValidUTF8(key);
      key = mended;
    }
    if (!fn(self, key, kv.value())) return false;
  }
  return true;
}

void copyValue(const bj::value& from, bj::value& to) {
  // Copy into the default resource so the value outlives any parse arena; sanitise strings.
  to = bj::value(from, bj::storage_ptr());
}
void setNull(bj::value& v) {
  v = nullptr;
}
bool valueIsNull(const bj::value& v) {
  return v.is_null();
}
void pushIndex(DecodeCtx& ctx, size_t i) {
  ctx.path.push_back(fmt::format("[{}]", i));
}

namespace {

bj::parse_options parseOptions(bool allowInvalidUTF8 = true) {
  bj::parse_options opt;
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = allowInvalidUTF8;
  return opt;
}

std::string parseErrorText(const boost::system::error_code& ec) {
  return fmt::format("json: {}", ec.message());
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape at text[i], or -1.
int escapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int u = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(text[k]);
    if (h < 0) return -1;
    u = u * 16 + h;
  }
  return u;
}

}  // namespace

// Boost.JSON refuses a UTF-16 surrogate escape that is not half of a pair, which JavaScript
// clients send for a text cut inside an emoji. Such an escape becomes \ufffd (U+FFFD), as Go's
// decoder reads it; the text keeps its length. Runs only after a parse failed.
bool MendLoneSurrogates(std::string_view text, std::string& out) {
  if (text.find("\\u") == std::string_view::npos) return false;
  size_t i = text.find('\\');  // escapes are read in pairs from the first backslash on
  bool changed = false;
  out.assign(text.substr(0, i));
  while (i < text.size()) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i++]);
      continue;
    }
    int u = escapedUnit(text, i);
    if (u < 0xD800 || u > 0xDFFF) {  // another escape (or none): its two first bytes as they are
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (u <= 0xDBFF) {
      int low = escapedUnit(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
    }
    out.append("\\ufffd");
    i += 6;
    changed = true;
  }
  return changed;
}

namespace {

// One parse attempt with parser p into the storage sp; the value is null when ec is set.
bj::value parseWith(Parser& p, std::string_view in, bool firstOnly, bj::storage_ptr sp,
                    size_t* consumed, boost::system::error_code& ec) {
  p.reset(std::move(sp));
  size_t n = firstOnly ? p.write_some(in.data(), in.size(), ec) : p.write(in.data(), in.size(), ec);
  if (ec) return nullptr;
  if (consumed) *consumed = n;
  return p.release();
}

bj::value parseOnce(std::string_view in, bool firstOnly, bool strict, bj::storage_ptr sp,
                    size_t* consumed, boost::system::error_code& ec) {
  unsigned char stack[1024];
  Parser p(bj::storage_ptr(), parseOptions(!strict), stack, sizeof stack);
  return parseWith(p, in, firstOnly, std::move(sp), consumed, ec);
}

// A bump allocator for parsed values that are dropped as a whole. Reset forgets every
// allocation but keeps the memory (merged into one block of up to kKeptArena bytes) for the next
// parse, so that decoding many texts in a row allocates nothing for their values.
class ScratchArena final : public bj::memory_resource {
 public:
  static constexpr size_t kFirstBlock = 64 << 10;
  static constexpr size_t kKeptArena = 4 << 20;

  void Reset() {
    if (blocks_.size() == 1 && blocks_.front().size <= kKeptArena) {
      cur_ = blocks_.front().data.get();
      end_ = cur_ + blocks_.front().size;
      return;
    }
    size_t keep = std::min(kKeptArena, total_);
    blocks_.clear();
    total_ = 0;
    cur_ = end_ = nullptr;
    if (keep > 0) addBlock(keep);
  }

 private:
  struct Block {
    std::unique_ptr<std::byte[]> data;
    size_t size;
  };

  void addBlock(size_t size) {
    blocks_.push_back(Block{std::make_unique_for_overwrite<std::byte[]>(size), size});
    total_ += size;
    cur_ = blocks_.back().data.get();
    end_ = cur_ + size;
  }

  void* do_allocate(size_t n, size_t align) override {
    // align is a power of two.
    size_t pad = (0 - reinterpret_cast<uintptr_t>(cur_)) & (align - 1);
    if (static_cast<size_t>(end_ - cur_) < pad + n) {
      // A further block, at least as large as all before it: the blocks grow geometrically.
      addBlock(std::max({kFirstBlock, n + align, total_}));
      pad = (0 - reinterpret_cast<uintptr_t>(cur_)) & (align - 1);
    }
    std::byte* p = cur_ + pad;
    cur_ = p + n;
    return p;
  }
  void do_deallocate(void*, size_t, size_t) override {}
  bool do_is_equal(const bj::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::vector<Block> blocks_;
  size_t total_ = 0;
  std::byte* cur_ = nullptr;
  std::byte* end_ = nullptr;
};

}  // namespace
}  // namespace detail
}  // namespace quarvel::util::json

template <>
struct boost::json::is_deallocate_trivial<quarvel::util::json::detail::ScratchArena>
    : std::true_type {};

namespace quarvel::util::json {
namespace detail {
namespace {

// What a thread keeps between decodes: the arena their values live in and a parser whose own
// stacks have grown to the texts seen so far.
struct DecodeScratch {
  ScratchArena arena;
  Parser strict{bj::storage_ptr(), parseOptions(false)};
  bool busy = false;
};

thread_local DecodeScratch tScratch;

}  // namespace

Status withParsed(std::string_view text, bool firstOnly,
                  bool (*fn)(void* self, const bj::value& v, bool validUTF8, std::string* err),
                  void* self) {
  // The value lives in a scratch arena that is dropped as a whole when the decode ends: no
  // string or container of it is freed one by one. A decode started while another one on this
  // thread still uses the kept arena gets an arena of its own.
  DecodeScratch& scratch = tScratch;
  const bool reuse = !scratch.busy;
  unsigned char local[4096];
  std::optional<bj::monotonic_resource> own;
  bj::storage_ptr sp;
  if (reuse) {
    scratch.busy = true;
    scratch.arena.Reset();
    sp = bj::storage_ptr(&scratch.arena);
  } else {
    own.emplace(local, sizeof local);
    sp = bj::storage_ptr(&*own);
  }
  struct Release {
    DecodeScratch* s;
    ~Release() {
      if (s) s->busy = false;
    }
  } release{reuse ? &scratch : nullptr};

  boost::system::error_code ec;
  // One attempt; false when the text did not parse (ec then says why).
  auto attempt = [&](std::string_view in, bool strict, Status& out) {
    ec = {};
    bj::value v = strict && reuse ? parseWith(scratch.strict, in, firstOnly, sp, nullptr, ec)
                                  : parseOnce(in, firstOnly, strict, sp, nullptr, ec);
    if (ec) return false;
    std::string err;
    out = fn(self, v, strict, &err) ? Ok() : Fail(std::move(err));
    return true;
  };
  // A strict parse first: then every string is known to be valid UTF-8 and is copied as it
  // is. Text that fails it has its lone surrogate escapes mended and is parsed again, strictly
  // and then leniently (its strings sanitised one by one).
  Status out = Ok();
  if (attempt(text, true, out)) return out;
  std::string mended;
  std::string_view in = text;
  if (MendLoneSurrogates(text, mended)) {
    in = mended;
    if (attempt(in, true, out)) return out;
  }
  if (attempt(in, false, out)) return out;
  return Fail(parseErrorText(ec));
}

namespace {

// Parses onto the default resource; a text with lone surrogate escapes is mended first.
Result<bj::value> parseOwned(std::string_view text, bool firstOnly, size_t* consumed) {
  boost::system::error_code ec;
  bj::value v = parseOnce(text, firstOnly, false, bj::storage_ptr(), consumed, ec);
  if (!ec) return v;
  std::string mended;
  if (!MendLoneSurrogates(text, mended)) return Fail(parseErrorText(ec));
  ec = {};
  v = parseOnce(mended, firstOnly, false, bj::storage_ptr(), consumed, ec);
  if (ec) return Fail(parseErrorText(ec));
  return v;
}

}  // namespace

}  // namespace detail

Result<bj::value> Parse(std::string_view text) {
  return detail::parseOwned(text, false, nullptr);
}

Result<bj::value> ParseFirst(std::string_view text, size_t* consumed) {
  return detail::parseOwned(text, true, consumed);
}

}  // namespace quarvel::util::json
