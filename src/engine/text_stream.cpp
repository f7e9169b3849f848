/*
 * Turns raw terminal reads into events. Each read passes through escape stripping and redraw
 * joining into pending_, from which consumeLines feeds finished lines to the parser, while
 * liveTail judges whatever is left. The free functions hold the rules for prompts, redraws and
 * hold-back without any state, and textStreamReader keeps the state they are given. That state
 * belongs to one line, except the time of the last tail sent, the parser and the escape carry,
 * which span lines. finish sends the leftovers once the stream ends.
 */
#include "engine/text_stream.h"

#include <memory>

#include "engine/ansi.h"
#include "engine/command_line.h"
#include "engine/generic_parser.h"
#include "engine/pty_helpers.h"
#include "logx/logx.h"
#include "platform/pipe.h"
#include "protocol/run_events.h"
#include "util/log_preview.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::engine {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

std::string optionsText(const std::vector<std::string>& options) {
  return "[" + util::Join(options, " ") + "]";
}

// Leading characters two texts have in common.
size_t sharedRunePrefix(std::string_view a, std::string_view b) {
  size_t i = 0, runes = 0;
  while (i < a.size() && i < b.size()) {
    size_t sa = 0, sb = 0;
    char32_t ra = util::DecodeRune(a, i, &sa);
    char32_t rb = util::DecodeRune(b, i, &sb);
    if (ra != rb || sa != sb || a.substr(i, sa) != b.substr(i, sb)) break;
    i += sa;
    ++runes;
  }
  return runes;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (util::Contains(text, w)) return true;
  }
  return false;
}

// Hands result back unchanged so that each rule can log and return in one statement. The matched
// text is logged only when matchedKey names it.
bool logVerdict(bool result, std::string_view reason, std::string_view trimmed,
                std::string_view matched = {}, std::string_view matchedKey = {}) {
  std::string preview = util::Quote(ptyDebugPreview(trimmed));
  if (matchedKey.empty()) {
    logx::Info("pty", "isLiveTailPromptText: result={} reason={} preview={}", result, reason,
               preview);
  } else {
    logx::Info("pty", "isLiveTailPromptText: result={} reason={} {}={} preview={}", result, reason,
               matchedKey, util::Quote(matched), preview);
  }
  return result;
}

}  // namespace

// The order of the checks matters: a tail ending at a boundary goes out at once, even in the
// middle of a redraw, and the time-based rules apply only after something has been sent.
bool shouldDeferLiveTailEmission(std::string_view pending, std::string_view emittedTail,
                                 std::string_view rawChunk, SteadyTime lastEmit, SteadyTime now,
                                 const liveTailTimings& timings) {
  std::string_view trimmed = util::TrimSpace(pending);
  if (trimmed.empty()) return false;
  if (trimmed == emittedTail || endsWithLiveTailBoundary(trimmed)) return false;
  size_t runes = util::RuneCount(trimmed);
  // With nothing sent yet there is no time to measure from, so length alone decides: 11 characters
  // wait, 12 go out.
  if (lastEmit == SteadyTime{}) return runes < 12;
  auto since = now - lastEmit;
  if (looksLikeScreenRedrawChunk(rawChunk) && since < timings.redrawHold) return true;
  size_t shared = sharedRunePrefix(trimmed, emittedTail);
  // shared counts a prefix of trimmed, so the subtraction cannot wrap. After "Compiling the
  // project" (21 characters), adding " now" gives 25 - 21 = 4, which is held until extendHold has
  // passed.
  if (shared > 0 && runes - shared < 8 && since < timings.extendHold) return true;
  // Reached by short tails that do not extend the last one: "zzzz" after "yyyy" waits at 100 ms
  // and goes out at 130 ms with the default timings.
  if (runes < 16) return since < timings.shortHold;
  return false;
}

bool looksLikeScreenRedrawChunk(std::string_view raw) {
  for (std::string_view seq : {"\x1b[K", "\x1b[?2026", "\x1b[1;1H", "\x1b[?25", "\x1b[39;49m"}) {
    if (util::Contains(raw, seq)) return true;
  }
  return false;
}

std::string normalizeScreenRedrawChunk(std::string_view rawChunk, std::string_view chunk) {
  // The test needs rawChunk because chunk has already lost its escape sequences.
  if (chunk.empty() || !looksLikeScreenRedrawChunk(rawChunk)) return std::string(chunk);
  // Pairs are replaced first; otherwise "\r\n" would become two breaks and add an empty piece that
  // was never there.
  std::string text = util::ReplaceAll(chunk, "\r\n", "\n");
  text = util::ReplaceAll(text, "\r", "\n");
  size_t empty = 0, nonEmpty = 0, longPieces = 0;
  std::string joined;
  for (std::string_view piece : util::Split(text, "\n")) {
    if (piece.empty()) {
      ++empty;
      continue;
    }
    ++nonEmpty;
    // Characters, not bytes: a CJK character redrawn alone is one piece of one character.
    if (util::RuneCount(piece) > 2) ++longPieces;
    joined.append(piece);
  }
  // "h\n\ne\n\nl\n\np" has 4 pieces and 3 empties, and 3 >= 4 / 2, so it becomes "help".
  // "a\nb\nc\nd" has no empties and keeps its line breaks.
  if (nonEmpty > 3 && longPieces == 0 && empty >= nonEmpty / 2) return joined;
  // Returns the chunk as it came, with its carriage returns, not the converted text.
  return std::string(chunk);
}

bool shouldFlushParserBeforeLiveTail(std::string_view text, bool isPrompt) {
  std::string_view trimmed = util::TrimSpace(text);
  if (trimmed.empty()) return false;
  return isPrompt || util::HasPrefix(trimmed, "diff --git ") || util::HasPrefix(trimmed, "*** ");
}

// The first matching rule wins, so the order decides which reason is logged. Surrounding white
// space is ignored throughout.
bool isLiveTailPromptText(std::string_view text) {
  std::string_view trimmed = util::TrimSpace(text);
  if (trimmed.empty()) return logVerdict(false, "empty_text", trimmed);
  std::string lower = util::ToLower(trimmed);
  for (std::string_view s : {"[y/N]", "[Y/n]", "(y/n)", "(Y/n)", "[yes/no]", "(yes/no)"}) {
    if (util::HasSuffix(trimmed, s)) return logVerdict(true, "suffix_match", trimmed, s, "suffix");
  }
  // Needs one word from each list: "Need permission to write the file" matches, "permission
  // granted" does not.
  if (containsAny(lower, {"permission", "authorize", "approval", "allow once", "allow this time",
                          "always allow", "always deny", "授权", "权限", "允许"}) &&
      containsAny(lower, {"write", "edit", "overwrite", "modify", "update", "写入", "编辑", "修改",
                          "覆盖"})) {
    return logVerdict(true, "permission_write_hint", trimmed);
  }
  if (containsAny(trimmed, {"还没授权", "需要你的授权", "拿到权限后", "你授权后"})) {
    return logVerdict(true, "permission_phrase", trimmed);
  }
  if (util::HasSuffix(trimmed, ">")) {
    // Cuts off the final ">" and the space before it, so "your decision >" is compared as "your
    // decision". trimmed is not empty here, so the length cannot wrap.
    std::string_view head = util::TrimSpace(std::string_view(lower).substr(0, lower.size() - 1));
    if (head == "decision" || util::HasSuffix(head, " decision") ||
        util::HasSuffix(head, " input")) {
      return logVerdict(true, "decision_suffix", trimmed);
    }
  }
  if (util::HasSuffix(trimmed, ":")) {
    std::string_view head = util::TrimSpace(std::string_view(lower).substr(0, lower.size() - 1));
    // A colon alone is not enough: "Select a model :" matches through its first word, while
    // "Name:" stays ordinary output.
    if (head == "password" || util::HasPrefix(head, "enter ") || util::HasPrefix(head, "input ") ||
        util::HasPrefix(head, "select ")) {
      return logVerdict(true, "colon_prompt", trimmed);
    }
  }
  if (util::HasSuffix(trimmed, "?")) {
    for (std::string_view p : {"continue", "proceed", "confirm", "approve"}) {
      // Only the start of the text counts, so "Continue with the plan?" matches and "Really
      // continue?" does not.
      if (util::HasPrefix(lower, p))
        return logVerdict(true, "question_prefix", trimmed, p, "prefix");
    }
  }
  if (util::HasPrefix(trimmed, "❯") || util::HasPrefix(trimmed, ">")) {
    return logVerdict(true, "shell_prompt_prefix", trimmed);
  }
  // A lone word before ">" is too weak a sign: "x>" is rejected, while "a b >" and "ready>" pass.
  if (util::HasSuffix(trimmed, ">") &&
      (util::Contains(trimmed, " ") || util::Contains(trimmed, "ready") ||
       util::Contains(trimmed, "resume"))) {
    return logVerdict(true, "generic_gt_prompt", trimmed);
  }
  return logVerdict(false, "no_match", trimmed);
}

namespace {

// The state of one reader task.
class textStreamReader {
 public:
  textStreamReader(const std::string& sessionID, const std::string& stream, bool detectPrompt,
                   const EventSink& sink, const textStreamHooks& hooks, const util::Clock& clock,
                   const liveTailTimings& timings)
      : sid_(sessionID),
        stream_(stream),
        detectPrompt_(detectPrompt),
        sink_(sink),
        hooks_(hooks),
        clock_(clock),
        timings_(timings) {}

  void run(const util::ContextPtr& ctx, platform::Reader& reader) {
    auto buf = std::make_unique<char[]>(ptyReadBufferSize);
    while (true) {
      // Leaves without calling finish, so an unfinished line and the lines buffered in the parser
      // are dropped when the context ends.
      if (ctx && ctx->Done()) return;
      auto n = reader.Read(buf.get(), ptyReadBufferSize);
      // A failed read and a read of zero bytes both end the stream; only the failure passes an
      // error on.
      if (!n || *n == 0) {
        finish(n ? std::nullopt : std::optional<util::Error>(n.error()));
        return;
      }
      // The view points into buf, which the next read overwrites, so whatever must last is copied
      // into carry_ or pending_.
      chunk(std::string_view(buf.get(), *n));
    }
  }

 private:
  void chunk(std::string_view raw) {
    if (hooks_.markOutputSeen) hooks_.markOutputSeen();
    // carry_ takes an escape sequence cut off by the end of a read into the next call: "\x1b[3"
    // followed by "1mtext" leaves just "text".
    std::string clean = StripANSIChunk(raw, carry_);
    std::string text = normalizeScreenRedrawChunk(raw, clean);
    // Signals readiness wherever the character appears in the chunk, even with detectPrompt_ off.
    if (util::Contains(text, "❯")) ready();
    logx::Info("pty",
               "read output chunk: sessionID={} stream={} detectPrompt={} rawPreview={} "
               "strippedPreview={}",
               sid_, stream_, detectPrompt_, util::Quote(ptyDebugPreview(raw)),
               util::Quote(ptyDebugPreview(text)));
    // The redraw rejoin may have dropped a leading carriage return that still ends the line
    // before it.
    if (!raw.empty() && raw.front() == '\r' && (text.empty() || text.front() != '\r')) {
      text.insert(text.begin(), '\r');
    }
    pending_ += text;
    // Must run before liveTail, which expects pending_ to hold nothing but the unfinished line.
    consumeLines();
    // Input typed after a password prompt is masked in every log line that quotes it.
    if (!util::IsBlank(text)) util::NoteSessionOutputTail(sid_, pending_);
    liveTail(raw);
  }

  void consumeLines() {
    size_t pos = 0;
    while (pos < pending_.size()) {
      size_t lf = pending_.find('\n', pos);
      size_t cr = pending_.find('\r', pos);
      if (lf == std::string::npos && cr == std::string::npos) break;
      size_t end, next;
      // Takes whichever break comes first. In "a\r\nb" the carriage return at 1 ends the line and
      // the line feed is skipped with it, leaving "b".
      if (lf != std::string::npos && (cr == std::string::npos || cr > lf)) {
        end = lf;
        next = lf + 1;
      } else {
        end = cr;
        next = cr + 1;
        if (next < pending_.size() && pending_[next] == '\n') ++next;
      }
      parser_.ParseLine(std::string_view(pending_).substr(pos, end - pos), sid_, stream_, events_);
      send();
      pos = next;
      // A new line starts with no tail sent and may ask again. lastEmit_ is kept, so the hold
      // times run on across lines.
      emittedTail_.clear();
      promptSent_ = false;
    }
    // Erased once after the loop, because pos and the view given to the parser refer to the
    // unshifted text.
    if (pos > 0) pending_.erase(0, pos);
  }

  void liveTail(std::string_view raw) {
    if (pending_.empty()) return;
    const std::string& tail = pending_;
    bool isPrompt = detectPrompt_ && isLiveTailPromptText(tail);
    logx::Info("pty",
               "evaluate live tail: sessionID={} stream={} detectPrompt={} isPrompt={} options={} "
               "preview={}",
               sid_, stream_, detectPrompt_, isPrompt, optionsText(promptOptions(tail)),
               util::Quote(ptyDebugPreview(tail)));
    // Lines still buffered in the parser came earlier in the output, so they must go out before
    // the prompt.
    if (shouldFlushParserBeforeLiveTail(tail, isPrompt)) flushParser();
    if (isPrompt) {
      if (!promptSent_) {
        ready();
        auto options = promptOptions(tail);
        // Runs before the request id is read, so an id set by this hook still reaches the event
        // below.
        if (hooks_.cacheTextPermissionPrompt) hooks_.cacheTextPermissionPrompt(tail, options);
        std::string requestID;
        if (hooks_.currentPermissionRequestID) {
          requestID = std::string(util::TrimSpace(hooks_.currentPermissionRequestID()));
        }
        ptyLogPromptClassification(sid_, "readOutput.liveTail", stream_, tail, true, options,
                                   "live_tail_prompt");
        protocol::RuntimeMeta meta;
        meta.PermissionRequestID = requestID;
        meta.BlockingKind = "permission";
        sendEvent(sink_,
                  protocol::ApplyRuntimeMeta(protocol::MakeEvent(protocol::NewPromptRequestEvent(
                                                 sid_, tail, std::move(options))),
                                             meta));
      }
      // Stays set until the line ends, so further reads on the same line do not ask twice.
      promptSent_ = true;
      return;
    }
    // Unfinished stderr text waits for its line break or the end of the stream.
    if (stream_ == "stderr" || tail == emittedTail_) return;
    auto now = clock_.Steady();
    // Returns with lastEmit_ and emittedTail_ untouched, so the next read still measures from the
    // last tail really sent.
    if (shouldDeferLiveTailEmission(tail, emittedTail_, raw, lastEmit_, now, timings_)) return;
    ptyLogPromptClassification(sid_, "readOutput.liveTail", stream_, tail, false, {},
                               "normal_output");
    // Sends the whole tail, not just what was added, so successive events repeat the earlier text.
    sendLog(tail);
    lastEmit_ = now;
    emittedTail_ = tail;
  }

  void finish(const std::optional<util::Error>& err) {
    std::string errText = err ? err->Message() : "EOF";
    std::string lower = util::ToLower(errText);
    if (!err || err->Is(platform::kErrClosed) || err->Is(util::kErrEOF)) {
      logx::Info("pty", "read {} reached EOF/closed: sessionID={} err={}", stream_, sid_, errText);
    } else if (util::Contains(lower, "input/output error") ||
               util::Contains(lower, "file already closed")) {
      logx::Info("pty", "read {} stopped on pipe close: sessionID={} err={}", stream_, sid_,
                 errText);
    } else {
      logx::Warn("pty", "read {} failed: sessionID={} err={}", stream_, sid_, errText);
      sendEvent(sink_, protocol::MakeEvent(
                           protocol::NewErrorEvent(sid_, "read " + stream_ + ": " + errText, "")));
    }
    // A prompt already sent does not set emittedTail_, so its text goes out here again as a log
    // event.
    if (!pending_.empty()) {
      if (detectPrompt_ && !promptSent_ && isLiveTailPromptText(pending_)) {
        ready();
        auto options = promptOptions(pending_);
        if (hooks_.cacheTextPermissionPrompt) hooks_.cacheTextPermissionPrompt(pending_, options);
        ptyLogPromptClassification(sid_, "readOutput.finalPending", stream_, pending_, true,
                                   options, "final_live_tail_prompt");
        sendEvent(sink_, protocol::MakeEvent(
                             protocol::NewPromptRequestEvent(sid_, pending_, std::move(options))));
      } else if (pending_ != emittedTail_) {
        ptyLogPromptClassification(sid_, "readOutput.finalPending", stream_, pending_, false, {},
                                   "final_normal_output");
        sendLog(pending_);
      }
    }
    flushParser();
  }

  void sendLog(const std::string& text) {
    auto ev = protocol::NewLogEvent(sid_, text, stream_);
    ev.Phase = stream_;
    sendEvent(sink_, protocol::MakeEvent(std::move(ev)));
  }
  // Overwrites events_, which loses nothing because send empties it after each use.
  void flushParser() {
    events_ = parser_.Flush(sid_, stream_);
    send();
  }
  void send() {
    for (const auto& ev : events_) sendEvent(sink_, ev);
    events_.clear();
  }
  void ready() {
    if (hooks_.markInteractiveReady) hooks_.markInteractiveReady();
  }

  // The reference members are not copies: the caller's arguments must outlive the reader.
  const std::string& sid_;
  const std::string& stream_;
  const bool detectPrompt_;
  const EventSink& sink_;
  const textStreamHooks& hooks_;
  const util::Clock& clock_;
  const liveTailTimings& timings_;
  GenericParser parser_;
  std::vector<protocol::EventPtr> events_;
  std::string carry_;
  // Holds no line break once consumeLines has run.
  std::string pending_;
  std::string emittedTail_;
  // The zero value means that no live tail has been sent on this stream.
  SteadyTime lastEmit_{};
  bool promptSent_ = false;
};

}  // namespace

void readTextStream(const util::ContextPtr& ctx, platform::Reader& reader,
                    const std::string& sessionID, const std::string& stream, bool detectPrompt,
                    const EventSink& sink, const textStreamHooks& hooks, const util::Clock& clock,
                    const liveTailTimings& timings) {
  logx::Info("pty", "start reading {} stream: sessionID={} detectPrompt={}", stream, sessionID,
             detectPrompt);
  // A fresh reader for each call, so no line or parser state passes from one stream to another.
  textStreamReader r(sessionID, stream, detectPrompt, sink, hooks, clock, timings);
  r.run(ctx, reader);
  logx::Info("pty", "stop reading {} stream: sessionID={}", stream, sessionID);
}

}  // namespace quarvel::engine
