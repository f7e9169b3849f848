#include "data/claudesync/transcript_line.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <cstring>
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

namespace {

// Reads a line in one pass without building its value: only the strings the line format reads
// are kept, in buffers the next line reuses. It gives the tree reader's result for every line
// whose kept strings are valid UTF-8 and that has no lone surrogate escapes: the last of
// duplicate keys counts, as in a parsed object, and a wrong type makes the same key or block
// unusable. Any other line is left to the tree reader, which mends what it can.
//
// The parser does not check UTF-8 itself: most of a transcript's bytes are strings nothing reads
// (tool output, attachments), and checking them cost about a sixth of a listing. The scanner
// checks each string it keeps instead. A line whose invalid bytes sit only in strings nothing
// reads gives the same result here as in the tree reader: mending changes only those strings,
// and a key with invalid bytes is none of the known (ASCII) keys either way.
class lineScanner {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // The line's keys and text as views into the scanner's buffers; false when the line is not
  // an object whose known keys are strings or null.
  bool result(bool withText, transcriptLineView& line) const {
    if (!rootObject_) return false;
    for (const keyValue& k : keys_)
      if (k.state == kBad) return false;
    line.Type = view(kType);
    line.SessionID = view(kSessionID);
    line.CWD = view(kCWD);
    line.Timestamp = view(kTimestamp);
    line.UUID = view(kUUID);
    if (withText && message_.state != kAbsent) {
      std::string_view type = util::TrimSpace(line.Type);
      if (type == "user" ? true : type == "assistant" && message_.state == kArray)
        line.Text = message_.text;
    }
    return true;
  }

  // Whether a kept string was not valid UTF-8: the tree reader then reads the line.
  bool keptInvalidUTF8() const { return invalidUTF8_; }

  void start() {
    depth_ = 0;
    rootObject_ = false;
    inString_ = false;
    invalidUTF8_ = false;
    for (keyValue& k : keys_) k.state = kAbsent;
    message_.state = kAbsent;
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    const role parent = current();
    const role r = parent == kRoot && key_ == kMessage ? kMessageObject
                   : parent == kContentArray           ? kBlock
                   : parent == kNone && depth_ == 0    ? kRoot
                                                       : kOther;
    valueBegins(parent, /*object=*/true);
    push(r);
    if (r == kRoot) rootObject_ = true;
    if (r == kMessageObject) {
      roleBad_ = false;
      content_ = kAbsent;
    }
    if (r == kBlock) blockType_.state = blockText_.state = kAbsent;
    return true;
  }

  bool on_object_end(std::size_t, json::error_code&) {
    const role r = pop();
    if (r == kBlock) blockEnds();
    if (r == kMessageObject) messageEnds();
    return true;
  }

  bool on_array_begin(json::error_code&) {
    const role parent = current();
    const role r = parent == kMessageObject && key_ == kContent ? kContentArray : kOther;
    valueBegins(parent, /*object=*/false);
    push(r);
    if (r == kContentArray) {
      content_ = kArray;
      arrayBad_ = false;
      found_ = false;
      foundText_.clear();
    }
    return true;
  }

  bool on_array_end(std::size_t, json::error_code&) {
    (void)pop();
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (wantsKeys()) keyText_.append(s.data(), s.size());
    return true;
  }

  bool on_key(json::string_view s, std::size_t n, json::error_code&) {
    if (!wantsKeys()) return true;
    std::string_view k(s.data(), s.size());
    if (n != s.size()) {
      keyText_.append(s.data(), s.size());
      k = keyText_;
    }
    key_ = keyOf(current(), k);
    keyText_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (!inString_) {
      inString_ = true;
      target_ = stringTarget();
      if (target_) target_->clear();
    }
    if (target_) target_->append(s.data(), s.size());
    return true;
  }

  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    (void)on_string_part(s, 0, ec);
    inString_ = false;
    if (target_ && !util::IsValidUTF8(*target_)) invalidUTF8_ = true;
    stringEnds();
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return scalar(false); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return scalar(false); }
  bool on_double(double, json::string_view, json::error_code&) { return scalar(false); }
  bool on_bool(bool, json::error_code&) { return scalar(false); }
  bool on_null(json::error_code&) { return scalar(true); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // What an open container is to the line format.
  enum role : uint8_t { kNone, kRoot, kMessageObject, kContentArray, kBlock, kOther };
  // The keys read: the line's own five, then those of `message` and of a content block.
  enum key : uint8_t {
    kType,
    kSessionID,
    kCWD,
    kTimestamp,
    kUUID,
    kMessage,
    kRole,
    kContent,
    kBlockType,
    kBlockText,
    kIgnored
  };
  // A value as the reader sees it: absent (or null), a string, an array (content only), or of a
  // type the format does not allow there.
  enum valueState : uint8_t { kAbsent, kString, kArray, kBad };
  struct keyValue {
    valueState state = kAbsent;
    std::string text;
  };
  // Containers deeper than a content block are never read: only their depth is counted.
  static constexpr size_t kKeptRoles = 5;

  role current() const {
    return depth_ == 0 ? kNone : depth_ <= kKeptRoles ? roles_[depth_ - 1] : kOther;
  }
  void push(role r) {
    if (depth_ < kKeptRoles) roles_[depth_] = r;
    ++depth_;
  }
  role pop() {
    return current() == kNone ? kNone : (--depth_, depth_ < kKeptRoles ? roles_[depth_] : kOther);
  }
  bool wantsKeys() const {
    const role r = current();
    return r == kRoot || r == kMessageObject || r == kBlock;
  }

  // The key by its length first: most keys of a line are none of these, and a compare of a
  // known length is a few instructions.
  static key keyOf(role r, std::string_view k) {
    auto is = [&]<size_t N>(const char(&name)[N]) {
      return std::memcmp(k.data(), name, N - 1) == 0;
    };
    switch (r) {
      case kRoot:
        switch (k.size()) {
          case 3:
            return is("cwd") ? kCWD : kIgnored;
          case 4:
            return is("type") ? kType : is("uuid") ? kUUID : kIgnored;
          case 7:
            return is("message") ? kMessage : kIgnored;
          case 9:
            return is("sessionId") ? kSessionID : is("timestamp") ? kTimestamp : kIgnored;
          default:
            return kIgnored;
        }
      case kMessageObject:
        if (k.size() == 4) return is("role") ? kRole : kIgnored;
        if (k.size() == 7) return is("content") ? kContent : kIgnored;
        return kIgnored;
      case kBlock:
        if (k.size() != 4) return kIgnored;
        return is("type") ? kBlockType : is("text") ? kBlockText : kIgnored;
      default:
        return kIgnored;
    }
  }

  std::string_view view(key k) const {
    return keys_[k].state == kString ? std::string_view(keys_[k].text) : std::string_view();
  }

  keyValue* slot(role r) {
    if (r == kRoot && key_ <= kUUID) return &keys_[key_];
    if (r == kBlock && key_ == kBlockType) return &blockType_;
    if (r == kBlock && key_ == kBlockText) return &blockText_;
    return nullptr;
  }

  // The buffer a string value starting now goes into, or null when nothing reads it.
  std::string* stringTarget() {
    const role r = current();
    if (keyValue* v = slot(r)) return &v->text;
    if (r == kMessageObject && key_ == kContent) return &contentText_;
    return nullptr;
  }

  void stringEnds() {
    const role r = current();
    if (keyValue* v = slot(r))
      v->state = kString;
    else if (r == kMessageObject && key_ == kRole)
      roleSet(true);
    else if (r == kMessageObject && key_ == kContent)
      content_ = kString;
    else if (r == kContentArray)
      arrayBad_ = true;
    else if (r == kRoot && key_ == kMessage)
      message_.state = kAbsent;
  }

  // A value that is a number, a boolean or (null) null.
  bool scalar(bool null) {
    const role r = current();
    if (keyValue* v = slot(r))
      v->state = null ? kAbsent : kBad;
    else if (r == kMessageObject && key_ == kRole)
      roleSet(null);
    else if (r == kMessageObject && key_ == kContent)
      content_ = kBad;
    else if (r == kContentArray && !null)
      arrayBad_ = true;
    else if (r == kRoot && key_ == kMessage)
      message_.state = kAbsent;
    return true;
  }

  void roleSet(bool ok) { roleBad_ = !ok; }

  // An object or array begins as the value of the parent's current key or as an array item.
  void valueBegins(role parent, bool object) {
    if (keyValue* v = slot(parent))
      v->state = kBad;
    else if (parent == kMessageObject && key_ == kRole)
      roleSet(false);
    else if (parent == kMessageObject && key_ == kContent && object)
      content_ = kBad;
    else if (parent == kContentArray && !object)
      arrayBad_ = true;
    else if (parent == kRoot && key_ == kMessage && !object)
      message_.state = kAbsent;
  }

  void blockEnds() {
    if (blockType_.state == kBad || blockText_.state == kBad) {
      arrayBad_ = true;
      return;
    }
    if (found_ || blockType_.state != kString || util::TrimSpace(blockType_.text) != "text") return;
    std::string_view body =
        blockText_.state == kString ? util::TrimSpace(blockText_.text) : std::string_view();
    if (body.empty()) return;
    found_ = true;
    foundText_.assign(body);
  }

  // The text of `message` for a user line (its string content trimmed, else its first text
  // block) and whether an assistant line may take it (only a first text block).
  void messageEnds() {
    message_.state = kAbsent;
    if (roleBad_) return;
    if (content_ == kString) {
      message_.state = kString;
      message_.text.assign(util::TrimSpace(contentText_));
    } else if (content_ == kArray && !arrayBad_ && found_) {
      message_.state = kArray;
      message_.text.swap(foundText_);
    }
  }

  size_t depth_ = 0;
  role roles_[kKeptRoles] = {};
  bool rootObject_ = false;
  key key_ = kIgnored;
  std::string keyText_;
  bool inString_ = false;
  bool invalidUTF8_ = false;
  std::string* target_ = nullptr;
  keyValue keys_[kUUID + 1];
  keyValue message_;  // kString: a string content; kArray: a first text block
  bool roleBad_ = false;
  valueState content_ = kAbsent;
  std::string contentText_;
  bool arrayBad_ = false;
  bool found_ = false;
  std::string foundText_;
  keyValue blockType_, blockText_;
};

// A scanner per thread, with the buffers and the parser's stacks the lines so far have grown.
struct scannerState {
  json::basic_parser<lineScanner> parser{scannerOptions()};
  bool busy = false;

  static json::parse_options scannerOptions() {
    json::parse_options opt;
    opt.max_depth = 10000;          // as every other parse of the server
    opt.allow_invalid_utf8 = true;  // the scanner checks the strings it keeps
    return opt;
  }
};

thread_local scannerState tScanner;

// Scans the line; false when it does not parse or a kept string is not valid UTF-8 (the tree
// reader then decides).
bool scanLine(std::string_view line, bool withText,
              void (*fn)(void* self, const transcriptLineView& line), void* self, bool& decoded) {
  scannerState& s = tScanner;
  if (s.busy) return false;  // fn reads a line itself: the tree reader serves that one
  s.busy = true;
  struct Release {
    scannerState& s;
    ~Release() {
      s.parser.reset();
      s.busy = false;
    }
  } release{s};
  s.parser.reset();
  s.parser.handler().start();
  json::error_code ec;
  const size_t n = s.parser.write_some(false, line.data(), line.size(), ec);
  if (ec || n != line.size() || s.parser.handler().keptInvalidUTF8()) return false;
  transcriptLineView view;
  decoded = s.parser.handler().result(withText, view);
  if (decoded) fn(self, view);
  return true;
}

}  // namespace

namespace detail {

bool withTranscriptLine(std::string_view line, bool withText,
                        void (*fn)(void* self, const transcriptLineView& line), void* self) {
  bool decoded = false;
  if (scanLine(line, withText, fn, self, decoded)) return decoded;
  return withTranscriptLineTree(line, withText, fn, self);
}

bool withTranscriptLineTree(std::string_view line, bool withText,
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
