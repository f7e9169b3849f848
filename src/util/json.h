#pragma once
// The JSON record layer. A record declares its fields once:
//
//   struct LogEvent {
//     protocol::Event Base;
//     std::string Msg;
//     std::string Stream;
//     static constexpr auto JsonFields() {
//       using namespace quarvel::util::json;
//       return std::tuple{Embed(&LogEvent::Base), Field("msg", &LogEvent::Msg),
//                         Field("stream", &LogEvent::Stream, kOmitEmpty)};
//     }
//   };
//
// One generic encoder writes compact JSON straight into a string in field order, and one decoder
// maps a parsed Boost.JSON value onto the record. The rules:
// - An embedded record has no key of its own; its keys stand flattened in the outer object, in
//   place. A key of the record's own hides an embedded key of the same name, both ways.
// - kOmitEmpty drops a key whose value is "", 0, false, an absent optional, or an empty list or
//   map. Nested records and times are always written ({} when empty); a present optional is
//   written in full (an optional int 0 is written as 0).
// - std::optional<std::vector<T>> tells an absent list (null) from an empty one ([]).
// - std::map keys come out in ascending byte order; boost::json::value holds any JSON value and
//   is left out when it is null.
// - Integers are exact (signed and unsigned 64-bit); invalid UTF-8 is written as U+FFFD.
// Decoding follows Go's encoding/json: unknown keys ignored, exact key match first and then an
// ASCII case-insensitive one, null leaves a plain field as it is (and resets optionals, lists,
// maps and any-values), a wrong JSON type (a fraction for an integer too) is an error naming the
// key. Custom value types specialise json::Traits<T>.

#include <boost/json/fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace quarvel::util::json {

enum FieldFlags : unsigned {
  kNone = 0,
  kOmitEmpty = 1u << 0,
  kTimeSeconds = 1u << 1,  // a time written to the whole second (no fraction)
};

template <class C, class M>
struct FieldDesc {
  std::string_view key;
  M C::*member;
  unsigned flags;
};
template <class C, class M>
struct EmbedDesc {
  M C::*member;
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(std::string_view key, M C::*member, unsigned flags = kNone) {
  return {key, member, flags};
}
template <class C, class M>
constexpr EmbedDesc<C, M> Embed(M C::*member) {
  return {member};
}

template <class T>
concept Record = requires {
  T::JsonFields();
};

// ---- Writer ------------------------------------------------------------------------------------

// Writes compact JSON into a string, or only counts the bytes it would write.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(&out) {}
  Writer() = default;  // counting mode
  // Writes into out and hands what it holds to flush (which empties nothing itself) whenever out
  // has reached flushAt bytes, also in the middle of a long string: an encoding of any size then
  // never holds more than about flushAt bytes of it. Count() counts what was flushed too.
  Writer(std::string& out, size_t flushAt, std::function<void(std::string_view)> flush)
      : out_(&out), flushAt_(flushAt), flush_(std::move(flush)) {}

  void Raw(std::string_view s) {
    if (out_) {
      out_->append(s);
      flushIfFull();
    } else {
      count_ += s.size();
    }
  }
  void Char(char c) {
    if (out_) {
      out_->push_back(c);
      flushIfFull();
    } else {
      ++count_;
    }
  }
  // A JSON string; invalid UTF-8 bytes become U+FFFD.
  void String(std::string_view s);
  // One JSON string given in pieces: StringBegin, StringPiece for each, StringEnd. It is written
  // exactly as String writes the joined text (a multi-byte character split between pieces
  // included); a piece need not outlive its call.
  void StringBegin();
  void StringPiece(std::string_view piece);
  void StringEnd();
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v) { Raw(v ? "true" : "false"); }
  void Null() { Raw("null"); }
  void Key(std::string_view key) {
    String(key);
    Char(':');
  }
  // Any parsed value, strings sanitised like String.
  void Value(const boost::json::value& v);

  bool Counting() const { return out_ == nullptr; }
  size_t Count() const { return out_ ? flushed_ + out_->size() : count_; }
  // Hands what out holds to the flush function now (nothing without one).
  void Flush() {
    if (!flush_ || !out_ || out_->empty()) return;
    flush_(*out_);
    flushed_ += out_->size();
    out_->clear();
  }

 private:
  void flushIfFull() {
    if (flush_ && out_->size() >= flushAt_) Flush();
  }
  // Appends bytes of a string, flushing between pieces of at most flushAt bytes.
  void appendFlushing(const char* p, size_t len);
  // A string's text between its quotes.
  void stringBody(std::string_view s);

  std::string* out_ = nullptr;
  size_t count_ = 0;
  size_t flushAt_ = 0;
  size_t flushed_ = 0;
  std::function<void(std::string_view)> flush_;
  char held_[4] = {};  // the open end of the last piece of a string given in pieces
  size_t heldCount_ = 0;
};

// ---- Decoding context
// ----------------------------------------------------------------------------

// Collects where a decode failed; the path is built innermost first.
struct DecodeCtx {
  // Set when the parser already checked that every string is valid UTF-8.
  bool validUTF8 = false;
  std::vector<std::string> path;
  std::string got;
  std::string want;
  std::string detail;  // replaces the "cannot unmarshal" text when set
  bool Fail(const boost::json::value& v, std::string_view wantType);
  bool FailText(std::string text) {
    detail = std::move(text);
    return false;
  }
  std::string Message() const;
};

std::string_view KindName(const boost::json::value& v);

// ---- Traits
// --------------------------------------------------------------------------------------

template <class T, class Enable = void>
struct Traits;  // Write(Writer&, const T&, unsigned), Empty(const T&), Read(value, T&, unsigned,
                // DecodeCtx&) -> bool, ReadNull(T&)

namespace detail {

// Types the encoder writes and tests for emptiness inline, without calls through the thunks.
enum class FastKind : unsigned char { kOther, kString, kBool, kInt64 };

struct FlatField {
  std::string_view key;
  size_t offset;
  unsigned flags;
  int depth;
  FastKind fast = FastKind::kOther;
  std::string keyText;  // ,"key": as written (the comma left off for a first key)
  void (*write)(Writer&, const void*, unsigned);
  bool (*empty)(const void*);
  bool (*read)(const boost::json::value&, void*, unsigned, DecodeCtx&);
  void (*readNull)(void*);
};

struct Plan {
  std::vector<FlatField> fields;
  // Finds the field for a key: exact match, else ASCII case-insensitive; -1 when none.
  int Find(std::string_view key, int hint) const;
};

void FinishPlan(Plan& plan);  // applies hiding rules, builds the lookup
void WriteRecord(Writer& w, const Plan& plan, const void* obj);
bool ReadRecord(const boost::json::value& v, const Plan& plan, void* obj, DecodeCtx& ctx);

template <class T>
void writeThunk(Writer& w, const void* p, unsigned flags) {
  Traits<T>::Write(w, *static_cast<const T*>(p), flags);
}
template <class T>
bool emptyThunk(const void* p) {
  return Traits<T>::Empty(*static_cast<const T*>(p));
}
template <class T>
bool readThunk(const boost::json::value& v, void* p, unsigned flags, DecodeCtx& ctx) {
  return Traits<T>::Read(v, *static_cast<T*>(p), flags, ctx);
}
template <class T>
void readNullThunk(void* p) {
  Traits<T>::ReadNull(*static_cast<T*>(p));
}

template <class M>
constexpr FastKind fastKindOf() {
  if constexpr (std::is_same_v<M, std::string>)
    return FastKind::kString;
  else if constexpr (std::is_same_v<M, bool>)
    return FastKind::kBool;
  else if constexpr (std::is_same_v<M, int64_t>)
    return FastKind::kInt64;
  else
    return FastKind::kOther;
}

template <class C, class M>
size_t offsetOf(const C& sample, M C::*m) {
  return static_cast<size_t>(reinterpret_cast<const char*>(&(sample.*m)) -
                             reinterpret_cast<const char*>(&sample));
}

template <class T>
void appendFields(Plan& plan, size_t base, int depth);

template <class C, class M>
void appendOne(Plan& plan, const C& sample, size_t base, int depth, const FieldDesc<C, M>& f) {
  plan.fields.push_back(FlatField{f.key,
                                  base + offsetOf(sample, f.member),
                                  f.flags,
                                  depth,
                                  fastKindOf<M>(),
                                  {},
                                  &writeThunk<M>,
                                  &emptyThunk<M>,
                                  &readThunk<M>,
                                  &readNullThunk<M>});
}
template <class C, class M>
void appendOne(Plan& plan, const C& sample, size_t base, int depth, const EmbedDesc<C, M>& e) {
  static_assert(Record<M>, "only records can be embedded");
  appendFields<M>(plan, base + offsetOf(sample, e.member), depth + 1);
}

template <class T>
void appendFields(Plan& plan, size_t base, int depth) {
  static const T sample{};
  std::apply([&](const auto&... f) { (appendOne(plan, sample, base, depth, f), ...); },
             T::JsonFields());
}

template <class T>
const Plan& PlanOf() {
  static const Plan plan = [] {
    Plan p;
    appendFields<T>(p, 0, 0);
    FinishPlan(p);
    return p;
  }();
  return plan;
}

bool readString(const boost::json::value& v, std::string& out, DecodeCtx& ctx);
bool readBool(const boost::json::value& v, bool& out, DecodeCtx& ctx);
bool readInt(const boost::json::value& v, int64_t& out, int64_t lo, int64_t hi,
             std::string_view typeName, DecodeCtx& ctx);
bool readUint(const boost::json::value& v, uint64_t& out, uint64_t hi, std::string_view typeName,
              DecodeCtx& ctx);
bool readDouble(const boost::json::value& v, double& out, DecodeCtx& ctx);
bool readTime(const boost::json::value& v, Time& out, DecodeCtx& ctx);
bool isArray(const boost::json::value& v, DecodeCtx& ctx, size_t& n);
const boost::json::value& arrayAt(const boost::json::value& v, size_t i);
bool isNull(const boost::json::value& v);
bool isObject(const boost::json::value& v, DecodeCtx& ctx);
// Visits an object's members in order; stops when fn returns false.
bool forEachMember(const boost::json::value& v,
                   bool (*fn)(void* self, std::string_view key, const boost::json::value& val),
                   void* self);
void copyValue(const boost::json::value& from, boost::json::value& to);
void setNull(boost::json::value& v);
bool valueIsNull(const boost::json::value& v);
void pushIndex(DecodeCtx& ctx, size_t i);

}  // namespace detail

template <class T>
struct Traits<T, std::enable_if_t<Record<T>>> {
  static void Write(Writer& w, const T& v, unsigned) {
    detail::WriteRecord(w, detail::PlanOf<T>(), &v);
  }
  static bool Empty(const T&) { return false; }  // nested records are always written
  static bool Read(const boost::json::value& v, T& out, unsigned, DecodeCtx& ctx) {
    return detail::ReadRecord(v, detail::PlanOf<T>(), &out, ctx);
  }
  static void ReadNull(T&) {}
};

template <>
struct Traits<std::string> {
  static void Write(Writer& w, const std::string& v, unsigned) { w.String(v); }
  static bool Empty(const std::string& v) { return v.empty(); }
  static bool Read(const boost::json::value& v, std::string& out, unsigned, DecodeCtx& ctx) {
    return detail::readString(v, out, ctx);  // sanitises unless the parser validated
  }
  static void ReadNull(std::string&) {}
};

template <>
struct Traits<bool> {
  static void Write(Writer& w, bool v, unsigned) { w.Bool(v); }
  static bool Empty(bool v) { return !v; }
  static bool Read(const boost::json::value& v, bool& out, unsigned, DecodeCtx& ctx) {
    return detail::readBool(v, out, ctx);
  }
  static void ReadNull(bool&) {}
};

template <class T>
struct Traits<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void Write(Writer& w, T v, unsigned) {
    if constexpr (std::is_signed_v<T>)
      w.Int(static_cast<int64_t>(v));
    else
      w.Uint(static_cast<uint64_t>(v));
  }
  static bool Empty(T v) { return v == 0; }
  static bool Read(const boost::json::value& v, T& out, unsigned, DecodeCtx& ctx) {
    if constexpr (std::is_signed_v<T>) {
      int64_t x = 0;
      if (!detail::readInt(v, x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                           sizeof(T) == 8 ? "int64" : (sizeof(T) == 4 ? "int32" : "int"), ctx))
        return false;
      out = static_cast<T>(x);
    } else {
      uint64_t x = 0;
      if (!detail::readUint(v, x, std::numeric_limits<T>::max(),
                            sizeof(T) == 8 ? "uint64" : "uint32", ctx))
        return false;
      out = static_cast<T>(x);
    }
    return true;
  }
  static void ReadNull(T&) {}
};

template <>
struct Traits<double> {
  static void Write(Writer& w, double v, unsigned) { w.Double(v); }
  static bool Empty(double v) { return v == 0; }
  static bool Read(const boost::json::value& v, double& out, unsigned, DecodeCtx& ctx) {
    return detail::readDouble(v, out, ctx);
  }
  static void ReadNull(double&) {}
};

template <>
struct Traits<Time> {
  static void Write(Writer& w, const Time& v, unsigned flags);
  static bool Empty(const Time&) { return false; }  // times are always written
  static bool Read(const boost::json::value& v, Time& out, unsigned, DecodeCtx& ctx) {
    return detail::readTime(v, out, ctx);
  }
  static void ReadNull(Time&) {}
};

template <>
struct Traits<boost::json::value> {
  static void Write(Writer& w, const boost::json::value& v, unsigned) { w.Value(v); }
  static bool Empty(const boost::json::value& v) { return detail::valueIsNull(v); }
  static bool Read(const boost::json::value& v, boost::json::value& out, unsigned, DecodeCtx&) {
    detail::copyValue(v, out);
    return true;
  }
  static void ReadNull(boost::json::value& v) { detail::setNull(v); }
};

template <class T>
inline constexpr bool isListOrMap = false;
template <class T>
inline constexpr bool isListOrMap<std::vector<T>> = true;
template <class T>
inline constexpr bool isListOrMap<std::map<std::string, T>> = true;

template <class T>
struct Traits<std::optional<T>> {
  static void Write(Writer& w, const std::optional<T>& v, unsigned flags) {
    if (!v)
      w.Null();
    else
      Traits<T>::Write(w, *v, flags);
  }
  // An absent optional is empty; so is a present empty list or map, which kOmitEmpty leaves
  // out like an absent one.
  static bool Empty(const std::optional<T>& v) {
    if constexpr (isListOrMap<T>)
      return !v.has_value() || v->empty();
    else
      return !v.has_value();
  }
  static bool Read(const boost::json::value& v, std::optional<T>& out, unsigned flags,
                   DecodeCtx& ctx) {
    if (!out) out.emplace();
    return Traits<T>::Read(v, *out, flags, ctx);
  }
  static void ReadNull(std::optional<T>& v) { v.reset(); }
};

template <class T>
struct Traits<std::vector<T>> {
  static void Write(Writer& w, const std::vector<T>& v, unsigned flags) {
    w.Char('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) w.Char(',');
      first = false;
      Traits<T>::Write(w, item, flags);
    }
    w.Char(']');
  }
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
  static bool Read(const boost::json::value& v, std::vector<T>& out, unsigned flags,
                   DecodeCtx& ctx) {
    size_t n = 0;
    if (!detail::isArray(v, ctx, n)) return false;
    out.clear();
    out.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const auto& item = detail::arrayAt(v, i);
      if (detail::isNull(item)) continue;  // a null element is the zero value
      if (!Traits<T>::Read(item, out[i], flags, ctx)) {
        detail::pushIndex(ctx, i);
        return false;
      }
    }
    return true;
  }
  static void ReadNull(std::vector<T>& v) { v.clear(); }
};

template <class T>
struct Traits<std::map<std::string, T>> {
  static void Write(Writer& w, const std::map<std::string, T>& v, unsigned flags) {
    w.Char('{');
    bool first = true;
    for (const auto& [k, item] : v) {
      if (!first) w.Char(',');
      first = false;
      w.Key(k);
      Traits<T>::Write(w, item, flags);
    }
    w.Char('}');
  }
  static bool Empty(const std::map<std::string, T>& v) { return v.empty(); }
  static bool Read(const boost::json::value& v, std::map<std::string, T>& out, unsigned flags,
                   DecodeCtx& ctx) {
    if (!detail::isObject(v, ctx)) return false;
    out.clear();
    struct State {
      std::map<std::string, T>* out;
      unsigned flags;
      DecodeCtx* ctx;
    } st{&out, flags, &ctx};
    return detail::forEachMember(
        v,
        [](void* self, std::string_view key, const boost::json::value& val) -> bool {
          auto* s = static_cast<State*>(self);
          // A key met again (two keys that read as the same text) starts from the zero value:
          // the later one wins whole, null included.
          auto [it, added] = s->out->try_emplace(std::string(key));
          T& slot = it->second;
          if (!added) slot = T{};
          const boost::json::value* vp = &val;
          if (detail::isNull(*vp)) return true;
          if (!Traits<T>::Read(*vp, slot, s->flags, *s->ctx)) {
            s->ctx->path.emplace_back(key);
            return false;
          }
          return true;
        },
        &st);
  }
  static void ReadNull(std::map<std::string, T>& v) { v.clear(); }
};

// ---- Entry points
// --------------------------------------------------------------------------------

template <class T>
void Write(Writer& w, const T& v) {
  Traits<T>::Write(w, v, kNone);
}

namespace detail {
// A per-thread buffer that encodings are written into before they are copied out at their exact
// size; taken and given back so that an encoding inside another one gets a buffer of its own.
std::string TakeBuffer();
void GiveBackBuffer(std::string&& buf);
}  // namespace detail

template <class T>
std::string Encode(const T& v) {
  std::string buf = detail::TakeBuffer();
  Writer w(buf);
  Write(w, v);
  std::string out(buf);
  detail::GiveBackBuffer(std::move(buf));
  return out;
}

// Appends the encoding of v to out.
template <class T>
void EncodeTo(std::string& out, const T& v) {
  Writer w(out);
  Write(w, v);
}

// The length Encode would produce, without building the text.
template <class T>
size_t EncodedSize(const T& v) {
  Writer w;
  Write(w, v);
  return w.Count();
}

// Parses a whole JSON text: invalid UTF-8 accepted, depth limit 10,000, trailing text refused.
Result<boost::json::value> Parse(std::string_view text);
// Parses the first JSON value of text and reports how many bytes it used; what follows is not
// looked at.
Result<boost::json::value> ParseFirst(std::string_view text, size_t* consumed);

// Maps an already parsed value onto a record (or any type with Traits). Keys of out that the
// value does not hold keep their values.
template <class T>
Status FromValue(const boost::json::value& v, T& out, bool validUTF8 = false) {
  DecodeCtx ctx;
  ctx.validUTF8 = validUTF8;
  if (detail::isNull(v)) {
    Traits<T>::ReadNull(out);
    return Ok();
  }
  if (!Traits<T>::Read(v, out, kNone, ctx)) return Fail(ctx.Message());
  return Ok();
}

namespace detail {
// Copies text to out with every UTF-16 surrogate escape that is not half of a pair replaced by
// \ufffd (same length); false, out unspecified, when there is none.
bool MendLoneSurrogates(std::string_view text, std::string& out);
// Parses text with a scratch arena and calls fn(value) while the value lives.
Status withParsed(std::string_view text, bool firstOnly,
                  bool (*fn)(void* self, const boost::json::value& v, bool validUTF8,
                             std::string* err),
                  void* self);
}  // namespace detail

// Parses text (whole input) and decodes it into out.
template <class T>
Status DecodeInto(std::string_view text, T& out) {
  return detail::withParsed(
      text, false,
      [](void* self, const boost::json::value& v, bool validUTF8, std::string* err) -> bool {
        auto st = FromValue(v, *static_cast<T*>(self), validUTF8);
        if (!st) {
          *err = st.error().Message();
          return false;
        }
        return true;
      },
      &out);
}

template <class T>
Result<T> Decode(std::string_view text) {
  T out{};
  if (auto st = DecodeInto(text, out); !st) return std::unexpected(st.error());
  return out;
}

// Decodes the first JSON value of text into out; trailing text is ignored.
template <class T>
Status DecodeFirstInto(std::string_view text, T& out) {
  return detail::withParsed(
      text, true,
      [](void* self, const boost::json::value& v, bool validUTF8, std::string* err) -> bool {
        auto st = FromValue(v, *static_cast<T*>(self), validUTF8);
        if (!st) {
          *err = st.error().Message();
          return false;
        }
        return true;
      },
      &out);
}

}  // namespace quarvel::util::json
