/*
 * Decides whether a log event is an assistant reply or terminal output and folds it into the
 * projection. applyLogEventToProjection is the entry: it handles the "started" and "finished"
 * phases first, drops blank text, then sends replies to one "markdown" row and the remaining lines
 * to terminal rows, raw streams and execution records. IsVisibleAssistantReplyLog recognises
 * start-up chatter by its source alone, so MarkSystemBootstrapEvent has to run on an event before
 * it is applied.
 */
#include "projection/assistant_replies.h"

#include "projection/command_rules.h"

namespace quarvel::projection {

namespace {

using util::TrimSpace;

// Case-sensitive, like hasAnyPrefix: callers pass lowered text where case must not matter.
bool containsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (auto p : parts)
    if (util::Contains(s, p)) return true;
  return false;
}

bool hasAnyPrefix(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (util::HasPrefix(s, p)) return true;
  return false;
}

// The line without its leading carriage returns (a redrawn progress line).
std::string_view lineChunk(std::string_view message) {
  size_t i = message.find_first_not_of('\r');
  return i == std::string_view::npos ? std::string_view() : message.substr(i);
}

// The row kinds a later, fuller reply may replace; a partial reply can have been stored as
// terminal output.
bool isReplyOrTerminal(const data::SnapshotLogEntry& row) {
  return row.Kind == "terminal" || row.Kind == "markdown";
}

}  // namespace

// tool must be lower case, because it is compared with lowered text.
bool commandLineNamesTool(std::string_view command, std::string_view tool) {
  // Lowering maps rune by rune, so the lowered line starts with the lowered first runes: only
  // those are lowered (this runs several times per event, on whole command lines).
  const std::string_view t = TrimSpace(command);
  // end counts bytes and runes counts characters. At most tool.size() + 1 runes are taken, just
  // enough to see what follows the name: for "claude", the line "claude -p hi" gives "claude ".
  size_t end = 0, runes = 0;
  while (end < t.size() && runes <= tool.size()) {
    size_t len;
    (void)util::DecodeRune(t, end, &len);
    end += len;
    ++runes;
  }
  const std::string head = util::ToLower(t.substr(0, end));
  if (end == t.size() && head == tool) return true;
  // The extra character must be a blank: "claude " passes, "claudex" does not, and neither does
  // "/usr/bin/claude".
  return head.size() == tool.size() + 1 && util::HasPrefix(head, tool) && head.back() == ' ';
}

// Goes from the most direct evidence to the weakest: the named engine, then the command line, then
// the mere presence of a resume id.
std::string runtimeEngineFromMeta(const protocol::RuntimeMeta& meta) {
  std::string engine(TrimSpace(util::ToLower(meta.Engine)));
  // Another engine name does not end the search: "gemini" with the command "codex exec" still
  // gives "codex".
  if (engine == "claude" || engine == "codex") return engine;
  if (commandLineNamesTool(meta.Command, "claude")) return "claude";
  if (commandLineNamesTool(meta.Command, "codex")) return "codex";
  // Checked last, so a Codex command that carries a resume id stays "codex".
  if (!meta.ResumeSessionID.empty()) return "claude";
  return {};
}

// Applies to Codex alone; the same phrases in a Claude log stay ordinary text.
bool isSystemBootstrapLog(const protocol::LogEvent& event) {
  if (runtimeEngineFromMeta(event.Base.Meta) != "codex") return false;
  std::string lower(TrimSpace(util::ToLower(event.Message)));
  if (lower.empty()) return false;
  if (util::HasPrefix(lower, "using ") && util::Contains(lower, " mode")) return true;
  if (containsAny(lower, {"reasoning effort", "model set to", "how can i help you",
                          "what would you like to work on next"}))
    return true;
  // Matched against the text before lowering, since "Codex 会话" has a capital letter that the
  // lowered text would no longer contain.
  return containsAny(TrimSpace(event.Message),
                     {"设置模型", "推理强度", "模型强度", "模型已设", "Codex 会话"});
}

// The overlay sets nothing but the source. A null event, another event type or an ordinary log
// gives back the same pointer.
protocol::EventPtr MarkSystemBootstrapEvent(const protocol::EventPtr& event) {
  if (!event) return event;
  const auto* log = event->Get<protocol::LogEvent>();
  if (!log || !isSystemBootstrapLog(*log)) return event;
  protocol::RuntimeMeta overlay;
  overlay.Source = kSourceSystemBootstrap;
  return protocol::ApplyRuntimeMeta(event, overlay);
}

// The marks count anywhere in the text, not just at a line start.
bool looksLikeMarkdownMessage(std::string_view message) {
  if (util::IsBlank(message)) return false;
  if (containsAny(message, {"```", "# ", "## ", "- "})) return true;
  // Bytes, not characters: 61 Chinese characters of three bytes each make 183 and pass, 60 make
  // 180 and do not.
  return message.size() > 180;
}

// The prefixes include their blank, so "at main" looks like a stack frame while "attach" does not.
bool looksLikeTerminalLikeLogLine(std::string_view message) {
  std::string lower = util::ToLower(TrimSpace(message));
  if (lower.empty()) return false;
  if (hasAnyPrefix(lower, {"$ ", "# ", "> ", "at "})) return true;
  return containsAny(lower, {"fatal:", "error:", "traceback", "[info]", "[error]", "task :"});
}

// Tests run from certain to heuristic: stderr and start-up chatter are out, a known assistant
// source is in, and text from other sources needs a known engine before its shape is looked at.
bool IsVisibleAssistantReplyLog(const protocol::LogEvent& event) {
  if (util::EqualFold(TrimSpace(event.Stream), "stderr")) return false;
  std::string_view source = TrimSpace(event.Base.Meta.Source);
  if (source == kSourceSystemBootstrap) return false;
  // A named assistant source needs no guessing, so even a reply that starts with "$ " is shown.
  if (source == kSourceClaudeAssistant || source == kSourceCodexAssistant)
    return !util::IsBlank(event.Message);
  std::string_view message = TrimSpace(event.Message);
  if (message.empty()) return false;
  std::string engine = runtimeEngineFromMeta(event.Base.Meta);
  if (engine != "claude" && engine != "codex") return false;
  std::string lower = util::ToLower(message);
  if (util::HasPrefix(lower, "output") || util::HasPrefix(lower, "wall time:")) return false;
  // Markdown and multi-line text are accepted before the terminal test; otherwise a heading such
  // as "# Plan" would be taken for a root prompt.
  if (looksLikeMarkdownMessage(message) || util::Contains(message, "\n")) return true;
  return !looksLikeTerminalLikeLogLine(message);
}

// Gives nothing when command, source, skill and execution id are all blank, as the row then has no
// origin worth recording.
std::optional<data::SnapshotContext> logSnapshotContextFromEvent(const protocol::LogEvent& event) {
  const auto& meta = event.Base.Meta;
  if (util::IsBlank(meta.Command) && util::IsBlank(meta.Source) && util::IsBlank(meta.SkillName) &&
      util::IsBlank(meta.ExecutionID))
    return std::nullopt;
  data::SnapshotContext ctx;
  // Without a context id the timestamp serves as one, in nanoseconds, because the seconds used for
  // Timestamp below would give the same id to lines printed within one second.
  ctx.ID = firstNonEmptyString(
      {meta.ContextID, "log:" + event.Base.Timestamp.UTC().FormatRFC3339Nano()});
  ctx.Command = TrimSpace(meta.Command);
  ctx.Title = firstNonEmptyString({meta.ContextTitle, event.Message});
  ctx.Timestamp = event.Base.Timestamp.UTC().FormatRFC3339();
  ctx.Source = TrimSpace(meta.Source);
  ctx.SkillName = TrimSpace(meta.SkillName);
  ctx.ExecutionID = meta.ExecutionID;
  return ctx;
}

// Serves streams that resend the whole text and streams that send pieces. "Hel" then "Hello" gives
// "Hello"; "Hello" then " world" gives "Hello world"; a piece the text already ends with adds
// nothing. The prefix test must come before the append, or resent text would be doubled.
std::string mergeAssistantReplyText(const std::string& existing, const std::string& incoming) {
  if (existing.empty()) return incoming;
  if (incoming.empty() || incoming == existing) return existing;
  if (util::HasPrefix(incoming, existing)) return incoming;
  if (util::HasSuffix(existing, incoming)) return existing;
  return existing + incoming;
}

// Execution ids decide when either side has one: they must be equal, and an id on one side alone
// means different runs. Without ids, both sources must be equal and not blank, so two rows of
// unknown origin never merge.
bool sameAssistantReplyRun(const data::SnapshotLogEntry& entry, const protocol::LogEvent& event) {
  if (entry.Kind != "markdown") return false;
  if (TrimSpace(entry.Stream) != TrimSpace(event.Stream)) return false;
  std::string_view entryExecution = TrimSpace(entry.ExecutionID);
  std::string_view eventExecution = TrimSpace(event.Base.Meta.ExecutionID);
  if (!entryExecution.empty()) return entryExecution == eventExecution;
  if (!eventExecution.empty()) return false;
  std::string_view source = entry.Context ? TrimSpace(entry.Context->Source) : std::string_view();
  return !source.empty() && source == TrimSpace(event.Base.Meta.Source);
}

// Looks at the newest row alone, so a terminal or user row in between ends the growth and the
// caller starts a new row.
bool mergeAssistantReplyLogEntry(std::vector<data::SnapshotLogEntry>& entries,
                                 const protocol::LogEvent& event,
                                 const std::optional<data::SnapshotContext>& context,
                                 std::string_view phase, const AttachmentHost& host) {
  if (entries.empty() || util::IsBlank(event.Message)) return false;
  auto& row = entries.back();
  if (!sameAssistantReplyRun(row, event)) return false;
  // The reducer owns this list: the newest row is replaced in place.
  row.Message = mergeAssistantReplyText(row.Message, event.Message);
  // Message now holds the full text; a leftover Text would be out of date.
  row.Text.clear();
  row.Timestamp = event.Base.Timestamp.UTC().FormatRFC3339();
  row.Phase = phase;
  row.ExitCode = event.ExitCode;
  // The context of the first piece is kept, so the row's id and title stay stable while it grows.
  if (!row.Context) row.Context = context;
  // Scanned again over the merged text, since a path may have been split between two pieces.
  row.Attachments = TimelineAttachmentsFromText(row.Message, "assistant_path", host);
  return true;
}

// Both sides of the containment test in removeSupersededAssistantLogEntry go through here, so
// differences in spacing do not hide a match.
std::string normalizeAssistantReplyForDedupe(std::string_view text) {
  return util::CollapseSpace(text);
}

// Walks from the newest row back. With the rows user, "Part one", "Part two" and the reply "Part
// one Part two", rows 2 and 1 are marked, the user row ends the walk, the list shrinks to one row
// and 1 is returned.
size_t removeSupersededAssistantLogEntry(std::vector<data::SnapshotLogEntry>& entries,
                                         const protocol::LogEvent& event) {
  std::string_view message = TrimSpace(event.Message);
  if (message.empty() || entries.empty()) return entries.size();
  const std::string normalized = normalizeAssistantReplyForDedupe(message);
  std::string_view stream = TrimSpace(event.Stream);
  std::string_view execution = TrimSpace(event.Base.Meta.ExecutionID);
  bool found = false;
  size_t firstMarked = entries.size();
  std::vector<bool> marked;
  for (size_t i = entries.size(); i-- > 0;) {
    const auto& row = entries[i];
    // A user's turn ends the walk: replies before it belong to earlier turns, even when all
    // turns share one execution id.
    if (row.Kind == "user") break;
    std::string_view rowExecution = TrimSpace(row.ExecutionID);
    std::string_view rowStream = TrimSpace(row.Stream);
    // Ids and streams separate runs only when both sides have one; a row without them can still
    // belong to the reply.
    bool otherRun = (!execution.empty() && !rowExecution.empty() && execution != rowExecution) ||
                    (!stream.empty() && !rowStream.empty() && stream != rowStream);
    // Rows of other runs or kinds are stepped over until the first match. After it they end the
    // walk, so the matches form the newest stretch of this run.
    if (otherRun || !isReplyOrTerminal(row)) {
      if (found) break;
      continue;
    }
    std::string joined;
    // Message comes first; Text serves rows that have no message. joined is the buffer Flat may
    // fill, so it has to outlive the call.
    std::string previous = firstNonEmptyString({row.Message, row.Text.Flat(joined)});
    if (previous.empty()) continue;
    // The first row of this run that the reply does not contain ends the walk, and older rows stay
    // even if they would match.
    if (!util::Contains(normalized, normalizeAssistantReplyForDedupe(previous))) break;
    // Allocated at the first match, so the usual reply that replaces nothing costs no allocation.
    if (marked.empty()) marked.assign(entries.size(), false);
    marked[i] = true;
    firstMarked = i;
    found = true;
  }
  if (!found) return entries.size();
  // Closes the gaps in place and keeps the order. If row 1 of rows 0 to 2 is marked, row 2 moves
  // to index 1, the size becomes 2 and 1 is returned.
  size_t out = firstMarked;
  for (size_t i = firstMarked; i < entries.size(); ++i) {
    if (marked[i]) continue;
    if (out != i) entries[out] = std::move(entries[i]);
    ++out;
  }
  entries.resize(out);
  return firstMarked;
}

// The line feed goes between chunks, never before the first. An empty chunk would still add one,
// so upsertTerminalExecution checks for that before it calls.
void appendExecutionStream(util::SharedText& current, const util::SharedText& chunk) {
  if (!current.empty()) current.push_back('\n');
  current.append(chunk);
}

// Merges by execution id: filled fields replace the old ones, empty ones leave them alone, and
// output is appended. A record with a blank id is dropped, as later events could not find it
// again.
void upsertTerminalExecution(std::vector<data::TerminalExecution>& items,
                             data::TerminalExecution next) {
  if (util::IsBlank(next.ExecutionID)) return;
  for (auto& item : items) {
    if (item.ExecutionID != next.ExecutionID) continue;
    if (!next.Command.empty()) item.Command = std::move(next.Command);
    if (!next.CWD.empty()) item.CWD = std::move(next.CWD);
    if (!next.StartedAt.empty()) item.StartedAt = std::move(next.StartedAt);
    if (!next.FinishedAt.empty()) item.FinishedAt = std::move(next.FinishedAt);
    if (next.ExitCode) item.ExitCode = next.ExitCode;
    if (!next.Stdout.empty()) appendExecutionStream(item.Stdout, next.Stdout);
    if (!next.Stderr.empty()) appendExecutionStream(item.Stderr, next.Stderr);
    return;
  }
  items.push_back(std::move(next));
}

bool applyLogEventToProjection(data::ProjectionSnapshot& p, const protocol::LogEvent& event,
                               const AttachmentHost& host, size_t* keptRows) {
  size_t keptLocal = 0;
  size_t& kept = keptRows ? *keptRows : keptLocal;
  // Right for the paths that only append or change nothing; the others lower it to the first row
  // they touched.
  kept = p.LogEntries.size();
  const auto& meta = event.Base.Meta;
  const std::string phase(TrimSpace(event.Phase));
  const std::string seconds = event.Base.Timestamp.UTC().FormatRFC3339();
  const std::string_view chunk = lineChunk(event.Message);
  // The context is made only where a row takes it: a line appended to a row that has one (the
  // common case of a long output) would copy its whole message into a title nobody reads.
  std::optional<std::optional<data::SnapshotContext>> contextMade;
  // The outer optional tells whether the context was made, the inner one whether the event has
  // any. It returns a reference so that the last user on a path can move the value out; nothing
  // may read it after that.
  auto context = [&]() -> std::optional<data::SnapshotContext>& {
    if (!contextMade) contextMade.emplace(logSnapshotContextFromEvent(event));
    return *contextMade;
  };
  auto terminalRow = [&] {
    data::SnapshotLogEntry row;
    row.Kind = "terminal";
    row.Message = event.Message;
    row.Text = chunk;
    row.Timestamp = seconds;
    row.Stream = event.Stream;
    row.ExecutionID = meta.ExecutionID;
    row.Phase = phase;
    row.ExitCode = event.ExitCode;
    row.Context = context();
    return row;
  };

  // Both phase branches come before the blank-text check, so a start or finish without a message
  // still gets its row and record.
  if (phase == "started") {
    data::TerminalExecution started;
    started.ExecutionID = meta.ExecutionID;
    started.Command = firstNonEmptyString({meta.Command, event.Message});
    started.CWD = meta.CWD;
    started.StartedAt = seconds;
    upsertTerminalExecution(p.TerminalExecutions, std::move(started));
    p.LogEntries.push_back(terminalRow());
    return true;
  }
  if (phase == "finished") {
    // An unknown id gets a new record here, whose start then equals its finish. With a blank id no
    // record is touched, but the row is still added.
    updateTerminalExecution(p.TerminalExecutions, meta.ExecutionID,
                            [&](data::TerminalExecution& x) {
                              if (x.StartedAt.empty()) x.StartedAt = seconds;
                              x.FinishedAt = seconds;
                              x.ExitCode = event.ExitCode;
                            });
    p.LogEntries.push_back(terminalRow());
    return true;
  }
  if (util::IsBlank(event.Message)) return false;

  if (IsVisibleAssistantReplyLog(event)) {
    // A visible reply means the agent's turn has produced its answer, so the stored state goes
    // idle, also for a piece that merely extends a row.
    p.Controller.State = "IDLE";
    if (mergeAssistantReplyLogEntry(p.LogEntries, event, context(), phase, host)) {
      // The newest row changed in place, so the rows before it are the ones kept.
      kept = p.LogEntries.size() - 1;
    } else {
      // Must run before the new row is added, or the reply would match and remove itself.
      kept = removeSupersededAssistantLogEntry(p.LogEntries, event);
      data::SnapshotLogEntry row;
      row.Kind = "markdown";
      row.Message = event.Message;
      row.Timestamp = seconds;
      row.Stream = event.Stream;
      row.ExecutionID = meta.ExecutionID;
      row.Phase = phase;
      row.ExitCode = event.ExitCode;
      row.Context = std::move(context());
      row.Attachments = TimelineAttachmentsFromText(row.Message, "assistant_path", host);
      p.LogEntries.push_back(std::move(row));
    }
    return true;
  }

  // Terminal output. The stream's raw text takes the line first; the row and the execution take
  // the same bytes from it, so the three texts share one copy of the output.
  const std::string key = util::IsBlank(event.Stream) ? std::string("stdout") : event.Stream;
  util::SharedText& raw = p.RawTerminalByStream[key];
  // Noted before the append, because appendLine needs to know whether joinedLine starts with a
  // line feed.
  const bool rawHadText = !raw.empty();
  const size_t rawBefore = raw.size();
  if (rawHadText) raw.push_back('\n');
  raw.append(chunk);
  // With raw "a" and chunk "bc", raw becomes "a\nbc" and rawBefore is 1: line is the slice from 2,
  // "bc", and joinedLine the slice from 1, "\nbc".
  const util::SharedText line = raw.Slice(raw.size() - chunk.size());
  const util::SharedText joinedLine = raw.Slice(rawBefore);  // with its line feed, if any
  // An empty text takes the bare line. A text with content takes the slice that already includes
  // the line feed, or adds its own when this line was the first of the raw stream and the slice
  // has none.
  auto appendLine = [&](util::SharedText& text) {
    if (text.empty()) {
      text.append(line);
    } else if (rawHadText) {
      text.append(joinedLine);
    } else {
      text.push_back('\n');
      text.append(line);
    }
  };
  auto& rows = p.LogEntries;
  // Stream, execution and phase must all match, so alternating stdout and stderr gives separate
  // rows, and output after a "started" row opens a new one.
  if (!rows.empty() && rows.back().Kind == "terminal" && rows.back().Stream == event.Stream &&
      rows.back().ExecutionID == meta.ExecutionID && rows.back().Phase == phase) {
    kept = rows.size() - 1;
    auto& row = rows.back();
    appendLine(row.Text);
    row.Timestamp = seconds;
    if (!row.Context) row.Context = std::move(context());
  } else {
    data::SnapshotLogEntry row = terminalRow();
    // Replaces the private copy of the chunk made by terminalRow with the slice shared with the
    // raw stream.
    row.Text = line;
    rows.push_back(std::move(row));
  }
  // Fills just the empty fields, so values from the "started" event win. Output whose start was
  // never seen creates its own record.
  updateTerminalExecution(p.TerminalExecutions, meta.ExecutionID, [&](data::TerminalExecution& x) {
    if (x.ExecutionID.empty()) x.ExecutionID = meta.ExecutionID;
    if (x.Command.empty()) x.Command = meta.Command;
    if (x.CWD.empty()) x.CWD = meta.CWD;
    if (x.StartedAt.empty()) x.StartedAt = seconds;
    if (chunk.empty()) return;
    // Streams other than "stderr" count as standard output here, whatever their name.
    appendLine(key == "stderr" ? x.Stderr : x.Stdout);
  });
  return true;
}

}  // namespace quarvel::projection
