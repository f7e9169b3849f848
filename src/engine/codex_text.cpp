/*
 * Holds the text rules for what the app-server sends: which stderr lines to drop, how items,
 * diffs, usage figures and approval requests become short texts or answers, and when streamed
 * assistant text is released. Most functions depend on their arguments alone and read loosely
 * typed JSON through small lookup helpers that turn a missing or mistyped member into an empty
 * result. Streamed assistant text goes through a drain step that returns the chunks to send and
 * the rest to keep, so the caller carries the buffer between calls. Reasoning summaries are the
 * stateful part, gathered by index from deltas and replaced when the completed summary arrives.
 */
#include "engine/codex_text.h"

#include <boost/json.hpp>

#include "engine/patterns.h"
#include "util/text.h"

namespace quarvel::engine {

namespace json = boost::json;

namespace {

// Gives null for a value that is not an object as well as for a missing key, so lookups need no
// type check before them.
const json::value* field(const json::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  return v.get_object().if_contains(key);
}

// The trimmed string at key when it is a string, else empty.
std::string trimmedString(const json::value& v, std::string_view key) {
  const json::value* x = field(v, key);
  if (!x || !x->is_string()) return {};
  return std::string(util::TrimSpace(std::string_view(x->get_string())));
}

// The first of the keys whose value is a string that is not blank, trimmed.
std::string firstText(const json::value& v, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    std::string s = trimmedString(v, k);
    if (!s.empty()) return s;
  }
  return {};
}

}  // namespace

// Blank text is ignored too. The pattern sees the text in its own case, while the phrase checks
// use the lowered copy.
bool codexShouldIgnoreStderr(std::string_view text) {
  std::string_view trimmed = util::TrimSpace(text);
  std::string lower = util::ToLower(trimmed);
  if (lower.empty()) return true;
  if (RE2::PartialMatch(trimmed, patterns().codexStructuredStderrPattern) &&
      util::Contains(lower, "codex_")) {
    return true;
  }
  return util::Contains(lower, "could not update path") ||
         util::Contains(lower, "failed to record rollout items");
}

// Gives a result only when both a positive limit and a use of zero or more are found.
std::optional<protocol::ContextWindowUsage> codexContextWindowUsage(const json::value& raw) {
  if (!raw.is_object() || raw.get_object().empty()) return std::nullopt;
  // Stands in for a missing last or total, so the tables below can point at it without null
  // checks. It is static so that it is built once.
  static const json::value emptyObject = json::object();
  const json::value* last = field(raw, "last");
  if (!last || !last->is_object()) last = &emptyObject;
  const json::value* total = field(raw, "total");
  if (!total || !total->is_object()) total = &emptyObject;

  // The order is the priority: the limit is looked for at the top level first, then in total, then
  // in last.
  const std::pair<const json::value*, std::string_view> limits[] = {
      {&raw, "model_context_window"}, {&raw, "modelContextWindow"},
      {&raw, "context_window"},       {&raw, "contextWindow"},
      {total, "modelContextWindow"},  {total, "model_context_window"},
      {last, "modelContextWindow"},   {last, "model_context_window"},
  };
  int64_t limit = -1;
  for (const auto& [obj, key] : limits) {
    int64_t v = intValue(field(*obj, key));
    if (v > 0) {
      limit = v;
      break;
    }
  }
  if (limit <= 0) return std::nullopt;
  // Here last comes first and the top level comes at the end, so the latest figure is preferred to
  // the running total. Zero is a valid use, whereas a zero limit was skipped above.
  const std::pair<const json::value*, std::string_view> useds[] = {
      {last, "total_tokens"}, {last, "totalTokens"},  {total, "total_tokens"},
      {total, "totalTokens"}, {&raw, "total_tokens"}, {&raw, "totalTokens"},
  };
  int64_t used = -1;
  for (const auto& [obj, key] : useds) {
    int64_t v = intValue(field(*obj, key));
    if (v >= 0) {
      used = v;
      break;
    }
  }
  if (used < 0) return std::nullopt;
  // The use is capped at the limit: 250000 used of 200000 is given as 200000 of 200000.
  return protocol::ContextWindowUsage{std::min(used, limit), limit};
}

std::string codexItemText(const json::value& item) {
  std::string direct = firstText(item, {"text", "message", "content", "output_text"});
  if (!direct.empty()) return direct;
  // A content that is a plain string was already taken by the lookup above; this part handles the
  // array form. Entries that are not objects, or have no text, are passed over, and the rest are
  // joined by line feeds.
  const json::value* content = field(item, "content");
  if (!content || !content->is_array()) return {};
  std::vector<std::string> texts;
  for (const auto& entry : content->get_array()) {
    if (!entry.is_object()) continue;
    std::string t = firstText(entry, {"text", "content", "output_text"});
    if (!t.empty()) texts.push_back(std::move(t));
  }
  return std::string(util::TrimSpace(util::Join(texts, "\n")));
}

// The item's type alone picks the title, and the second text is the detail taken from the item. An
// unlisted type gives an empty summary.
codexStepSummary codexItemStepSummary(const json::value& item, std::string_view status) {
  (void)status;
  std::string kind = trimmedString(item, "type");
  if (kind == "commandExecution") {
    std::string command = trimmedString(item, "command");
    return {"Running command", command.empty() ? "shell command" : command};
  }
  if (kind == "fileChange") return {"Applying file changes", ""};
  if (kind == "mcpToolCall" || kind == "dynamicToolCall") {
    return {"Running tool call", trimmedString(item, "tool")};
  }
  if (kind == "webSearch") return {"Running web search", trimmedString(item, "query")};
  return {};
}

std::string codexHookStatusLabel(std::string_view eventName, std::string_view status) {
  std::string name(util::TrimSpace(eventName));
  if (name.empty()) name = "hook";
  return (status == "done" ? "Hook completed: " : "Running hook: ") + name;
}

// The first line that names a path decides, so a diff over several files gives the path of the
// first one found. For a header matched by the pattern it is the new path that is returned.
std::string codexDiffPath(std::string_view diff) {
  std::string text = util::ReplaceAll(diff, "\r\n", "\n");
  for (std::string_view raw : util::Split(text, "\n")) {
    std::string_view line = util::TrimSpace(raw);
    std::string oldPath, newPath;
    if (RE2::FullMatch(line, patterns().codexDiffPathPattern, &oldPath, &newPath)) {
      return std::string(util::TrimSpace(newPath));
    }
    // The prefix is six characters long, so "+++ b/src/a.go" gives "src/a.go".
    if (util::HasPrefix(line, "+++ b/")) return std::string(util::TrimSpace(line.substr(6)));
  }
  return {};
}

// Suffixes are compared as they stand, with case and trailing blanks counting. A blank path gives
// an empty result, an unlisted suffix gives "text".
std::string codexGuessLangFromPath(std::string_view path) {
  if (util::TrimSpace(path).empty()) return {};
  if (util::HasSuffix(path, ".go")) return "go";
  if (util::HasSuffix(path, ".js") || util::HasSuffix(path, ".ts") || util::HasSuffix(path, ".tsx"))
    return "javascript";
  if (util::HasSuffix(path, ".dart")) return "dart";
  if (util::HasSuffix(path, ".py")) return "python";
  if (util::HasSuffix(path, ".md")) return "markdown";
  return "text";
}

// Decides whether full has grown enough beyond base, the text already sent. With nothing sent yet,
// the initial chunk size applies instead of the regular one.
bool shouldFlushCodexAssistantChunk(std::string_view full, std::string_view base) {
  if (base.empty()) {
    return util::RuneCount(full) >= codexAssistantInitialChunkRunes ||
           endsWithLiveTailBoundary(full);
  }
  // When full does not continue base, no growth can be measured, so the text is flushed at once.
  if (!util::HasPrefix(full, base)) return true;
  std::string_view delta = util::TrimSpace(full.substr(base.size()));
  if (delta.empty()) return false;
  if (util::RuneCount(delta) >= codexAssistantMinChunkRunes) return true;
  return endsWithLiveTailBoundary(delta);
}

// Splits the buffer into chunks to send now and a remainder for the next call. With flushAll,
// "a\nb" gives the chunks "a\n" and "b"; without it, "b" is held back if it is below the minimum
// size and ends at no boundary.
codexDrainResult codexDrainAssistantChunks(std::string_view buffer, std::string_view lastFlushed,
                                           bool flushAll) {
  codexDrainResult out;
  std::string_view pending = buffer;
  if (pending.empty()) return out;
  std::string base(util::TrimSpace(lastFlushed));
  std::string full(util::TrimSpace(base + std::string(pending)));
  if (full.empty()) return out;  // the buffer empties
  // A line feed in the buffer skips this test, since complete lines are released whatever their
  // size.
  if (!flushAll && pending.find('\n') == std::string_view::npos &&
      !shouldFlushCodexAssistantChunk(full, base)) {
    out.remaining = std::string(pending);
    return out;
  }
  while (true) {
    size_t nl = pending.find('\n');
    if (nl == std::string_view::npos) break;
    // The line feed stays part of the chunk, so chunks put together keep their line breaks. Blank
    // lines are dropped.
    std::string_view line = pending.substr(0, nl + 1);
    if (!util::TrimSpace(line).empty()) out.chunks.emplace_back(line);
    pending.remove_prefix(nl + 1);
  }
  std::string_view trimmed = util::TrimSpace(pending);
  if (!trimmed.empty()) {
    if (flushAll || util::RuneCount(trimmed) >= codexAssistantMinChunkRunes ||
        endsWithLiveTailBoundary(pending)) {
      out.chunks.emplace_back(pending);
    } else {
      out.remaining = std::string(pending);
    }
  } else if (!flushAll) {
    // Blank text at the end is kept, as it may be the space before the next word; on a final flush
    // nothing follows and it is dropped.
    out.remaining = std::string(pending);
  }
  return out;
}

// Removes all white space, so texts that differ only in spacing or wrapping compare equal. It
// steps by rune to recognize spaces of several bytes and to copy other characters whole.
std::string codexAssistantDedupeText(std::string_view text) {
  std::string_view t = util::TrimSpace(text);
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size();) {
    size_t size = 0;
    char32_t r = util::DecodeRune(t, i, &size);
    if (!util::IsSpace(r)) out.append(t.substr(i, size));
    i += size;
  }
  return out;
}

// Returns what follows the already emitted part of text, comparing without white space. For the
// text "Hi there, ok" and the emitted "Hi  there," the result is " ok". An empty string means that
// everything was emitted; nullopt means that emitted is blank or is not a prefix of text.
std::optional<std::string> trimCodexCompletedPrefix(std::string_view text,
                                                    std::string_view emitted) {
  std::string target = codexAssistantDedupeText(emitted);
  if (target.empty()) return std::nullopt;
  std::string collected;
  for (size_t i = 0; i < text.size();) {
    size_t size = 0;
    char32_t r = util::DecodeRune(text, i, &size);
    std::string_view ch = text.substr(i, size);
    i += size;
    if (util::IsSpace(r)) continue;
    collected.append(ch);
    if (collected == target) return std::string(text.substr(i));
    // Stops at the first character that departs from the target, so a text that differs early is
    // not walked to its end.
    if (collected.size() > target.size() || !util::HasPrefix(target, collected)) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Turn "t1" and item "i1" give "codex-reasoning:t1:i1"; a blank turn leaves its segment out,
// giving "codex-reasoning:i1".
std::string codexReasoningSummaryKey(std::string_view turnID, std::string_view itemID) {
  std::string_view turn = util::TrimSpace(turnID);
  std::string_view item = util::TrimSpace(itemID);
  if (turn.empty()) return "codex-reasoning:" + std::string(item);
  return "codex-reasoning:" + std::string(turn) + ":" + std::string(item);
}

std::string codexReasoningSummaryPartText(const json::value& value) {
  if (value.is_string()) return std::string(util::TrimSpace(std::string_view(value.get_string())));
  if (value.is_object()) return firstText(value, {"text", "summary", "content"});
  return {};
}

// A lone string or object is treated as a list of one. Blank parts are left out, so positions in
// the result can differ from those in the array.
std::vector<std::string> codexReasoningSummaryParts(const json::value& value) {
  std::vector<std::string> out;
  if (value.is_string() || value.is_object()) {
    std::string t = codexReasoningSummaryPartText(value);
    if (!t.empty()) out.push_back(std::move(t));
  } else if (value.is_array()) {
    for (const auto& e : value.get_array()) {
      std::string t = codexReasoningSummaryPartText(e);
      if (!t.empty()) out.push_back(std::move(t));
    }
  }
  return out;
}

std::string codexReasoningSummaryText(const json::value& item) {
  const json::value* summary = field(item, "summary");
  if (!summary) return {};
  return std::string(util::TrimSpace(util::Join(codexReasoningSummaryParts(*summary), "\n\n")));
}

// Grows the list until index exists: asking for 2 in an empty state creates three parts, the first
// two as blank gaps. A negative index counts as 0; one above the maximum is refused before
// anything grows, which bounds the memory a single index can claim.
bool codexReasoningSummaryState::ensurePart(int64_t index) {
  if (index < 0) index = 0;
  if (index > codexMaxReasoningSummaryIndex) return false;
  while (static_cast<int64_t>(parts.size()) <= index) parts.emplace_back();
  return true;
}

bool codexReasoningSummaryState::appendDelta(int64_t index, std::string_view delta) {
  if (!ensurePart(index)) return false;
  // The clamp is repeated because ensurePart adjusted only its own copy of index.
  parts[static_cast<size_t>(index < 0 ? 0 : index)].append(delta);
  return true;
}

// Discards the parts gathered from deltas and rebuilds them from the final text. Line endings are
// unified first, since a blank line written with "\r\n" would otherwise not split.
void codexReasoningSummaryState::setCompletedSummary(std::string_view summary) {
  std::string text = util::ReplaceAll(summary, "\r\n", "\n");
  parts.clear();
  for (std::string_view piece : util::Split(text, "\n\n")) {
    std::string_view t = util::TrimSpace(piece);
    if (!t.empty()) parts.emplace_back(t);
  }
}

// Skips the gaps that ensurePart leaves and joins with the separator that setCompletedSummary
// splits on. The stored parts stay untrimmed, so later deltas still join on with their spacing
// intact.
std::string codexReasoningSummaryState::content() const {
  std::vector<std::string> kept;
  for (const auto& p : parts) {
    std::string_view t = util::TrimSpace(p);
    if (!t.empty()) kept.emplace_back(t);
  }
  return std::string(util::TrimSpace(util::Join(kept, "\n\n")));
}

// Shows the reason above the command when both are given, either one alone otherwise, and a fixed
// sentence when both are blank.
std::string codexCommandApprovalPrompt(std::string_view reason, std::string_view command) {
  std::string r(util::TrimSpace(reason));
  std::string c(util::TrimSpace(command));
  if (!r.empty() && !c.empty()) return r + "\n\n命令：" + c;
  if (!c.empty()) return "Codex 请求执行命令：\n" + c;
  if (!r.empty()) return r;
  return "Codex 请求执行命令";
}

std::string codexFileApprovalPrompt(std::string_view reason) {
  std::string r(util::TrimSpace(reason));
  return r.empty() ? "Codex 请求修改文件" : r;
}

std::string codexPermissionsApprovalPrompt(std::string_view reason) {
  std::string r(util::TrimSpace(reason));
  return r.empty() ? "Codex 请求额外权限" : r;
}

std::string codexApprovalDecision(std::string_view permissionMode, std::string_view decision) {
  // A denial is tested first, so it holds in "auto" mode as well; the mode only chooses how far an
  // acceptance reaches.
  if (decision == "deny") return "decline";
  return util::TrimSpace(permissionMode) == "auto" ? "acceptForSession" : "accept";
}

json::value codexPermissionsApprovalResult(std::string_view permissionMode,
                                           std::string_view decision,
                                           const std::optional<json::value>& requested) {
  json::object out;
  // A denial is expressed as an empty permissions object, and so is a request that is missing or
  // not an object. Otherwise the requested object is handed back unchanged.
  json::value granted = json::object();
  if (decision != "deny" && requested && requested->is_object()) granted = *requested;
  out["permissions"] = std::move(granted);
  out["scope"] = util::TrimSpace(permissionMode) == "auto" ? "session" : "turn";
  return out;
}

}  // namespace quarvel::engine
