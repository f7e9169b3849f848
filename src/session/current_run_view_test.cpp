#include "session/current_run_view.h"

#include <gtest/gtest.h>

#include "data/records.h"

namespace quarvel::session {
namespace {

// Each field comes from the runner slot, else the controller, else the stored runtime; blank
// values (white space included) are passed over and the chosen one is trimmed.
TEST(CurrentRunView, EachFieldTakesTheFirstKnownSource) {
  struct Sources {
    std::string slot, slotMeta, controller, runtime;
  };
  struct Case {
    std::string name;
    Sources in;
    std::string want;
  } cases[] = {
      {"slot first", {"", "a", "b", "c"}, "a"},
      {"controller next", {"", " \t", " b ", "c"}, "b"},
      {"runtime last", {"", "", "", " c"}, "c"},
      {"none", {"", "", " ", ""}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Snapshot slot;
    data::ControllerSnapshot controller;
    data::SessionRuntime runtime;
    slot.ActiveMeta.Command = slot.ActiveMeta.Engine = slot.ActiveMeta.PermissionMode =
        slot.ActiveMeta.CodexSandboxMode = slot.ActiveMeta.CWD = slot.ActiveMeta.ResumeSessionID =
            tc.in.slotMeta;
    controller.CurrentCommand = controller.ActiveMeta.Engine =
        controller.ActiveMeta.PermissionMode = controller.ActiveMeta.CodexSandboxMode =
            controller.ActiveMeta.CWD = controller.ResumeSession = tc.in.controller;
    runtime.Command = runtime.Engine = runtime.PermissionMode = runtime.CodexSandboxMode =
        runtime.CWD = runtime.ResumeSessionID = tc.in.runtime;
    const CurrentRunView v = CurrentRunViewOf(slot, controller, runtime);
    EXPECT_EQ(v.Command, tc.want);
    EXPECT_EQ(v.Engine, tc.want);
    EXPECT_EQ(v.PermissionMode, tc.want);
    EXPECT_EQ(v.CodexSandboxMode, tc.want);
    EXPECT_EQ(v.CWD, tc.want);
    EXPECT_EQ(v.ResumeSessionID, tc.want);
  }
  // The slot's own resume id comes before its metadata's; the controller's active metadata
  // does not name the command, its current command does.
  Snapshot slot;
  slot.ResumeSessionID = "own";
  slot.ActiveMeta.ResumeSessionID = "meta";
  data::ControllerSnapshot controller;
  controller.ActiveMeta.Command = "ignored";
  controller.CurrentCommand = "claude";
  const CurrentRunView v = CurrentRunViewOf(slot, controller, {});
  EXPECT_EQ(v.ResumeSessionID, "own");
  EXPECT_EQ(v.Command, "claude");
}

}  // namespace
}  // namespace quarvel::session
