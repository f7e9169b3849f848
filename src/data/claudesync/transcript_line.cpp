#include "data/claudesync/transcript_line.h"

#include <boost/json/parser.hpp>
#include <boost/json/static_resource.hpp>
#include <vector>

#include "data/claudesync/mirror.h"
#include "util/json.h"
#include "util/text.h"

namespace quarvel::data::claudesync {

namespace {

namespace json = boost::json;

// A string member or an absent one (null counts as absent); false for any other type.
bool stringMember(const json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  const json::string& s = it->value().get_string();
  out = util::ToValidUTF8(std::string_view(s.data(), s.size()));
  return true;
}

struct block {
  std::string type;
  std::string text;
};

// The content blocks of an array, or nullopt when it is not an array of objects whose `type`
// and `text` are strings.
std::optional<std::vector<block>> contentBlocks(const json::value& content) {
  if (!content.is_array()) return std::nullopt;
  std::vector<block> out;
  for (const json::value& item : content.get_array()) {
    block b;
    if (item.is_null()) {
      out.push_back(std::move(b));
      continue;
    }
    if (!item.is_object()) return std::nullopt;
    const json::object& o = item.get_object();
    if (!stringMember(o, "type", b.type) || !stringMember(o, "text", b.text)) return std::nullopt;
    out.push_back(std::move(b));
  }
  return out;
}

std::string firstTextBlock(const json::value& content) {
  auto blocks = contentBlocks(content);
  if (!blocks) return {};
  for (const block& b : *blocks) {
    if (util::TrimSpace(b.type) != "text") continue;
    std::string_view text = util::TrimSpace(b.text);
    if (!text.empty()) return std::string(text);
  }
  return {};
}

const json::value* contentOf(const json::value& message) {
  if (!message.is_object()) return nullptr;
  const json::object& o = message.get_object();
  if (auto it = o.find("role"); it != o.end() && !it->value().is_null() && !it->value().is_string())
    return nullptr;
  auto it = o.find("content");
  return it == o.end() ? nullptr : &it->value();
}

}  // namespace

std::optional<transcriptLine> decodeTranscriptLine(std::string_view line) {
  auto parsed = util::json::Parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json::object& o = parsed->get_object();
  transcriptLine out;
  if (!stringMember(o, "type", out.Type) || !stringMember(o, "sessionId", out.SessionID) ||
      !stringMember(o, "cwd", out.CWD) || !stringMember(o, "timestamp", out.Timestamp) ||
      !stringMember(o, "uuid", out.UUID))
    return std::nullopt;
  if (auto it = o.find("message"); it != o.end()) out.Message = std::move(it->value());
  return out;
}

std::string userMessageText(const json::value& message) {
  const json::value* content = contentOf(message);
  if (!content) return {};
  if (content->is_string()) {
    const json::string& s = content->get_string();
    return util::TrimSpaceCopy(util::ToValidUTF8(std::string_view(s.data(), s.size())));
  }
  return firstTextBlock(*content);
}

std::string assistantMessageText(const json::value& message) {
  const json::value* content = contentOf(message);
  if (!content) return {};
  return firstTextBlock(*content);
}

std::string extractUserMessageText(std::string_view rawMessage) {
  auto v = util::json::Parse(rawMessage);
  return v ? userMessageText(*v) : std::string();
}

std::string extractAssistantText(std::string_view rawMessage) {
  auto v = util::json::Parse(rawMessage);
  return v ? assistantMessageText(*v) : std::string();
}

}  // namespace quarvel::data::claudesync
