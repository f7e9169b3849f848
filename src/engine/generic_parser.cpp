/*
 * Sorts output lines with a small state machine that is either idle, collecting a traceback or
 * collecting a diff. While it collects, a line either joins the block or closes it, and a closing
 * line is then classified afresh, so one call can yield two events. When idle it tries a traceback
 * start, a diff start and a step in that order, and falls back to a log event. The state lives in
 * the parser, so lines must arrive in order, and a block still open at the end comes out only
 * through Flush. PlainLine is a shortcut past all this and must refuse whatever the full path
 * could treat differently.
 */
#include "engine/generic_parser.h"

#include "engine/patterns.h"
#include "protocol/run_events.h"
#include "util/text.h"

namespace quarvel::engine {

namespace {

bool startsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (util::HasPrefix(s, p)) return true;
  }
  return false;
}

// Added, removed and context lines. An empty line is none of these, so callers decide on it first.
bool firstByteIsDiffMark(std::string_view s) {
  return !s.empty() && (s[0] == '+' || s[0] == '-' || s[0] == ' ');
}

std::string joinLines(const std::vector<std::string>& lines) {
  return util::Join(lines, "\n");
}

// Refers to the same bytes without a copy, so the text must outlive the match.
re2::StringPiece piece(std::string_view s) {
  return re2::StringPiece(s.data(), s.size());
}

// Can a trimmed line start a step line: an optional bullet ("•", "*", "-"), then one of the
// verbs of the two step patterns? A check of the first byte that spares most lines the
// patterns.
bool mayStartStep(std::string_view t) {
  if (t.empty()) return false;
  // Only a hint, as other characters share these first bytes; the patterns decide. A verb added to
  // the step patterns needs its initial here, or its lines end up as logs. Case counts:
  // "installing" is turned away at this point.
  switch (t[0]) {
    case '\xE2':  // first byte of the bullet U+2022
    case '*':
    case '-':
    case 'I':
    case 'R':
    case 'U':
    case 'C':
    case 'T':
    case 'A':
    case 'W':
    case 'E':
    case 'L':
    case 'S':
    case 'P':
    case 'B':
    case 'O':
    case 'D':
    case 'F':
      return true;
    default:
      return false;
  }
}

}  // namespace

// With an empty execution id the record's run context stays as it was built. The record is moved
// from, so callers must not use it afterwards.
template <class R>
protocol::EventPtr GenericParser::make(R&& record) const {
  if (!executionID.empty()) record.Base.Meta.ExecutionID = executionID;
  return protocol::MakeEvent(std::move(record));
}

std::vector<protocol::EventPtr> GenericParser::ParseLine(std::string_view line,
                                                         const std::string& sessionID,
                                                         const std::string& stream) {
  std::vector<protocol::EventPtr> out;
  ParseLine(line, sessionID, stream, out);
  return out;
}

// Strips any mix of line ends from the back but only carriage returns from the front, so
// indentation survives for the traceback and diff rules: "line\r\r\n" becomes "line". The text is
// copied into a string of its own because parseLine may move it into an event.
void GenericParser::ParseLine(std::string_view line, const std::string& sessionID,
                              const std::string& stream, std::vector<protocol::EventPtr>& out) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  while (!line.empty() && line.front() == '\r') line.remove_prefix(1);
  // Patterns match on valid UTF-8; an invalid byte reads as U+FFFD, as it is written out.
  std::string text = util::IsValidUTF8(line) ? std::string(line) : util::ToValidUTF8(line);
  parseLine(text, sessionID, stream, &out);
}

bool GenericParser::PlainLine(std::string_view line, std::string_view* message,
                              bool validUTF8) const {
  // While a block is open, even an ordinary line has an effect: it joins the block or closes it.
  if (buffering || diffing) return false;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  while (!line.empty() && line.front() == '\r') line.remove_prefix(1);
  // Called for every line of a command's output: the first byte decides before any compare.
  if (!line.empty() && (line[0] == 'T' || line[0] == 'E') &&
      (util::HasPrefix(line, "Traceback") || util::HasPrefix(line, "Exception in thread ")))
    return false;
  // The first bytes that can start a diff or a step, as isDiffStart and detectStepUpdate see.
  std::string_view t = util::TrimSpace(line);
  // A blank line can start neither a diff nor a step, so it goes straight on as plain.
  if (!t.empty()) {
    switch (t[0]) {
      // The same five bytes that isDiffStart looks for. Refusing on the byte alone is broader than
      // needed, so "done" also takes the full path, which costs time but not correctness.
      case 'd':
      case '*':
      case '-':
      case '+':
      case '@':
        return false;
      default:
        // The limit must match the one in detectStepUpdate. Longer lines can't be steps, so they
        // stay plain whatever letter they begin with.
        if (t.size() <= 140 && mayStartStep(t)) return false;
    }
  }
  // ParseLine would replace the bad bytes, and its message could then no longer be a view into
  // this line.
  if (!validUTF8 && !util::IsValidUTF8(line)) return false;
  *message = line;
  return true;
}

// A block is only started while no other is open, so at most one of the two branches runs.
std::vector<protocol::EventPtr> GenericParser::Flush(const std::string& sessionID,
                                                     const std::string&) {
  std::vector<protocol::EventPtr> out;
  if (buffering) out.push_back(flushBufferedError(sessionID));
  if (diffing) out.push_back(flushBufferedDiff(sessionID));
  return out;
}

void GenericParser::parseLine(std::string& line, const std::string& sessionID,
                              const std::string& stream, std::vector<protocol::EventPtr>* out) {
  if (buffering) {
    if (shouldContinueErrorBuffer(line)) {
      buffer.push_back(line);
      return;
    }
    // The flush clears the flag before the line is parsed again, so the recursion goes one level
    // deep at most. The line may well open a new block, such as a diff right after a traceback.
    out->push_back(flushBufferedError(sessionID));
    parseLine(line, sessionID, stream, out);
    return;
  }
  if (diffing) {
    if (shouldContinueDiffBuffer(line)) {
      appendDiffLine(line);
      // The end marker belongs to the patch and closes it at once, so the event doesn't wait for
      // the next line.
      if (patchStyle && line == "*** End Patch") out->push_back(flushBufferedDiff(sessionID));
      return;
    }
    out->push_back(flushBufferedDiff(sessionID));
    parseLine(line, sessionID, stream, out);
    return;
  }
  if (isPythonStart(line)) {
    startErrorBuffer(line, "python");
    return;
  }
  if (isJavaStart(line)) {
    startErrorBuffer(line, "java");
    return;
  }
  // Must come before the step test, because '*' and '-' can also be step bullets.
  if (isDiffStart(line)) {
    startDiffBuffer(line);
    return;
  }
  if (auto step = detectStepUpdate(line, sessionID)) {
    out->push_back(step);
    return;
  }
  // The common case, built without a single move of the record on the way.
  if (!executionID.empty()) {
    // The line is moved into the event and is empty or unspecified afterwards; both callers that
    // parse it again return straight away.
    out->push_back(protocol::MakeExecutionLogEvent(sessionID, executionID, std::move(line), stream,
                                                   stream, std::nullopt));
    return;
  }
  auto log = protocol::NewLogEvent(sessionID, std::move(line), stream);
  // Matches the stamped branch above, which passes the stream name twice.
  log.Phase = stream;
  out->push_back(protocol::MakeEvent(std::move(log)));
}

// Each pattern is anchored at the start, so a line that does not begin with its fixed text
// cannot match.
bool GenericParser::isPythonStart(const std::string& line) const {
  return util::HasPrefix(line, "Traceback") &&
         RE2::PartialMatch(line, patterns().pythonTracebackStartPattern);
}

bool GenericParser::isJavaStart(const std::string& line) const {
  return util::HasPrefix(line, "Exception in thread ") &&
         RE2::PartialMatch(line, patterns().javaExceptionStartPattern);
}

void GenericParser::startErrorBuffer(const std::string& line, const char* kind) {
  buffering = true;
  errorKind = kind;
  buffer = {line};
}

// An empty line continues either kind, so blank lines inside or after a trace are kept in it. The
// exception line of a Python trace doesn't close the block either; the block stays open until a
// line fits none of the rules.
bool GenericParser::shouldContinueErrorBuffer(const std::string& line) const {
  if (line.empty()) return true;
  const auto& p = patterns();
  if (errorKind == "python") {
    return util::HasPrefix(line, "  File ") || util::HasPrefix(line, "    ") ||
           RE2::PartialMatch(line, p.pythonExceptionLinePattern);
  }
  if (errorKind == "java") {
    return RE2::PartialMatch(line, p.javaStackLinePattern) ||
           RE2::PartialMatch(line, p.javaCauseLinePattern) || util::HasPrefix(line, "\t...") ||
           util::HasPrefix(line, "\tSuppressed: ");
  }
  return false;
}

// Gives the error its message. A Python trace ends with the exception, but in a Java trace the
// last line may be a cause: "Caused by: io failure  " becomes the message, trimmed, instead of the
// first line.
std::string GenericParser::lastNonEmptyLine() const {
  for (auto it = buffer.rbegin(); it != buffer.rend(); ++it) {
    auto t = util::TrimSpace(*it);
    if (!t.empty()) return std::string(t);
  }
  return buffer.empty() ? std::string() : std::string(util::TrimSpace(buffer.front()));
}

protocol::EventPtr GenericParser::flushBufferedError(const std::string& sessionID) {
  // Built before the buffer is cleared, since both the message and the stack come from it.
  auto ev = protocol::NewErrorEvent(sessionID, lastNonEmptyLine(), joinLines(buffer));
  buffer.clear();
  buffering = false;
  errorKind.clear();
  return make(std::move(ev));
}

bool GenericParser::isDiffStart(const std::string& line) const {
  std::string_view t = util::TrimSpace(line);
  // "diff --git", "*** ...", "--- ", "+++ " or "@@ ": nothing else can start a diff.
  if (t.empty() || std::string_view("d*-+@").find(t[0]) == std::string_view::npos) return false;
  const auto& p = patterns();
  return RE2::PartialMatch(piece(t), p.diffGitStartPattern) ||
         util::HasPrefix(t, "*** Begin Patch") || RE2::PartialMatch(piece(t), p.patchFilePattern) ||
         util::HasPrefix(t, "--- ") || util::HasPrefix(t, "+++ ") ||
         RE2::PartialMatch(piece(t), p.diffHunkPattern);
}

void GenericParser::startDiffBuffer(const std::string& line) {
  diffPath.clear();
  diffTitle.clear();
  diffLang.clear();
  // Decided once by the first line, and it selects the rules for continuing until the block is
  // flushed.
  patchStyle = util::HasPrefix(line, "*** ");
  diffing = true;
  diffBuffer = {line};
  // The first line may be the only one that names a file, as when a block begins with "+++
  // b/Makefile".
  captureDiffMetadata(line);
}

void GenericParser::appendDiffLine(const std::string& line) {
  diffBuffer.push_back(line);
  captureDiffMetadata(line);
}

void GenericParser::captureDiffMetadata(const std::string& line) {
  const auto& p = patterns();
  std::string a, b;
  if (RE2::PartialMatch(line, p.diffGitStartPattern, &a, &b)) {
    // Each git header replaces the path, but the title is only set while empty. A diff of
    // src/one.go and then web/two.ts thus carries the second path under the title "Updating
    // src/one.go".
    setDiffPath(b);
    if (diffTitle.empty()) diffTitle = "Updating " + b;
    return;
  }
  if (RE2::PartialMatch(line, p.patchFilePattern, &a, &b)) {
    std::string path(util::TrimSpace(b));
    setDiffPath(path);
    // Here the verb comes from the header, so "*** Update File: src/app.py" gives "Update
    // src/app.py", and a later file header replaces the title.
    diffTitle = a + " " + path;
    return;
  }
  if (util::HasPrefix(line, "+++ b/")) {
    setDiffPath(std::string_view(line).substr(6));
    return;
  }
  // The old name counts only while no path is known. With "+++ /dev/null" on the next line it
  // remains, so a deleted file keeps its name.
  if (util::HasPrefix(line, "--- a/") && diffPath.empty()) {
    setDiffPath(std::string_view(line).substr(6));
  }
}

void GenericParser::setDiffPath(std::string_view raw) {
  std::string path(util::TrimSpace(raw));
  // /dev/null stands for a missing side, not for a file to report.
  if (path.empty() || path == "/dev/null") return;
  diffPath = path;
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  // The dot has to come after the last separator: in "dir.v2\\Makefile" it belongs to the
  // directory, so there is no extension.
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) {
    std::string ext = path.substr(dot + 1);
    if (!ext.empty()) diffLang = ext;
  }
  if (diffTitle.empty()) diffTitle = "Updating " + path;
}

bool GenericParser::shouldContinueDiffBuffer(const std::string& line) const {
  if (line.empty()) return true;
  // A git header isn't accepted inside a patch block; it closes the patch and starts a diff of its
  // own.
  if (patchStyle) {
    return util::HasPrefix(line, "*** ") || util::HasPrefix(line, "@@") ||
           firstByteIsDiffMark(line);
  }
  // The header of a further file joins the open block, so a diff of several files becomes one
  // event.
  if (isDiffStart(line)) return true;
  if (startsWithAny(line, {"index ", "new file mode ", "deleted file mode ", "similarity index ",
                           "rename from ", "rename to ", "--- ", "+++ "})) {
    return true;
  }
  if (RE2::PartialMatch(line, patterns().diffHunkPattern)) return true;
  if (firstByteIsDiffMark(line)) return true;
  return util::HasPrefix(line, "\\ No newline at end of file");
}

protocol::EventPtr GenericParser::flushBufferedDiff(const std::string& sessionID) {
  std::string title = diffTitle;
  // A block with no file header, such as a lone hunk, has neither title nor path and is called
  // "File diff".
  if (title.empty()) title = diffPath.empty() ? "File diff" : "Updating " + diffPath;
  auto ev = protocol::NewFileDiffEvent(sessionID, diffPath, title, joinLines(diffBuffer), diffLang);
  diffBuffer.clear();
  diffing = false;
  diffPath.clear();
  diffTitle.clear();
  diffLang.clear();
  patchStyle = false;
  return make(std::move(ev));
}

// The first word is taken as it stands, so for "• Done" the tool is the bullet and not the verb.
void detectStepToolAndCommand(std::string_view line, std::string* tool, std::string* command) {
  auto t = util::TrimSpace(line);
  *tool = util::ToLower(util::FirstField(t));
  *command = std::string(t);
}

protocol::EventPtr GenericParser::detectStepUpdate(const std::string& line,
                                                   const std::string& sessionID) const {
  std::string_view trimmed = util::TrimSpace(line);
  // The limit is in bytes, so a leading "•" uses up three of the 140.
  if (trimmed.empty() || trimmed.size() > 140 || !mayStartStep(trimmed)) return nullptr;
  std::string t(trimmed);
  // Lines with shell signs or an inner tab stay logs, as "Running $HOME" does; tabs at either end
  // are already trimmed away.
  if (t.find_first_of("$|\t") != std::string::npos) return nullptr;
  if (t[0] == '[' || t[0] == '(' || t[0] == '{') return nullptr;
  if (util::Contains(t, "://")) return nullptr;
  const auto& p = patterns();
  // Tried first, so a line that fits both patterns counts as done, even if it ends in "...".
  bool done = RE2::PartialMatch(t, p.stepDonePattern);
  if (!done && !RE2::PartialMatch(t, p.stepLinePattern)) return nullptr;
  std::string status = done ? "done" : util::HasSuffix(t, "...") ? "info" : "running";
  std::string target;
  // The result isn't checked, because without a match the target just stays empty.
  RE2::PartialMatch(t, p.pathTailPattern, &target);
  std::string tool, command;
  detectStepToolAndCommand(t, &tool, &command);
  return make(protocol::NewStepUpdateEvent(sessionID, t, status, target, tool, command));
}

}  // namespace quarvel::engine
