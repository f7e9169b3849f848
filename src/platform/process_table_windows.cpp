// The process table from PowerShell: the CIM class Win32_Process, one compact JSON object per
// process and line, read by ParseWindowsProcessLines.

#include "platform/process_table.h"
#include "platform/run_output.h"

namespace quarvel::platform {

util::Result<std::vector<ProcessRecord>> ListProcesses(util::ContextPtr ctx) {
  ChildOptions opts;
  opts.Path = "powershell";
  opts.Args = {"-NoProfile", "-NonInteractive", "-Command", std::string(kWindowsProcessListScript)};
  auto out = RunForOutput(ctx, std::move(opts));
  if (!out) return util::Fail(util::Wrap("list processes", std::move(out).error()));
  return ParseWindowsProcessLines(*out);
}

}  // namespace quarvel::platform
