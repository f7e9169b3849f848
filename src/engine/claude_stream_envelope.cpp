#include "engine/claude_stream_envelope.h"

#include <fmt/format.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>
#include <limits>
#include <optional>

#include "util/json.h"
#include "util/json_parser.h"
#include "util/text.h"

namespace quarvel::engine {

namespace bj = boost::json;

std::string rawJSON::Text() const {
  std::string out;
  if (!v) return out;
  util::json::Writer w(out);
  w.Value(*v);
  return out;
}

namespace {

bj::parse_options decodeOptions(bool lenient) {
  bj::parse_options o;
  o.max_depth = 10000;
  o.allow_invalid_utf8 = lenient;
  return o;
}

// Maps a parsed line onto the envelope, failing on the first value of the wrong type.
class EnvelopeReader {
 public:
  explicit EnvelopeReader(bool validUTF8) : valid_(validUTF8) {}
  std::string error;

  bool Envelope(const bj::value& v, claudeStreamEnvelope& env) {
    if (v.is_null()) return true;
    if (!v.is_object()) return fail(v, "", "claudeStreamEnvelope");
    for (const auto& m : v.get_object()) {
      std::string_view k(m.key().data(), m.key().size());
      const bj::value& x = m.value();
      bool ok = true;
      if (k == "type") {
        ok = str(x, env.Type, "type");
      } else if (k == "subtype") {
        ok = str(x, env.Subtype, "subtype");
      } else if (k == "session_id") {
        ok = str(x, env.SessionID, "session_id");
      } else if (k == "request_id") {
        ok = str(x, env.RequestID, "request_id");
      } else if (k == "result") {
        ok = str(x, env.Result, "result");
      } else if (k == "duration_ms") {
        ok = integer(x, env.DurationMs, "duration_ms", "int64");
      } else if (k == "num_turns") {
        ok = integer(x, env.NumTurns, "num_turns", "int");
      } else if (k == "total_cost_usd") {
        ok = real(x, env.TotalCost, "total_cost_usd");
      } else if (k == "usage") {
        env.Usage.v = &x;
      } else if (k == "modelUsage") {
        env.ModelUsage.v = &x;
      } else if (k == "tool_use_result") {
        env.ToolUseResult.v = &x;
      } else if (k == "request") {
        ok = request(x, env.Request);
      } else if (k == "message") {
        ok = message(x, env.Content);
      }
      if (!ok) return false;
    }
    return true;
  }

 private:
  bool valid_;

  bool fail(const bj::value& got, std::string_view path, std::string_view want) {
    if (path.empty()) {
      error = fmt::format("json: cannot unmarshal {} into value of type {}",
                          util::json::KindName(got), want);
    } else {
      error = fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}",
                          util::json::KindName(got), path, want);
    }
    return false;
  }
  bool str(const bj::value& v, std::string& out, std::string_view path) {
    if (v.is_null()) return true;
    if (!v.is_string()) return fail(v, path, "string");
    const auto& s = v.get_string();
    std::string_view sv(s.data(), s.size());
    if (valid_ || util::IsValidUTF8(sv))
      out.assign(sv);
    else
      out = util::ToValidUTF8(sv);
    return true;
  }
  bool integer(const bj::value& v, int64_t& out, std::string_view path, std::string_view want) {
    if (v.is_null()) return true;
    if (v.is_int64()) {
      out = v.get_int64();
      return true;
    }
    if (v.is_uint64() && v.get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v.get_uint64());
      return true;
    }
    return fail(v, path, want);
  }
  bool real(const bj::value& v, double& out, std::string_view path) {
    if (v.is_null()) return true;
    if (v.is_double())
      out = v.get_double();
    else if (v.is_int64())
      out = static_cast<double>(v.get_int64());
    else if (v.is_uint64())
      out = static_cast<double>(v.get_uint64());
    else
      return fail(v, path, "float64");
    return true;
  }
  bool boolean(const bj::value& v, bool& out, std::string_view path) {
    if (v.is_null()) return true;
    if (!v.is_bool()) return fail(v, path, "bool");
    out = v.get_bool();
    return true;
  }
  bool request(const bj::value& v, claudeControlRequest& r) {
    if (v.is_null()) return true;
    if (!v.is_object()) return fail(v, "request", "claudeControlRequest");
    for (const auto& m : v.get_object()) {
      std::string_view k(m.key().data(), m.key().size());
      bool ok = true;
      if (k == "subtype")
        ok = str(m.value(), r.Subtype, "request.subtype");
      else if (k == "tool_name")
        ok = str(m.value(), r.ToolName, "request.tool_name");
      else if (k == "input")
        r.Input.v = &m.value();
      if (!ok) return false;
    }
    return true;
  }
  bool message(const bj::value& v, std::vector<claudeContentBlock>& content) {
    if (v.is_null()) return true;
    if (!v.is_object()) return fail(v, "message", "claudeMessage");
    for (const auto& m : v.get_object()) {
      std::string_view k(m.key().data(), m.key().size());
      if (k != "content") continue;
      const bj::value& c = m.value();
      if (c.is_null()) {
        content.clear();
        continue;
      }
      if (!c.is_array()) return fail(c, "message.content", "[]claudeContentBlock");
      const auto& arr = c.get_array();
      content.clear();
      content.resize(arr.size());
      for (size_t i = 0; i < arr.size(); ++i) {
        if (!block(arr[i], content[i])) return false;
      }
    }
    return true;
  }
  bool block(const bj::value& v, claudeContentBlock& b) {
    if (v.is_null()) return true;
    if (!v.is_object()) return fail(v, "message.content", "claudeContentBlock");
    for (const auto& m : v.get_object()) {
      std::string_view k(m.key().data(), m.key().size());
      const bj::value& x = m.value();
      bool ok = true;
      if (k == "type")
        ok = str(x, b.Type, "message.content.type");
      else if (k == "text")
        ok = str(x, b.Text, "message.content.text");
      else if (k == "name")
        ok = str(x, b.Name, "message.content.name");
      else if (k == "input")
        b.Input.v = &x;
      else if (k == "content")
        ok = str(x, b.Content, "message.content.content");
      else if (k == "is_error")
        ok = boolean(x, b.IsError, "message.content.is_error");
      if (!ok) return false;
    }
    return true;
  }
};

}  // namespace

struct claudeLineDecoder::Impl {
  alignas(16) unsigned char arena[32768];
  unsigned char stack[4096];
  bj::monotonic_resource mr{arena, sizeof arena};
  util::json::Parser strict{bj::storage_ptr(), decodeOptions(false), stack, sizeof stack};
  util::json::Parser lenient{bj::storage_ptr(), decodeOptions(true)};
  std::optional<bj::value> root;
};

claudeLineDecoder::claudeLineDecoder() : impl_(std::make_unique<Impl>()) {}
claudeLineDecoder::~claudeLineDecoder() = default;

util::Status claudeLineDecoder::Decode(std::string_view line, claudeStreamEnvelope& env) {
  env = claudeStreamEnvelope{};
  Impl& im = *impl_;
  im.root.reset();
  im.mr.release();
  bj::storage_ptr sp(&im.mr);
  // A strict parse first: then every text is known to be valid UTF-8 and is copied as it is.
  // Only a line that fails it is parsed again with invalid UTF-8 allowed.
  bool valid = true;
  bj::error_code ec;
  im.strict.reset(sp);
  im.strict.write(line.data(), line.size(), ec);
  if (!ec) {
    im.root.emplace(im.strict.release());
  } else {
    valid = false;
    bj::error_code ec2;
    im.lenient.reset(sp);
    im.lenient.write(line.data(), line.size(), ec2);
    if (ec2) return util::Fail(ec2.message());
    im.root.emplace(im.lenient.release());
  }
  EnvelopeReader reader(valid);
  if (!reader.Envelope(*im.root, env)) {
    env = claudeStreamEnvelope{};
    return util::Fail(std::move(reader.error));
  }
  return util::Ok();
}

// ---- raw member lookup ---------------------------------------------------------------------

namespace {

// Walks JSON text without building values.
struct Scanner {
  std::string_view s;
  size_t i = 0;

  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  // A string at i (its opening quote); its decoded bytes when out is set.
  bool str(std::string* out) {
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    while (i < s.size()) {
      char c = s[i++];
      if (c == '"') return true;
      if (c != '\\') {
        if (out) out->push_back(c);
        continue;
      }
      if (i >= s.size()) return false;
      char e = s[i++];
      if (!out) {
        if (e == 'u') i += 4;
        continue;
      }
      switch (e) {
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          auto hex4 = [&](uint32_t& cp) {
            if (i + 4 > s.size()) return false;
            cp = 0;
            for (int k = 0; k < 4; ++k) {
              char h = s[i++];
              cp <<= 4;
              if (h >= '0' && h <= '9')
                cp |= uint32_t(h - '0');
              else if (h >= 'a' && h <= 'f')
                cp |= uint32_t(h - 'a' + 10);
              else if (h >= 'A' && h <= 'F')
                cp |= uint32_t(h - 'A' + 10);
              else
                return false;
            }
            return true;
          };
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            size_t save = i;
            i += 2;
            uint32_t lo = 0;
            if (hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              i = save;
            }
          }
          if (cp >= 0xD800 && cp < 0xE000) cp = util::kRuneError;
          util::AppendRune(*out, static_cast<char32_t>(cp));
          break;
        }
        default:
          out->push_back(e);
      }
    }
    return false;
  }
  bool value(int depth) {
    if (depth > 10000) return false;
    ws();
    if (i >= s.size()) return false;
    char c = s[i];
    if (c == '"') return str(nullptr);
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++i;
      ws();
      if (i < s.size() && s[i] == close) {
        ++i;
        return true;
      }
      while (true) {
        if (c == '{') {
          ws();
          if (!str(nullptr)) return false;
          ws();
          if (i >= s.size() || s[i] != ':') return false;
          ++i;
        }
        if (!value(depth + 1)) return false;
        ws();
        if (i >= s.size()) return false;
        if (s[i] == ',') {
          ++i;
          continue;
        }
        if (s[i] == close) {
          ++i;
          return true;
        }
        return false;
      }
    }
    size_t start = i;
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' &&
           s[i] != '\t' && s[i] != '\n' && s[i] != '\r')
      ++i;
    return i > start;
  }
};

}  // namespace

std::string_view findRawJSONMember(std::string_view json,
                                   const std::vector<std::string_view>& path) {
  std::string_view cur = json;
  for (std::string_view want : path) {
    Scanner sc{cur};
    sc.ws();
    if (sc.i >= cur.size() || cur[sc.i] != '{') return {};
    ++sc.i;
    std::string_view found;
    bool have = false;
    sc.ws();
    if (sc.i < cur.size() && cur[sc.i] == '}') return {};
    while (true) {
      sc.ws();
      std::string key;
      if (!sc.str(&key)) return {};
      sc.ws();
      if (sc.i >= cur.size() || cur[sc.i] != ':') return {};
      ++sc.i;
      sc.ws();
      size_t start = sc.i;
      if (!sc.value(0)) return {};
      if (key == want) {
        found = cur.substr(start, sc.i - start);
        have = true;
      }
      sc.ws();
      if (sc.i >= cur.size()) return {};
      if (cur[sc.i] == ',') {
        ++sc.i;
        continue;
      }
      if (cur[sc.i] == '}') break;
      return {};
    }
    if (!have) return {};
    cur = found;
  }
  return cur;
}

std::string rawObjectString(std::string_view rawObject, std::string_view key) {
  if (rawObject.empty()) return {};
  auto v = util::json::Parse(rawObject);
  if (!v || !v->is_object()) return {};
  const auto* m = v->get_object().if_contains(bj::string_view(key.data(), key.size()));
  if (!m || !m->is_string()) return {};
  const auto& s = m->get_string();
  return util::ToValidUTF8(std::string_view(s.data(), s.size()));
}

}  // namespace quarvel::engine
