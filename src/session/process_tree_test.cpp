/*
 * Checks the process tree from the formatting of elapsed times up to the tree of a service's
 * active runner. Most cases feed hand-made records through a lister that returns a fixed list,
 * with a fixed current time, so ages and walk order are exact. The record parser of the platform
 * layer is tested on raw text, and on Linux one case walks the real process table below a started
 * child.
 */
#include "session/process_tree.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakes/fake_agent_support.h"
#include "platform/child.h"
#include "session/test_service.h"
#include "util/clock.h"

namespace quarvel::session {
namespace {

using platform::ProcessRecord;
using protocol::RuntimeProcessItem;
using testing::FakeRunner;
using testing::FakeService;

// Creation times are written relative to this value, so an age in a case reads directly as a
// difference, for example kNow - 59 for 59 seconds.
constexpr int64_t kNow = 1'700'000'000;

// The default creation time of 0 means unknown: no elapsed text and no age check against the
// parent. The image name is built from the id, so a fallback to it is easy to recognise, as in
// "img10.exe".
ProcessRecord rec(int64_t pid, int64_t ppid, std::string command = "", int64_t created = 0) {
  return ProcessRecord{.PID = pid,
                       .PPID = ppid,
                       .Created = created,
                       .Command = std::move(command),
                       .Name = "img" + std::to_string(pid) + ".exe"};
}

engine::ProcessRef rootRef(int64_t pid, std::string executionID = "", std::string command = "",
                           std::string cwd = "", std::string source = "") {
  engine::ProcessRef r;
  r.RootPID = static_cast<int>(pid);
  r.ExecutionID = std::move(executionID);
  r.Command = std::move(command);
  r.CWD = std::move(cwd);
  r.Source = std::move(source);
  return r;
}

// The lambda owns its copy of the records and returns a fresh copy on each call, so one lister can
// serve several snapshots.
ProcessLister fixed(std::vector<ProcessRecord> records) {
  return
      [records](util::ContextPtr) -> util::Result<std::vector<ProcessRecord>> { return records; };
}

// Keeps the order of the items, so comparing the result checks the walk order as well as the
// membership.
std::vector<int64_t> pids(const std::vector<RuntimeProcessItem>& items) {
  std::vector<int64_t> out;
  for (const auto& i : items) out.push_back(i.PID);
  return out;
}

TEST(ProcessTree, FormatsElapsedTimes) {
  // The cases sit on the edges between formats: 3600 is the first value with hours, 86399 the last
  // without days. The last case shows that zero hours and minutes are still printed once there are
  // days, and that the day count is not padded.
  struct Case {
    int64_t seconds;
    std::string want;
  } cases[] = {{-1, ""},
               {0, "00:00"},
               {59, "00:59"},
               {61, "01:01"},
               {3600, "01:00:00"},
               {86399, "23:59:59"},
               {86400, "1-00:00:00"},
               {90061, "1-01:01:01"},
               {10 * 86400 + 5, "10-00:00:05"}};
  for (const auto& c : cases) EXPECT_EQ(formatWindowsElapsed(c.seconds), c.want) << c.seconds;
}

TEST(ProcessTree, ParsesPowerShellLines) {
  // Only the lines for ids 4, 100 and 200 may survive. Around them stand a blank line, text that
  // is not JSON, ids that are zero, negative, a string or a fraction, and a last object without
  // its end. The surviving lines also carry leading blanks, trailing blanks and a doubled carriage
  // return.
  const std::string out =
      "  {\"pid\":4,\"ppid\":0,\"created\":0,\"command\":null,\"name\":\"System\"}\r\n"
      "\r\n"
      "{\"pid\":100,\"ppid\":4,\"created\":1699999000,\"command\":\"C:\\\\a.exe "
      "-x\",\"name\":\"a.exe\"}\r\n"
      "not json\n"
      "{\"pid\":0,\"ppid\":0,\"name\":\"Idle\"}\n"
      "{\"pid\":-3,\"ppid\":0,\"name\":\"neg\"}\n"
      "{\"pid\":\"7\",\"ppid\":0,\"name\":\"wrong type\"}\n"
      "{\"pid\":1.5,\"ppid\":0,\"name\":\"fraction\"}\n"
      "{\"pid\":200,\"ppid\":100,\"name\":\"b.exe\"}   \r\r\n"
      "{\"pid\":300,\"ppid\":100,\"name\":\"c.exe\"";  // cut off
  auto got = platform::ParseWindowsProcessLines(out);
  ASSERT_EQ(got.size(), 3u);
  // The empty braces make Command an absent optional, not an empty string, so a JSON null must be
  // read as no command.
  EXPECT_EQ(got[0],
            (ProcessRecord{.PID = 4, .PPID = 0, .Created = 0, .Command = {}, .Name = "System"}));
  EXPECT_EQ(got[1], (ProcessRecord{.PID = 100,
                                   .PPID = 4,
                                   .Created = 1699999000,
                                   .Command = "C:\\a.exe -x",
                                   .Name = "a.exe"}));
  EXPECT_EQ(got[2].PID, 200);
  // A missing key counts the same as the null of the first record.
  EXPECT_FALSE(got[2].Command.has_value());
}

TEST(ProcessTree, BuildsTablesWithCommandFallbackElapsedAndDuplicates) {
  // Id 12 is recorded twice, under 10 and then under 11, and its first creation time lies after
  // now. Id 11 shows that trimming touches only the ends of a command and leaves the inner blanks.
  auto t = buildProcessTables({rec(10, 1, "  ", kNow - 59), rec(11, 10, " run  x ", kNow),
                               rec(12, 10, "old", kNow + 5), rec(12, 11, "new", 0)},
                              kNow);
  EXPECT_EQ(t.Items[10].Command, "img10.exe");
  EXPECT_EQ(t.Items[10].Elapsed, "00:59");
  EXPECT_EQ(t.Items[11].Command, "run  x");
  EXPECT_EQ(t.Items[11].Elapsed, "");     // created == now
  EXPECT_EQ(t.Items[12].Command, "new");  // the later record replaces the earlier
  EXPECT_EQ(t.Items[12].Elapsed, "");
  // The old link from 10 to 12 remains in the table although the latest record names 11; it is the
  // walk that discards it.
  EXPECT_EQ(t.Children[10], (std::vector<int64_t>{11, 12}));
  EXPECT_EQ(t.Children[11], (std::vector<int64_t>{12}));
}

TEST(ProcessTree, WalksDepthFirstWithRunContext) {
  // 10 -> {30, 20}; 20 -> {21}; 30 -> {31}; 99 is unrelated; 40 is listed under 10 but
  // missing from the table.
  std::vector<ProcessRecord> records = {rec(30, 10, "thirty"), rec(10, 1, "root cmdline"),
                                        rec(99, 1, "other"),   rec(21, 20, "twenty-one"),
                                        rec(20, 10, "twenty"), rec(31, 30, "thirty-one")};
  // The padded id and command must come out trimmed.
  engine::ProcessRef ref = rootRef(10, " exec-1 ", " claude -p ", "/w", "pty");
  auto items = snapshotProcessTree(nullptr, ref, fixed(records), kNow);
  ASSERT_TRUE(items);
  // Id 30 is recorded before 20, yet 20 comes first because siblings go by id, and 21 precedes 30
  // because a subtree is finished before the next sibling.
  EXPECT_EQ(pids(*items), (std::vector<int64_t>{10, 20, 21, 30, 31}));
  for (const auto& i : *items) {
    EXPECT_EQ(i.ExecutionID, "exec-1");
    EXPECT_TRUE(i.LogAvailable);
    EXPECT_EQ(i.CWD, "/w");
    EXPECT_EQ(i.Source, "pty");
    EXPECT_EQ(i.Root, i.PID == 10) << i.PID;
  }
  EXPECT_EQ((*items)[0].Command, "claude -p");
  // The run's command replaces only that of the root.
  EXPECT_EQ((*items)[1].Command, "twenty");

  // Without run context the processes keep their own command lines and no log.
  auto bare = snapshotProcessTree(nullptr, rootRef(10), fixed(records), kNow);
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)[0].Command, "root cmdline");
  EXPECT_FALSE((*bare)[0].LogAvailable);
  EXPECT_EQ((*bare)[1].Source, "");
}

TEST(ProcessTree, SurvivesLoopsMissingRootsAndReusedIds) {
  // In the loop case 1 names 3 as its parent, so the walk reaches 3 and finds 1 already visited.
  // In the self parent case 5 is in its own child list and must not be entered again.
  struct Case {
    std::string name;
    std::vector<ProcessRecord> records;
    int64_t root;
    std::vector<int64_t> want;
  } cases[] = {
      {"loop", {rec(1, 3), rec(2, 1), rec(3, 2)}, 1, {1, 2, 3}},
      {"self parent", {rec(5, 5), rec(6, 5)}, 5, {5, 6}},
      {"root gone", {rec(2, 1), rec(3, 2)}, 1, {}},
      {"empty table", {}, 1, {}},
      // 7 was listed under 1 first and again under 2: only its latest parent holds it.
      {"duplicate id", {rec(1, 0), rec(2, 0), rec(7, 1), rec(7, 2)}, 1, {1}},
      // 8 names 1 as parent but is older than 1: its real parent ended and 1 is a new process
      // that got the same id.
      {"reused parent id",
       {rec(1, 0, "root", kNow - 10), rec(8, 1, "stale", kNow - 500), rec(9, 1, "kid", kNow - 5)},
       1,
       {1, 9}},
      // A child without a creation time stays.
      {"unknown times", {rec(1, 0, "root", kNow - 10), rec(8, 1, "kid", 0)}, 1, {1, 8}},
  };
  for (const auto& c : cases) {
    auto items = snapshotProcessTree(nullptr, rootRef(c.root), fixed(c.records), kNow);
    // A missing root and an empty table must succeed with no items, not fail.
    ASSERT_TRUE(items) << c.name;
    EXPECT_EQ(pids(*items), c.want) << c.name;
  }
}

TEST(ProcessTree, ActiveTreeOfTheSlot) {
  // Every part of this test reads the same two processes, so the differing results come from the
  // service and its runner alone.
  ProcessLister lister = fixed({rec(10, 1, "sh -c x"), rec(11, 10, "x")});
  // No service, no runner, a runner without processes, a runner without a root.
  EXPECT_EQ(ActiveProcessTree(nullptr, nullptr, lister).RootPID, 0);
  FakeService svc;
  EXPECT_EQ(ActiveProcessTree(nullptr, &svc, lister).RootPID, 0);
  svc.runner = std::make_shared<testing::PlainRunner>();
  EXPECT_EQ(ActiveProcessTree(nullptr, &svc, lister).RootPID, 0);
  auto runner = std::make_shared<FakeRunner>();
  svc.runner = runner;
  EXPECT_EQ(ActiveProcessTree(nullptr, &svc, lister).RootPID, 0);

  // The reference's blank fields come from the active metadata (Source from the engine).
  runner->ref = rootRef(10, "", "", "/own");
  // The reference brings only a root and a folder, so the id, command and engine are taken from
  // here, while "/meta" must lose to "/own".
  svc.slot.ActiveMeta.ExecutionID = " exec-9 ";
  svc.slot.ActiveMeta.Command = "meta command";
  svc.slot.ActiveMeta.CWD = "/meta";
  svc.slot.ActiveMeta.Engine = "claude";
  ProcessTree tree = ActiveProcessTree(nullptr, &svc, lister);
  EXPECT_EQ(tree.RootPID, 10);
  EXPECT_FALSE(tree.Err);
  ASSERT_EQ(tree.Items.size(), 2u);
  EXPECT_EQ(tree.Items[0].Command, "meta command");
  EXPECT_EQ(tree.Items[0].ExecutionID, "exec-9");
  EXPECT_EQ(tree.Items[1].CWD, "/own");
  EXPECT_EQ(tree.Items[1].Source, "claude");

  // A root that ended: its id and no items. A table that cannot be read: the id and the error.
  runner->ref.RootPID = 12;
  tree = ActiveProcessTree(nullptr, &svc, lister);
  EXPECT_EQ(tree.RootPID, 12);
  EXPECT_TRUE(tree.Items.empty());
  // The error text has no "list processes" prefix, so it must be added exactly once.
  tree = ActiveProcessTree(nullptr, &svc, [](util::ContextPtr) {
    return util::Result<std::vector<ProcessRecord>>(util::Fail("powershell: not found"));
  });
  EXPECT_EQ(tree.RootPID, 12);
  ASSERT_TRUE(tree.Err);
  EXPECT_EQ(tree.Err->Message(), "list processes: powershell: not found");
}

#ifdef __linux__
TEST(ProcessTree, RealChildrenOfTheFakeAgent) {
  quarvel::testing::FakeAgentDir agents({"agent"});
  // The agent starts two children, records their ids and then stays alive, which keeps all three
  // processes in the table while it is read.
  agents.SetScenario("spawn 60\nspawn 60\nrecord\nsleep 60000\n");
  platform::ChildOptions opts;
  opts.Path = agents.ProgramPath("agent");
  platform::Child child(nullptr, opts);
  ASSERT_TRUE(child.Start());
  // Start returns before the record is complete, so the test polls for both children and gives up
  // after 20 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  quarvel::testing::FakeRecord record;
  while (std::chrono::steady_clock::now() < deadline) {
    record = agents.Record();
    if (record.children.size() == 2 && record.pid != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Stops the test here when the wait ran out, since the code below indexes both children.
  ASSERT_EQ(record.children.size(), 2u);
  ASSERT_EQ(record.pid, child.Pid());

  engine::ProcessRef ref = rootRef(child.Pid(), "exec-1", "", "", "exec");
  // Elapsed needs a creation time strictly before now. The agent may have started within the
  // current second, so one second is added to make the Elapsed check below hold.
  auto items = snapshotProcessTree(nullptr, ref, platform::ListProcesses,
                                   util::RealClock().Now().UnixSeconds() + 1);
  ASSERT_TRUE(items) << items.error().Message();
  std::vector<int64_t> kids = {record.children[0], record.children[1]};
  // The agent records its children in its own order, while the snapshot lists siblings by
  // ascending id.
  std::sort(kids.begin(), kids.end());
  EXPECT_EQ(pids(*items), (std::vector<int64_t>{child.Pid(), kids[0], kids[1]}));
  EXPECT_TRUE((*items)[0].Root);
  EXPECT_NE((*items)[0].Command.find("agent"), std::string::npos);
  EXPECT_FALSE((*items)[0].Elapsed.empty());
  EXPECT_EQ((*items)[1].PPID, child.Pid());
  EXPECT_TRUE((*items)[2].LogAvailable);
  child.Close();
}
#endif

}  // namespace
}  // namespace quarvel::session
