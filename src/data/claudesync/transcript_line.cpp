#include "data/claudesync/transcript_line.h"

#include <boost/json/value.hpp>
#include <forward_list>

#include "data/claudesync/mirror.h"
#include "util/json.h"
#include "util/text.h"

namespace quarvel::data::claudesync {

namespace {

namespace json = boost::json;

// Reads the strings of a parsed line as views. They are valid UTF-8 when the parser checked
// them; otherwise each is mended into a copy the reader keeps until it goes.
struct reader {
  bool validUTF8 = false;
  std::forward_list<std::string>* mended = nullptr;

  std::string_view text(const json::string& s) const {
    std::string_view v(s.data(), s.size());
    if (validUTF8) return v;
    return mended->emplace_front(util::ToValidUTF8(v));
  }

  // A string member or an absent one (null counts as absent); false for any other type.
  bool stringMember(const json::object& o, std::string_view key, std::string_view& out) const {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return true;
    if (!it->value().is_string()) return false;
    out = text(it->value().get_string());
    return true;
  }

  // The first block of an array of content blocks whose trimmed type is "text" and whose text
  // is not blank, trimmed; empty when there is none or the value is not an array of objects
  // whose `type` and `text` are strings.
  std::string_view firstTextBlock(const json::value& content) const {
    if (!content.is_array()) return {};
    std::string_view found;
    for (const json::value& item : content.get_array()) {
      if (item.is_null()) continue;
      if (!item.is_object()) return {};
      const json::object& o = item.get_object();
      std::string_view type, body;
      if (!stringMember(o, "type", type) || !stringMember(o, "text", body)) return {};
      if (!found.empty() || util::TrimSpace(type) != "text") continue;
      found = util::TrimSpace(body);
    }
    return found;
  }

  const json::value* contentOf(const json::value& message) const {
    if (!message.is_object()) return nullptr;
    const json::object& o = message.get_object();
    if (auto it = o.find("role");
        it != o.end() && !it->value().is_null() && !it->value().is_string())
      return nullptr;
    auto it = o.find("content");
    return it == o.end() ? nullptr : &it->value();
  }

  std::string_view userText(const json::value& message) const {
    const json::value* content = contentOf(message);
    if (!content) return {};
    if (content->is_string()) return util::TrimSpace(text(content->get_string()));
    return firstTextBlock(*content);
  }

  std::string_view assistantText(const json::value& message) const {
    const json::value* content = contentOf(message);
    return content ? firstTextBlock(*content) : std::string_view();
  }
};

const json::value& member(const json::object& o, std::string_view key) {
  static const json::value kNull;
  auto it = o.find(key);
  return it == o.end() ? kNull : it->value();
}

struct decodeJob {
  bool withText;
  void (*fn)(void*, const transcriptLineView&);
  void* self;
  bool decoded = false;
};

bool decodeParsed(void* self, const json::value& v, bool validUTF8, std::string*) {
  auto& job = *static_cast<decodeJob*>(self);
  if (!v.is_object()) return true;
  const json::object& o = v.get_object();
  std::forward_list<std::string> mended;
  const reader r{validUTF8, &mended};
  transcriptLineView line;
  if (!r.stringMember(o, "type", line.Type) || !r.stringMember(o, "sessionId", line.SessionID) ||
      !r.stringMember(o, "cwd", line.CWD) || !r.stringMember(o, "timestamp", line.Timestamp) ||
      !r.stringMember(o, "uuid", line.UUID))
    return true;
  if (job.withText) {
    std::string_view type = util::TrimSpace(line.Type);
    if (type == "user")
      line.Text = r.userText(member(o, "message"));
    else if (type == "assistant")
      line.Text = r.assistantText(member(o, "message"));
  }
  job.decoded = true;
  job.fn(job.self, line);
  return true;
}

struct textJob {
  bool user;
  std::string out;
};

bool messageParsed(void* self, const json::value& v, bool validUTF8, std::string*) {
  auto& job = *static_cast<textJob*>(self);
  std::forward_list<std::string> mended;
  const reader r{validUTF8, &mended};
  job.out = std::string(job.user ? r.userText(v) : r.assistantText(v));
  return true;
}

}  // namespace

namespace detail {

bool withTranscriptLine(std::string_view line, bool withText,
                        void (*fn)(void* self, const transcriptLineView& line), void* self) {
  decodeJob job{withText, fn, self};
  // Parsed into a scratch arena that the next line reuses; strictly first, so the strings of a
  // valid line are taken without a second look.
  (void)util::json::detail::withParsed(line, false, decodeParsed, &job);
  return job.decoded;
}

}  // namespace detail

std::optional<transcriptLine> decodeTranscriptLine(std::string_view line, bool withText) {
  std::optional<transcriptLine> out;
  withTranscriptLine(line, withText, [&](const transcriptLineView& v) {
    out = transcriptLine{std::string(v.Type),      std::string(v.SessionID), std::string(v.CWD),
                         std::string(v.Timestamp), std::string(v.UUID),      std::string(v.Text)};
  });
  return out;
}

std::string extractUserMessageText(std::string_view rawMessage) {
  textJob job{true, {}};
  (void)util::json::detail::withParsed(rawMessage, false, messageParsed, &job);
  return job.out;
}

std::string extractAssistantText(std::string_view rawMessage) {
  textJob job{false, {}};
  (void)util::json::detail::withParsed(rawMessage, false, messageParsed, &job);
  return job.out;
}

}  // namespace quarvel::data::claudesync
