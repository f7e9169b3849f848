#pragma once
// What is known of a session's current run, in one place: each field is the first that is not
// blank (trimmed) of the runner slot's metadata, the controller's and the timeline's stored
// runtime, in that order. An input that resumes the session's agent starts from it.

#include <string>

#include "session/service_view.h"

namespace quarvel::data {
struct ControllerSnapshot;
struct SessionRuntime;
}  // namespace quarvel::data

namespace quarvel::session {

struct CurrentRunView {
  std::string Command;
  std::string Engine;
  std::string PermissionMode;
  std::string CodexSandboxMode;
  std::string CWD;
  // The slot's own resume id comes before the one of its metadata.
  std::string ResumeSessionID;
};

CurrentRunView CurrentRunViewOf(const Snapshot& slot, const data::ControllerSnapshot& controller,
                                const data::SessionRuntime& runtime);

}  // namespace quarvel::session
