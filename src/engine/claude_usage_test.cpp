/*
 * Pins down how usage counts are read, when the usage cache announces a pair, and how marker and
 * tool-result JSON is accepted or rejected. Most checks are tables whose rows are parsed from JSON
 * text and run through the parsers, with the input printed on a mismatch. The cache test instead
 * depends on the order of its calls, since each Observe builds on the state left by the ones
 * before.
 */
#include "engine/claude_usage.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "engine/agent_markers.h"
#include "engine/pty_helpers.h"
#include "util/json.h"

namespace quarvel::engine {
namespace {

// Bad JSON marks the test as failed but returns a null value, so the remaining rows still run.
boost::json::value parse(std::string_view text) {
  auto v = util::json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : boost::json::value();
}

TEST(ClaudeUsage, Counts) {
  struct Case {
    std::string usage;
    // -1 means that no count is expected.
    int64_t total, derived, effectiveResult;
  };
  // The first row has no total, so the sum 100 + 20 + 0 + 3000 = 3120 is used. In the fourth, -5
  // is passed over for 7, and the derived 9 then wins for a result line. In the row with "12 " and
  // "x", the blank is trimmed and the unreadable text is left out, giving 12.
  const Case cases[] = {
      {R"({"input_tokens":100,"output_tokens":20,"cache_creation_input_tokens":0,"cache_read_input_tokens":3000})",
       -1, 3120, 3120},
      {R"({"total_tokens":"1500"})", 1500, -1, 1500},
      {R"({"totalTokens":1500.9})", 1500, -1, 1500},
      {R"({"total_tokens":-5,"totalTokens":7,"inputTokens":9})", 7, 9, 9},
      {R"({"total_tokens":5000,"input_tokens":10})", 5000, 10, 5000},
      {R"({"input_tokens":0,"output_tokens":0})", -1, -1, -1},
      {R"({"input_tokens":"12 ","output_tokens":"x"})", -1, 12, 12},
      {"[1]", -1, -1, -1},
      {"null", -1, -1, -1},
  };
  for (const auto& c : cases) {
    auto v = parse(c.usage);
    EXPECT_EQ(claudeUsageTotalTokens(&v), c.total) << c.usage;
    EXPECT_EQ(claudeDerivedResultUsage(&v), c.derived) << c.usage;
    // The blanks and capitals check that the type is trimmed and compared without case; any other
    // type must ignore the derived sum.
    EXPECT_EQ(claudeEffectiveUsageTokens(&v, " RESULT "), c.effectiveResult) << c.usage;
    EXPECT_EQ(claudeEffectiveUsageTokens(&v, "assistant"), c.total) << c.usage;
  }
  EXPECT_EQ(claudeUsageTotalTokens(nullptr), -1);

  // Member b wins with its size given as text, c is skipped as no object, and d falls back to its
  // second key because the first is 0.
  auto mu = parse(
      R"({"a":{"contextWindow":200000},"b":{"context_window":"1000000"},"c":5,"d":{"contextWindow":0,"context_window":300}})");
  EXPECT_EQ(claudeContextWindowMaxTokens(&mu), 1000000);
  auto none = parse(R"({"a":{"contextWindow":-1}})");
  EXPECT_EQ(claudeContextWindowMaxTokens(&none), 0);
  EXPECT_EQ(claudeContextWindowMaxTokens(nullptr), 0);

  // Signs and outer blanks are accepted and fractions are cut towards zero, so -2.9 gives -2. A
  // double sign, an exponent in a text and a boolean all read as -1.
  auto s = parse(R"(["+7"," -3 ","+-1","1e3",2.9,-2.9,true])");
  std::vector<int64_t> got;
  for (const auto& x : s.as_array()) got.push_back(intValue(&x));
  EXPECT_EQ(got, (std::vector<int64_t>{7, -3, -1, -1, 2, -2, -1}));
}

TEST(ClaudeUsage, CachesAndFreshness) {
  claudeContextUsage u;
  EXPECT_FALSE(u.Answer().Known);
  // The 500 is cached even though nothing is announced.
  EXPECT_EQ(u.Observe(0, 500), std::nullopt);  // no size yet
  EXPECT_FALSE(u.Answer().Known);
  // The cache now holds a complete pair, 500 of 200000, but this line brought no count of its own,
  // so nothing is announced.
  EXPECT_EQ(u.Observe(200000, -1), std::nullopt);  // size, but no fresh count
  auto first = u.Observe(200000, 3120);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->TokensUsed, 3120);
  EXPECT_EQ(first->TokenLimit, 200000);
  EXPECT_EQ(u.Observe(200000, 3120), std::nullopt);  // same pair again
  EXPECT_EQ(u.Observe(100000, 0), std::nullopt);     // size never shrinks, 0 is ignored now
  EXPECT_EQ(u.Answer().Usage.TokensUsed, 3120);
  auto bigger = u.Observe(1000000, 4000);
  ASSERT_TRUE(bigger);
  EXPECT_EQ(bigger->TokenLimit, 1000000);
  // The cache may exceed the size; the answer keeps it within.
  ASSERT_TRUE(u.Observe(0, 5000000));
  auto a = u.Answer();
  EXPECT_TRUE(a.Known);
  // The 5000000 observed just before is cut to the window size.
  EXPECT_EQ(a.Usage.TokensUsed, 1000000);

  // A new object is needed, because 0 is accepted only while no count is known.
  claudeContextUsage z;
  ASSERT_TRUE(z.Observe(100, 0));  // a first count of 0 is accepted
  EXPECT_EQ(z.Answer().Usage.TokensUsed, 0);
}

TEST(AgentMarkers, RuntimePhases) {
  struct Case {
    std::string text, phase, kind, message;
  };
  // The marker must be the boolean true and the JSON must be the whole text. Fields are trimmed,
  // and a blank "message" gives way to "msg". A kind that is not text rejects everything, while an
  // unknown extra field is ignored.
  const Case cases[] = {
      {R"( {"quarvelRuntimePhase":true,"phase":" plan_requested ","kind":"plan","message":" ","msg":" go "} )",
       "plan_requested", "plan", "go"},
      {R"({"quarvelRuntimePhase":false,"phase":"plan_requested"})", "", "", ""},
      {R"({"quarvelRuntimePhase":"true","phase":"plan_requested"})", "", "", ""},
      {R"(see {"quarvelRuntimePhase":true,"phase":"p"})", "", "", ""},
      {R"({"quarvelRuntimePhase":true,"phase":"p"} trailing)", "", "", ""},
      {R"({"quarvelRuntimePhase":true,"phase":"  "})", "", "", ""},
      {R"({"quarvelRuntimePhase":true,"phase":"p","kind":3})", "", "", ""},
      {R"({"quarvelRuntimePhase":true,"phase":"p","extra":[1]})", "p", "", ""},
      {"plain text", "", "", ""},
  };
  for (const auto& c : cases) {
    auto m = parseStructuredRuntimePhase(c.text);
    // A rejected text yields empty fields, so the same three checks serve accepted and rejected
    // rows.
    EXPECT_EQ(m.Phase, c.phase) << c.text;
    EXPECT_EQ(m.Kind, c.kind) << c.text;
    EXPECT_EQ(m.Message, c.message) << c.text;
  }
  EXPECT_TRUE(isInteractiveReadyPhase("plan_active"));
  EXPECT_FALSE(isInteractiveReadyPhase("engine_ready"));
}

TEST(AgentMarkers, CatalogPayloadsAndToolResults) {
  auto skill = parseCatalogAuthoringPayload(
      R"({"quarvelCatalogAuthoring":true,"kind":" skill ","skill":{"name":"n","prompt":"p"}})");
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->Skill.Name, "n");
  // A skill without a prompt is refused; below, a memory with blank content is refused as well.
  EXPECT_FALSE(parseCatalogAuthoringPayload(
      R"({"quarvelCatalogAuthoring":true,"kind":"skill","skill":{"name":"n"}})"));
  EXPECT_FALSE(parseCatalogAuthoringPayload(
      R"({"quarvelCatalogAuthoring":true,"kind":"memory","memory":{"title":"t","content":" "}})"));
  EXPECT_TRUE(parseCatalogAuthoringPayload(
      R"({"quarvelCatalogAuthoring":true,"kind":"memory","memory":{"title":"t","content":"c"}})"));
  // The skill is complete here, so only the unknown kind can cause the refusal.
  EXPECT_FALSE(parseCatalogAuthoringPayload(
      R"({"quarvelCatalogAuthoring":true,"kind":"other","skill":{"name":"n","prompt":"p"}})"));

  struct Case {
    std::string raw;
    bool ok;
    std::string path, kind;
  };
  // An object without a path or type is accepted with both left empty, and a bare text becomes the
  // trimmed kind. Numbers, arrays and a type that is not text are refused.
  const Case cases[] = {
      {R"({"type":"update","filePath":"  /p/a.go "})", true, "/p/a.go", "update"},
      {R"({"stdout":"hi","stderr":""})", true, "", ""},
      {R"(" Error: denied ")", true, "", "Error: denied"},
      {"null", true, "", ""},
      {"5", false, "", ""},
      {"[1]", false, "", ""},
      {R"({"type":5})", false, "", ""},
  };
  for (const auto& c : cases) {
    auto v = parse(c.raw);
    auto r = parseClaudeToolUseResult(&v);
    // This has to stop the test on a mismatch, since the checks below look into the result.
    ASSERT_EQ(r.has_value(), c.ok) << c.raw;
    if (!r) continue;
    EXPECT_EQ(r->FilePath, c.path) << c.raw;
    EXPECT_EQ(r->Kind, c.kind) << c.raw;
  }
  // No value at all is refused, unlike the JSON null in the table, which is accepted as an empty
  // result.
  EXPECT_FALSE(parseClaudeToolUseResult(nullptr));
}

}  // namespace
}  // namespace quarvel::engine
