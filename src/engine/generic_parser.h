#pragma once
// Turns lines of a command's output into events: a Python or Java traceback becomes one "error"
// event carrying the whole trace, a git diff or apply-patch block one "file_diff" event, a
// progress line that begins with a known verb a "step_update" event, and every other line a
// "log" event. One parser per output stream, fed line by line and flushed at its end; it
// belongs to the task reading that stream.

#include <string>
#include <string_view>
#include <vector>

#include "protocol/event.h"

namespace quarvel::engine {

class GenericParser {
 public:
  GenericParser() = default;
  // Every event this parser builds carries executionID in its run context, as stamping each
  // with it would (the exec runner's events; building them stamped saves a copy per line).
  explicit GenericParser(std::string executionID) : executionID(std::move(executionID)) {}

  // The line without its trailing line feeds and carriage returns and leading carriage
  // returns; zero, one or two events.
  std::vector<protocol::EventPtr> ParseLine(std::string_view line, const std::string& sessionID,
                                            const std::string& stream);
  // The same events, appended to out.
  void ParseLine(std::string_view line, const std::string& sessionID, const std::string& stream,
                 std::vector<protocol::EventPtr>& out);
  // A cheap test of whether ParseLine would make exactly one plain "log" event of this line
  // and leave the parser as it is; then *message is that event's message, a view into line.
  // False says nothing: the line then goes through ParseLine. validUTF8: the caller already
  // knows the line is valid UTF-8 (it lies in a checked stretch of output).
  bool PlainLine(std::string_view line, std::string_view* message, bool validUTF8 = false) const;
  // Ends what is being collected: the traceback first, then the diff.
  std::vector<protocol::EventPtr> Flush(const std::string& sessionID, const std::string& stream);

 private:
  // line is moved into the event that ends with it.
  void parseLine(std::string& line, const std::string& sessionID, const std::string& stream,
                 std::vector<protocol::EventPtr>* out);
  template <class R>
  protocol::EventPtr make(R&& record) const;
  bool isPythonStart(const std::string& line) const;
  bool isJavaStart(const std::string& line) const;
  void startErrorBuffer(const std::string& line, const char* kind);
  bool shouldContinueErrorBuffer(const std::string& line) const;
  protocol::EventPtr flushBufferedError(const std::string& sessionID);
  std::string lastNonEmptyLine() const;
  bool isDiffStart(const std::string& line) const;
  void startDiffBuffer(const std::string& line);
  void appendDiffLine(const std::string& line);
  void captureDiffMetadata(const std::string& line);
  void setDiffPath(std::string_view path);
  bool shouldContinueDiffBuffer(const std::string& line) const;
  protocol::EventPtr flushBufferedDiff(const std::string& sessionID);
  protocol::EventPtr detectStepUpdate(const std::string& line, const std::string& sessionID) const;

  std::string executionID;
  std::vector<std::string> buffer;
  bool buffering = false;
  std::string errorKind;
  std::vector<std::string> diffBuffer;
  bool diffing = false;
  std::string diffPath;
  std::string diffTitle;
  std::string diffLang;
  bool patchStyle = false;
};

inline GenericParser NewGenericParser() {
  return GenericParser();
}

// The tool (first word, lower-cased) and command (the trimmed line) of a step line.
void detectStepToolAndCommand(std::string_view line, std::string* tool, std::string* command);

}  // namespace quarvel::engine
