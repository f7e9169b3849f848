#pragma once
// Small text rules about agent runs that the projection shares with the session runtime: the
// first non-blank value, command heads and AI commands, finished tool steps and the permission
// modes that accept file changes without a review.

#include <initializer_list>
#include <string>
#include <string_view>

namespace quarvel::projection {

// The first value that is not blank, trimmed; empty when every value is blank.
std::string firstNonEmptyString(std::initializer_list<std::string_view> values);

// The first word of the command line, lower-cased; empty for a blank command.
std::string commandHead(std::string_view command);
// The head names the tool: equal to its name, ending in "/name" or "\name", or exactly
// "name.exe" (a folder path ending in "name.exe" names nothing).
bool commandHeadNames(std::string_view command, std::string_view tool);
// The head names claude, codex or gemini.
bool isAICommand(std::string_view command);

// A finished step status: "done", "success", "complete", "completed", "succeeded".
bool isTerminalStepStatus(std::string_view status);
// A step message that means finished ("tool completed", "finished …", ...).
bool isTerminalStepMessage(std::string_view message);

// The first non-blank mode decides: anything but "default" accepts changes without review;
// no mode at all does not.
bool shouldAutoAcceptReviewForPermissionMode(std::initializer_list<std::string_view> modes);

}  // namespace quarvel::projection
