#pragma once
// Claude Code's permission answers and how a permission request is shown to the user.
//
// A permission request arrives on Claude Code's standard output as a "control_request" line; the
// answer goes to its standard input as one "control_response" line:
//   {"response":{"request_id":ID,"response":BODY,"subtype":"success"},"type":"control_response"}
// built by buildClaudeControlResponseLine from the body of
// buildClaudePermissionControlResponseBody.

#include <string>
#include <string_view>

#include "util/error.h"

namespace quarvel::engine {

struct claudeStreamEnvelope;

// The answer body as compact JSON with every object's keys in ascending byte order:
//   "deny":  {"behavior":"deny","message":"Permission denied by user"}
//   "allow": {"behavior":"allow","updatedInput":INPUT}
// INPUT is rawInput (the request's tool input) re-encoded with sorted keys and every number
// literal kept exactly as received, so the tool runs with the input that was approved; {} when
// rawInput is empty, null when it is the JSON null. Input that is not a JSON object fails with
// "decode permission tool input: <reason>"; any other behaviour with "unknown permission
// behavior".
util::Result<std::string> buildClaudePermissionControlResponseBody(std::string_view behavior,
                                                                   std::string_view rawInput);

// The whole control-response line for a request id (trimmed) and a body built above, ending in
// a line feed.
std::string buildClaudeControlResponseLine(std::string_view requestID, std::string_view body);

// The message shown for a control request: its first non-blank text block (a runtime-phase
// marker with a message shows that message), else for a "can_use_tool" request "Claude
// requested permissions to use Bash: <command preview>", "... to use <tool> on <target>" or
// "... to use <tool>", else "Claude requested permissions to continue".
std::string extractControlRequestPrompt(const claudeStreamEnvelope& env);

// A shell command of a tool input, trimmed, for display: whole up to 80 bytes, else its first 77
// bytes followed by "...". Empty when the input is no JSON object or has no text "command".
std::string extractBashCommandPreview(std::string_view rawInput);

}  // namespace quarvel::engine
