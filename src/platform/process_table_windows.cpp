// The process table from PowerShell: the CIM class Win32_Process, one compact JSON object per
// process and line, read by ParseWindowsProcessLines.

#include "platform/process_table.h"
#include "platform/run_output.h"

namespace quarvel::platform {

util::Result<std::vector<ProcessRecord>> ListProcesses(util::ContextPtr ctx) {
  ChildSpec spec;
  spec.Path = "powershell";
  spec.Args = {"-NoProfile", "-NonInteractive", "-Command", std::string(kWindowsProcessListScript)};
  auto out = RunForOutput(ctx, std::move(spec));
  if (!out) return util::Fail(util::Wrap("list processes", std::move(out).error()));
  return ParseWindowsProcessLines(*out);
}

}  // namespace quarvel::platform
