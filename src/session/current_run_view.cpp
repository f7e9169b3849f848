/*
 * Settles each field on its own, so one view can mix values from all three sources; the inputs are
 * only read.
 */
#include "session/current_run_view.h"

#include "data/records.h"
#include "projection/command_rules.h"

namespace quarvel::session {

CurrentRunView CurrentRunViewOf(const Snapshot& slot, const data::ControllerSnapshot& controller,
                                const data::SessionRuntime& runtime) {
  using projection::firstNonEmptyString;
  const protocol::RuntimeMeta& active = slot.ActiveMeta;
  const protocol::RuntimeMeta& ctl = controller.ActiveMeta;
  CurrentRunView v;
  // The controller's candidate is CurrentCommand; ctl.Command is not consulted, unlike the fields
  // below, which read ctl.
  v.Command = firstNonEmptyString({active.Command, controller.CurrentCommand, runtime.Command});
  v.Engine = firstNonEmptyString({active.Engine, ctl.Engine, runtime.Engine});
  v.PermissionMode =
      firstNonEmptyString({active.PermissionMode, ctl.PermissionMode, runtime.PermissionMode});
  v.CodexSandboxMode = firstNonEmptyString(
      {active.CodexSandboxMode, ctl.CodexSandboxMode, runtime.CodexSandboxMode});
  v.CWD = firstNonEmptyString({active.CWD, ctl.CWD, runtime.CWD});
  // Four candidates instead of three: with a blank slot id and "m" in its metadata, "m" wins over
  // the controller's ResumeSession.
  v.ResumeSessionID = firstNonEmptyString({slot.ResumeSessionID, active.ResumeSessionID,
                                           controller.ResumeSession, runtime.ResumeSessionID});
  return v;
}

}  // namespace quarvel::session
