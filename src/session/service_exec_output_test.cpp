// The service driving a real exec runner whose output arrives faster than the sink takes it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "engine/exec_runner.h"
#include "projection/reducer.h"
#include "session/service.h"
#include "session/service_test_util.h"
#include "util/text.h"

namespace quarvel::session {
namespace {

using namespace std::chrono_literals;
using namespace session::fake;

struct Timeline {
  std::map<std::string, util::SharedText> raw;
  std::vector<std::string> rows;
  std::vector<std::string> executions;
  bool operator==(const Timeline&) const = default;
};

// What the terminal rows, the raw terminal text and the execution records hold after the
// events, reduced in order.
Timeline reduce(const std::vector<protocol::EventPtr>& events) {
  data::ProjectionSnapshot p;
  for (const auto& ev : events) p = projection::ApplyEventToProjection(std::move(p), ev).Snapshot;
  Timeline t{p.RawTerminalByStream, {}, {}};
  for (const auto& row : p.LogEntries)
    t.rows.push_back(row.Kind + "|" + row.Stream + "|" + row.Phase + "|" + row.Message + "|" +
                     row.Text.str());
  for (const auto& e : p.TerminalExecutions)
    t.executions.push_back(e.ExecutionID + "|" + e.Stdout.str() + "|" + e.Stderr.str());
  return t;
}

// The same events with every joined message split into one event per line.
std::vector<protocol::EventPtr> oneEventPerLine(const std::vector<protocol::EventPtr>& events) {
  std::vector<protocol::EventPtr> out;
  for (const auto& ev : events) {
    const auto* log = ev->Get<protocol::LogEvent>();
    if (!log || !util::Contains(log->Message, "\n")) {
      out.push_back(ev);
      continue;
    }
    for (auto line : util::Split(log->Message, "\n")) {
      protocol::LogEvent one = *log;
      one.Message = std::string(line);
      out.push_back(protocol::MakeEvent(std::move(one)));
    }
  }
  return out;
}

// A command prints 3,000 lines while the sink holds its first output line; the service lets the
// runner join waiting lines only for shell commands, and joined lines leave the timeline as the
// lines one by one would.
TEST(ServiceExecOutput, LinesWaitingBehindTheSinkJoinOnlyForShellCommands) {
  struct Case {
    std::string name;
    std::function<void(ExecuteRequest&)> set;
    bool joins;
  };
  const std::vector<Case> cases = {
      {"shell command", [](ExecuteRequest&) {}, true},
      {"a session with an agent to resume",
       [](ExecuteRequest& r) { r.Meta.ResumeSessionID = "agent-session"; }, false},
      {"assistant text", [](ExecuteRequest& r) { r.Meta.Source = "claude/assistant"; }, false},
  };
  auto marker = std::filesystem::temp_directory_path() /
                ("quarvel-exec-output-" + std::to_string(::getpid()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(marker);
    Dependencies deps;
    deps.NewExecRunner = [] {
      engine::OutputPumpLimits limits;
      limits.backlogBytes = 2048;
      limits.maxJoinedBytes = 1024;
      return std::make_shared<engine::ExecRunner>(engine::ExecRunnerTimings{}, limits);
    };
    auto service = NewService("s1", deps);
    EventLog log;
    bool held = false;
    std::atomic<bool> markerSeen{false};
    service->SetSink([&](const protocol::EventPtr& ev) {
      const auto* l = ev->Get<protocol::LogEvent>();
      if (l && l->Phase == "stdout" && !held) {
        held = true;
        markerSeen = Eventually([&] { return std::filesystem::exists(marker); });
      }
      log.Add(ev);
    });
    ExecuteRequest req;
    req.Command = "seq 1 3000; touch '" + marker.string() + "'";
    req.CWD = std::filesystem::temp_directory_path().string();
    req.Mode = engine::kModeExec;
    c.set(req);
    ASSERT_TRUE(service->Execute(nullptr, "s1", req, nullptr));
    ASSERT_TRUE(Eventually([&] { return !service->HasActiveRuns(); }));
    service->Cleanup();
    EXPECT_TRUE(markerSeen.load());

    std::string out;
    bool joined = false;
    for (const auto& ev : log.Events()) {
      const auto* l = ev->Get<protocol::LogEvent>();
      if (!l || l->Phase != "stdout") continue;
      out += l->Message + "\n";
      joined = joined || util::Contains(l->Message, "\n");
    }
    std::string want;
    for (int i = 1; i <= 3000; ++i) want += std::to_string(i) + "\n";
    EXPECT_EQ(out, want);
    EXPECT_EQ(joined, c.joins);
    if (c.joins) {
      const auto events = log.Events();
      EXPECT_EQ(reduce(events), reduce(oneEventPerLine(events)));
    }
  }
  std::filesystem::remove(marker);
}

}  // namespace
}  // namespace quarvel::session
