/*
 * Feeds hand-written JSON lines to the rollout replay and the history reader, from memory or from
 * temporary files, and checks what comes out. Small builders wrap payloads into envelopes, and
 * describe() flattens each row into one string so that a table can list whole expected rows. The
 * later tests cover the line bounds, the prompt rules, the timestamps and a cut inside a UTF-8
 * character.
 */
#include "data/codexsync/rollout.h"

#include <cstdio>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "platform/line_reader.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace quarvel::data::codexsync {
namespace {

using quarvel::testing::TempDir;

// One row as one line: kind|label|message|timestamp|execution id|context type,status,id,tool,cmd.
std::string describe(const SnapshotLogEntry& r) {
  // A row without context ends right after the execution id, so expected chat rows close with a
  // bare "|".
  std::string s = r.Kind + "|" + r.Label + "|" + r.Message + "|" + r.Timestamp + "|" + r.ExecutionID;
  if (r.Context) {
    const auto& c = *r.Context;
    s += "|" + c.Type + "," + c.Status + "," + c.ID + "," + c.Tool + "," + c.Command;
    // The context should repeat the row's message and time. A note is added only when it does not,
    // which keeps expected strings short yet still makes the comparison fail.
    if (c.Message != r.Message || c.Timestamp != r.Timestamp || c.Source != "codex-native") {
      s += "|context does not echo the row";
    }
  }
  if (r.Text != r.Message) s += "|text differs";
  return s;
}

std::vector<std::string> describeAll(const std::vector<SnapshotLogEntry>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(describe(r));
  return out;
}

// Each line gets a line feed, the last one included.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// The same second with and without its fraction; .900 would show up as second 06 if times were
// rounded instead of cut.
constexpr const char* T0 = "2026-01-02T03:04:05.900Z";
constexpr const char* T0s = "2026-01-02T03:04:05Z";

// The payload is pasted in as raw JSON, so a case can give a member the wrong type on purpose. The
// time is not escaped either.
std::string ev(const std::string& payload, const char* ts = T0) {
  return std::string("{\"timestamp\":\"") + ts + "\",\"type\":\"event_msg\",\"payload\":" +
         payload + "}";
}
std::string item(const std::string& payload, const char* ts = T0) {
  return std::string("{\"timestamp\":\"") + ts + "\",\"type\":\"response_item\",\"payload\":" +
         payload + "}";
}
std::string userItem(const std::string& text, const char* ts = T0) {
  // The text is serialised rather than pasted because some cases contain line feeds, which must be
  // escaped to keep the item on one line.
  return item(R"({"type":"message","role":"user","content":[{"type":"input_text","text":)" +
                  boost::json::serialize(boost::json::value(text)) + "}]}",
              ts);
}

// The defaults for state and lifecycle are what a replay ends with when no task is open, so only a
// case with an open task sets them.
struct ReplayCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<std::string> rows;
  std::string state = "IDLE";
  std::string lifecycle = "resumable";
};

TEST(RolloutReplay, RowsStateAndLifecycle) {
  // One output exactly at the limit and one a byte over it, to pin both sides of the comparison.
  const std::string big16384(16384, 'a');
  const std::string big16385(16385, 'b');
  // Some cases need tracing. In the first, 05.900 and 05.100 fall into one second and give one
  // row, while 06 gives another. In the output case four lines give three rows: the first "c" has
  // the same message as "b" in the same second and is dropped, but the one at 06 stays and keeps
  // its own status "done". In the patch case "add z.txt" precedes "update a.txt" because whole
  // lines are sorted.
  const std::vector<ReplayCase> cases = {
      {"same text in the same second once, a second later twice",
       {ev(R"({"type":"user_message","message":"fix it"})"), userItem(" fix it ", "2026-01-02T03:04:05.100Z"),
        userItem("fix it", "2026-01-02T03:04:06Z")},
       {"user|历史输入|fix it|2026-01-02T03:04:05Z|", "user|历史输入|fix it|2026-01-02T03:04:06Z|"}},
      {"an open task ends thinking",
       {ev(R"({"type":"task_started","turn_id":"t1"})")},
       {std::string("system|Codex|Codex 开始执行任务|") + T0s + "|t1|codex_task,started,t1,,"},
       "THINKING",
       "active"},
      {"an aborted turn after a start ends idle",
       {ev(R"({"type":"task_started","turn_id":"t1"})"),
        ev(R"({"type":"turn_aborted","turn_id":"t1"})", "2026-01-02T03:04:07Z"),
        ev(R"({"type":"task_complete","turn_id":"t2","last_agent_message":"x"})", "2026-01-02T03:04:08Z")},
       {std::string("system|Codex|Codex 开始执行任务|") + T0s + "|t1|codex_task,started,t1,,",
        "system|Codex|Codex 任务已中止|2026-01-02T03:04:07Z|t1|codex_task,aborted,t1,,",
        "system|Codex|Codex 任务已完成|2026-01-02T03:04:08Z|t2|codex_task,completed,t2,,"}},
      {"configuration lines and model names are no prompts",
       {userItem("--config model=x"), userItem("codex --model gpt-5"), userItem("codex fast-high"),
        ev(R"({"type":"user_message","message":"model_reasoning_effort=high"})"),
        userItem("codex please explain")},
       {std::string("user|历史输入|codex please explain|") + T0s + "|"}},
      {"Codex's own environment block is no prompt",
       {userItem("<environment_context>\n  <cwd>/p</cwd>\n</environment_context>"),
        item(R"({"type":"message","role":"assistant","content":[{"text":" a "},{"text":""},{"text":"b"}]})"),
        item(R"({"type":"message","role":"developer","content":[{"text":"rules"}]})")},
       {std::string("markdown||a\nb|") + T0s + "|"}},
      {"a tool output takes the name of its call",
       {item(R"({"type":"function_call","name":"shell","call_id":" c1 ","arguments":" ls "})"),
        item(R"({"type":"function_call_output","call_id":"c1","output":"ok"})"),
        item(R"({"type":"custom_tool_call_output","call_id":"c9","output":"lost"})"),
        item(R"({"type":"custom_tool_call","call_id":"c2","input":"patch","status":"completed"})")},
       {std::string("system|Codex|Codex 调用工具：shell\n\nls|") + T0s + "|c1|codex_tool_call,,c1,shell,ls",
        std::string("system|Codex|Codex 工具输出\n\nok|") + T0s + "|c1|codex_tool_output,,c1,shell,",
        std::string("system|Codex|Codex 工具输出\n\nlost|") + T0s + "|c9|codex_tool_output,,c9,,",
        std::string("system|Codex|Codex 调用工具：custom_tool_call\n\npatch|") + T0s +
            "|c2|codex_tool_call,completed,c2,custom_tool_call,patch"}},
      {"outputs of 16384 and 16385 bytes",
       {item(R"({"type":"function_call_output","call_id":"a","output":")" + big16384 + "\"}"),
        item(R"({"type":"function_call_output","call_id":"b","output":")" + big16385 + "\"}"),
        item(R"({"type":"function_call_output","call_id":"c","status":"done","output":")" + big16385 + "\"}"),
        item(R"({"type":"function_call_output","call_id":"c","status":"done","output":")" + big16385 + "\"}", "2026-01-02T03:04:06Z")},
       {std::string("system|Codex|Codex 工具输出\n\n") + big16384 + "|" + T0s + "|a|codex_tool_output,,a,,",
        std::string("system|Codex|Codex 工具输出已折叠：原始输出 16385 bytes，显示前 16384 bytes。\n\n") +
            big16385.substr(0, 16384) + "|" + T0s + "|b|codex_tool_output,truncated,b,,",
        std::string("system|Codex|Codex 工具输出已折叠：原始输出 16385 bytes，显示前 16384 bytes。\n\n") +
            big16385.substr(0, 16384) + "|2026-01-02T03:04:06Z|c|codex_tool_output,done,c,,"}},
      {"patch lines sorted as whole lines",
       {ev(R"({"type":"patch_apply_end","call_id":"p1","stdout":" done ","stderr":"","changes":{"a.txt":{"type":"update"},"z.txt":{"type":"add"}}})"),
        ev(R"({"type":"patch_apply_end","call_id":"p2","success":false,"stderr":"boom"})"),
        ev(R"({"type":"patch_apply_end","call_id":"p3","success":true})")},
       {std::string("system|Codex|Codex 应用补丁：unknown\nadd z.txt\nupdate a.txt\n\ndone|") + T0s +
            "|p1|codex_patch,unknown,p1,apply_patch,",
        std::string("system|Codex|Codex 应用补丁：failed\n\nboom|") + T0s + "|p2|codex_patch,failed,p2,apply_patch,",
        std::string("system|Codex|Codex 应用补丁：success|") + T0s + "|p3|codex_patch,success,p3,apply_patch,"}},
      {"a key of another JSON type skips the whole line; null is absent",
       {item(R"({"type":"function_call_output","call_id":"o","output":{"text":"x"}})"),
        ev(R"({"type":"agent_message","message":"kept","turn_id":null})"),
        ev(R"({"type":"agent_message","message":"gone","turn_id":7})"),
        ev(R"({"type":"patch_apply_end","success":"yes"})"),
        item(R"({"type":"message","role":"assistant","content":["plain"]})"),
        "{\"timestamp\":5,\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\",\"message\":\"t\"}}",
        "{\"type\":\"event_msg\"}", "not json", "[1,2]",
        item(R"({"type":"message","role":"assistant","content":null})")},
       {std::string("markdown||kept|") + T0s + "|"}},
      {"a time that is no RFC 3339 time stays as text",
       {ev(R"({"type":"agent_message","message":"m"})", " yesterday ")},
       {"markdown||m|yesterday|"}},
  };
  for (const auto& c : cases) {
    auto got = replayRolloutText(joinLines(c.lines));
    // Stops the whole test, since got holds no snapshot to look at after a failure.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    const auto rows = describeAll(got->LogEntries);
    EXPECT_EQ(rows.size(), c.rows.size()) << c.name;
    // Runs to the shorter length, so a wrong row count is reported above without reading past the
    // end here.
    for (size_t i = 0; i < std::min(rows.size(), c.rows.size()); i++) {
      // Compares with == and prints at most 300 bytes of each side, because some rows hold more
      // than 16384 bytes.
      EXPECT_TRUE(rows[i] == c.rows[i]) << c.name << " row " << i << ":\n  got  " << rows[i].substr(0, 300)
                                        << "\n  want " << c.rows[i].substr(0, 300);
    }
    EXPECT_EQ(got->ControllerState, c.state) << c.name;
    EXPECT_EQ(got->ClaudeLifecycle, c.lifecycle) << c.name;
  }
}

TEST(RolloutReplay, LineWithoutTimeGetsTheTimeOfReading) {
  // Taken before the replay, so it is a lower bound for the time the replay reads.
  const util::Time before = util::Time::FromSystem(std::chrono::system_clock::now());
  auto got = replayRolloutText(R"({"type":"event_msg","payload":{"type":"agent_message","message":"m"}})");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->LogEntries.size(), 1u);
  auto t = util::Time::ParseRFC3339(got->LogEntries[0].Timestamp);
  ASSERT_TRUE(t) << got->LogEntries[0].Timestamp;
  // Compared in whole seconds because the row's time has lost its fraction. The upper bound of 60
  // seconds leaves room for a slow machine.
  EXPECT_GE(t->UnixSeconds(), before.UnixSeconds());
  EXPECT_LE(t->UnixSeconds(), before.UnixSeconds() + 60);
}

TEST(RolloutReplay, CapturedCodexRollout) {
  // The folder comes from a macro that the build has to define.
  auto got = loadRollout(std::string(QUARVEL_CODEXSYNC_TESTDATA) + "/codex-stdio.rollout.jsonl");
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> users, replies;
  for (const auto& r : got->LogEntries) {
    if (r.Kind == "user") users.push_back(r.Message);
    if (r.Kind == "markdown") replies.push_back(r.Message.substr(0, 21));
  }
  // Comparing the whole vector pins the number and order of the prompts, so a repeated or injected
  // one would fail here.
  EXPECT_EQ(users, (std::vector<std::string>{"hello", "run a shell command", "please write a file"}));
  EXPECT_EQ(replies.size(), 5u);
  EXPECT_EQ(got->ControllerState, "IDLE");
  EXPECT_EQ(got->ClaudeLifecycle, "resumable");
  // Task, patch and tool rows are passed over, so this is the last row with text outside those
  // types.
  EXPECT_EQ(latestMeaningfulNativeLogText(got->LogEntries), "Tool finished: patch rejected by user");
}

// The line bounds count the line feed: a line of exactly the bound reads, one byte more fails.
TEST(RolloutReplay, LineBounds) {
  TempDir dir;
  auto lineOf = [](size_t total) {  // a JSON line of total bytes, its line feed included
    // The size of a line with an empty message, plus one for the line feed. Filling with total -
    // base bytes gives exactly total: a total of base + 5 needs five x's.
    const size_t base = ev(R"({"type":"agent_message","message":""})").size() + 1;
    return ev(R"({"type":"agent_message","message":")" + std::string(total - base, 'x') + "\"}") + "\n";
  };
  // Checks the helper itself, since the bound cases mean something only if the size is exact to
  // the byte.
  ASSERT_EQ(lineOf(kRolloutMaxLine).size(), kRolloutMaxLine);
  // The second line has no line feed; the two rows expected below show that it is read as well and
  // that the long line does not disturb it.
  const std::string ok = dir.Write("ok.jsonl", lineOf(kRolloutMaxLine) + ev(R"({"type":"agent_message","message":"after"})"));
  auto got = loadRollout(ok);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->LogEntries.size(), 2u);

  // A good line stands before the long one, to show that the whole call fails instead of returning
  // the rows read so far.
  const std::string over = dir.Write("over.jsonl", ev(R"({"type":"task_started"})") + "\n" + lineOf(kRolloutMaxLine + 1));
  auto failed = loadRollout(over);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("scan codex rollout failed: line too long")) << failed.error().Message();

  // The blanks around the path check that it is trimmed before it is opened.
  auto missing = loadRollout("  " + dir.File("none.jsonl") + " ");
  ASSERT_TRUE(missing);
  // A blank state, not IDLE, marks that nothing was replayed.
  EXPECT_EQ(missing->ControllerState, "");
  EXPECT_TRUE(missing->LogEntries.empty());
  auto blank = loadRollout("   ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->ClaudeLifecycle, "");
  // Both outcomes are accepted, but a success must bring no rows and a failure must come from the
  // open or the scan.
  auto folder = loadRollout(dir.path());
  if (folder) {  // reading a folder fails on read, not on open, on some systems
    EXPECT_TRUE(folder->LogEntries.empty());
  } else {
    EXPECT_TRUE(folder.error().Message().starts_with("scan codex rollout failed") ||
                folder.error().Message().starts_with("open codex rollout failed"));
  }
}

TEST(HistoryReader, PromptsOfOneThread) {
  TempDir dir;
  // Three of these ten lines survive. " t1 " matches once trimmed, a null ts counts as 0, and the
  // line ending in a carriage return still reads. The others fall out for another session, a ts
  // that is a fraction, an exponent or a string, a blank text, a text that is a number, or no JSON
  // at all.
  const std::string path = dir.Write(
      "history.jsonl",
      joinLines({R"({"session_id":" t1 ","ts":1700000000,"text":"  first  "})",
                 R"({"session_id":"t2","ts":1700000001,"text":"other thread"})",
                 R"({"session_id":"t1","ts":1.5,"text":"fraction"})",
                 R"({"session_id":"t1","ts":1e3,"text":"exponent"})",
                 R"({"session_id":"t1","ts":"1700000002","text":"string ts"})",
                 R"({"session_id":"t1","ts":null,"text":"null ts"})",
                 R"({"session_id":"t1","ts":1700000003,"text":"   "})",
                 R"({"session_id":"t1","ts":1700000004,"text":7})", "garbage",
                 "{\"session_id\":\"t1\",\"ts\":1700000005,\"text\":\"crlf\"}\r"}));
  // The id asked for has a trailing blank, so both sides of the comparison need trimming.
  auto got = loadHistoryForSession(path, "t1 ");
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> texts;
  // Text and seconds are joined so that one comparison covers both, in file order.
  for (const auto& p : *got) texts.push_back(p.Text + "@" + std::to_string(p.Timestamp.UnixSeconds()));
  EXPECT_EQ(texts, (std::vector<std::string>{"first@1700000000", "null ts@0", "crlf@1700000005"}));

  // A blank id gives no prompts even though the file exists and has lines.
  auto blank = loadHistoryForSession(path, "  ");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
  auto missing = loadHistoryForSession(dir.File("none"), "t1");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

TEST(HistoryReader, LineBounds) {
  TempDir dir;
  auto lineOf = [](size_t total) {
    const std::string head = R"({"session_id":"t","ts":1,"text":")";
    // The 3 stands for the closing quote, the brace and the line feed, so the result is exactly
    // total bytes long.
    return head + std::string(total - head.size() - 3, 'x') + "\"}\n";
  };
  ASSERT_EQ(lineOf(kHistoryMaxLine).size(), kHistoryMaxLine);
  auto ok = loadHistoryForSession(dir.Write("ok", lineOf(kHistoryMaxLine)), "t");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->size(), 1u);
  // The first line is within the bound, yet its prompt is not returned: one line too long fails
  // the whole read.
  auto over = loadHistoryForSession(dir.Write("over", lineOf(kHistoryMaxLine) + lineOf(kHistoryMaxLine + 1)), "t");
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Message().starts_with("scan codex history failed: line too long"));
  // The cause can still be recognised after the message has been wrapped.
  EXPECT_TRUE(over.error().Is(platform::kErrLineTooLong));
}

TEST(MeaningfulText, Rules) {
  // Many entries sit right beside a rule's edge: "--config model=o3" is refused but "--configx"
  // passes, and "codex gpt-5" in any case is refused while "codexgpt-5" and "fix gpt-5 config"
  // pass, since the rule needs the word codex followed by a space at the start.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"", false}, {"   ", false}, {"Session", false}, {"new session", false},
      {"command started", false}, {"Command Finished", false}, {"command finished exit 0", false},
      {"command finishedx", true}, {"--config model=o3", false}, {"--configx", true},
      {"model_reasoning_effort=high", false}, {"codex", true}, {"Codex gpt-5", false},
      {"codex claude-sonnet", false}, {"codex opus", false}, {"codex run -high", false},
      {"codex run -medium", false}, {"codex x-low", false}, {"codex fix the tests", true},
      {"codexgpt-5", true}, {"fix gpt-5 config", true}, {"  hello  ", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(isMeaningfulPromptText(text), want) << text;
}

TEST(MeaningfulText, LatestHelpers) {
  // The two newest entries are refused, one as a configuration line and one as a status word, so
  // the walk from the end has to reach the first.
  std::vector<NativePrompt> prompts = {{"real one", {}}, {"--config a", {}}, {"session", {}}};
  EXPECT_EQ(latestMeaningfulPrompt(prompts), "real one");
  EXPECT_EQ(latestMeaningfulPrompt({}), "");

  // Three operational rows follow the reply: the completed task, the call and its output. All of
  // them must be skipped to find it.
  auto replay = replayRolloutText(joinLines(
      {userItem("question"), ev(R"({"type":"agent_message","message":" the answer "})"),
       ev(R"({"type":"task_complete","turn_id":"t"})"),
       item(R"({"type":"function_call","name":"shell","call_id":"c","arguments":"ls"})"),
       item(R"({"type":"function_call_output","call_id":"c","output":"x"})")}));
  ASSERT_TRUE(replay);
  EXPECT_EQ(latestMeaningfulNativeLogText(replay->LogEntries), "the answer");

  SnapshotLogEntry configUser;
  configUser.Kind = "user";
  // Only Message is set here and in the next row, so the lookup has to fall back from the empty
  // Text.
  configUser.Message = "--config x";
  SnapshotLogEntry foreignSystem;
  foreignSystem.Kind = "system";
  foreignSystem.Message = "note";
  foreignSystem.Context.emplace();
  // The type is on the operational list but the source is not Codex's, so this row must still
  // count as text.
  foreignSystem.Context->Type = "codex_task";
  foreignSystem.Context->Source = "other";
  // The user row is last but is a configuration line, so the search goes one row further back.
  EXPECT_EQ(latestMeaningfulNativeLogText({foreignSystem, configUser}), "note");
  EXPECT_FALSE(isNativeOperationalLogEntry(foreignSystem));
  // The last replayed row is the tool output.
  EXPECT_TRUE(isNativeOperationalLogEntry(replay->LogEntries.back()));

  EXPECT_EQ(firstNonEmpty({"", "  ", " b ", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({" "}), "");
  // One nanosecond short of the next second: the expected time stays at second 0 because fractions
  // are cut.
  auto rows = buildPromptLogEntries({{"p", util::Time::Unix(0, 999999999)}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(describe(rows[0]), "user|历史输入|p|1970-01-01T00:00:00Z|");
}

TEST(RolloutTimestamp, Normalised) {
  // The fraction shows that the fallback time is cut to the second as well: both blank inputs give
  // 22:13:20.
  const util::Time now = util::Time::Unix(1700000000, 999000000);
  // The +02:00 case moves from 03:04:05 to 01:04:05 in UTC, and text that is no time comes back
  // trimmed but otherwise unchanged.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"2026-01-02T03:04:05.999Z", "2026-01-02T03:04:05Z"},
      {" 2026-01-02T03:04:05+02:00 ", "2026-01-02T01:04:05Z"},
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
      {"", "2023-11-14T22:13:20Z"},
      {"  ", "2023-11-14T22:13:20Z"},
      {" not a time ", "not a time"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeRolloutTimestamp(in, now), want) << in;
}

// An output cut at 16384 bytes may end inside a character; the row must still be saved and read
// back as valid JSON, the broken character written as U+FFFD.
TEST(RolloutReplay, CutInsideACharacterStaysValidJSON) {
  // 16386 bytes in all without a line feed, so the cut falls at 16384 and keeps only the first of
  // the character's three bytes.
  const std::string output = std::string(16383, 'a') + "\xE2\x82\xAC";  // "€" after 16383 bytes
  auto got = replayRolloutText(
      item(R"({"type":"function_call_output","call_id":"u","output":")" + output + "\"}"));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->LogEntries.size(), 1u);
  const std::string encoded = util::json::Encode(got->LogEntries[0]);
  auto back = util::json::Decode<SnapshotLogEntry>(encoded);
  ASSERT_TRUE(back) << back.error().Message();
  // EF BF BD is U+FFFD in UTF-8, so the lone byte has been replaced and the 16383 bytes before it
  // are intact.
  EXPECT_TRUE(back->Message.ends_with(std::string(16383, 'a') + "\xEF\xBF\xBD"));
  // Looks for the leftover byte directly before a closing quote, where it would stand if it had
  // been written out raw.
  EXPECT_EQ(encoded.find("\xE2\""), std::string::npos);
  // parse() throws on invalid input, so a bad byte would fail the test here, before the last
  // check.
  auto strict = boost::json::parse(encoded);  // strict UTF-8 parser
  EXPECT_TRUE(strict.is_object());
}

}  // namespace
}  // namespace quarvel::data::codexsync
