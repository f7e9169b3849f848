/*
 * Holds the PowerShell script that lists the Windows processes and the parser for what it prints.
 * The two form a pair: the keys the script puts in its objects are the ones winProcessRecord maps,
 * so a key has to change in both places.
 */
#include "platform/process_table.h"

#include "util/json.h"
#include "util/text.h"

namespace quarvel::platform {

// ConvertTo-Json runs inside the ForEach-Object block, so the objects are written one by one and
// not as a single array. A process without a CreationDate keeps $c at 0.
const std::string_view kWindowsProcessListScript =
    "[Console]::OutputEncoding=[Text.Encoding]::UTF8;$ErrorActionPreference='Stop';$e=[DateTime]'"
    "1970-01-01';Get-CimInstance Win32_Process|ForEach-Object{$c=0;if($_.CreationDate){$c=[int64]"
    "(($_.CreationDate.ToUniversalTime()-$e).TotalSeconds)};@{pid=[int]$_.ProcessId;ppid=[int]$_."
    "ParentProcessId;created=$c;command=$_.CommandLine;name=$_.Name}|ConvertTo-Json -Compress}";

namespace {

// One line of the script's output.
struct winProcessRecord {
  int64_t PID = 0;
  int64_t PPID = 0;
  int64_t Created = 0;
  // Win32_Process has a null CommandLine for processes the caller may not inspect.
  std::optional<std::string> Command;
  std::string Name;

  static constexpr auto JsonFields() {
    using namespace util::json;
    using R = winProcessRecord;
    return std::tuple{Field("pid", &R::PID), Field("ppid", &R::PPID), Field("created", &R::Created),
                      Field("command", &R::Command), Field("name", &R::Name)};
  }
};

}  // namespace

std::vector<ProcessRecord> ParseWindowsProcessLines(std::string_view output) {
  std::vector<ProcessRecord> out;
  for (std::string_view line : util::Split(util::TrimSpace(output), "\n")) {
    line = util::TrimSpace(line);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    auto rec = util::json::Decode<winProcessRecord>(line);
    if (!rec || rec->PID <= 0) continue;
    // The strings are moved out of rec, which is not used after this.
    out.push_back(ProcessRecord{.PID = rec->PID,
                                .PPID = rec->PPID,
                                .Created = rec->Created,
                                .Command = std::move(rec->Command),
                                .Name = std::move(rec->Name)});
  }
  return out;
}

}  // namespace quarvel::platform
