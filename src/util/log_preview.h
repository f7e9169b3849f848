#pragma once
// The one form in which log lines quote what users type and what programs print: secrets
// masked, one line, bounded length. Every log line that previews input, or output that may echo
// input, goes through LogPreview (or InputLogPreview for input to a session).
//
//   logx::Info("pty", "... preview={}", util::Quote(util::LogPreview(text)));
//   logx::Info("ws", "... preview={}", util::Quote(util::InputLogPreview(sessionID, input)));

#include <cstddef>
#include <string>
#include <string_view>

namespace quarvel::util {

// The longest preview, in characters (Unicode code points).
inline constexpr size_t kLogPreviewLimit = 240;
// What stands in a log line in place of a secret.
inline constexpr std::string_view kRedacted = "<redacted>";

// value with the secret of every secret-looking part replaced by "<redacted>", its prefix kept:
// "Authorization: Bearer <x>", "password=<x>", "token: <x>", "api_key:<x>", "secret=<x>",
// "auth-token=<x>", "--token <x>", "--password=<x>", "--api-key <x>" (any case). A secret runs
// up to white space, a quote or a backslash.
std::string RedactLogSecrets(std::string_view value);

// The log preview of value: secrets redacted, trimmed, each LF written as the two characters
// \n and each CR as \r, empty for a blank value, cut to 240 characters followed by "…". Costs
// about the same for a long text as for a short one.
std::string LogPreview(std::string_view value);

// Whether the last line of a program's output asks for a secret that a terminal does not echo:
// a password, passphrase, passcode or token prompt ("Password:", "[sudo] password for me:",
// "Enter passphrase for key '/k':", "密码：").
bool LooksLikeSecretPrompt(std::string_view output);

// Notes the unfinished last line of a session's output, after every output chunk that is not
// blank: while that line looks like a secret prompt, input to the session is masked entirely in
// log lines. Blank session ids are ignored.
void NoteSessionOutputTail(std::string_view sessionID, std::string_view tail);
// Whether the session's latest output is a secret prompt.
bool SessionAwaitsSecret(std::string_view sessionID);

// The log preview of input to a session: "<redacted>" as a whole while the session's output
// asks for a secret (and the input is not blank), else LogPreview.
std::string InputLogPreview(std::string_view sessionID, std::string_view input);

}  // namespace quarvel::util
