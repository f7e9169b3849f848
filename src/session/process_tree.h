#pragma once
// The processes of the run that holds a session's runner slot: the runner's root process and
// every process below it, each as a RuntimeProcessItem, read fresh from the machine's process
// table on every call.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/engine.h"
#include "platform/process_table.h"
#include "protocol/records.h"
#include "session/service_view.h"
#include "util/context.h"
#include "util/error.h"

namespace quarvel::session {

// Reads the machine's process table; tests replace it.
using ProcessLister =
    std::function<util::Result<std::vector<platform::ProcessRecord>>(util::ContextPtr ctx)>;

// The process table (by id, a later record of the same id replacing an earlier one), the
// child table (parent id to the ids of its children, in record order) and each process's
// creation time.
struct ProcessTables {
  std::unordered_map<int64_t, protocol::RuntimeProcessItem> Items;
  std::unordered_map<int64_t, std::vector<int64_t>> Children;
  std::unordered_map<int64_t, int64_t> Created;
};

// The tables of the records, with now as whole Unix seconds: a blank command line shows the
// image name, Elapsed is set for a creation time after 0 and before now.
ProcessTables buildProcessTables(const std::vector<platform::ProcessRecord>& records, int64_t now);

// listAllProcesses: the tables of the machine's processes ("list processes: ..." when the
// table cannot be read).
util::Result<ProcessTables> listAllProcesses(util::ContextPtr ctx, const ProcessLister& lister,
                                             int64_t now);

// The root process of ref and everything below it, depth-first, each process before its
// children, siblings by ascending id, every process at most once. Empty when the root is not
// in the table.
util::Result<std::vector<protocol::RuntimeProcessItem>> snapshotProcessTree(
    util::ContextPtr ctx, const engine::ProcessRef& ref, const ProcessLister& lister, int64_t now);

struct ProcessTree {
  int64_t RootPID = 0;
  std::vector<protocol::RuntimeProcessItem> Items;
  std::optional<util::Error> Err;  // the table could not be read
};

// ActiveProcessTree of a session's service (null: none): root id 0 and no items without a
// runner with a process; otherwise the root id and its tree.
ProcessTree ActiveProcessTree(util::ContextPtr ctx, ServiceView* service,
                              const ProcessLister& lister = platform::ListProcesses);

// "%d-%02d:%02d:%02d", "%02d:%02d:%02d" or "%02d:%02d" of a number of seconds; empty when
// negative.
std::string formatWindowsElapsed(int64_t seconds);

}  // namespace quarvel::session
