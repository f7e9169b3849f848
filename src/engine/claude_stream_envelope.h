#pragma once
// One line of Claude Code's stream-JSON output, decoded strictly:
// - unknown keys are ignored and absent keys leave their field empty;
// - a key present with another JSON type than its field's (a list where text is expected, a
//   fraction for an integer, a text for a boolean) fails the whole line;
// - JSON null leaves a field empty, but a raw field holds the null itself (Present, text
//   "null");
// - invalid UTF-8 in texts is replaced with U+FFFD.
// Raw fields point into the decoder's document and are valid until its next Decode.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quarvel::engine {

// A JSON value kept as it was received (absent when v is null).
struct rawJSON {
  const boost::json::value* v = nullptr;
  bool Present() const { return v != nullptr; }
  // The value as compact JSON; empty when absent.
  std::string Text() const;
};

struct claudeContentBlock {
  std::string Type;
  std::string Text;
  std::string Name;
  rawJSON Input;
  std::string Content;
  bool IsError = false;
};

struct claudeControlRequest {
  std::string Subtype;
  std::string ToolName;
  rawJSON Input;
};

struct claudeStreamEnvelope {
  std::string Type;
  std::string Subtype;
  std::string SessionID;
  std::string RequestID;
  std::string Result;
  int64_t DurationMs = 0;
  int64_t NumTurns = 0;
  double TotalCost = 0;
  rawJSON Usage;
  rawJSON ModelUsage;
  rawJSON ToolUseResult;
  claudeControlRequest Request;
  std::vector<claudeContentBlock> Content;  // "message"."content"
};

// Decodes lines one at a time, reusing its memory from line to line.
class claudeLineDecoder {
 public:
  claudeLineDecoder();
  ~claudeLineDecoder();
  claudeLineDecoder(const claudeLineDecoder&) = delete;
  claudeLineDecoder& operator=(const claudeLineDecoder&) = delete;

  // Replaces env with the decoding of line (one JSON value, white space around it allowed).
  // Fails with the parser's reason or "json: cannot unmarshal <kind> into field "<path>" of type
  // <type>".
  util::Status Decode(std::string_view line, claudeStreamEnvelope& env);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The exact text of the value at a path of object keys inside a JSON text (the last one when a
// key repeats); empty when the text is not valid JSON or the path is missing. Used where a value
// must travel on byte for byte, as a tool input that is approved and sent back.
std::string_view findRawJSONMember(std::string_view json,
                                   const std::vector<std::string_view>& path);

// The text member key of a JSON object given as text; empty when the text is no JSON object or
// the member is missing or not a text.
std::string rawObjectString(std::string_view rawObject, std::string_view key);

}  // namespace quarvel::engine
