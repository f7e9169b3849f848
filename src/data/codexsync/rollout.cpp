/*
 * Reads two kinds of Codex JSON-lines data. Rollout lines go one at a time, in file order, through
 * a replay object: it decodes the envelope, then the payload, adds a user, markdown or system row
 * and tracks the task state, and finish() moves the result out after the last line. History lines
 * take a shorter path that keeps the prompts of one session. On both paths a line that does not
 * decode is skipped, while a failed open or scan fails the whole call. The text rules near the end
 * serve the replay and also the helpers that pick the latest usable prompt or log text.
 */
#include "data/codexsync/rollout.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/line_reader.h"
#include "util/json.h"
#include "util/text.h"

namespace quarvel::data::codexsync {
namespace {

namespace bj = boost::json;
using util::TrimSpace;

// Written into every system row's context by the replay and compared again in
// isNativeOperationalLogEntry, so rows carrying another value stop counting as operational.
constexpr std::string_view kSourceCodexNative = "codex-native";

// Strict typed reads of one object member: an exact key first, else one that matches ignoring
// ASCII case. A missing member or null leaves out alone and succeeds; any other JSON type than
// asked fails (the caller skips the whole line).
const bj::value* member(const bj::object& o, std::string_view key) {
  // The exact lookup comes first so that, with both "Type" and "type" present, the key spelled as
  // asked wins whatever their order.
  if (auto it = o.find(key); it != o.end()) return &it->value();
  for (const auto& kv : o) {
    // Among keys that differ only in case, the first in the object's own order wins.
    if (util::EqualFoldASCII(kv.key(), key)) return &kv.value();
  }
  return nullptr;
}

// Since a missing member leaves out alone, callers pass a fresh string and read "" as absent.
bool readString(const bj::object& o, std::string_view key, std::string& out) {
  const bj::value* v = member(o, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out.assign(v->get_string().data(), v->get_string().size());
  return true;
}

// The optional keeps three states apart: absent or null, false, and true. nativeBoolStatus needs
// all three.
bool readBool(const bj::object& o, std::string_view key, std::optional<bool>& out) {
  const bj::value* v = member(o, key);
  if (!v || v->is_null()) return true;
  if (!v->is_bool()) return false;
  out = v->get_bool();
  return true;
}

// A whole number that fits 64 signed bits; a number with a fraction or exponent is refused.
bool readInt(const bj::object& o, std::string_view key, int64_t& out) {
  const bj::value* v = member(o, key);
  if (!v || v->is_null()) return true;
  if (v->is_int64()) {
    out = v->get_int64();
    return true;
  }
  // The bound is tested before the cast, so a value above INT64_MAX is refused instead of turning
  // negative.
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get_uint64());
    return true;
  }
  return false;
}

// A JSON line as an object; null is an object without members, anything else is refused.
std::optional<bj::object> parseObjectLine(std::string_view line) {
  auto parsed = util::json::Parse(line);
  if (!parsed) return std::nullopt;
  // A null line still yields nothing later: the replay finds no payload in it, and the history
  // reader finds no session id that could equal its target.
  if (parsed->is_null()) return bj::object{};
  if (!parsed->is_object()) return std::nullopt;
  return std::move(parsed->get_object());
}

// A nested value decoded as an object: absent or null is empty, another type fails.
bool asObject(const bj::value* v, const bj::object*& out) {
  // The out pointer must outlive this call, so absent values share one static empty object and
  // callers can iterate without a null test. In the other case the pointer reaches into the parsed
  // tree, which the caller has to keep alive.
  static const bj::object kEmpty;
  if (!v || v->is_null()) {
    out = &kEmpty;
    return true;
  }
  if (!v->is_object()) return false;
  out = &v->get_object();
  return true;
}

// One struct holds the fields of all handled event types; a field that the line does not carry
// stays empty.
struct eventPayload {
  std::string Type, Message, TurnID, CallID, Stdout, Stderr, LastAgentMessage;
  std::optional<bool> Success;
  std::vector<std::pair<std::string, std::string>> Changes;  // path, change type
};

// Every field is type-checked whatever the event type is. An agent_message with "turn_id":7 is
// therefore refused, although its row would not use the turn id. On failure p may be half filled
// and must be dropped.
bool decodeEventPayload(const bj::object& o, eventPayload& p) {
  if (!readString(o, "type", p.Type) || !readString(o, "message", p.Message) ||
      !readString(o, "turn_id", p.TurnID) || !readString(o, "call_id", p.CallID) ||
      !readString(o, "stdout", p.Stdout) || !readString(o, "stderr", p.Stderr) ||
      !readBool(o, "success", p.Success) ||
      !readString(o, "last_agent_message", p.LastAgentMessage)) {
    return false;
  }
  const bj::object* changes = nullptr;
  if (!asObject(member(o, "changes"), changes)) return false;
  for (const auto& kv : *changes) {
    const bj::object* change = nullptr;
    // A null change counts as an empty object, so its path is kept with a blank change type; a
    // string or number in its place refuses the whole payload.
    if (!asObject(&kv.value(), change)) return false;
    std::string kind;
    if (!readString(*change, "type", kind)) return false;
    p.Changes.emplace_back(std::string(kv.key()), std::move(kind));
  }
  return true;
}

struct responsePayload {
  std::string Type, Role, Name, Status, CallID, Arguments, Input, Output;
  std::vector<std::string> ContentTexts;
};

// Works like decodeEventPayload: one member of the wrong type, such as an "output" that is an
// object, refuses the whole item.
bool decodeResponsePayload(const bj::object& o, responsePayload& p) {
  if (!readString(o, "type", p.Type) || !readString(o, "role", p.Role) ||
      !readString(o, "name", p.Name) || !readString(o, "status", p.Status) ||
      !readString(o, "call_id", p.CallID) || !readString(o, "arguments", p.Arguments) ||
      !readString(o, "input", p.Input) || !readString(o, "output", p.Output)) {
    return false;
  }
  const bj::value* content = member(o, "content");
  // Without content there are no texts, so a message item ends as blank text and gives no row.
  if (!content || content->is_null()) return true;
  if (!content->is_array()) return false;
  for (const auto& part : content->get_array()) {
    const bj::object* obj = nullptr;
    // Each part must be an object or null. A part without "text" adds an empty string, which
    // responseItemText later leaves out.
    if (!asObject(&part, obj)) return false;
    std::string text;
    if (!readString(*obj, "text", text)) return false;
    p.ContentTexts.push_back(std::move(text));
  }
  return true;
}

// Builds the key for dropping repeats. The 0x1f between the parts keeps their borders distinct, so
// "a" + "bc" and "ab" + "c" give different keys.
std::string nativeMessageKey(std::string_view role, std::string_view message,
                             std::string_view timestamp) {
  std::string key(TrimSpace(role));
  key += '\x1f';
  key += TrimSpace(message);
  key += '\x1f';
  key += TrimSpace(timestamp);
  return key;
}

// Joins the trimmed parts with one line feed and drops blank ones: " a ", "" and "b" become
// "a\nb".
std::string responseItemText(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    std::string_view t = TrimSpace(part);
    if (t.empty()) continue;
    if (!out.empty()) out += '\n';
    out += t;
  }
  return out;
}

std::string nativeBoolStatus(const std::optional<bool>& v) {
  if (!v) return "unknown";
  return *v ? "success" : "failed";
}

// Builds a heading with the status, one line per changed file, then stdout and stderr as
// paragraphs of their own when they are not blank.
std::string nativePatchApplyMessage(const eventPayload& p) {
  std::string out = "Codex 应用补丁：" + nativeBoolStatus(p.Success);
  std::vector<std::string> lines;
  lines.reserve(p.Changes.size());
  for (const auto& [path, kind] : p.Changes) {
    lines.push_back(std::string(TrimSpace(kind)) + " " + path);
  }
  // Sorting makes the message independent of the order of keys in the JSON. Whole lines are
  // compared, so the change type ranks before the path: "add z.txt" comes ahead of "update a.txt".
  std::sort(lines.begin(), lines.end());
  for (const auto& l : lines) out += "\n" + l;
  if (auto s = TrimSpace(p.Stdout); !s.empty()) (out += "\n\n") += s;
  if (auto s = TrimSpace(p.Stderr); !s.empty()) (out += "\n\n") += s;
  return out;
}

std::string nativeTaskCompleteMessage(bool aborted) {
  return aborted ? "Codex 任务已中止" : "Codex 任务已完成";
}

// A user block that Codex adds to every turn by itself; it is no prompt of the user.
bool isInjectedEnvironmentBlock(std::string_view text) {
  return TrimSpace(text).starts_with("<environment_context>");
}

// Holds the state of one replay. Lines must arrive in file order: the last task event decides the
// final state, and a tool output finds its tool name only if the call came before it.
class replay {
 public:
  explicit replay(util::Time now) : now_(now) {}

  // Decodes into locals and acts only when everything has decoded, so a refused line changes
  // neither rows nor state.
  void line(std::string_view text) {
    auto env = parseObjectLine(text);
    if (!env) return;
    std::string ts, type;
    if (!readString(*env, "timestamp", ts) || !readString(*env, "type", type)) return;
    const bj::value* payload = member(*env, "payload");
    if (!payload) return;  // a missing payload cannot be decoded
    const bj::object* obj = nullptr;
    // A null payload passes as an empty object, but its blank type then matches no branch below.
    if (!asObject(payload, obj)) return;
    // The time is normalised before dispatch because it is part of the keys for repeats: 05.900
    // and 05.100 in the same minute both become second 05 and can match.
    const std::string time = normalizeRolloutTimestamp(ts, now_);
    type = TrimSpace(type);
    if (type == "event_msg") {
      eventPayload p;
      if (decodeEventPayload(*obj, p)) event(p, time);
    } else if (type == "response_item") {
      responsePayload p;
      if (decodeResponsePayload(*obj, p)) response(p, time);
    }
  }

  // Moves the members out, so it is to be called once, after the last line.
  nativeRolloutSnapshot finish() {
    return {std::move(rows_), std::move(state_), std::move(lifecycle_)};
  }

 private:
  void event(const eventPayload& p, const std::string& time) {
    const std::string_view type = TrimSpace(p.Type);
    if (type == "task_started") {
      // State is set before system() runs, so a start event whose row is dropped as a repeat still
      // switches to THINKING.
      state_ = "THINKING";
      lifecycle_ = "active";
      system("Codex 开始执行任务", time, taskContext("started", p.TurnID));
    } else if (type == "task_complete" || type == "turn_aborted") {
      const bool aborted = type == "turn_aborted";
      // Finished and aborted turns end in the same state, whether or not a start was seen; only
      // the message and the context status tell them apart.
      state_ = "IDLE";
      lifecycle_ = "resumable";
      system(nativeTaskCompleteMessage(aborted), time,
             taskContext(aborted ? "aborted" : "completed", p.TurnID));
    } else if (type == "user_message") {
      if (isMeaningfulPromptText(p.Message)) user(p.Message, time);
    } else if (type == "agent_message") {
      assistant(p.Message, time);
    } else if (type == "patch_apply_end") {
      SnapshotContext ctx;
      ctx.Type = "codex_patch";
      ctx.Status = nativeBoolStatus(p.Success);
      // The call id goes into both id fields; system() copies ExecutionID from there to the row
      // itself.
      ctx.ID = p.CallID;
      ctx.ExecutionID = p.CallID;
      ctx.Tool = "apply_patch";
      system(nativePatchApplyMessage(p), time, std::move(ctx));
    }
  }

  void response(const responsePayload& p, const std::string& time) {
    const std::string_view type = TrimSpace(p.Type);
    if (type == "message") {
      const std::string text = responseItemText(p.ContentTexts);
      const std::string_view role = TrimSpace(p.Role);
      if (role == "user") {
        // The environment block arrives as ordinary user text, so it has to be filtered before
        // user() would record it as a prompt.
        if (isMeaningfulPromptText(text) && !isInjectedEnvironmentBlock(text)) user(text, time);
      } else if (role == "assistant") {
        assistant(text, time);
      }
    } else if (type == "function_call" || type == "custom_tool_call") {
      // The name is stored before the row is built, for the output item that names only the call
      // id.
      rememberNativeToolName(p.CallID, p.Name);
      appendNativeToolCall(p, time);
    } else if (type == "function_call_output" || type == "custom_tool_call_output") {
      std::string_view remembered;
      // The key is trimmed here as it was when stored, so a call id of " c1 " and an output for
      // "c1" meet.
      if (auto it = toolNames_.find(std::string(TrimSpace(p.CallID))); it != toolNames_.end()) {
        remembered = it->second;
      }
      // The output's own name wins over the remembered one; with neither, the tool stays blank.
      // The view into the map stays valid because firstNonEmpty copies the text before the map can
      // change.
      appendNativeToolOutput(p, firstNonEmpty({p.Name, remembered}), time);
    }
  }

  static SnapshotContext taskContext(std::string status, const std::string& turnID) {
    SnapshotContext ctx;
    ctx.Type = "codex_task";
    ctx.Status = std::move(status);
    ctx.ID = turnID;
    ctx.ExecutionID = turnID;
    return ctx;
  }

  void rememberNativeToolName(std::string_view callID, std::string_view name) {
    callID = TrimSpace(callID);
    name = TrimSpace(name);
    // A blank name must not replace a name already known for the call; a later non-blank one does.
    if (callID.empty() || name.empty()) return;
    toolNames_[std::string(callID)] = std::string(name);
  }

  void appendNativeToolCall(const responsePayload& p, const std::string& time) {
    std::string tool(TrimSpace(p.Name));
    // Without a name the item type stands in, for example "custom_tool_call". This substitute is
    // not remembered for the output.
    if (tool.empty()) tool = TrimSpace(p.Type);
    // Arguments wins over Input when both hold text, and the result is trimmed: " ls " becomes
    // "ls".
    const std::string body = firstNonEmpty({p.Arguments, p.Input});
    std::string message = "Codex 调用工具：" + tool;
    if (!body.empty()) (message += "\n\n") += body;
    SnapshotContext ctx;
    ctx.Type = "codex_tool_call";
    ctx.Status = TrimSpace(p.Status);
    ctx.ID = TrimSpace(p.CallID);
    ctx.ExecutionID = ctx.ID;
    ctx.Tool = tool;
    ctx.Command = body;
    system(message, time, std::move(ctx));
  }

  void appendNativeToolOutput(const responsePayload& p, std::string tool, const std::string& time) {
    // Needed because the message always carries a heading: a blank output would pass system()'s
    // own blank check and leave a row with a heading alone.
    if (TrimSpace(p.Output).empty()) return;
    bool truncated = false;
    std::string message = nativeToolOutputMessage(p.Output, &truncated);
    SnapshotContext ctx;
    ctx.Type = "codex_tool_output";
    ctx.Status = TrimSpace(p.Status);
    // A status given by Codex wins; "truncated" only fills a blank one.
    if (ctx.Status.empty() && truncated) ctx.Status = "truncated";
    ctx.ID = TrimSpace(p.CallID);
    ctx.ExecutionID = ctx.ID;
    ctx.Tool = std::move(tool);
    system(message, time, std::move(ctx));
  }

  void user(std::string_view text, const std::string& time) {
    text = TrimSpace(text);
    // insert() tests and records in one step, and blank text returns before it. The same prompt
    // can come as an event and as a response item, and only the first within a second gives a row.
    if (text.empty() || !chatKeys_.insert(nativeMessageKey("user", text, time)).second) return;
    SnapshotLogEntry row;
    row.Kind = "user";
    row.Label = kUserPromptLabel;
    row.Message = text;
    row.Text = text;
    row.Timestamp = time;
    rows_.push_back(std::move(row));
  }

  void assistant(std::string_view text, const std::string& time) {
    text = TrimSpace(text);
    if (text.empty() || !chatKeys_.insert(nativeMessageKey("assistant", text, time)).second) {
      return;
    }
    SnapshotLogEntry row;
    row.Kind = "markdown";
    row.Message = text;
    row.Text = text;
    row.Timestamp = time;
    rows_.push_back(std::move(row));
  }

  // appendNativeSystemEvent
  void system(std::string_view message, const std::string& time, SnapshotContext ctx) {
    // All system rows pass through here, so the blank check, the check for repeats and the context
    // defaults live in one place.
    message = TrimSpace(message);
    // The key holds no call id, so two calls with equal messages in the same second share one row,
    // that of the first.
    if (message.empty() || !systemKeys_.insert(nativeMessageKey("system", message, time)).second) {
      return;
    }
    // Fills only what the caller left blank, so message, time and source echo the row unless a
    // context brings its own.
    ctx.Message = firstNonEmpty({ctx.Message, message});
    ctx.Timestamp = firstNonEmpty({ctx.Timestamp, time});
    ctx.Source = firstNonEmpty({ctx.Source, kSourceCodexNative});
    SnapshotLogEntry row;
    row.Kind = "system";
    row.Label = "Codex";
    row.Message = message;
    row.Text = message;
    row.Timestamp = time;
    // Copied before the move on the next line; after it, ctx.ExecutionID could no longer be relied
    // on.
    row.ExecutionID = ctx.ExecutionID;
    row.Context = std::move(ctx);
    rows_.push_back(std::move(row));
  }

  // Read once per replay, so all lines without a time get the same one and equal texts among them
  // count as repeats.
  util::Time now_;
  std::vector<SnapshotLogEntry> rows_;
  // These two defaults are the result of a replay without task events.
  std::string state_ = "IDLE";
  std::string lifecycle_ = "resumable";
  // User and assistant rows share this set; the role inside the key keeps them apart.
  std::unordered_set<std::string> chatKeys_;
  std::unordered_set<std::string> systemKeys_;
  // Trimmed call id to trimmed tool name.
  std::unordered_map<std::string, std::string> toolNames_;
};

util::Time currentTime() {
  return util::Time::FromSystem(std::chrono::system_clock::now());
}

}  // namespace

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (auto t = TrimSpace(v); !t.empty()) return std::string(t);
  }
  return {};
}

std::string normalizeRolloutTimestamp(std::string_view value, util::Time now) {
  value = TrimSpace(value);
  util::Time t = now;
  if (!value.empty()) {
    auto parsed = util::Time::ParseRFC3339(value);
    if (!parsed) return std::string(value);
    t = *parsed;
  }
  // Rebuilding from whole seconds drops the fraction without rounding and turns any offset into
  // UTC.
  return util::Time::Unix(t.UnixSeconds()).FormatRFC3339();
}

// truncated must not be null, as it is written on both paths. Sizes are in bytes and are measured
// after trimming.
std::string nativeToolOutputMessage(std::string_view output, bool* truncated) {
  output = TrimSpace(output);
  *truncated = false;
  if (output.size() <= maxNativeToolOutputMessageBytes) {
    return "Codex 工具输出\n\n" + std::string(output);
  }
  *truncated = true;
  const std::string_view head = output.substr(0, maxNativeToolOutputMessageBytes);
  // Prefers to end at a line: with 20000 bytes and the last line feed of the head at 16000, cut is
  // 16000. Without a line feed, or with one only at 0, which would show nothing, the cut falls at
  // the byte limit and may split a UTF-8 character.
  size_t cut = head.rfind('\n');
  if (cut == std::string_view::npos || cut == 0) cut = maxNativeToolOutputMessageBytes;
  return fmt::format("Codex 工具输出已折叠：原始输出 {} bytes，显示前 {} bytes。\n\n{}",
                     output.size(), cut, TrimSpace(output.substr(0, cut)));
}

util::Result<std::vector<NativePrompt>> loadHistoryForSession(const std::string& path,
                                                              std::string_view targetSessionID) {
  const std::string_view target = TrimSpace(targetSessionID);
  // Must return here: a blank target would equal the blank id of every line without a session_id.
  if (target.empty()) return std::vector<NativePrompt>{};
  auto file = platform::OsFS().Open(path, platform::OpenMode::kRead);
  if (!file) {
    if (util::IsNotExist(file.error())) return std::vector<NativePrompt>{};
    return util::Fail(util::Wrap("open codex history failed", file.error()));
  }
  std::vector<NativePrompt> prompts;
  auto st = platform::ForEachLine(
      **file, {kLineReadBuffer, kHistoryMaxLine, true}, [&](std::string_view line) -> util::Status {
        auto obj = parseObjectLine(line);
        // Ok means go on with the next line, so one bad line does not end the scan.
        if (!obj) return util::Ok();
        std::string sessionID, text;
        // Stays 0 when "ts" is missing or null, which dates the prompt 1970-01-01.
        int64_t ts = 0;
        if (!readString(*obj, "session_id", sessionID) || !readInt(*obj, "ts", ts) ||
            !readString(*obj, "text", text)) {
          return util::Ok();
        }
        if (TrimSpace(sessionID) != target) return util::Ok();
        std::string_view trimmed = TrimSpace(text);
        if (trimmed.empty()) return util::Ok();
        prompts.push_back({std::string(trimmed), util::Time::Unix(ts)});
        return util::Ok();
      });
  (void)(*file)->Close();
  // Prompts read before the error are dropped; the caller gets all of them or an error.
  if (!st) return util::Fail(util::Wrap("scan codex history failed", st.error()));
  return prompts;
}

namespace {
// Shared by the file and the in-memory entry, so both follow the same line bound and rules. A scan
// error discards the rows built so far.
util::Result<nativeRolloutSnapshot> replayLines(platform::Reader& in) {
  replay r(currentTime());
  auto st = platform::ForEachLine(in, {kLineReadBuffer, kRolloutMaxLine, true},
                                  [&](std::string_view line) -> util::Status {
                                    r.line(line);
                                    return util::Ok();
                                  });
  if (!st) return util::Fail(util::Wrap("scan codex rollout failed", st.error()));
  return r.finish();
}
}  // namespace

util::Result<nativeRolloutSnapshot> loadRollout(std::string_view rawPath) {
  const std::string path(TrimSpace(rawPath));
  // This result has a blank state, unlike a replay that ran, which reports at least IDLE and
  // resumable.
  if (path.empty()) return nativeRolloutSnapshot{};
  auto file = platform::OsFS().Open(path, platform::OpenMode::kRead);
  if (!file) {
    if (util::IsNotExist(file.error())) return nativeRolloutSnapshot{};
    return util::Fail(util::Wrap("open codex rollout failed", file.error()));
  }
  // The result is held so that the file is closed on success and failure alike before returning.
  auto got = replayLines(**file);
  (void)(*file)->Close();
  return got;
}

util::Result<nativeRolloutSnapshot> replayRolloutText(std::string_view text) {
  // The braces matter: with parentheses this would declare a function taking a string named text.
  platform::StringReader in{std::string(text)};
  return replayLines(in);
}

// Tells text typed by a person from command lines and status notes. It works on a lower-cased
// copy, which t points into, so lower must stay alive until the end.
bool isMeaningfulPromptText(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return false;
  const std::string lower = util::ToLower(text);
  std::string_view t = lower;
  if (t == "session" || t == "new session" || t == "command started" || t == "command finished") {
    return false;
  }
  // The space in the prefix is part of the rule: "command finished exit 0" is refused, while
  // "command finishedx" passes.
  if (t.starts_with("command finished ") || t.starts_with("--config ") ||
      t.starts_with("model_reasoning_effort=")) {
    return false;
  }
  // A line starting with "codex" is refused only if it also names a model or ends in an effort
  // level: "codex gpt-5" is refused, "codex fix the tests" and plain "codex" pass.
  if (t == "codex" || t.starts_with("codex ")) {
    if (t.find("gpt-") != t.npos || t.find("sonnet") != t.npos || t.find("opus") != t.npos ||
        t.ends_with("-low") || t.ends_with("-medium") || t.ends_with("-high")) {
      return false;
    }
  }
  return true;
}

// Walks back from the end, so latest means last in the list; timestamps are not compared.
std::string latestMeaningfulPrompt(const std::vector<NativePrompt>& prompts) {
  for (auto it = prompts.rbegin(); it != prompts.rend(); ++it) {
    std::string_view t = TrimSpace(it->Text);
    if (isMeaningfulPromptText(t)) return std::string(t);
  }
  return {};
}

// The types listed here match those the replay sets. A new context type has to be added here too,
// or its rows would be taken for meaningful text.
bool isNativeOperationalLogEntry(const SnapshotLogEntry& row) {
  if (row.Kind != "system" || !row.Context) return false;
  if (TrimSpace(row.Context->Source) != kSourceCodexNative) return false;
  const std::string_view type = TrimSpace(row.Context->Type);
  return type == "codex_task" || type == "codex_patch" || type == "codex_tool_call" ||
         type == "codex_tool_output";
}

std::string latestMeaningfulNativeLogText(const std::vector<SnapshotLogEntry>& rows) {
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    // Task, patch and tool rows often follow the last reply and would otherwise hide it.
    if (isNativeOperationalLogEntry(*it)) continue;
    std::string text = firstNonEmpty({it->Text.str(), it->Message});
    if (text.empty()) continue;
    // Only user rows face the prompt rules; replies and system rows from other sources count as
    // they are.
    if (it->Kind == "user" && !isMeaningfulPromptText(text)) continue;
    return text;
  }
  return {};
}

// Gives history prompts the same shape as the replay's user rows, with times in whole seconds.
// Nothing is filtered or merged here.
std::vector<SnapshotLogEntry> buildPromptLogEntries(const std::vector<NativePrompt>& prompts) {
  std::vector<SnapshotLogEntry> rows;
  rows.reserve(prompts.size());
  for (const auto& p : prompts) {
    SnapshotLogEntry row;
    row.Kind = "user";
    row.Label = kUserPromptLabel;
    row.Message = p.Text;
    row.Text = p.Text;
    row.Timestamp = util::Time::Unix(p.Timestamp.UnixSeconds()).FormatRFC3339();
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace quarvel::data::codexsync
