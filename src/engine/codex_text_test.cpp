/*
 * Pins down the exact results of the Codex text rules, the JSON-RPC line codec, the model
 * catalogue mapping and two terminal text helpers, by passing literal inputs and comparing whole
 * outputs. No session or child process is started. The functions under test keep no state between
 * calls, so the chunking tests go through a small helper that carries the buffer and the flushed
 * text from call to call. JSON inputs are parsed from raw strings, and expected JSON is compared
 * either as values or as exact text where key order matters.
 */
#include "engine/codex_text.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "engine/codex_models.h"
#include "engine/codex_rpc.h"
#include "engine/pty_helpers.h"

namespace quarvel::engine {
namespace {

namespace json = boost::json;

// Malformed text makes the parser throw, so a mistyped literal ends the test with an exception
// instead of passing as a null value.
json::value J(std::string_view text) {
  return json::parse(text);
}

// Feeds deltas one at a time, as the session does, and returns the chunks that left.
std::vector<std::string> stream(const std::vector<std::string>& deltas, bool flushAtEnd,
                                std::string* left = nullptr) {
  // The drain function is stateless, so its caller owns both strings: what has not left yet, and
  // what has left since the last full flush.
  std::string buffer, lastFlushed;
  std::vector<std::string> out;
  auto drain = [&](bool all) {
    auto r = codexDrainAssistantChunks(buffer, lastFlushed, all);
    // Each chunk joins lastFlushed before the next call, since the next decision measures growth
    // against that text.
    for (const auto& c : r.chunks) {
      lastFlushed += c;
      out.push_back(c);
    }
    // A full flush ends the message, so the next text is measured from an empty base again.
    if (all) lastFlushed.clear();
    // The remainder replaces the buffer. Appending it would send the same text twice.
    buffer = r.remaining;
  };
  // Draining after each delta matters: the same text split differently can leave in different
  // chunks.
  for (const auto& d : deltas) {
    buffer += d;
    drain(false);
  }
  if (flushAtEnd) drain(true);
  if (left) *left = buffer;
  return out;
}

TEST(CodexAssistantChunks, LeaveOnLinesLengthBoundariesAndFlush) {
  std::string left;
  // Five characters are below the minimum of eight and do not end on a boundary, so they wait.
  EXPECT_TRUE(stream({"abc", "de"}, false, &left).empty());
  EXPECT_EQ(left, "abcde");
  // Seven characters are still too few, but the closing full stop is a boundary and sends them.
  EXPECT_EQ(stream({"abc", "de", "f."}, false), std::vector<std::string>{"abcdef."});
  // A complete line leaves at once whatever its length, while the tail "def" is judged on its own
  // and stays.
  EXPECT_EQ(stream({"abc\ndef"}, false, &left), std::vector<std::string>{"abc\n"});
  EXPECT_EQ(left, "def");
  // Eight is a minimum and not a chunk size: ten characters that arrive together leave together.
  EXPECT_EQ(stream({"abcdefghij"}, false), std::vector<std::string>{"abcdefghij"});
  std::vector<std::string> letters;
  // Seventeen single letters give a chunk at the 8th and at the 16th delta, and the 17th letter
  // stays behind until a flush.
  for (char c : std::string("abcdefghijklmnopq")) letters.emplace_back(1, c);
  EXPECT_EQ(stream(letters, false, &left), (std::vector<std::string>{"abcdefgh", "ijklmnop"}));
  EXPECT_EQ(left, "q");
  EXPECT_EQ(stream(letters, true), (std::vector<std::string>{"abcdefgh", "ijklmnop", "q"}));
  // Blank deltas send nothing, and a blank tail is dropped by the final flush.
  EXPECT_TRUE(stream({"  ", "\n", " \t"}, true, &left).empty());
  EXPECT_EQ(left, "");
  // Blank lines are dropped; a line keeps its line feed.
  EXPECT_EQ(stream({"one\n\n  \ntwo\n"}, false), (std::vector<std::string>{"one\n", "two\n"}));
  // Characters, not bytes, count: seven Chinese characters stay, the full stop sends them.
  EXPECT_TRUE(stream({"你好你好你好你"}, false).empty());
  EXPECT_EQ(stream({"你好你好你好你", "。"}, false), std::vector<std::string>{"你好你好你好你。"});
  // After a first chunk, a short delta waits until it reaches a boundary.
  EXPECT_EQ(stream({"Hello world ", "ab", "c,"}, false),
            (std::vector<std::string>{"Hello world ", "abc,"}));
}

// The second argument is the text already sent. Only what the full text adds after it is weighed,
// by length or by its ending.
TEST(CodexAssistantChunks, FlushDecision) {
  EXPECT_FALSE(shouldFlushCodexAssistantChunk("abc", ""));
  EXPECT_TRUE(shouldFlushCodexAssistantChunk("abcdefgh", ""));
  EXPECT_TRUE(shouldFlushCodexAssistantChunk("ab:", ""));
  EXPECT_TRUE(shouldFlushCodexAssistantChunk("xyz", "abc"));  // does not begin with the base
  // A space normally counts as a boundary, but growth that is only white space is not worth a
  // chunk.
  EXPECT_FALSE(shouldFlushCodexAssistantChunk("abc  ", "abc"));
  // The growth " de" is short and ends on a letter, so it waits. The question mark in the next
  // case releases it.
  EXPECT_FALSE(shouldFlushCodexAssistantChunk("abc de", "abc"));
  EXPECT_TRUE(shouldFlushCodexAssistantChunk("abc de?", "abc"));
  EXPECT_TRUE(shouldFlushCodexAssistantChunk("abc defghijk", "abc"));
}

TEST(CodexAssistantChunks, CompletedTextAgainstWhatWasSent) {
  // The ideographic space U+3000 is removed like the ASCII white space.
  EXPECT_EQ(codexAssistantDedupeText(" a b\n\tc\u3000d "), "abcd");
  // White space is skipped on both sides while matching, so the double space does not break the
  // match. The remainder keeps its own leading space, so it can be appended directly.
  EXPECT_EQ(trimCodexCompletedPrefix("Hello  world, and more", "Hello world,"), " and more");
  // An empty string means that everything was already sent, which differs from nullopt, where the
  // text does not continue what was sent.
  EXPECT_EQ(trimCodexCompletedPrefix("Hello world", "Hello world"), "");
  EXPECT_EQ(trimCodexCompletedPrefix("Goodbye", "Hello"), std::nullopt);
  // A completed text shorter than the sent one cannot contain it as a prefix.
  EXPECT_EQ(trimCodexCompletedPrefix("Hel", "Hello"), std::nullopt);
  // A blank sent text gives nullopt too, and not the whole text as remainder.
  EXPECT_EQ(trimCodexCompletedPrefix("anything", "   "), std::nullopt);
}

TEST(CodexLiveText, BoundaryAndPreview) {
  // Full-width Chinese punctuation counts as a boundary just like its ASCII counterpart.
  for (std::string_view s : {"a ", "a\t", "a!", "a)", "a,", "a.", "a:", "a;", "a>", "a?", "a]",
                             "a}", "好。", "好！", "好，", "好：", "好；", "好？"}) {
    EXPECT_TRUE(endsWithLiveTailBoundary(s)) << s;
  }
  // A line feed is not a tail boundary. The last sample is the Chinese full stop without its third
  // byte, so a character cut in the middle must not match.
  for (std::string_view s : {"", "a", "a\n", "a-", "好", "a\xE3\x80"}) {
    EXPECT_FALSE(endsWithLiveTailBoundary(s)) << s;
  }
  // The outer white space goes first, then inner line feeds and carriage returns become visible
  // two-character escapes, which keeps the preview on one line.
  EXPECT_EQ(ptyDebugPreview("  a\nb\rc  "), "a\\nb\\rc");
  EXPECT_EQ(ptyDebugPreview(" \n "), "");
  std::string longText(300, 'x');
  // Only text longer than 240 characters is cut and marked with an ellipsis. Exactly 240 pass
  // unchanged.
  EXPECT_EQ(ptyDebugPreview(longText), std::string(240, 'x') + "…");
  EXPECT_EQ(ptyDebugPreview(std::string(240, 'x')), std::string(240, 'x'));
}

TEST(CodexTokenUsage, WindowAndUsedCountSearchOrder) {
  // The used count comes from `last` before `total`, and is capped at the window: 1500 of 1000
  // reads as 1000. The window may sit at another level than the count. An unreadable count such as
  // "x" falls through to the next place, zero used is a valid answer, and a missing count or a
  // window of zero or less gives nothing.
  struct Row {
    std::string json;
    std::optional<protocol::ContextWindowUsage> want;
  } rows[] = {
      {R"({"modelContextWindow":1000,"last":{"totalTokens":1500}})", {{1000, 1000}}},
      {R"({"total":{"totalTokens":300,"modelContextWindow":900},"last":{"total_tokens":120}})",
       {{120, 900}}},
      {R"({"model_context_window":"2000","totalTokens":7.9})", {{7, 2000}}},
      {R"({"modelContextWindow":0,"last":{"totalTokens":1}})", std::nullopt},
      {R"({"modelContextWindow":-5,"last":{"totalTokens":1}})", std::nullopt},
      {R"({"modelContextWindow":100})", std::nullopt},
      {R"({"modelContextWindow":100,"last":{"totalTokens":0}})", {{0, 100}}},
      {R"({})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"({"last":{"modelContextWindow":50,"totalTokens":"x"},"total":{"totalTokens":10}})",
       {{10, 50}}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(codexContextWindowUsage(J(r.json)), r.want) << r.json;
  }
  // Fractions are cut towards zero and numeric strings are trimmed and read, while -1 stands for a
  // value that is not a number.
  json::value v = J(R"([5, 5.9, -5.9, " 42 ", "4x", true, null, 18446744073709551615])");
  const auto& a = v.get_array();
  EXPECT_EQ(intValue(&a[0]), 5);
  EXPECT_EQ(intValue(&a[1]), 5);
  EXPECT_EQ(intValue(&a[2]), -5);
  EXPECT_EQ(intValue(&a[3]), 42);
  EXPECT_EQ(intValue(&a[4]), -1);
  EXPECT_EQ(intValue(&a[5]), -1);
  EXPECT_EQ(intValue(&a[6]), -1);
  // An unsigned value above the signed range is held at the maximum instead of wrapping to a
  // negative number.
  EXPECT_EQ(intValue(&a[7]), INT64_MAX);
  // A null pointer is accepted, so the result of a failed key lookup can be passed on directly.
  EXPECT_EQ(intValue(nullptr), -1);
}

TEST(CodexItems, TextStepsHooksDiffsAndLanguages) {
  // A blank `text` does not win over a filled `message`, and the chosen text is trimmed.
  EXPECT_EQ(codexItemText(J(R"({"text":"  ","message":" hi "})")), "hi");
  // List entries may be plain strings or objects. An object without a known text key is skipped
  // and leaves no empty line.
  EXPECT_EQ(codexItemText(J(R"({"content":[{"text":"a"},{"x":1},"s",{"output_text":" b "}]})")),
            "a\nb");
  EXPECT_EQ(codexItemText(J(R"({"content":5})")), "");

  auto step = [](std::string_view item) { return codexItemStepSummary(J(item), "running"); };
  EXPECT_EQ(step(R"({"type":"commandExecution","command":" ls "})").label, "Running command");
  EXPECT_EQ(step(R"({"type":"commandExecution","command":" ls "})").target, "ls");
  // A command step without a command still gets a readable target.
  EXPECT_EQ(step(R"({"type":"commandExecution"})").target, "shell command");
  EXPECT_EQ(step(R"({"type":"fileChange"})").label, "Applying file changes");
  EXPECT_EQ(step(R"({"type":"mcpToolCall","tool":"t"})").target, "t");
  EXPECT_EQ(step(R"({"type":"dynamicToolCall","tool":"u"})").label, "Running tool call");
  EXPECT_EQ(step(R"({"type":"webSearch","query":"q"})").label, "Running web search");
  // Item types that are not steps give an empty label, which callers can test.
  EXPECT_EQ(step(R"({"type":"agentMessage"})").label, "");

  // A blank event name is replaced by the word "hook", and "done" reads as completed.
  EXPECT_EQ(codexHookStatusLabel(" ", "done"), "Hook completed: hook");
  EXPECT_EQ(codexHookStatusLabel("PreToolUse", "running"), "Running hook: PreToolUse");

  // The new path is taken, not the old one, and the carriage return before the line feed is not
  // part of it.
  EXPECT_EQ(codexDiffPath("diff --git a/src/old.ts b/src/new.ts\r\nindex 1..2\n"), "src/new.ts");
  // Without a git header the path comes from the "+++" line, with the "b/" prefix removed.
  EXPECT_EQ(codexDiffPath("--- a/x.py\n+++ b/x.py\n@@ -1 +1 @@\n"), "x.py");
  EXPECT_EQ(codexDiffPath("just text\n"), "");
  // TypeScript is reported as javascript, the extension is matched with its case, an unknown one
  // gives "text", and only a blank path gives an empty language.
  struct Lang {
    std::string path, lang;
  } langs[] = {{"a.go", "go"},         {"a.js", "javascript"},
               {"a.ts", "javascript"}, {"a.tsx", "javascript"},
               {"a.dart", "dart"},     {"a.py", "python"},
               {"a.md", "markdown"},   {"a.GO", "text"},
               {"Makefile", "text"},   {" ", ""}};
  for (const auto& l : langs) EXPECT_EQ(codexGuessLangFromPath(l.path), l.lang) << l.path;
}

TEST(CodexStderr, StructuredLinesOfCodexAndKnownNoiseAreDropped) {
  // The level does not matter: even an ERROR line is dropped when its target belongs to Codex.
  EXPECT_TRUE(codexShouldIgnoreStderr(
      "2026-12-15T20:53:24.158379Z ERROR codex_app_server: Codex could not find bubblewrap"));
  // The shape alone is not enough, so a structured line from another target is forwarded.
  EXPECT_FALSE(codexShouldIgnoreStderr("2026-12-15T20:53:24Z INFO other::target: started"));
  // The known phrases are matched without regard to case and anywhere in the line.
  EXPECT_TRUE(codexShouldIgnoreStderr("warning: Could Not Update PATH for you"));
  EXPECT_TRUE(codexShouldIgnoreStderr("Failed to record rollout items: disk"));
  EXPECT_TRUE(codexShouldIgnoreStderr("   "));
  EXPECT_FALSE(codexShouldIgnoreStderr("WARNING: proceeding, even though we could not create"));
}

TEST(CodexReasoning, KeysPartsAndState) {
  EXPECT_EQ(codexReasoningSummaryKey(" t ", " i "), "codex-reasoning:t:i");
  // A blank turn is left out together with its separator, so the key has no empty segment.
  EXPECT_EQ(codexReasoningSummaryKey("", "i"), "codex-reasoning:i");
  EXPECT_EQ(
      codexReasoningSummaryText(J(R"({"summary":[" a ",{"text":"b"},{"x":1},{"summary":"c"}]})")),
      "a\n\nb\n\nc");
  EXPECT_EQ(codexReasoningSummaryText(J(R"({"summary":{"content":" only "}})")), "only");
  EXPECT_EQ(codexReasoningSummaryText(J(R"({"summary":7})")), "");

  codexReasoningSummaryState s;
  // Writing to index 2 of an empty state creates three parts. The two blank ones are held in the
  // list but left out of the content.
  ASSERT_TRUE(s.appendDelta(2, "third"));
  EXPECT_EQ(s.parts.size(), 3u);
  EXPECT_EQ(s.content(), "third");
  // A negative index is treated as 0. The stored part keeps its spaces, and trimming happens in
  // the content.
  ASSERT_TRUE(s.appendDelta(-4, " first "));
  EXPECT_EQ(s.content(), "first\n\nthird");
  // The refusal comes before the list grows, so an oversized index leaves the three parts as they
  // were.
  EXPECT_FALSE(s.ensurePart(codexMaxReasoningSummaryIndex + 1));
  EXPECT_EQ(s.parts.size(), 3u);
  // The completed summary replaces the streamed parts. Line endings are unified first, and a run
  // of blank lines separates parts only once.
  s.setCompletedSummary("x\r\n\r\n\r\ny\n\n  \n\nz");
  EXPECT_EQ(s.parts, (std::vector<std::string>{"x", "y", "z"}));
}

TEST(CodexApprovals, PromptTextsAndAnswers) {
  // With both texts the reason leads and the command follows under its own label. With one of them
  // blank the wording changes, and no empty label is left.
  EXPECT_EQ(codexCommandApprovalPrompt(" why ", " ls "), "why\n\n命令：ls");
  EXPECT_EQ(codexCommandApprovalPrompt("", "ls"), "Codex 请求执行命令：\nls");
  EXPECT_EQ(codexCommandApprovalPrompt("why", " "), "why");
  EXPECT_EQ(codexCommandApprovalPrompt("", ""), "Codex 请求执行命令");
  EXPECT_EQ(codexFileApprovalPrompt(" "), "Codex 请求修改文件");
  EXPECT_EQ(codexFileApprovalPrompt(" r "), "r");
  EXPECT_EQ(codexPermissionsApprovalPrompt(""), "Codex 请求额外权限");

  // Deny is checked before the mode, so auto mode cannot turn a refusal into an acceptance.
  EXPECT_EQ(codexApprovalDecision("auto", "deny"), "decline");
  EXPECT_EQ(codexApprovalDecision(" auto ", "approve"), "acceptForSession");
  EXPECT_EQ(codexApprovalDecision("default", "approve"), "accept");
  // Only auto widens an approval to the whole session. Other modes accept this one request.
  EXPECT_EQ(codexApprovalDecision("bypassPermissions", "approve"), "accept");

  auto requested = std::optional<json::value>(J(R"({"network":{"enabled":true}})"));
  EXPECT_EQ(codexPermissionsApprovalResult("default", "deny", requested),
            J(R"({"permissions":{},"scope":"turn"})"));
  // The scope follows the mode even when nothing is granted.
  EXPECT_EQ(codexPermissionsApprovalResult("auto", "deny", requested),
            J(R"({"permissions":{},"scope":"session"})"));
  EXPECT_EQ(codexPermissionsApprovalResult("default", "approve", requested),
            J(R"({"permissions":{"network":{"enabled":true}},"scope":"turn"})"));
  EXPECT_EQ(codexPermissionsApprovalResult("default", "approve", std::nullopt),
            J(R"({"permissions":{},"scope":"turn"})"));
  // Only an object is passed back as granted permissions, so an array counts as no grant.
  EXPECT_EQ(codexPermissionsApprovalResult("default", "approve", J("[1]")),
            J(R"({"permissions":{},"scope":"turn"})"));
}

TEST(CodexRPC, LinesBothWays) {
  auto m = decodeCodexRPCMessage(R"({"id":7,"method":"x","params":{"b":1,"a":[{"d":1,"c":2}]}})");
  ASSERT_TRUE(m);
  // The id is held as raw JSON text: 7 stays `7`, and a string keeps its quotes. An answer can
  // therefore repeat the id with its original type.
  EXPECT_EQ(m->id, "7");
  EXPECT_EQ(m->method, "x");
  // A field of the wrong type fails the whole message instead of being skipped.
  m = decodeCodexRPCMessage(R"({"jsonrpc":5})");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(),
            "json: cannot unmarshal number into field \"jsonrpc\" of type string");
  EXPECT_FALSE(decodeCodexRPCMessage("[1]"));
  EXPECT_FALSE(decodeCodexRPCMessage("not json"));
  // Keys are matched without regard to case, and a null result still counts as present, which
  // separates it from a message without a result.
  m = decodeCodexRPCMessage(R"({"ID":"abc","Result":null,"error":{"code":-32601,"message":"m"}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, "\"abc\"");
  EXPECT_TRUE(m->result.has_value());
  ASSERT_TRUE(m->error);
  EXPECT_EQ(m->error->code, -32601);

  codexRPCMessage out;
  out.jsonrpc = "2.0";
  out.id = "12";
  out.method = "turn/start";
  out.params = J(R"({"threadId":"t","input":[{"type":"text","text":"hi","text_elements":[]}]})");
  // Parameter keys are written sorted at each depth, so `input` comes before `threadId` although
  // it was set later. Unset fields are not written.
  EXPECT_EQ(
      encodeCodexRPCMessage(out),
      R"({"jsonrpc":"2.0","id":12,"method":"turn/start","params":{"input":[{"text":"hi","text_elements":[],"type":"text"}],"threadId":"t"}})");
  codexRPCMessage answer;
  answer.id = "\"s-1\"";
  answer.result = J(R"({"decision":"accept"})");
  EXPECT_EQ(encodeCodexRPCMessage(answer), R"({"id":"s-1","result":{"decision":"accept"}})");
}

// Keys that are not UTF-8 are read as the writer puts them out (U+FFFD for the bad bytes), so
// their order and their number are those of the written line: the first encoding of a line is
// already the one every later round gives. Here the raw bytes sort "pa\x80h" first while the
// written keys sort "pa\uFFFDeId" first, and "k\xff" and "k\xfe" are one key (the later wins).
TEST(CodexRPC, KeysThatAreNotUTF8EncodeStablyFromTheFirstRound) {
  const std::string r = "\xEF\xBF\xBD";
  // The first literal is split after `\xff` because the following "e" is a hex digit and would be
  // read as part of the escape.
  struct Case {
    std::string line, want;
  } cases[] = {
      {"{\"id\":1,\"params\":{\"pa\xff"
       "eId\":1,\"pa\x80h\":2}}",
       "{\"id\":1,\"params\":{\"pa" + r + "eId\":1,\"pa" + r + "h\":2}}"},
      {"{\"id\":2,\"result\":{\"k\xff\":1,\"j\":[{\"k\xfe\":3,\"k\xff\":4}],\"k\xfe\":2}}",
       "{\"id\":2,\"result\":{\"j\":[{\"k" + r + "\":4}],\"k" + r + "\":2}}"},
  };
  for (const auto& c : cases) {
    auto m = decodeCodexRPCMessage(c.line);
    ASSERT_TRUE(m) << c.line;
    const std::string encoded = encodeCodexRPCMessage(*m);
    EXPECT_EQ(encoded, c.want);
    auto again = decodeCodexRPCMessage(encoded);
    ASSERT_TRUE(again) << encoded;
    EXPECT_EQ(encodeCodexRPCMessage(*again), encoded);
  }
}

TEST(CodexRPC, UnsupportedMethodErrors) {
  const std::string method = "thread/contextWindow/read";
  // The error is wrapped the way a caller would wrap it, so the check has to find the RPC error
  // beneath the added context.
  auto err = [&](std::string_view msg) {
    return util::Wrap("read context", codexRPCMethodError(method, -32600, msg));
  };
  EXPECT_EQ(codexRPCMethodError(method, 1, "  boom  ").Message(), method + ": boom");
  EXPECT_TRUE(isCodexUnsupportedMethodError(
      err("Invalid request: unknown variant `thread/contextWindow/read`, expected one of"),
      method));
  // The method name is compared trimmed and without regard to case.
  EXPECT_TRUE(
      isCodexUnsupportedMethodError(err("Method not found"), " THREAD/contextwindow/read "));
  EXPECT_TRUE(isCodexUnsupportedMethodError(err("unknown method"), method));
  // An unknown variant counts only when the message names the asked method.
  EXPECT_FALSE(isCodexUnsupportedMethodError(err("unknown variant `other`"), method));
  EXPECT_FALSE(isCodexUnsupportedMethodError(err("internal error"), method));
  EXPECT_FALSE(isCodexUnsupportedMethodError(
      codexRPCMethodError("turn/start", 1, "method not found"), method));
  // The right words in an ordinary error are not enough, since only an RPC error says which method
  // failed.
  EXPECT_FALSE(isCodexUnsupportedMethodError(util::Error("method not found"), method));
}

TEST(CodexModels, MappingOfOnePage) {
  std::vector<codexModelListItem> items(4);
  items[0].ID = " id-only ";
  // Efforts are trimmed and lowercased, and the one with a blank name is dropped along with its
  // description.
  items[0].SupportedReasoningEfforts = {{" High ", " deep "}, {"  ", "blank"}, {"low", ""}};
  items[0].IsDefault = true;
  items[1].Model = " m ";
  items[1].ID = "x";
  items[1].DefaultReasoningEffort = " MEDIUM ";
  items[1].DisplayName = " M ";
  items[1].Hidden = true;
  // items[2]: both blank, dropped
  items[3].Model = "last";
  auto got = mapCodexModelCatalogEntries(items);
  // The third item has neither model nor id and is dropped, while the hidden one is kept with its
  // flag.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Model, "id-only");
  EXPECT_EQ(got[0].SupportedReasoningEfforts, (std::vector<std::string>{"high", "low"}));
  // The item names no default effort, yet the entry ends up with one that it supports.
  EXPECT_EQ(got[0].DefaultReasoningEffort, "high");
  EXPECT_EQ(
      util::json::Encode(got[0]),
      R"({"id":"id-only","model":"id-only","defaultReasoningEffort":"high","supportedReasoningEfforts":["high","low"],"reasoningEffortOptions":[{"reasoningEffort":"high","description":"deep"},{"reasoningEffort":"low"}],"isDefault":true})");
  EXPECT_EQ(
      util::json::Encode(got[1]),
      R"({"id":"x","model":"m","displayName":"M","defaultReasoningEffort":"medium","hidden":true})");
  // Empty strings, empty lists and false flags are left out of the JSON, so a bare model needs a
  // single key.
  EXPECT_EQ(util::json::Encode(got[2]), R"({"model":"last"})");
}

}  // namespace
}  // namespace quarvel::engine
