/*
 * Defines the single object behind each error the header declares. Callers compare by identity, so
 * a second definition with the same text would not match.
 */
#include "session/errors.h"

namespace quarvel::session {

const util::ErrorKind ErrNoActiveRunner{"no active runner"};
const util::ErrorKind ErrRunnerNotInteractive{"runner is not ready for interactive input"};
const util::ErrorKind ErrRunnerStartTimeout{"runner did not become ready before timeout"};
const util::ErrorKind ErrResumeSessionUnavailable{"resume session id is unavailable"};
const util::ErrorKind ErrResumeConversationNotFound{"resume conversation not found"};
const util::ErrorKind ErrPermissionRequestExpired{"permission request expired"};

}  // namespace quarvel::session
