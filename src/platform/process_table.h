#pragma once
// The machine's process table: every process with its parent, creation time, command line and
// image name. Linux reads /proc; Windows asks PowerShell for the CIM class Win32_Process, one
// compact JSON object per process and line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/error.h"

namespace quarvel::platform {

struct ProcessRecord {
  int64_t PID = 0;
  int64_t PPID = 0;
  // Whole seconds since 1970-01-01 UTC; 0 when the process has no creation time.
  int64_t Created = 0;
  // The full command line; absent when it cannot be read.
  std::optional<std::string> Command;
  // The image name.
  std::string Name;

  bool operator==(const ProcessRecord&) const = default;
};

// The PowerShell script whose output ParseWindowsProcessLines reads.
extern const std::string_view kWindowsProcessListScript;

// The records of the script's output, in line order: each line trimmed (trailing "\r" too);
// empty lines, lines that are not such an object and records with a pid of 0 or less skipped.
std::vector<ProcessRecord> ParseWindowsProcessLines(std::string_view output);

// Every process of the machine, in the order the system lists them. The context bounds the
// reading (the PowerShell child is killed when it ends). Fails only when the table cannot be
// read at all.
util::Result<std::vector<ProcessRecord>> ListProcesses(util::ContextPtr ctx);

}  // namespace quarvel::platform
