/*
 * Feeds recorded and hand-written stream-JSON text through ClaudeStreamReader and checks the
 * events that come out, their order and the state they leave behind. Harness builds the state, the
 * diff tracker, the sink and the reader of one run; its Feed runs Read to the end of the given
 * text and returns just the events added by that call, each flattened to a string by describe.
 * State lasts between Feed calls on the same Harness, which the multi-step tests use, while the
 * table-driven cases build a new one per case. The closing test calls the raw-line and raw-member
 * helpers directly, without a reader.
 */
#include "engine/claude_stream_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine/engine_test_util.h"
#include "engine/line_reader.h"
#include "platform/stream.h"
#include "protocol/run_events.h"
#include "protocol/session_events.h"
#include "support/log_capture.h"
#include "util/text.h"

namespace quarvel::engine {
namespace {

// Binary mode keeps the recorded line ends as they are. A fixture that is missing or empty marks
// the test as failed here but still returns the empty string, so the caller's own comparisons run
// and fail too.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QUARVEL_ENGINE_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

// One line per event: its type and the fields that tell events apart, then the run-context
// keys it carries.
std::string describe(const protocol::EventValue& ev) {
  // Event types without a branch below, such as log, step, session_state, diff and error, take
  // their form from testutil::Summary.
  std::string out;
  if (const auto* p = ev.Get<protocol::RuntimePhaseEvent>()) {
    out = "phase " + p->Phase + "|" + p->Kind + "|" + p->Message;
  } else if (const auto* a = ev.Get<protocol::AgentStateEvent>()) {
    out = "agent " + a->State + "|" + a->Message;
  } else if (const auto* t = ev.Get<protocol::ThinkingEvent>()) {
    out = "thinking " + t->Content;
  } else if (const auto* p = ev.Get<protocol::PromptRequestEvent>()) {
    out = "prompt " + p->Message + "|" + util::Join(p->Options, ",");
  } else if (const auto* p = ev.Get<protocol::ProgressEvent>()) {
    out = "progress " + p->Message + "|" + std::to_string(p->Percent);
  } else if (const auto* u = ev.Get<protocol::ContextWindowUsageEvent>()) {
    out =
        "usage " + std::to_string(u->Usage.TokensUsed) + "/" + std::to_string(u->Usage.TokenLimit);
  } else if (const auto* c = ev.Get<protocol::CatalogAuthoringResultEvent>()) {
    out = "catalog " + c->Domain + "|" + (c->Skill ? c->Skill->Name : "") +
          (c->Memory ? c->Memory->Title : "");
  } else {
    out = testutil::Summary(ev);
  }
  // Keys with empty values are left out, so an expected string also asserts which context is
  // absent: "{resume=A}" fails if the event carries an engine as well.
  const auto& m = ev.Meta();
  std::string meta;
  auto add = [&](const char* k, const std::string& v) {
    if (!v.empty()) meta += std::string(meta.empty() ? "" : ",") + k + "=" + v;
  };
  add("src", m.Source);
  add("resume", m.ResumeSessionID);
  add("engine", m.Engine);
  add("cmd", m.Command);
  add("cwd", m.CWD);
  add("mode", m.PermissionMode);
  add("block", m.BlockingKind);
  add("req", m.PermissionRequestID);
  add("target", m.TargetPath);
  add("exec", m.ExecutionID);
  // The context id contains a timestamp, so only its presence can be compared here;
  // ToolUsePendingAndThinkingIDs checks its exact form.
  if (!m.ContextID.empty()) add("ctx", "yes");
  if (!meta.empty()) out += " {" + meta + "}";
  return out;
}

// The lambdas given to the tracker and the reader capture this, and the reader keeps references to
// state and diffs, so a Harness has to stay where it was built. The reader is declared after the
// members it refers to and is therefore destroyed before them.
struct Harness {
  ClaudeStreamState state;
  // Stands in for the disk: the tracker looks paths up here, and a path without an entry reads as
  // Missing. Tests change the entries between feeds to play a tool's writes.
  std::map<std::string, std::string> files;
  FileDiffTracker diffs{FileDiffTracker::Options{
      platform::PathStyle::Posix, [this](const std::string& p) {
        fileReadResult r;
        auto it = files.find(p);
        r.status = it == files.end() ? fileReadStatus::Missing : fileReadStatus::Ok;
        if (it != files.end()) r.content = it->second;
        return r;
      }}};
  testutil::Collector events;
  int readyCalls = 0, seenCalls = 0;
  std::unique_ptr<ClaudeStreamReader> reader;

  // The source decides whether the run counts as catalog authoring; with the default empty string
  // it is an ordinary run.
  explicit Harness(std::string source = "") {
    ExecRequest req;
    req.Command = "claude -p";
    req.SessionID = "s1";
    req.Meta().Engine = "claude";
    req.Meta().Source = source;
    req.Meta().ExecutionID = "exec-9";
    // The run has to be in place before the reader is made further down, because the reader is
    // built for the engine and source of that run.
    state.BeginRun(req, "/proj", "default");
    diffs.SetRun("/proj", req.Meta());
    reader = std::make_unique<ClaudeStreamReader>(
        state, diffs, ClaudeStreamHooks{[this] { ++seenCalls; }, [this] { ++readyCalls; }}, "s1",
        events.Sink());
  }
  // Read returns once the text is used up, so the events are complete when they are collected. The
  // last line needs no line end; several cases below leave it out. Events from earlier feeds are
  // skipped by starting at the old count.
  std::vector<std::string> Feed(const std::string& text, size_t chunk = 0) {
    size_t before = events.Events().size();
    platform::StringReader r(text, chunk);
    reader->Read(util::Background(), r);
    std::vector<std::string> out;
    auto all = events.Events();
    for (size_t i = before; i < all.size(); ++i) out.push_back(describe(*all[i]));
    return out;
  }
};

class ClaudeStreamReaderTest : public ::testing::Test {
 protected:
  bool Logged(std::string_view part) const { return logs.Contains(part); }
  // Capturing starts before the test body runs, so log lines written while a Harness is being
  // built are caught as well.
  testing::LogCapture logs;
};

using V = std::vector<std::string>;
// The session id that Claude reports in the claude-stdio recording; it differs from "s1", the
// system's own id, which shows up in the log lines.
const std::string kSID = "290316d3-0935-4a69-95ab-e8af7c46af7a";

// Three turns of real traffic: plain reply, a Bash tool allowed after a permission request,
// a Write tool denied. system/init comes on every turn; each content block on its own line.
TEST_F(ClaudeStreamReaderTest, RealSessionWithPermissionRequests) {
  Harness h;
  auto got = h.Feed(fixture("claude-stdio.stdout.jsonl"));
  const std::string R = "resume=" + kSID;
  const std::string bash = "echo hi > bash-out.txt && cat bash-out.txt";
  // The list is compared whole, so what it leaves out is checked too: the third turn has no usage
  // entry, and the repeated system/init lines give no further session_state event while the id
  // stays the same.
  V want = {
      "phase engine_ready|engine|",
      "session_state active AI 会话已续接 {" + R + "}",
      // turn 1
      "agent THINKING|思考中",
      "log stdout|stdout|Hello! I am a fake model on loopback. {src=claude/assistant," + R +
          ",engine=claude}",
      "usage 120/1000000 {src=claude/usage," + R + ",engine=claude}",
      "prompt 等待输入| {" + R + ",block=ready}",
      "progress 耗时 0.1s · 1 轮 · $0.0008|100",
      // turn 2
      "agent THINKING|思考中",
      "log stdout|stdout|I will run a command. {src=claude/assistant," + R + ",engine=claude}",
      "agent THINKING|思考中",
      "agent RUNNING_TOOL|调用工具: Bash",
      // "echo" names no path; the control request line carries no session id.
      "step running|Bash||Bash",
      "prompt Claude requested permissions to use Bash: " + bash +
          "|y,n {engine=claude,cmd=claude -p,cwd=/proj,mode=default,block=permission,req=b5932b1c-"
          "d170-4ee5-b8bf-46c84560547a}",
      "step done|tool completed||",
      "agent THINKING|思考中",
      "log stdout|stdout|Tool finished (ok): hi {src=claude/assistant," + R + ",engine=claude}",
      "usage 240/1000000 {src=claude/usage," + R + ",engine=claude}",
      "prompt 等待输入| {" + R + ",block=ready}",
      "progress 耗时 0.1s · 2 轮 · $0.0024|100",
      // turn 3
      "agent THINKING|思考中",
      "log stdout|stdout|I will write a file. {src=claude/assistant," + R + ",engine=claude}",
      "agent THINKING|思考中",
      "agent RUNNING_TOOL|调用工具: Write",
      "step running|Write|<tmp>/proj/hello.txt|Write",
      "prompt Claude requested permissions to use Write on <tmp>/proj/hello.txt|y,n "
      "{engine=claude,cmd=claude -p,cwd=/proj,mode=default,block=permission,req=7c6f3bbd-9e5a-"
      "43e8-a2ec-6888f31fd4f4,target=<tmp>/proj/hello.txt}",
      "step info|tool retry||",
      "step done|Error: denied by the test driver||",
      "agent THINKING|思考中",
      "log stdout|stdout|Tool finished (error): denied by the test driver {src=claude/assistant," +
          R + ",engine=claude}",
      "prompt 等待输入| {" + R + ",block=ready}",
      "progress 耗时 0.0s · 2 轮 · $0.0040|100",
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(h.state.ClaudeSessionID(), kSID);
  // Harness never calls EndRun, so the flag was lowered by the lines themselves and not by the
  // reset at the end of a run.
  EXPECT_FALSE(h.state.ToolUsePending());
  EXPECT_EQ(h.state.CurrentPermissionRequestID(), "");  // the ready prompt cleared it
  EXPECT_TRUE(Logged("claude stream reader finished cleanly: sessionID=s1"));
  // Counts lines rather than events, including lines that produce nothing, hence a lower bound
  // instead of an exact number.
  EXPECT_GE(h.seenCalls, 17);
  EXPECT_EQ(h.readyCalls, 5);  // two permission prompts, three ready prompts
}

// The interrupt sequence: stream events and status lines pass silently, the partial message
// and the "[Request interrupted by user]" user line follow, and an error result ends the turn
// without a ready prompt; the next turn works normally.
TEST_F(ClaudeStreamReaderTest, InterruptSequence) {
  Harness h;
  auto got = h.Feed(fixture("claude-interrupt.stdout.jsonl"));
  // A permission prompt also starts with "prompt " and would be counted among the ready ones.
  V ready, progress;
  for (const auto& g : got) {
    if (g.starts_with("prompt ")) ready.push_back(g);
    if (g.starts_with("progress ")) progress.push_back(g);
  }
  EXPECT_EQ(ready.size(), 2u);  // error_during_execution passes the subtype check
  EXPECT_EQ(progress.size(), 2u);
  EXPECT_EQ(got.front(), "phase engine_ready|engine|");
  // A message starting with "{" would mean that a stream object had been shown to the user as raw
  // text.
  for (const auto& g : got) EXPECT_FALSE(g.starts_with("log stdout|stdout|{")) << g;
}

// permission_denied system lines and an error tool result without a prompt.
TEST_F(ClaudeStreamReaderTest, ModeDefaultDenial) {
  Harness h;
  auto got = h.Feed(fixture("claude-mode-default.stdout.jsonl"));
  EXPECT_NE(std::find(got.begin(), got.end(), "step info|tool retry||"), got.end());
  // Permission prompts start with "Claude", ready prompts with "等待输入", so only the former are
  // ruled out.
  for (const auto& g : got) EXPECT_FALSE(g.starts_with("prompt Claude")) << g;
}

TEST_F(ClaudeStreamReaderTest, LineCasesInOrder) {
  // In the first case the blank line is skipped and "[1,2]" is logged, since it is not an object.
  // {"type":5} fails to decode but has a known key, so it is suppressed; {"other":1} decodes to an
  // envelope without a type and yields nothing. In the thinking case the block's "text" is used,
  // not its "thinking" member.
  struct Case {
    const char* name;
    std::string lines;
    // The complete output, so one extra event fails the case. In the wrong-types case two result
    // lines name session "A", yet no session_state is expected: a line that fails to decode leaves
    // the session id alone, and only the first-line phase goes out.
    V want;
  };
  // Fed twice and then followed by id "B", this gives two session_state events and not three,
  // because the repeated "A" is no change.
  const std::string sys = R"({"type":"system","subtype":"init","session_id":"A"})";
  // De-duplication, traced: "Done  now" is remembered as "Done now"; the first result collapses to
  // the same key, so it is dropped and the key cleared; the second then finds no match and is
  // logged. In the ready prompt case " ERROR " counts as "error" despite its spaces and capitals,
  // and zero duration and cost give no progress line. The next result names no session, so it gets
  // no ready prompt even though "A" is already known; its 1500 ms become 1.5s.
  const Case cases[] = {
      {"first line not JSON still announces the engine",
       "hello there\n  \n[1,2]\n{\"type\":5}\n{\"other\":1}\n",
       {"phase engine_ready|engine|", "log stdout|stdout|hello there", "log stdout|stdout|[1,2]"}},
      {"session id changes",
       sys + "\n" + sys + "\n" + R"({"type":"system","session_id":"B"})",
       {"phase engine_ready|engine|", "session_state active AI 会话已续接 {resume=A}",
        "session_state active AI 会话已续接 {resume=B}"}},
      {"text then tool use",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":" hi "},{"type":"tool_use","name":"Read","input":{"file_path":"/proj/a.go"}},{"type":"image"}]}})",
       {"phase engine_ready|engine|", "agent THINKING|思考中",
        "log stdout|stdout|hi {src=claude/assistant,engine=claude}",
        "agent RUNNING_TOOL|调用工具: Read", "step running|Read|/proj/a.go|Read"}},
      {"empty content",
       R"({"type":"assistant","message":{"content":[]}})"
       "\n"
       R"({"type":"assistant"})",
       {"phase engine_ready|engine|"}},
      {"thinking blocks number from 1, blank ones skipped",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"t"},{"type":"thinking","text":"a","thinking":"ignored"},{"type":"thinking","text":" "},{"type":"thinking","text":"b"}]}})",
       {"phase engine_ready|engine|", "agent THINKING|思考中",
        "log stdout|stdout|t {src=claude/assistant,engine=claude}",
        "thinking a {engine=claude,ctx=yes}", "thinking b {engine=claude,ctx=yes}"}},
      {"markers in replies and failed tool results",
       R"({"type":"assistant","session_id":"S","message":{"content":[{"type":"text","text":"{\"quarvelRuntimePhase\":true,\"phase\":\"plan_requested\",\"kind\":\"plan\",\"msg\":\"m\"}"}]}})"
       "\n"
       R"({"type":"user","session_id":"S","message":{"content":[{"type":"tool_result","is_error":true,"content":"{\"quarvelRuntimePhase\":true,\"phase\":\"permission_blocked\"}"},{"type":"tool_result","is_error":false,"content":"x"}]}})",
       {"phase engine_ready|engine|", "session_state active AI 会话已续接 {resume=S}",
        "agent THINKING|思考中", "phase plan_requested|plan|m {resume=S}",
        "phase permission_blocked|| {resume=S}"}},
      {"result de-duplication toggles",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"Done  now"}]}})"
       "\n"
       R"({"type":"result","result":" Done\nnow "})"
       "\n"
       R"({"type":"result","result":"Done now"})",
       {"phase engine_ready|engine|", "agent THINKING|思考中",
        "log stdout|stdout|Done  now {src=claude/assistant,engine=claude}",
        "log stdout|stdout|Done now {engine=claude}"}},
      {"no ready prompt for error or without session, no progress at zero",
       R"({"type":"result","subtype":" ERROR ","session_id":"A","duration_ms":0,"total_cost_usd":0})"
       "\n"
       R"({"type":"result","subtype":"success","duration_ms":1500,"num_turns":3})",
       {"phase engine_ready|engine|", "session_state active AI 会话已续接 {resume=A}",
        "progress 耗时 1.5s · 3 轮 · $0.0000|100"}},
      {"control request without id",
       R"({"type":"control_request","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}}})",
       {"phase engine_ready|engine|"}},
      {"wrong types fail the whole line silently",
       R"({"type":"user","message":{"content":[{"type":"tool_result","content":[{"type":"text"}]}]},"tool_use_result":{"type":"update"}})"
       "\n"
       R"({"type":"user","message":{"content":"text"}})"
       "\n"
       R"({"type":"result","duration_ms":1.5,"session_id":"A"})"
       "\n"
       R"({"type":"result","num_turns":"3","session_id":"A"})"
       "\n"
       R"({"type":"user","message":{"content":[{"type":"tool_result","is_error":"true"}]}})",
       {"phase engine_ready|engine|"}},
      {"null leaves fields empty, raw null is a value",
       R"({"type":"user","session_id":null,"message":{"content":[null,{"type":null}]},"tool_use_result":null})",
       {"phase engine_ready|engine|", "step done|tool completed||"}},
      {"tool_use_result as a number gives nothing",
       R"({"type":"user","tool_use_result":5})",
       {"phase engine_ready|engine|"}},
  };
  for (const auto& c : cases) {
    // A new Harness for each case resets the first-line flag and the session id, which is why each
    // list opens with engine_ready.
    Harness h;
    auto got = h.Feed(c.lines);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(ClaudeStreamReaderTest, ToolUsePendingAndThinkingIDs) {
  Harness h;
  h.Feed(
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{}}]}})");
  EXPECT_TRUE(h.state.ToolUsePending());
  // Same Harness, so the flag raised by the tool use is still set when this line arrives; a
  // message without a tool use lowers it.
  h.Feed(
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"x"},{"type":"thinking","text":"t"}]}})");
  EXPECT_FALSE(h.state.ToolUsePending());
  auto evs = h.events.Events();
  const auto& th = *evs.back();
  ASSERT_TRUE(th.Get<protocol::ThinkingEvent>());
  // No line named a Claude session, so the id falls back to "s1". The sequence is 1 because this
  // is the run's first thinking block, and the block index is 1 because it counts from zero and
  // the text block holds 0.
  EXPECT_EQ(th.Meta().ContextID,
            "claude-thinking:s1:1:1:" + th.Envelope().Timestamp.UTC().FormatRFC3339Nano());
  // The Claude id wins over the system id once trimmed, and 120000000 ns print as ".12", without
  // trailing zeros.
  EXPECT_EQ(claudeThinkingContextID(" C ", "s", 2, 0, util::Time::Unix(1772357405, 120000000)),
            "claude-thinking:C:2:0:2026-03-01T09:30:05.12Z");
  // Both ids are blank, which leaves "unknown"; a whole second prints no fraction.
  EXPECT_EQ(claudeThinkingContextID(" ", " ", 1, 3, util::Time::Unix(0)),
            "claude-thinking:unknown:1:3:1970-01-01T00:00:00Z");
}

TEST_F(ClaudeStreamReaderTest, ControlRequestsKeepInputAndRotate) {
  Harness h;
  // The padded " r1 " is stored as "r1". The second request has another id, so r1 moves to the
  // previous slot and r2 becomes pending.
  h.Feed(
      R"({"type":"control_request","request_id":" r1 ","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls","n":12345678901234567890123,"f":1.50}}})"
      "\n"
      R"({"type":"control_request","request_id":"r2","request":{"subtype":"can_use_tool","tool_name":"Write","input":null}})");
  // The getters return copies, so cur and prev keep these values through the later feeds.
  auto cur = h.state.PendingControl();
  auto prev = h.state.PreviousControl();
  EXPECT_EQ(cur.ID, "r2");
  // An explicit null is kept as the text "null"; a request without an input member leaves the
  // empty string, as the later r2 line shows.
  EXPECT_EQ(cur.Input, "null");
  EXPECT_EQ(cur.Options, (V{"y", "n"}));
  EXPECT_EQ(prev.ID, "r1");
  // The input is kept as its original text. Passing it through a double would lose digits of the
  // 23-digit number and turn 1.50 into 1.5, and the answer sent back would no longer match the
  // request.
  EXPECT_EQ(prev.Input, R"({"command":"ls","n":12345678901234567890123,"f":1.50})");
  EXPECT_EQ(h.state.CurrentPermissionRequestID(), "r2");
  // The same id again does not rotate.
  h.Feed(R"({"type":"control_request","request_id":"r2","request":{"subtype":"can_use_tool"}})");
  EXPECT_EQ(h.state.PreviousControl().ID, "r1");
  // The repeated id still overwrites the stored input, here with nothing.
  EXPECT_EQ(h.state.PendingControl().Input, "");
  EXPECT_TRUE(h.state.ClearPendingControl("r2"));
  // Clearing r2 drops the previous request as well; otherwise this call would fall back to r1.
  EXPECT_EQ(h.state.CurrentPermissionRequestID(), "");
}

TEST_F(ClaudeStreamReaderTest, EditResultsGiveDiffsWithGroupMeta) {
  Harness h;
  // The old content has to be in place when the tool use line is read, and the new content before
  // the result line, since the diff is made from the two.
  h.files["/proj/a.go"] = "old\n";
  h.Feed(
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Edit","input":{"file_path":"a.go"}}]}})");
  h.files["/proj/a.go"] = "new\n";
  auto got = h.Feed(
      R"({"type":"user","message":{"content":[{"type":"tool_result","content":"ok"}]},"tool_use_result":{"type":"update","filePath":" /proj/a.go "}})");
  // The relative "a.go" of the tool use and the padded absolute path of the result name the same
  // file, resolved against "/proj". The diff carries the execution id but neither engine nor
  // source.
  EXPECT_EQ(got, (V{"step done|update|/proj/a.go|", "diff a.go|Updating a.go|go {exec=exec-9}"}));
}

TEST_F(ClaudeStreamReaderTest, CatalogAuthoringAcrossBlocks) {
  Harness h("catalog-authoring");
  // The object is split between two text blocks, neither of which parses alone. They are joined
  // with a newline, which falls between two JSON tokens and so does no harm.
  auto got = h.Feed(
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"{\"quarvelCatalogAuthoring\":true,\"kind\":\"skill\","},{"type":"text","text":"\"skill\":{\"name\":\" s \",\"prompt\":\"p\"}}"}]}})");
  ASSERT_FALSE(got.empty());
  // One more event follows the catalog result, so it stands last but one; its name " s " has been
  // trimmed.
  EXPECT_EQ(got[got.size() - 2],
            "catalog skill|s {src=catalog-authoring,engine=claude,exec=exec-9}");
  // Here the object is complete but the run's source is empty, which shows that the source opens
  // this path and not the text alone.
  Harness plain;
  auto none = plain.Feed(
      R"({"type":"result","result":"{\"quarvelCatalogAuthoring\":true,\"kind\":\"skill\",\"skill\":{\"name\":\"s\",\"prompt\":\"p\"}}"})");
  for (const auto& g : none) EXPECT_FALSE(g.starts_with("catalog")) << g;
}

// Garbage, invalid UTF-8, truncated lines and a line over the cap: the Part's events, never a
// crash; the reader goes on after every bad line until the cap ends it with an error.
TEST_F(ClaudeStreamReaderTest, BadInputAndEndOfStream) {
  // The bad lines share one reader, so each expected entry after the first also proves that
  // reading went on.
  Harness h;
  std::string text = "\x01\x02 garbage \xff\xfe\n";
  text += R"({"type":"assistant","message":{"content":[{"type":"text","text":"bad )"
          "\xff"
          R"( utf8"}]}})"
          "\n";
  text += R"({"type":"assistant","message":{"content":[{"type":"te)"
          "\n";  // truncated
  // One byte over the limit is enough: 16777217 against 16777216.
  text += std::string(runnerMaxLineBytes + 1, '{') + "\n";
  text += R"({"type":"result","result":"never read"})"
          "\n";
  auto got = h.Feed(text, 4096);
  // Each invalid byte becomes its own U+FFFD (EF BF BD), so \xff\xfe gives two. The truncated line
  // is logged although it starts like a stream object, because suppression needs a line that
  // parses as one.
  V want = {
      "phase engine_ready|engine|",
      "log stdout|stdout|\x01\x02 garbage \xEF\xBF\xBD\xEF\xBF\xBD",
      "agent THINKING|思考中",
      "log stdout|stdout|bad \xEF\xBF\xBD utf8 {src=claude/assistant,engine=claude}",
      R"(log stdout|stdout|{"type":"assistant","message":{"content":[{"type":"te)",
      "error read claude stream: line too long: exceeded 16777216 bytes",
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(Logged("claude stream json parse failed: sessionID=s1 reason=json_unmarshal_failed"));
  EXPECT_TRUE(Logged("[WARN][pty] claude stream reader failed: sessionID=s1 err=line too long"));

  // A context that ends stops the reader at the next line.
  Harness c;
  // Cancelled before reading starts, so even the engine_ready phase is not sent for the waiting
  // line.
  auto [ctx, cancel] = util::WithCancel(util::Background());
  cancel();
  platform::StringReader r("{\"type\":\"system\"}\n");
  c.reader->Read(ctx, r);
  EXPECT_TRUE(c.events.Events().empty());
  EXPECT_TRUE(Logged("claude stream reader stopped by context cancel: sessionID=s1"));
}

TEST(ClaudeStreamHelpers, RawLineSuppression) {
  struct Case {
    std::string line;
    bool suppressed;
  };
  // Only the presence of a known key counts, not the type of its value: {"session_id":[]} is
  // suppressed just like a well-formed line.
  const Case cases[] = {
      {"  ", true},
      {R"({"type":1})", true},
      {R"( {"session_id":[]} )", true},
      {R"({"message":5})", true},
      {R"({"tool_use_result":1})", true},
      {R"({"x":1})", false},
      {"[1]", false},
      {"{bad", false},
      {"plain", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shouldSuppressClaudeRawLine(c.line), c.suppressed) << c.line;
  // The member comes back as the exact slice of the line, with its inner space and the 2.50
  // intact.
  EXPECT_EQ(
      findRawJSONMember(R"({"request":{"input":{"a": [1, 2.50]},"x":1}})", {"request", "input"}),
      R"({"a": [1, 2.50]})");
  EXPECT_EQ(findRawJSONMember(R"({"req\u0075est":{"input":1},"request":{"input":"last"}})",
                              {"request", "input"}),
            R"("last")");
  // A missing member and a line that is not an object both give the empty string, whereas a JSON
  // null would give "null".
  EXPECT_EQ(findRawJSONMember(R"({"request":{}})", {"request", "input"}), "");
  EXPECT_EQ(findRawJSONMember("[1]", {"request"}), "");
}

}  // namespace
}  // namespace quarvel::engine
