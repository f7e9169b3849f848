// Replays the events of real agent sessions (Claude Code in stream-JSON mode, Codex through its
// app-server) into a projection, saves it through the file store and compares every file the
// store writes with the goldens byte for byte. The events are those the runners produce for the
// recorded sessions in shared/agents/captures, stamped with the run's context as the session
// service stamps them; the user's turns are appended as the gateway appends them.
//
// QUARVEL_UPDATE_GOLDENS=1 rewrites the goldens.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "data/file_store.h"
#include "engine/claude_stream_reader.h"
#include "platform/stream.h"
#include "projection/reducer.h"
#include "protocol/events.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/context.h"

namespace quarvel::projection {
namespace {

namespace fs = std::filesystem;
using protocol::EventPtr;
using protocol::RuntimeMeta;

// Reads in binary mode so that line ends reach the comparison unchanged. A file that can't be
// opened gives an empty string, so callers that care must check that it exists first.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds the session's event stream in order; `at` is the capture's seconds since the start.
class Session {
 public:
  Session(std::string start, RuntimeMeta slot) : slot_(std::move(slot)) {
    // The start must be a valid RFC 3339 time, as the parse result is dereferenced at once.
    start_ = *util::Time::ParseRFC3339(start);
  }

  // A null event marks the step as a user turn; Replay relies on that to tell the two kinds of
  // step apart.
  void User(double at, std::string text) { steps_.push_back({at, nullptr, std::move(text)}); }

  template <class R>
  void Emit(double at, R rec, RuntimeMeta meta = {}) {
    // The whole Base is replaced here, so it must come before the timestamp and metadata are set,
    // and whatever base a caller put into rec is lost. The type name comes from the record's own
    // kind.
    rec.Base = protocol::NewBaseEvent(std::string(protocol::KindInfo(R::kKind).Type), "session-1");
    rec.Base.Timestamp = time(at);
    rec.Base.Meta = std::move(meta);
    // The session service stamps every runner event with the run's context.
    steps_.push_back(
        {at, protocol::ApplyRuntimeMeta(protocol::MakeEvent(std::move(rec)), slot_), {}});
  }
  void Log(double at, std::string msg, RuntimeMeta meta, std::string phase = "stdout",
           std::optional<int64_t> exitCode = {}) {
    // Goes through Emit like the other events, so log lines get the same base, time and run
    // context.
    Emit(at,
         protocol::LogEvent{.Message = std::move(msg),
                            .Stream = "stdout",
                            .Phase = std::move(phase),
                            .ExitCode = exitCode},
         std::move(meta));
  }

  // Folds the steps, in the order they were added, into one projection that starts empty. The
  // steps aren't sorted by time, so the session builders must add them in the order they happened.
  // Nothing in the session changes, so a replay can be repeated with the same result.
  data::ProjectionSnapshot Replay() const {
    AttachmentHost host;
    host.WorkingDir = "/tmp/proj";
    // Reports no facts for any path, so the result can't depend on files that happen to exist on
    // the machine running the test.
    host.Stat = [](const std::string&) { return std::optional<FileFacts>(); };
    data::ProjectionSnapshot p;
    for (const auto& s : steps_) {
      // User turns bypass the reducer: they are appended straight to the log as plain entries with
      // only kind, message and time filled in.
      if (!s.event) {
        p.LogEntries.push_back(data::SnapshotLogEntry{.Kind = "user",
                                                      .Message = s.user,
                                                      .Label = {},
                                                      .Timestamp = time(s.at).FormatRFC3339(),
                                                      .Stream = {},
                                                      .Text = {},
                                                      .ExecutionID = {},
                                                      .Phase = {},
                                                      .ExitCode = {},
                                                      .Context = {},
                                                      .Attachments = {}});
        continue;
      }
      // The reducer takes the snapshot by move and hands back the next one, so p must be assigned
      // again before the following step reads it.
      p = ApplyEventToProjection(std::move(p), s.event, host).Snapshot;
    }
    return p;
  }

 private:
  struct Step {
    double at;
    // Null for a user turn, in which case the text is in user.
    EventPtr event;
    std::string user;
  };
  util::Time time(double at) const {
    // Turns seconds into whole nanoseconds. The cast cuts off the fraction, so adding 0.5 rounds
    // to the nearest one; without it a product that falls just below a whole number would lose a
    // nanosecond and change the goldens. From a start of 20:53:19.015, an offset of 0.298 gives
    // 298000000 ns and so 20:53:19.313. Offsets are expected to be zero or more.
    return start_.Add(util::Duration(static_cast<int64_t>(at * 1e9 + 0.5)));
  }
  util::Time start_;
  RuntimeMeta slot_;
  std::vector<Step> steps_;
};

// Every file the store writes for the session, each under a header line with its name.
std::string SavedFiles(const data::ProjectionSnapshot& p, const std::string& title) {
  testing::TempDir tmp("quarvel-replay");
  const fs::path dir = tmp.path();
  auto store = data::NewFileStore(dir.string());
  EXPECT_TRUE(store) << store.error().Message();
  data::SessionRecord r;
  r.Summary.ID = "session-1";
  r.Summary.Title = title;
  // Fixed times, as the current time would make the saved files differ on every run.
  r.Summary.CreatedAt = util::Time::Unix(1797368000);
  r.Summary.UpdatedAt = util::Time::Unix(1797368001);
  r.Projection = p;
  auto saved = (*store)->UpsertSession(util::Background(), r);
  EXPECT_TRUE(saved) << saved.error().Message();
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  // Directory iteration has no set order, so the paths are sorted to keep the joined text stable.
  std::sort(files.begin(), files.end());
  std::string out;
  for (const auto& f : files) {
    out += "== " + f.filename().string() + "\n";
    out += readAll(f);
    // Ends the file's text with a line feed, so the next header starts on a line of its own. After
    // an empty file the header's own line feed is already there.
    if (!out.empty() && out.back() != '\n') out += "\n";
  }
  return out;
}

void ExpectGolden(const std::string& name, const std::string& actual) {
  fs::path golden = fs::path(QUARVEL_TESTS_TESTDATA) / "projection" / name;
  if (const char* u = std::getenv("QUARVEL_UPDATE_GOLDENS"); u && std::string(u) == "1") {
    // The temporary stream is closed at the end of this statement, so the new golden is complete
    // when it is read below. An update run still goes through the comparison, which then checks
    // what was just written.
    std::ofstream(golden, std::ios::binary) << actual;
  }
  // Stops here when the golden is missing; otherwise readAll would give an empty string and the
  // report would show a misleading difference.
  ASSERT_TRUE(fs::exists(golden)) << golden;
  EXPECT_EQ(readAll(golden), actual) << "golden " << name << " differs";
}

// Metadata for an event that belongs to a resumed agent session. The engine name and the source
// are filled in only when asked for.
RuntimeMeta Resume(const std::string& id, bool engine = false, std::string source = "") {
  RuntimeMeta m;
  m.ResumeSessionID = id;
  if (engine) m.Engine = "claude";
  m.Source = std::move(source);
  return m;
}

// claude-stdio: three turns (a greeting, an approved Bash command, a denied Write).
Session ClaudeStdio() {
  // The run's context, which Emit applies to each event of this session on top of the event's own
  // metadata.
  RuntimeMeta slot;
  slot.Command =
      "claude --print --verbose --output-format stream-json --input-format stream-json "
      "--permission-prompt-tool stdio";
  slot.Engine = "claude";
  slot.CWD = "/tmp/proj";
  slot.ExecutionID = "exec-1765831999000000000";
  slot.PermissionMode = "default";
  Session s("2026-12-15T20:53:19.015Z", slot);
  const std::string id = "290316d3-0935-4a69-95ab-e8af7c46af7a";
  auto thinkingState = [&](double at) {
    s.Emit(at, protocol::AgentStateEvent{.State = "THINKING", .Message = "思考中"});
  };
  // The end of a turn: token usage, then the prompt for more input, then the progress line, all
  // with the same time. Only the order of the calls keeps them in sequence. The progress event
  // carries no metadata of its own, so it has just the run's context.
  auto ready = [&](double at, std::string progress, int64_t used) {
    protocol::ContextWindowUsageEvent usage;
    usage.Usage = {.TokensUsed = used, .TokenLimit = 1000000};
    s.Emit(at, usage, Resume(id));
    RuntimeMeta m = Resume(id);
    m.BlockingKind = "ready";
    s.Emit(at, protocol::PromptRequestEvent{.Message = "等待输入"}, m);
    s.Emit(at, protocol::ProgressEvent{.Message = std::move(progress), .Percent = 100});
  };
  // A tool call shows up as three events at one time: the thinking state, the running state with
  // the tool's name, and the step with its target.
  auto toolUse = [&](double at, std::string tool, std::string target) {
    thinkingState(at);
    s.Emit(at, protocol::AgentStateEvent{.State = "RUNNING_TOOL", .Message = "调用工具: " + tool});
    s.Emit(at, protocol::StepUpdateEvent{
                   .Message = tool, .Status = "running", .Target = target, .Tool = tool});
  };
  // A prompt that blocks on a decision. The request ID names the tool call being decided, and
  // targetPath is the file concerned, which can differ from the step's target: for the Bash call
  // the step names the command, while the prompt names bash-out.txt.
  auto permission = [&](double at, std::string request, std::string message,
                        std::string targetPath) {
    RuntimeMeta m = Resume(id, true);
    m.Command = slot.Command;
    m.CWD = slot.CWD;
    m.PermissionMode = "default";
    m.BlockingKind = "permission";
    m.PermissionRequestID = std::move(request);
    m.TargetPath = std::move(targetPath);
    s.Emit(at,
           protocol::PromptRequestEvent{.Message = std::move(message), .Options = {"允许", "拒绝"}},
           m);
  };

  s.User(0.001, "hello");
  s.Emit(0.298, protocol::RuntimePhaseEvent{.Phase = "engine_ready", .Kind = "engine"});
  s.Emit(0.298, protocol::SessionStateEvent{.State = "active", .Message = "AI 会话已续接"},
         Resume(id));
  thinkingState(0.300);
  s.Log(0.300, "Hello! I am a fake model on loopback.", Resume(id, true, "claude/assistant"));
  ready(0.323, "耗时 0.1s · 1 轮 · $0.0008", 100);

  s.User(0.330, "run a bash command");
  thinkingState(0.339);
  s.Log(0.339, "I will run a command.", Resume(id, true, "claude/assistant"));
  toolUse(0.340, "Bash", "echo hi > bash-out.txt && cat bash-out.txt");
  permission(0.341, "b5932b1c-d170-4ee5-b8bf-46c84560547a",
             "Bash: echo hi > bash-out.txt && cat bash-out.txt", "/tmp/proj/bash-out.txt");
  // The approval itself adds no step. The gap from 0.341 to 0.390 is all that shows it, and the
  // turn goes on with the tool's output.
  thinkingState(0.390);
  s.Log(0.390, "Tool finished (ok): hi", Resume(id, true, "claude/assistant"));
  ready(0.393, "耗时 0.1s · 2 轮 · $0.0024", 200);

  s.User(0.400, "please write a file");
  thinkingState(0.408);
  s.Log(0.408, "I will write a file.", Resume(id, true, "claude/assistant"));
  toolUse(0.409, "Write", "/tmp/proj/hello.txt");
  permission(0.410, "7c6f3bbd-9e5a-43e8-a2ec-6888f31fd4f4", "Write: /tmp/proj/hello.txt",
             "/tmp/proj/hello.txt");
  // The denied Write differs from the approved command here: an "info" step comes first, and the
  // log line then reports the error.
  s.Emit(0.417, protocol::StepUpdateEvent{.Message = "tool retry", .Status = "info"});
  thinkingState(0.427);
  s.Log(0.427, "Tool finished (error): denied by the test driver",
        Resume(id, true, "claude/assistant"));
  ready(0.430, "耗时 0.0s · 2 轮 · $0.0040", 200);
  return s;
}

// codex-workspace-write: streamed replies, an approved command, a file added under review (the
// same turn diff arrives twice and is sent once), and a sandboxed command.
Session CodexWorkspaceWrite() {
  RuntimeMeta slot;
  slot.Command = "codex app-server --stdio";
  slot.Engine = "codex";
  slot.CWD = "/tmp/proj";
  slot.ExecutionID = "exec-1765832005000000000";
  slot.PermissionMode = "default";
  slot.CodexSandboxMode = "workspace-write";
  Session s("2026-12-15T20:53:25.000Z", slot);
  const std::string thread = "01a27b7b-4209-7a51-b0e4-7b746bf81326";
  // The base for this session's metadata. The variants below are copies that change only what
  // differs, such as the source of a reply or the lifecycle while input is awaited.
  RuntimeMeta session;
  session.ResumeSessionID = thread;
  session.ClaudeLifecycle = "active";
  RuntimeMeta reply = session;
  reply.Source = "codex/assistant";
  // Adds one log event for each piece, all at the same time. The pieces break in the middle of
  // words and lines, as in "Tool finishe" and "d: Chunk ID:", so their order and exact spaces
  // matter to the golden.
  auto chunks = [&](double at, std::vector<std::string> pieces) {
    for (auto& p : pieces) s.Log(at, p, reply);
  };
  auto step = [&](double at, std::string msg, std::string target, std::string kind) {
    s.Emit(at,
           protocol::StepUpdateEvent{.Message = std::move(msg),
                                     .Status = "running",
                                     .Target = std::move(target),
                                     .Tool = std::move(kind)},
           session);
  };
  // Sent without the session's metadata, unlike the replies and steps around it.
  auto usage = [&](double at, int64_t used) {
    protocol::ContextWindowUsageEvent u;
    u.Usage = {.TokensUsed = used, .TokenLimit = 258400};
    s.Emit(at, u);
  };
  auto ready = [&](double at) {
    RuntimeMeta m = session;
    m.ClaudeLifecycle = "waiting_input";
    m.BlockingKind = "ready";
    s.Emit(at, protocol::PromptRequestEvent{.Message = "等待输入"}, m);
  };
  const std::string command = "/bin/bash -lc 'echo hi > shell-out.txt && cat shell-out.txt'";

  s.User(0.222, "run a shell command");
  s.Emit(0.222, protocol::SessionStateEvent{.State = "active", .Message = "AI 会话已续接"},
         session);
  s.Emit(0.259, protocol::AgentStateEvent{.State = "THINKING", .Message = "思考中"});
  chunks(0.313, {"I will run a", " command."});
  step(0.341, "Running command", command, "commandExecution");
  // While the approval is pending the lifecycle is "waiting_input", as in ready, and BlockingKind
  // tells the two cases apart.
  RuntimeMeta approval = session;
  approval.ClaudeLifecycle = "waiting_input";
  approval.BlockingKind = "permission";
  s.Emit(0.342,
         protocol::PromptRequestEvent{.Message = "Allow writing shell-out.txt?\n" + command,
                                      .Options = {"approve", "deny"}},
         approval);
  usage(0.367, 120);
  chunks(0.391, {"Tool finishe", "d: Chunk ID:", " 9d39ea\nWall", " time: 0.000", "0 seconds\nPr",
                 "ocess exited", " with code 0", "\nOriginal to", "ken count: 1", "\nOutput:\nhi"});
  usage(0.409, 240);
  ready(0.420);

  s.User(0.421, "please write a file");
  s.Emit(0.429, protocol::AgentStateEvent{.State = "THINKING", .Message = "思考中"});
  chunks(0.461, {"I will write", " a file."});
  step(0.470, "Applying file changes", "", "fileChange");
  // Ties the diff to its turn through the context ID and title, and names the changed file as the
  // target.
  RuntimeMeta change = session;
  change.ContextID = "codex-turn:01a27b7b-42e3-7a11-892e-07c3b42e8891";
  change.ContextTitle = "Updating hello.txt";
  change.TargetPath = "hello.txt";
  s.Emit(
      0.507,
      protocol::FileDiffEvent{.Path = "hello.txt",
                              .Title = "Updating hello.txt",
                              .Diff = "diff --git a/hello.txt b/hello.txt\nnew file mode 100644\n"
                                      "index 0000000000000000000000000000000000000000..adc0da5fc0"
                                      "d3e0e765cff007780e7cd313e64510\n--- /dev/null\n+++ "
                                      "b/hello.txt\n@@ -0,0 +1 @@\n+hello from the fake model",
                              .Lang = "text"},
      change);
  usage(0.515, 360);
  chunks(0.534, {"Tool finishe", "d: Exit code", ": 0\nWall tim", "e: 0 seconds", "\nOutput:\nSuc",
                 "cess. Update", "d the follow", "ing files:\nA", " hello.txt"});
  usage(0.544, 480);
  ready(0.553);

  s.User(0.553, "sandboxed command");
  s.Emit(0.564, protocol::AgentStateEvent{.State = "THINKING", .Message = "思考中"});
  chunks(0.596, {"I will run a", " sandboxed c", "ommand."});
  // No approval prompt follows this step: the same command as in the first turn goes straight on
  // to usage and output.
  step(0.681, "Running command", command, "commandExecution");
  usage(0.694, 600);
  chunks(0.713, {"Tool finishe", "d: Chunk ID:", " d6f84c\nWall", " time: 0.000", "0 seconds\nPr",
                 "ocess exited", " with code 0", "\nOriginal to", "ken count: 1", "\nOutput:\nhi"});
  usage(0.722, 720);
  ready(0.730);
  return s;
}

// The same recorded session read by the stream-JSON reader itself. Event times are set to the
// line's place in the run (the reader stamps the wall clock), so the goldens stay fixed.
template <class R>
bool retime(const protocol::EventValue& ev, util::Time t, EventPtr& out) {
  // Get gives null when the event holds another type; out is then left alone and false lets the
  // caller try the next type.
  const R* rec = ev.Get<R>();
  if (!rec) return false;
  // The event is only readable through a const pointer, so the time is changed in a copy and a new
  // event is made from it.
  R copy = *rec;
  copy.Base.Timestamp = t;
  out = protocol::MakeEvent(std::move(copy));
  return true;
}

// Tries the event types in turn and stops at the first that matches. An event type that the reader
// starts to send must be added to this list.
EventPtr retimed(const EventPtr& ev, util::Time t) {
  EventPtr out;
  if (retime<protocol::LogEvent>(*ev, t, out) || retime<protocol::AgentStateEvent>(*ev, t, out) ||
      retime<protocol::ThinkingEvent>(*ev, t, out) ||
      retime<protocol::PromptRequestEvent>(*ev, t, out) ||
      retime<protocol::ProgressEvent>(*ev, t, out) ||
      retime<protocol::ContextWindowUsageEvent>(*ev, t, out) ||
      retime<protocol::StepUpdateEvent>(*ev, t, out) ||
      retime<protocol::SessionStateEvent>(*ev, t, out) ||
      retime<protocol::RuntimePhaseEvent>(*ev, t, out) ||
      retime<protocol::FileDiffEvent>(*ev, t, out) || retime<protocol::ErrorEvent>(*ev, t, out))
    return out;
  // Marks the test as failed but returns the event with its old time, so the replay runs on and
  // can report further types.
  ADD_FAILURE() << "no retiming for " << ev->Type();
  return ev;
}

TEST(ProjectionReplay, ClaudeCaptureThroughTheStreamReader) {
  testing::LogCapture quiet;  // the reader logs every line
  RuntimeMeta slot;
  slot.Command = "claude -p";
  slot.Engine = "claude";
  slot.CWD = "/proj";
  slot.ExecutionID = "exec-9";
  slot.PermissionMode = "default";
  // The request, the stream state, the diff tracker and the stamping below all describe the same
  // run, so a change to slot or to the "/proj" folder must be made in each of them.
  engine::ExecRequest req;
  req.Command = slot.Command;
  req.SessionID = "session-1";
  req.Meta() = slot;
  engine::ClaudeStreamState state;
  state.BeginRun(req, "/proj", "default");
  // Every file read reports Missing, so diffs are worked out without touching the disk.
  engine::FileDiffTracker diffs{
      engine::FileDiffTracker::Options{platform::PathStyle::Posix, [](const std::string&) {
                                         engine::fileReadResult r;
                                         r.status = engine::fileReadStatus::Missing;
                                         return r;
                                       }}};
  diffs.SetRun("/proj", slot);

  AttachmentHost host;
  host.WorkingDir = "/proj";
  host.Stat = [](const std::string&) { return std::optional<FileFacts>(); };
  const util::Time start = *util::Time::ParseRFC3339("2026-12-15T20:53:19Z");
  // One counter serves both events and user entries. Each takes the next millisecond, so times
  // rise strictly in the order of arrival: the first user entry is at start plus 1 ms.
  int64_t n = 0;
  data::ProjectionSnapshot p;
  // Called by the reader for each event it produces. The event gets its fixed time first, then the
  // run's context, and is then applied to p, which the loop below also appends to.
  auto sink = [&](const EventPtr& ev) {
    util::Time t = start.Add(util::Duration(++n * 1'000'000));
    // The session service stamps every runner event with the run's context.
    EventPtr stamped = protocol::ApplyRuntimeMeta(retimed(ev, t), slot);
    p = ApplyEventToProjection(std::move(p), stamped, host).Snapshot;
  };
  engine::ClaudeStreamReader reader(state, diffs, {[] {}, [] {}}, "session-1", sink);

  // Each turn begins with the user's message (appended by the gateway) and Claude Code's
  // system/init line.
  std::vector<std::string> turns = {"hello", "run a bash command", "please write a file"};
  size_t turn = 0;
  std::istringstream lines(
      readAll(fs::path(QUARVEL_ENGINE_TESTDATA) / "claude-stdio.stdout.jsonl"));
  std::string line;
  while (std::getline(lines, line)) {
    // An init line opens a turn. Both spellings are accepted, with and without a space after the
    // colon, because this is a text search and not a JSON parse.
    if (line.find("\"subtype\":\"init\"") != std::string::npos ||
        line.find("\"subtype\": \"init\"") != std::string::npos) {
      // A capture with more init lines than known turns stops the test here, before turns is
      // indexed past its end.
      ASSERT_LT(turn, turns.size());
      data::SnapshotLogEntry user;
      user.Kind = "user";
      user.Message = turns[turn++];
      user.Timestamp = start.Add(util::Duration(++n * 1'000'000)).FormatRFC3339();
      // Appended before the line goes to the reader, so the user's message stands ahead of any
      // event that the init line causes.
      p.LogEntries.push_back(std::move(user));
    }
    ASSERT_TRUE(reader.HandleLine(util::Background(), line));
  }
  // Catches the opposite case, a capture with fewer init lines than turns, where some user
  // messages would never have been added.
  EXPECT_EQ(turn, turns.size());
  ExpectGolden("claude-stdio-reader.golden", SavedFiles(p, "claude-stdio-reader"));
}

TEST(ProjectionReplay, ClaudeStreamJSONSession) {
  // This session is written out by hand as events, so the test covers the reducer and the store
  // without the stream reader.
  auto p = ClaudeStdio().Replay();
  ExpectGolden("claude-stdio.golden", SavedFiles(p, "claude-stdio"));
}

TEST(ProjectionReplay, CodexAppServerSession) {
  auto p = CodexWorkspaceWrite().Replay();
  ExpectGolden("codex-workspace-write.golden", SavedFiles(p, "codex-workspace-write"));
}

}  // namespace
}  // namespace quarvel::projection
