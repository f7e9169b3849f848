/*
 * Translates between lines of the app-server link and message structs, and gives the error answers
 * of that link an identity that survives wrapping. Decoding parses a line, looks up each member
 * leniently by key and checks its JSON type; encoding writes the present parts in a fixed order
 * with sorted keys inside params and result. Error answers are built as two linked errors, method
 * outside and message inside, and the lookup functions rely on exactly that shape.
 */
#include "engine/codex_rpc.h"

#include <algorithm>
#include <boost/json.hpp>
#include <vector>

#include "util/text.h"

namespace quarvel::engine {

namespace json = boost::json;

const util::ErrorKind kErrCodexRPCMethod{"codex app-server error answer"};

namespace {

util::Error typeError(std::string_view key, const json::value& v, std::string_view want) {
  return util::Error("json: cannot unmarshal " + std::string(util::json::KindName(v)) +
                     " into field \"" + std::string(key) + "\" of type " + std::string(want));
}

// An object member by exact key, else by ASCII case-insensitive key (the last match wins, as
// for duplicate keys).
const json::value* member(const json::object& o, std::string_view key) {
  // An exact match beats a folded one wherever it stands: for the key "id", {"ID":1,"id":2} and
  // {"id":2,"ID":1} both give 2.
  const json::value* exact = nullptr;
  const json::value* folded = nullptr;
  for (const auto& kv : o) {
    if (kv.key() == key) {
      exact = &kv.value();
    } else if (!exact && util::EqualFoldASCII(kv.key(), key)) {
      folded = &kv.value();
    }
  }
  return exact ? exact : folded;
}

}  // namespace

util::Result<codexRPCMessage> decodeCodexRPCMessage(std::string_view line) {
  QUARVEL_TRY_ASSIGN(auto parsed, util::json::Parse(line));
  const json::value& v = parsed;
  if (!v.is_object()) {
    return util::Fail("json: cannot unmarshal " + std::string(util::json::KindName(v)) +
                      " into a JSON-RPC message");
  }
  const json::object& o = v.get_object();
  codexRPCMessage m;
  if (const auto* x = member(o, "jsonrpc"); x && !x->is_null()) {
    if (!x->is_string()) return util::Fail(typeError("jsonrpc", *x, "string"));
    m.jsonrpc = std::string(x->get_string());
  }
  // The id is kept as JSON text, so the string "7" keeps its quotes and differs from the number 7.
  // A null id becomes the text null, which is not empty and so counts as present, unlike a null
  // jsonrpc or method.
  if (const auto* x = member(o, "id")) m.id = json::serialize(*x);
  if (const auto* x = member(o, "method"); x && !x->is_null()) {
    if (!x->is_string()) return util::Fail(typeError("method", *x, "string"));
    m.method = std::string(x->get_string());
  }
  // A null params or result is stored as a present JSON null, so has_value tells a response with a
  // null result from one without any result.
  if (const auto* x = member(o, "params")) m.params = *x;
  if (const auto* x = member(o, "result")) m.result = *x;
  if (const auto* x = member(o, "error"); x && !x->is_null()) {
    if (!x->is_object()) return util::Fail(typeError("error", *x, "object"));
    const json::object& e = x->get_object();
    codexRPCError err;
    if (const auto* c = member(e, "code"); c && !c->is_null()) {
      // Integers may be held as signed or unsigned; an unsigned one is taken only if it fits
      // int64_t. Larger values, and numbers held as doubles, fail the decode.
      if (c->is_int64()) {
        err.code = c->get_int64();
      } else if (c->is_uint64() && c->get_uint64() <= INT64_MAX) {
        err.code = static_cast<int64_t>(c->get_uint64());
      } else {
        return util::Fail(typeError("error.code", *c, "int"));
      }
    }
    if (const auto* s = member(e, "message"); s && !s->is_null()) {
      if (!s->is_string()) return util::Fail(typeError("error.message", *s, "string"));
      err.message = std::string(s->get_string());
    }
    if (const auto* d = member(e, "data")) err.data = json::serialize(*d);
    m.error = std::move(err);
  }
  return m;
}

// Recurses through objects and arrays so that the order holds at each depth; array elements keep
// their own order.
void writeSortedJSON(util::json::Writer& w, const json::value& v) {
  switch (v.kind()) {
    case json::kind::object: {
      const json::object& o = v.get_object();
      // Sorting pointers leaves the const object untouched and copies no values. {"b":1,"a":2}
      // comes out as {"a":2,"b":1}.
      std::vector<const json::key_value_pair*> kvs;
      kvs.reserve(o.size());
      for (const auto& kv : o) kvs.push_back(&kv);
      std::stable_sort(kvs.begin(), kvs.end(),
                       [](const auto* a, const auto* b) { return a->key() < b->key(); });
      w.Char('{');
      bool first = true;
      for (const auto* kv : kvs) {
        if (!first) w.Char(',');
        first = false;
        w.Key(kv->key());
        writeSortedJSON(w, kv->value());
      }
      w.Char('}');
      return;
    }
    case json::kind::array: {
      w.Char('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) w.Char(',');
        first = false;
        writeSortedJSON(w, e);
      }
      w.Char(']');
      return;
    }
    default:
      w.Value(v);
  }
}

std::string sortedJSON(const json::value& v) {
  std::string out;
  util::json::Writer w(out);
  writeSortedJSON(w, v);
  return out;
}

std::string encodeCodexRPCMessage(const codexRPCMessage& m) {
  std::string out;
  util::json::Writer w(out);
  w.Char('{');
  bool first = true;
  // Puts the comma before each key but the first, so that any part can be left out without a stray
  // comma.
  auto key = [&](std::string_view k) {
    if (!first) w.Char(',');
    first = false;
    w.Key(k);
  };
  if (!m.jsonrpc.empty()) {
    key("jsonrpc");
    w.String(m.jsonrpc);
  }
  if (!m.id.empty()) {
    key("id");
    // The id is already JSON text and goes out as it is; writing it as a string would quote it a
    // second time. The error's data below follows the same rule, so both fields must hold valid
    // JSON when set by hand.
    w.Raw(m.id);
  }
  if (!m.method.empty()) {
    key("method");
    w.String(m.method);
  }
  if (m.params) {
    key("params");
    writeSortedJSON(w, *m.params);
  }
  if (m.result) {
    key("result");
    writeSortedJSON(w, *m.result);
  }
  // An error with code 0 and no texts is still written, as {}, so the message stays recognizable
  // as an error answer.
  if (m.error) {
    key("error");
    w.Char('{');
    bool f = true;
    auto k2 = [&](std::string_view k) {
      if (!f) w.Char(',');
      f = false;
      w.Key(k);
    };
    if (m.error->code != 0) {
      k2("code");
      w.Int(m.error->code);
    }
    if (!m.error->message.empty()) {
      k2("message");
      w.String(m.error->message);
    }
    if (!m.error->data.empty()) {
      k2("data");
      w.Raw(m.error->data);
    }
    w.Char('}');
  }
  w.Char('}');
  return out;
}

util::Error codexRPCMethodError(std::string_view method, int64_t code, std::string_view message) {
  (void)code;
  // The kind sits on the inner error with the message, and the method is the text of the wrapper
  // around it. The numeric code is not carried along.
  return util::Wrap(method,
                    util::Error(std::string(util::TrimSpace(message)), &kErrCodexRPCMethod));
}

std::optional<codexRPCMethodErrorInfo> findCodexRPCMethodError(const util::Error& err) {
  // Walks from the outermost error inwards and looks one step ahead, because the method is held by
  // the parent of the marked error. Wrappers added further out do not disturb the match, but a
  // marked error without a parent is not found.
  for (const util::Error* e = &err; e; e = e->Cause()) {
    const util::Error* c = e->Cause();
    if (c && c->Kind() == &kErrCodexRPCMethod) {
      return codexRPCMethodErrorInfo{e->OwnMessage(), c->OwnMessage()};
    }
  }
  return std::nullopt;
}

bool isCodexUnsupportedMethodError(const util::Error& err, std::string_view method) {
  auto info = findCodexRPCMethodError(err);
  if (!info) return false;
  std::string_view want = util::TrimSpace(method);
  if (!util::EqualFold(util::TrimSpace(info->method), want)) return false;
  std::string msg = util::ToLower(util::TrimSpace(info->message));
  // The backquotes make the whole name count: for "model/list", a text naming `model/list/all`
  // does not match. The other two phrases need no name, since the method was compared above.
  std::string quoted = "`" + util::ToLower(want) + "`";
  return (util::Contains(msg, "unknown variant") && util::Contains(msg, quoted)) ||
         util::Contains(msg, "method not found") || util::Contains(msg, "unknown method");
}

}  // namespace quarvel::engine
