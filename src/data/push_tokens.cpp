// push_tokens.json: one entry per session id, {"platform": ..., "token": ...}, written with
// two-space indentation and sorted keys, mode 0600.

#include <fmt/format.h>

#include <boost/json.hpp>
#include <map>

#include "data/store_ops.h"
#include "util/json.h"

namespace quarvel::data {

using util::Fail;
using util::Ok;
using util::Result;
using util::Status;

namespace {

using pushTokenTable = std::map<std::string, std::map<std::string, std::string>>;

// Decodes what it can: entries and keys of the wrong JSON type are left out (as zero values)
// and reported by the error; text that is not JSON leaves the table empty.
Status decodePushTokens(std::string_view data, pushTokenTable& table) {
  QUARVEL_TRY_ASSIGN(auto parsed, util::json::Parse(data));
  const auto* root = parsed.if_object();
  if (!root)
    return Fail(
        fmt::format("json: cannot unmarshal {} into Go value of type map[string]map[string]string",
                    util::json::KindName(parsed)));
  std::optional<std::string> firstError;
  for (const auto& [key, value] : *root) {
    auto& entry = table[std::string(key)];
    if (value.is_null()) continue;
    const auto* fields = value.if_object();
    if (!fields) {
      if (!firstError)
        firstError =
            fmt::format("json: cannot unmarshal {} into Go value of type map[string]string",
                        util::json::KindName(value));
      continue;
    }
    for (const auto& [name, text] : *fields) {
      std::string& slot = entry[std::string(name)];
      if (text.is_null()) continue;
      if (const auto* s = text.if_string()) {
        slot.assign(s->data(), s->size());
      } else if (!firstError) {
        firstError = fmt::format("json: cannot unmarshal {} into Go value of type string",
                                 util::json::KindName(text));
      }
    }
  }
  if (firstError) return Fail(*firstError);
  return Ok();
}

std::string encodePushTokens(const pushTokenTable& table) {
  std::string out;
  util::json::Writer w(out);
  if (table.empty()) return "{}";
  out += "{\n";
  bool firstEntry = true;
  for (const auto& [session, fields] : table) {
    if (!firstEntry) out += ",\n";
    firstEntry = false;
    out += "  ";
    w.Key(session);
    out += ' ';
    if (fields.empty()) {
      out += "{}";
      continue;
    }
    out += "{\n";
    bool firstField = true;
    for (const auto& [name, value] : fields) {
      if (!firstField) out += ",\n";
      firstField = false;
      out += "    ";
      w.Key(name);
      out += ' ';
      w.String(value);
    }
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

}  // namespace

Status FileStore::SavePushToken(const ContextPtr&, const std::string& sessionID,
                                const std::string& token, const std::string& platform) {
  // The push-token operations run even for a request whose context has ended.
  storeOperation op(*this);
  const StoreLock& lock = op.lock();
  (void)lock;
  pushTokenTable table;
  auto data = fs().ReadFile(pushTokensPath_);
  if (data) {
    // Content that does not decode is replaced by what of it did decode.
    pushTokenTable decoded;
    (void)decodePushTokens(*data, decoded);
    table = std::move(decoded);
  } else if (!util::IsNotExist(data.error())) {
    // Starting from an empty table here would drop every other session's token.
    return Fail(data.error());
  }
  auto& entry = table[sessionID];
  entry["token"] = token;
  entry["platform"] = platform;
  // Through a temporary file and a rename, so that a failed write never leaves a cut file.
  return writeJSONFileAtomic(fs(), pushTokensPath_, encodePushTokens(table), 0600);
}

Result<PushToken> FileStore::GetPushToken(const ContextPtr&, const std::string& sessionID) {
  storeOperation op(*this);
  const StoreLock& lock = op.lock();
  (void)lock;
  auto data = fs().ReadFile(pushTokensPath_);
  if (!data) {
    if (util::IsNotExist(data.error())) return PushToken{};
    return Fail(data.error());
  }
  pushTokenTable table;
  QUARVEL_TRY(decodePushTokens(*data, table));
  auto it = table.find(sessionID);
  if (it == table.end()) return PushToken{};
  PushToken out;
  if (auto t = it->second.find("token"); t != it->second.end()) out.Token = t->second;
  if (auto p = it->second.find("platform"); p != it->second.end()) out.Platform = p->second;
  return out;
}

}  // namespace quarvel::data
