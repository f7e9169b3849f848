/*
 * Pins the exact bytes of the permission answers sent back over the control channel, and the texts
 * that a user is shown for a request. Response bodies are built first and then wrapped into a
 * response line, so the second test feeds the result of one builder into the other. Prompt texts
 * are checked through the real line decoder instead of a hand-made envelope. The last test covers
 * the decoder alone and the precision of its numbers.
 */
#include "engine/claude_control.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "engine/claude_stream_envelope.h"

namespace quarvel::engine {
namespace {

TEST(ClaudeControl, PermissionBodies) {
  struct Case {
    std::string behavior, input, want;
  };
  const Case cases[] = {
      {"deny", R"({"x":1})", R"({"behavior":"deny","message":"Permission denied by user"})"},
      {"allow", "", R"({"behavior":"allow","updatedInput":{}})"},
      {"allow", "null", R"({"behavior":"allow","updatedInput":null})"},
      {"allow", " {} ", R"({"behavior":"allow","updatedInput":{}})"},
      // Keys sorted at every level; number literals exactly as received, also beyond 2^53,
      // beyond 64 bits, and fractions and exponents that a double would rewrite.
      {"allow",
       R"({"z":{"b":1,"a":[{"y":2,"x":1}]},"n":12345678901234567,"big":123456789012345678901234567890,"f":1.10,"e":1E400,"neg":-0,"s":"\u00e9\"<"})",
       R"({"behavior":"allow","updatedInput":{"big":123456789012345678901234567890,"e":1E400,"f":1.10,"n":12345678901234567,"neg":-0,"s":"é\"<","z":{"a":[{"x":1,"y":2}],"b":1}}})"},
      // A key given twice keeps its last value.
      {"allow", R"({"a":1,"b":2,"a":3})", R"({"behavior":"allow","updatedInput":{"a":3,"b":2}})"},
      {"allow",
       R"({"command":"echo hi > bash-out.txt && cat bash-out.txt","description":"Write hi"})",
       R"({"behavior":"allow","updatedInput":{"command":"echo hi > bash-out.txt && cat bash-out.txt","description":"Write hi"}})"},
  };
  for (const auto& c : cases) {
    auto got = buildClaudePermissionControlResponseBody(c.behavior, c.input);
    ASSERT_TRUE(got) << c.input << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.input;
  }
  // Only an object or null may be approved as input. The last entry starts with a complete object,
  // so it shows that trailing text after the value is refused too.
  for (std::string bad : {"{nope", "[1]", "\"text\"", "5", "{} x"}) {
    auto got = buildClaudePermissionControlResponseBody("allow", bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().Message().starts_with("decode permission tool input: ")) << bad;
  }
  // The behavior is matched with its case: "Allow" is unknown although "allow" is accepted.
  EXPECT_EQ(buildClaudePermissionControlResponseBody("Allow", "").error().Message(),
            "unknown permission behavior");
}

// The number here is 2^53 + 1, which a double would turn into 9007199254740992, so a detour
// through floating point at either step would show. The request ID is trimmed, and the line ends
// in exactly one newline.
TEST(ClaudeControl, ResponseLineBytes) {
  auto body = buildClaudePermissionControlResponseBody("allow", R"({"n":9007199254740993})");
  ASSERT_TRUE(body);
  EXPECT_EQ(
      buildClaudeControlResponseLine(" req-1 ", *body),
      R"({"response":{"request_id":"req-1","response":{"behavior":"allow","updatedInput":{"n":9007199254740993}},"subtype":"success"},"type":"control_response"})"
      "\n");
  auto deny = buildClaudePermissionControlResponseBody("deny", "");
  EXPECT_EQ(
      buildClaudeControlResponseLine("r", *deny),
      R"({"response":{"request_id":"r","response":{"behavior":"deny","message":"Permission denied by user"},"subtype":"success"},"type":"control_response"})"
      "\n");
}

// The limit is 80 bytes including the dots: 100 bytes become 77 plus "...", while 80 bytes stay
// whole. Spaces are trimmed before measuring, or the second command with its three extra spaces
// would be cut. Input that yields no command text gives an empty preview, not an error.
TEST(ClaudeControl, BashPreviewCutsBytes) {
  std::string cmd100(100, 'a');
  EXPECT_EQ(extractBashCommandPreview(R"({"command":")" + cmd100 + "\"}"),
            std::string(77, 'a') + "...");
  std::string cmd80(80, 'b');
  EXPECT_EQ(extractBashCommandPreview(R"({"command":"  )" + cmd80 + " \"}"), cmd80);
  EXPECT_EQ(extractBashCommandPreview(R"({"command":5})"), "");
  EXPECT_EQ(extractBashCommandPreview("not json"), "");
  EXPECT_EQ(extractBashCommandPreview(""), "");
}

// The tool name and the subtype match in any case, and a blank command drops the colon part. A
// subtype other than can_use_tool gives the general sentence even when a tool is named.
TEST(ClaudeControl, PromptText) {
  struct Case {
    std::string line, want;
  };
  const Case cases[] = {
      {R"({"type":"control_request","request_id":"1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"npm test"}}})",
       "Claude requested permissions to use Bash: npm test"},
      {R"({"type":"control_request","request_id":"1","request":{"subtype":"can_use_tool","tool_name":"bash","input":{"command":"  "}}})",
       "Claude requested permissions to use bash"},
      {R"({"type":"control_request","request_id":"1","request":{"subtype":"CAN_USE_TOOL","tool_name":" Write ","input":{"file_path":"/p/hello.txt","content":"x"}}})",
       "Claude requested permissions to use Write on /p/hello.txt"},
      {R"({"type":"control_request","request_id":"1","request":{"subtype":"can_use_tool"}})",
       "Claude requested permissions to continue"},
      {R"({"type":"control_request","request_id":"1","request":{"subtype":"interrupt","tool_name":"Bash"}})",
       "Claude requested permissions to continue"},
      // A text block comes first; a marker shows its message, a marker without one its JSON.
      {R"({"type":"control_request","request_id":"1","message":{"content":[{"type":"text","text":"  "},{"type":"text","text":"{\"quarvelRuntimePhase\":true,\"phase\":\"permission_blocked\",\"msg\":\" 需要授权 \"}"}]},"request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}}})",
       "需要授权"},
      {R"({"type":"control_request","message":{"content":[{"type":"text","text":" {\"quarvelRuntimePhase\":true,\"phase\":\"x\"} "}]}})",
       R"({"quarvelRuntimePhase":true,"phase":"x"})"},
  };
  for (const auto& c : cases) {
    claudeLineDecoder dec;
    claudeStreamEnvelope env;
    // The decoder has to outlive the use of env, because the request's input is a pointer into the
    // decoder's document.
    ASSERT_TRUE(dec.Decode(c.line, env)) << c.line;
    EXPECT_EQ(extractControlRequestPrompt(env), c.want) << c.line;
  }
}

// The stream's numbers read as the doubles nearest to their text, on lines with valid and with
// invalid UTF-8 alike (two parsers).
TEST(ClaudeLineDecoder, NumbersReadAsTheNearestDouble) {
  const double want = 5.409760742964738e+124;
  for (const char* line :
       {R"({"type":"result","total_cost_usd":5.409760742964738e+124})",
        "{\"type\":\"result\",\"result\":\"\xff\",\"total_cost_usd\":5.409760742964738e+124}"}) {
    claudeLineDecoder dec;
    claudeStreamEnvelope env;
    ASSERT_TRUE(dec.Decode(line, env)) << line;
    // Comparing bit patterns makes a result that is one unit off in the last place fail. The
    // second line holds a raw 0xff byte, which forces the lenient parser, so both parsers must
    // round alike.
    EXPECT_EQ(std::bit_cast<uint64_t>(env.TotalCost), std::bit_cast<uint64_t>(want)) << line;
  }
}

}  // namespace
}  // namespace quarvel::engine
