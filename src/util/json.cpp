#include "util/json.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "util/text.h"

namespace quarvel::util::json {

namespace bj = boost::json;

// ---- Writer ------------------------------------------------------------------------------------

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

// True when none of the eight bytes needs attention: all ASCII, no control character, no quote
// and no backslash.
inline bool plainASCII8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  uint64_t quote = w ^ (kOnes * '"');
  uint64_t slash = w ^ (kOnes * '\\');
  uint64_t special =
      ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | w;
  return (special & kHigh) == 0;
}

}  // namespace

void Writer::String(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (!out_) {
    // Counting: the same bytes the writer would produce.
    size_t n = 2;
    size_t i = 0;
    while (i < s.size()) {
      if (i + 8 <= s.size() && plainASCII8(s.data() + i)) {
        n += 8;
        i += 8;
        continue;
      }
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f')
          n += 2;
        else if (c < 0x20)
          n += 6;
        else
          n += 1;
        ++i;
        continue;
      }
      size_t len = ValidRuneLength(s, i);
      if (len == 0) {
        n += 3;
        ++i;
      } else {
        n += len;
        i += len;
      }
    }
    count_ += n;
    return;
  }
  std::string& o = *out_;
  o.push_back('"');
  size_t i = 0;
  size_t run = 0;  // start of the pending run of bytes copied as they are
  while (i < s.size()) {
    if (i + 8 <= s.size() && plainASCII8(s.data() + i)) {
      i += 8;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len = ValidRuneLength(s, i);
      if (len != 0) {
        i += len;
        continue;
      }
      o.append(s.data() + run, i - run);
      o.append("\xEF\xBF\xBD");
      ++i;
      run = i;
      continue;
    }
    o.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        o.append("\\\"");
        break;
      case '\\':
        o.append("\\\\");
        break;
      case '\n':
        o.append("\\n");
        break;
      case '\r':
        o.append("\\r");
        break;
      case '\t':
        o.append("\\t");
        break;
      case '\b':
        o.append("\\b");
        break;
      case '\f':
        o.append("\\f");
        break;
      default: {
        char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        o.append(buf, 6);
      }
    }
    ++i;
    run = i;
  }
  o.append(s.data() + run, s.size() - run);
  o.push_back('"');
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
  w.String((flags & kTimeSeconds) ? v.FormatRFC3339() : v.FormatRFC3339Nano());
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
  plan.fields = std::move(kept);
}

int Plan::Find(std::string_view key, int hint) const {
  // Keys usually arrive in field order with omitted ones skipped: look forward from the hint
  // first, then wrap around.
  const int n = static_cast<int>(fields.size());
  if (hint < 0 || hint > n) hint = 0;
  for (int i = hint; i < n; ++i) {
    if (fields[i].key == key) return i;
  }
  for (int i = 0; i < hint; ++i) {
    if (fields[i].key == key) return i;
  }
  for (int i = 0; i < n; ++i) {
    if (EqualFoldASCII(fields[i].key, key)) return i;
  }
  return -1;
}

void WriteRecord(Writer& w, const Plan& plan, const void* obj) {
  const char* base = static_cast<const char*>(obj);
  w.Char('{');
  bool first = true;
  for (const auto& f : plan.fields) {
    const void* p = base + f.offset;
    if ((f.flags & kOmitEmpty) && f.empty(p)) continue;
    if (!first) w.Char(',');
    first = false;
    w.Key(f.key);
    f.write(w, p, f.flags);
  }
  w.Char('}');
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
  for (const auto& kv : v.get_object()) {
    if (!fn(self, std::string_view(kv.key().data(), kv.key().size()), kv.value())) return false;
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

}  // namespace

Status withParsed(std::string_view text, bool firstOnly,
                  bool (*fn)(void* self, const bj::value& v, bool validUTF8, std::string* err),
                  void* self) {
  // A strict parse first: then every string is known to be valid UTF-8 and is copied as it
  // is. Only text that fails it is parsed again leniently, its strings sanitised one by one.
  for (bool strict : {true, false}) {
    unsigned char scratch[4096];
    bj::monotonic_resource mr(scratch, sizeof scratch);
    bj::parser p(bj::storage_ptr(&mr), parseOptions(!strict));
    boost::system::error_code ec;
    if (firstOnly)
      p.write_some(text.data(), text.size(), ec);
    else
      p.write(text.data(), text.size(), ec);
    if (ec) {
      if (strict) continue;
      return Fail(parseErrorText(ec));
    }
    bj::value v = p.release();
    std::string err;
    if (!fn(self, v, strict, &err)) return Fail(std::move(err));
    return Ok();
  }
  return Ok();
}

}  // namespace detail

Result<bj::value> Parse(std::string_view text) {
  bj::parser p(bj::storage_ptr(), detail::parseOptions());
  boost::system::error_code ec;
  p.write(text.data(), text.size(), ec);
  if (ec) return Fail(detail::parseErrorText(ec));
  return p.release();
}

Result<bj::value> ParseFirst(std::string_view text, size_t* consumed) {
  bj::parser p(bj::storage_ptr(), detail::parseOptions());
  boost::system::error_code ec;
  size_t n = p.write_some(text.data(), text.size(), ec);
  if (ec) return Fail(detail::parseErrorText(ec));
  if (consumed) *consumed = n;
  return p.release();
}

}  // namespace quarvel::util::json
