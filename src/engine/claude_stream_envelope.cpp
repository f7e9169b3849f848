/*
 * Turns one line of JSON into a claudeStreamEnvelope. Decode parses the line into a document that
 * the decoder owns, and EnvelopeReader then walks that document, copying texts and numbers into
 * the envelope. Raw fields are not copied but point into the document, so the document, its arena
 * and the envelope are tied together until the next Decode. The first value of a wrong type stops
 * the walk, and the caller gets an error and an empty envelope.
 */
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

// Absent gives an empty string, whereas a JSON null that was received gives "null". The text is
// written anew from the parsed value, so spacing and number spelling may differ from the line;
// findRawJSONMember serves callers that need the original bytes.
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
  // Boost.JSON stops at a depth of 32 by default, which nested tool inputs could exceed.
  o.max_depth = 10000;
  o.allow_invalid_utf8 = lenient;
  return o;
}

// Maps a parsed line onto the envelope, failing on the first value of the wrong type.
class EnvelopeReader {
 public:
  // Pass true only when the whole document came from the strict parse, since str then copies texts
  // without checking them.
  explicit EnvelopeReader(bool validUTF8) : valid_(validUTF8) {}
  std::string error;

  bool Envelope(const bj::value& v, claudeStreamEnvelope& env) {
    // A line that is just null counts as a success and leaves the envelope as it was.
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
        // Raw fields take any JSON type, null included, so they cannot fail the line. The address
        // stays good because the value belongs to the decoder's root, not to a temporary.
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

  // Returns false in every case so that callers can write "return fail(...)". An empty path marks
  // the top-level value, which has no field name to report.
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
  // Accepts whole numbers within int64 only. 9223372036854775807 passes, 9223372036854775808 is
  // too large, and 3.0 fails as well because it is parsed as a double.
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
  // A cost such as 0 or 2 is parsed as an integer, not as a double, so all three number kinds have
  // to be accepted.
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
      // Other members of the message are skipped without a look at their type, so they cannot fail
      // the line.
      if (k != "content") continue;
      const bj::value& c = m.value();
      if (c.is_null()) {
        content.clear();
        continue;
      }
      if (!c.is_array()) return fail(c, "message.content", "[]claudeContentBlock");
      const auto& arr = c.get_array();
      content.clear();
      // Every array element gets its slot up front, so a null element stays as an empty block and
      // later blocks keep their index. The index ends up in the thinking context IDs.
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

// The document is built in the 32 KiB arena first, and the resource takes more from the heap when
// a line needs it. Members are destroyed in reverse order, so root goes before the resource that
// holds its memory; keep root declared after mr.
struct claudeLineDecoder::Impl {
  alignas(16) unsigned char arena[32768];
  unsigned char stack[4096];
  bj::monotonic_resource mr{arena, sizeof arena};
  util::json::Parser strict{bj::storage_ptr(), decodeOptions(false), stack, sizeof stack};
  util::json::Parser lenient{bj::storage_ptr(), decodeOptions(true)};
  std::optional<bj::value> root;
};

// Constructor and destructor are defined here because unique_ptr needs the complete Impl, which
// the header only declares.
claudeLineDecoder::claudeLineDecoder() : impl_(std::make_unique<Impl>()) {}
claudeLineDecoder::~claudeLineDecoder() = default;

util::Status claudeLineDecoder::Decode(std::string_view line, claudeStreamEnvelope& env) {
  env = claudeStreamEnvelope{};
  Impl& im = *impl_;
  // The old document must be destroyed before its memory is released. From here on, raw fields
  // left in any envelope of an earlier call dangle.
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
    // When both parses fail, the caller sees the reason of the lenient one.
    if (ec2) return util::Fail(ec2.message());
    im.root.emplace(im.lenient.release());
  }
  EnvelopeReader reader(valid);
  if (!reader.Envelope(*im.root, env)) {
    // Fields read before the bad value are thrown away, so a failed line never leaves a
    // half-filled envelope.
    env = claudeStreamEnvelope{};
    return util::Fail(std::move(reader.error));
  }
  return util::Ok();
}

}  // namespace quarvel::engine
