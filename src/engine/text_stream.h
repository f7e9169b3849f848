#pragma once
// The reader of a child's plain text output (a plain interactive command, Claude Code resumed in
// text mode, Claude Code's standard error). It reads chunks of at most 4096 bytes, strips
// terminal escape sequences, hands complete lines to a GenericParser of its own and evaluates
// the unfinished last line, the live tail, after every read: a tail that looks like a prompt
// becomes one "prompt_request" (cached on the runner when it asks for a permission), any other
// tail is shown as a "log" event, held back for a moment while it grows a few characters at a
// time. There is no timer: a held-back tail is looked at again on the next read or at the end.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "platform/stream.h"
#include "util/clock.h"
#include "util/context.h"

namespace quarvel::engine {

// The size of one read of a text stream.
inline constexpr size_t ptyReadBufferSize = 4096;

// The debounce of a growing live tail.
struct liveTailTimings {
  std::chrono::nanoseconds redrawHold = std::chrono::milliseconds(250);
  std::chrono::nanoseconds extendHold = std::chrono::milliseconds(180);
  std::chrono::nanoseconds shortHold = std::chrono::milliseconds(120);
};

// Whether a changed live tail is held back for now. lastEmit is the steady time of the last
// live tail sent, the zero time_point when none was.
bool shouldDeferLiveTailEmission(std::string_view pending, std::string_view emittedTail,
                                 std::string_view rawChunk,
                                 std::chrono::steady_clock::time_point lastEmit,
                                 std::chrono::steady_clock::time_point now,
                                 const liveTailTimings& timings = {});
// The raw chunk carries a screen-redraw control sequence (ESC then "[K", "[?2026", "[1;1H",
// "[?25" or "[39;49m").
bool looksLikeScreenRedrawChunk(std::string_view raw);
// A redraw that arrives as one or two characters per line is joined back into one text.
std::string normalizeScreenRedrawChunk(std::string_view rawChunk, std::string_view chunk);
// The parser's buffered lines go out before a prompt tail or a tail that starts a diff.
bool shouldFlushParserBeforeLiveTail(std::string_view text, bool isPrompt);
// Whether an unfinished line is a prompt that waits for input (logs its verdict).
bool isLiveTailPromptText(std::string_view text);

// What the text reader asks of its runner.
struct textStreamHooks {
  std::function<void()> markOutputSeen;
  std::function<void()> markInteractiveReady;
  std::function<void(std::string_view message, const std::vector<std::string>& options)>
      cacheTextPermissionPrompt;
  std::function<std::string()> currentPermissionRequestID;
};

// Reads the stream until its end, a read failure or the end of ctx (looked at before each
// read). stream names the stream in events; detectPrompt switches prompt recognition on.
void readTextStream(const util::ContextPtr& ctx, platform::Reader& reader,
                    const std::string& sessionID, const std::string& stream, bool detectPrompt,
                    const EventSink& sink, const textStreamHooks& hooks, const util::Clock& clock,
                    const liveTailTimings& timings = {});

}  // namespace quarvel::engine
