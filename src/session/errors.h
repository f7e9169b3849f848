#pragma once
// The fixed error values of the session runtime, compared by identity (also through wraps).
// Their texts are what reaches the client. The engine's own two (ErrInputNotSupported,
// ErrNoPendingControlRequest) are used as they are.

#include "engine/engine.h"
#include "util/error.h"

namespace quarvel::session {

extern const util::ErrorKind ErrNoActiveRunner;  // "no active runner"
extern const util::ErrorKind
    ErrRunnerNotInteractive;                         // "runner is not ready for interactive input"
extern const util::ErrorKind ErrRunnerStartTimeout;  // "runner did not become ready before timeout"
extern const util::ErrorKind ErrResumeSessionUnavailable;    // "resume session id is unavailable"
extern const util::ErrorKind ErrResumeConversationNotFound;  // "resume conversation not found"
extern const util::ErrorKind ErrPermissionRequestExpired;    // "permission request expired"

using engine::ErrInputNotSupported;
using engine::ErrNoPendingControlRequest;

}  // namespace quarvel::session
