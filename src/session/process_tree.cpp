/*
 * Turns a flat list of process records into the subtree that hangs below one root process.
 * ActiveProcessTree takes the runner from the service, fills the blanks of its process reference
 * from the run's metadata and hands it to snapshotProcessTree, which calls the lister, indexes the
 * records by id and by parent, and walks down from the root. The tables are locals of one call, so
 * nothing is shared between calls. A failed listing travels up as a Result until ActiveProcessTree
 * stores it beside the root id.
 */
#include "session/process_tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "util/clock.h"
#include "util/text.h"

namespace quarvel::session {

namespace {}  // namespace

std::string formatWindowsElapsed(int64_t seconds) {
  if (seconds < 0) return "";
  // Each unit is taken from the remainder of the next larger one: 90061 gives 1 day, 3661 left
  // over gives 1 hour, 61 left over gives 1 minute and 1 second, so "1-01:01:01".
  const int64_t days = seconds / 86400;
  const int64_t hours = (seconds % 86400) / 3600;
  const int64_t minutes = (seconds % 3600) / 60;
  const int64_t secs = seconds % 60;
  if (days > 0) return fmt::format("{}-{:02}:{:02}:{:02}", days, hours, minutes, secs);
  if (hours > 0) return fmt::format("{:02}:{:02}:{:02}", hours, minutes, secs);
  return fmt::format("{:02}:{:02}", minutes, secs);
}

ProcessTables buildProcessTables(const std::vector<platform::ProcessRecord>& records, int64_t now) {
  ProcessTables t;
  t.Items.reserve(records.size());
  t.Children.reserve(records.size());
  t.Created.reserve(records.size());
  for (const auto& rec : records) {
    // Such a record gets no item, yet its id can still be a key of Children when another record
    // names it as parent.
    if (rec.PID <= 0) continue;
    protocol::RuntimeProcessItem item;
    item.PID = rec.PID;
    item.PPID = rec.PPID;
    std::string command = util::TrimSpaceCopy(rec.Command.value_or(""));
    item.Command = command.empty() ? rec.Name : command;
    if (rec.Created > 0 && rec.Created < now)
      item.Elapsed = formatWindowsElapsed(now - rec.Created);
    t.Items[rec.PID] = std::move(item);
    t.Created[rec.PID] = rec.Created;
    // This appends while the two lines above replace, so an id recorded under parent 1 and later
    // under parent 2 stays in both child lists. Readers must check the item's own PPID before they
    // trust a link.
    t.Children[rec.PPID].push_back(rec.PID);
  }
  return t;
}

util::Result<ProcessTables> listAllProcesses(util::ContextPtr ctx, const ProcessLister& lister,
                                             int64_t now) {
  auto records = lister(std::move(ctx));
  if (!records) {
    // Without this check the text would carry the prefix twice.
    util::Error err = std::move(records).error();
    // The platform's own errors already say what failed.
    if (util::HasPrefix(err.Message(), "list processes")) return util::Fail(std::move(err));
    return util::Fail(util::Wrap("list processes", std::move(err)));
  }
  return buildProcessTables(*records, now);
}

util::Result<std::vector<protocol::RuntimeProcessItem>> snapshotProcessTree(
    util::ContextPtr ctx, const engine::ProcessRef& ref, const ProcessLister& lister, int64_t now) {
  QUARVEL_TRY_ASSIGN(ProcessTables t, listAllProcesses(std::move(ctx), lister, now));
  std::vector<protocol::RuntimeProcessItem> out;
  auto rootIt = t.Items.find(ref.RootPID);
  // A root that is not in the table is a success with no items, which lets the caller tell an
  // ended process from a table that could not be read.
  if (t.Items.empty() || rootIt == t.Items.end()) return out;

  const std::string executionID = util::TrimSpaceCopy(ref.ExecutionID);
  const std::string command = util::TrimSpaceCopy(ref.Command);
  const std::string cwd = util::TrimSpaceCopy(ref.CWD);
  const std::string source = util::TrimSpaceCopy(ref.Source);
  {
    auto& root = rootIt->second;
    root.Root = true;
    // Only the root takes the run's command; its descendants keep the command lines of their own
    // records.
    if (!command.empty()) root.Command = command;
    root.ExecutionID = executionID;
    root.CWD = cwd;
    root.Source = source;
    root.LogAvailable = !executionID.empty();
  }

  auto createdOf = [&](int64_t pid) {
    auto it = t.Created.find(pid);
    return it == t.Created.end() ? 0 : it->second;
  };
  // A link from a parent id to a child is kept only when it is still true: the child's own
  // (latest) record names that parent, and the child was not created before the parent. A
  // child older than its "parent" had a parent that ended and whose id the system gave to a
  // new process since; it belongs to no run of ours.
  auto isChildOf = [&](int64_t child, int64_t parent) {
    auto it = t.Items.find(child);
    if (it == t.Items.end() || it->second.PPID != parent) return false;
    // A time of 0 is unknown and cannot disprove the link, and equal times keep it: parent 1000
    // with child 900 is dropped, child 1000 or 0 is kept.
    const int64_t c = createdOf(child), p = createdOf(parent);
    return !(c > 0 && p > 0 && c < p);
  };

  std::unordered_set<int64_t> visited;
  // Depth-first with an explicit stack (a deep chain must not exhaust the thread's stack);
  // children are pushed in descending order so the lowest id is visited first.
  std::vector<int64_t> stack{ref.RootPID};
  while (!stack.empty()) {
    const int64_t pid = stack.back();
    stack.pop_back();
    // Ids are marked when popped, which is what ends a loop such as 1, 2, 3 and back to 1.
    if (!visited.insert(pid).second) continue;
    auto it = t.Items.find(pid);
    if (it == t.Items.end()) continue;
    protocol::RuntimeProcessItem item = it->second;
    if (!executionID.empty()) {
      item.ExecutionID = executionID;
      item.LogAvailable = true;
    }
    if (!cwd.empty()) item.CWD = cwd;
    if (!source.empty()) item.Source = source;
    if (pid == ref.RootPID) item.Root = true;
    out.push_back(std::move(item));
    auto kids = t.Children.find(pid);
    if (kids == t.Children.end()) continue;
    std::vector<int64_t> children;
    for (int64_t c : kids->second) {
      if (c != pid && !visited.count(c) && isChildOf(c, pid)) children.push_back(c);
    }
    // unique only removes neighbours, so the sort must come first. Repeats arise when one id was
    // recorded twice under the same parent.
    std::sort(children.begin(), children.end());
    children.erase(std::unique(children.begin(), children.end()), children.end());
    for (auto c = children.rbegin(); c != children.rend(); ++c) stack.push_back(*c);
  }
  return out;
}

ProcessTree ActiveProcessTree(util::ContextPtr ctx, ServiceView* service,
                              const ProcessLister& lister) {
  ProcessTree tree;
  if (service == nullptr) return tree;
  CurrentRun run = service->Current();
  // provider points into the runner that run holds, so run must outlive its use.
  auto* provider = dynamic_cast<engine::ProcessProvider*>(run.Runner.get());
  if (provider == nullptr) return tree;
  engine::ProcessRef ref = provider->ProcessRef();
  if (ref.RootPID <= 0) return tree;
  auto fill = [](std::string& field, std::string_view fallback) {
    if (util::TrimSpace(field).empty()) field = util::TrimSpaceCopy(fallback);
  };
  fill(ref.ExecutionID, run.Meta.ExecutionID);
  fill(ref.Command, run.Meta.Command);
  fill(ref.CWD, run.Meta.CWD);
  fill(ref.Source, run.Meta.Engine);
  // Set before the listing, so the root id is reported even when the table cannot be read.
  tree.RootPID = ref.RootPID;
  auto items =
      snapshotProcessTree(std::move(ctx), ref, lister, util::RealClock().Now().UnixSeconds());
  if (!items) {
    tree.Err = std::move(items).error();
    return tree;
  }
  tree.Items = std::move(*items);
  return tree;
}

}  // namespace quarvel::session
