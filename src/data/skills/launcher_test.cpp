/*
 * Checks the built-in skills, the registry's merge rules, the launcher's prompts, metadata and
 * errors, and prompt quoting. The launch tests go through BuildInvocation, with a FakeStore or
 * with no store, and compare whole strings. Expected prompts are put together from Builtins(),
 * whose texts the first test pins by hash, so a change of wording fails there while the others
 * watch layout. Each test makes its own store and launcher, so none depends on another having run.
 */
#include "data/skills/launcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "data/skills/prompt_quoting.h"
#include "data/skills/registry.h"
#include "data/skills/test_catalog.h"
#include "support/fake_store.h"
#include "util/context.h"

namespace quarvel::data::skills {
namespace {

using quarvel::testing::FakeStore;
using testing::StoredMemory;
using testing::StoredSkill;

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The byte must be unsigned: as a negative char, 0xe4 would index before kDigits. Here it gives
  // 14 and 4, so "e4".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Sets the third field to true; the one case that needs false builds its SessionContext by hand.
SessionContext enabling(std::vector<std::string> skills, std::vector<std::string> memories = {}) {
  return SessionContext{std::move(skills), std::move(memories), true};
}

// Keeps the order of defs, so comparing the result checks the listing order as well as its
// content.
std::vector<std::string> names(const std::vector<Definition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.Name);
  return out;
}

// Compared element by element with ListSkills, so a new built-in has to be added at its sorted
// place, not at the end.
const std::vector<std::string> kBuiltinNames = {"analyze",      "debug",           "doctor",
                                                "explain-step", "flutter-context", "next-step",
                                                "review",       "security-review", "simplify"};

// Pins every built-in through hashes of its texts. A change of a single byte in a description or
// prompt fails here until the row gets the new hash.
TEST(SkillBuiltins, EveryTextMatchesItsHash) {
  struct Row {
    const char* name;
    const char* descriptionSha256;
    const char* targetType;
    const char* promptSha256;
  };
  // SHA-256 of each description and prompt, computed once from the published texts.
  const Row rows[] = {
      {"review", "12336244c35b8b4c6871d7e3af585670c4e5ee10b8991e2e766698e58525d0a1", "diff",
       "0482837638e929e4ba1c39ed50e2a82e23688032df86fd82e0ab45fad4054c3d"},
      {"analyze", "04c57ab77b6c1ec4f7d6cee46e8537521fb9f3e46260a290dfe29499a0eace47", "diff",
       "2f220125b1662c92833f05fcf22a9d140806c681e91780c1d3216bd3cc1793ae"},
      {"flutter-context", "6d75ae019051ba7da96b4d4fd51c19b4ada6846f15376b343594456a725160f2",
       "context", "b32ccb4ef055599b22e1fbff2bb179ae704f592265a4b346a57744d7fe47157d"},
      {"doctor", "3951fea2501cd0036d025a45950841736e48adb735668de6f3775ed2caf52186", "error",
       "c3e1c96e989c441e0460e1a9c47e034442135c3219ce2f551de2c05fb29766a4"},
      {"simplify", "793543f8364a40aaa118e7415ff6998c75d854cdcd08486343ab2367a15cbaef", "diff",
       "a4057ed34628e8e41c89a3fb4f88115592de1f79f2dfc171ebb978bff9c38cc2"},
      {"debug", "4e54cf15ad102f226893d0dfc78c42bcac0acb346f4e71d4f5d04129ced75a33", "error",
       "f2019fcf163e54bacfbe0f92eabd8f65e83c4aa3812002355227dc076714a807"},
      {"security-review", "f7c8fac25979f29866d1e51e273a6fa87194504dac9cfcb6db5b77896c7a4c9b",
       "diff", "91fe0601137c49407d20d6430f7d9af4f6d1d766f0a0cf4cce2ef63135a23d6e"},
      {"explain-step", "494b6b26675c78951f4ac69ff9bffd6daad61064f865647e061f80b31c05f964", "step",
       "650560a386f9e8ae487cd440bf367080e0d595335f58d4af04de255612ea2601"},
      {"next-step", "aa2f1c267db0070fa1462c8acbf60d95eb9453666b41f3aff5fd13fd26ad5d8c", "step",
       "094b8e0fabfcc324cfcb80f50e50b2baede0488f223cbbf7fbfad9aafe876578"},
  };
  const auto builtins = Builtins();
  // With the lookup of each row's name below, the equal size also shows that no built-in lacks a
  // row.
  ASSERT_EQ(builtins.size(), std::size(rows));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto it = builtins.find(row.name);
    // Has to be an ASSERT: going on would dereference end().
    ASSERT_NE(it, builtins.end());
    const Definition& d = it->second;
    EXPECT_EQ(d.Name, row.name);
    EXPECT_EQ(hex(crypto::Sha256(d.Description)), row.descriptionSha256);
    EXPECT_EQ(hex(crypto::Sha256(d.Prompt)), row.promptSha256);
    EXPECT_EQ(d.TargetType, row.targetType);
    EXPECT_EQ(d.ResultView, "review-card");
    EXPECT_EQ(d.Source, "builtin");
    EXPECT_FALSE(d.Editable);
    EXPECT_TRUE(d.UpdatedAt.IsZero());
  }
}

// A null store and an empty one must give the same list, so callers need not tell them apart.
TEST(SkillRegistry, ListsTheNineBuiltinsInNameOrderWithoutAStoreAndWithAnEmptyOne) {
  auto bare = NewRegistry(nullptr).ListSkills();
  ASSERT_TRUE(bare);
  EXPECT_EQ(names(*bare), kBuiltinNames);
  auto empty = NewRegistry(std::make_shared<FakeStore>()).ListSkills();
  ASSERT_TRUE(empty);
  EXPECT_EQ(names(*empty), kBuiltinNames);
}

TEST(SkillRegistry, MergesTheStoredCatalogOverTheBuiltins) {
  auto store = std::make_shared<FakeStore>();
  // Its values differ from the built-in's, so any field that leaked through the merge would show
  // in the comparison below.
  SkillDefinition external = StoredSkill("debug", "external", "ext", "ext prompt");
  external.ResultView = "plain";
  SkillDefinition fresh = StoredSkill("zeta", "external", "z", "zeta prompt");
  fresh.SourceOfTruth = "codex";
  fresh.DriftDetected = true;
  // Each row takes another path through the merge: a local row with a blank description, an
  // external copy of a built-in, a new name, and two rows whose source, "builtin" or empty, must
  // not replace anything.
  ASSERT_TRUE(store->SaveSkillCatalog(
      util::Background(), {StoredSkill("review", "local", " ", "new review prompt"), external,
                           fresh, StoredSkill("doctor", "builtin", "other", "other prompt"),
                           StoredSkill("analyze", "", "none", "none prompt")}));
  const Registry registry = NewRegistry(store);
  auto all = registry.ListSkills();
  ASSERT_TRUE(all);
  // Four of the five stored rows share a built-in's name, so only "zeta" lengthens the list, and
  // it sorts last.
  std::vector<std::string> want = kBuiltinNames;
  want.push_back("zeta");
  EXPECT_EQ(names(*all), want);
  const auto builtins = Builtins();

  // The padded name shows that GetSkill trims. A local row replaces the prompt, but its blank
  // description leaves the built-in's in place.
  auto review = registry.GetSkill(" review ");
  ASSERT_TRUE(review && *review);
  EXPECT_EQ((*review)->Source, "local");
  EXPECT_TRUE((*review)->Editable);
  EXPECT_EQ((*review)->Description, "审查当前 diff");
  EXPECT_EQ((*review)->Prompt, "new review prompt");

  // An external copy of a built-in keeps the built-in whole: its fields are not blank.
  auto debug = registry.GetSkill("debug");
  ASSERT_TRUE(debug && *debug);
  EXPECT_EQ(**debug, builtins.at("debug"));
  // Any other source over a built-in is ignored.
  EXPECT_EQ(**registry.GetSkill("doctor"), builtins.at("doctor"));
  EXPECT_EQ(**registry.GetSkill("analyze"), builtins.at("analyze"));

  // A new name is listed as stored, without the store's sync bookkeeping.
  auto zeta = registry.GetSkill("zeta");
  ASSERT_TRUE(zeta && *zeta);
  EXPECT_EQ((*zeta)->Source, "external");
  EXPECT_EQ((*zeta)->Prompt, "zeta prompt");

  // An unknown name is a successful result holding no value, not an error. BuildInvocation relies
  // on this difference to report "unknown skill" apart from a failed read.
  auto upper = registry.GetSkill("Review");
  ASSERT_TRUE(upper);
  EXPECT_FALSE(*upper);
}

TEST(SkillRegistry, ExternalMergeFillsOnlyWhatTheBuiltinLeavesBlank) {
  // Description, ResultView and TargetType stay blank on purpose: these are the fields the overlay
  // may fill, while Prompt is set and must survive.
  Definition base;
  base.Name = "x";
  base.Source = "builtin";
  base.Prompt = "built-in prompt";
  Definition overlay;
  overlay.Description = "d";
  overlay.Prompt = "other";
  overlay.ResultView = "rv";
  overlay.TargetType = "step";
  overlay.Source = "external";
  overlay.Editable = true;
  overlay.UpdatedAt = util::Time::Unix(5);
  Definition merged = mergeExternalDefinition(base, overlay);
  EXPECT_EQ(merged.Description, "d");
  EXPECT_EQ(merged.ResultView, "rv");
  EXPECT_EQ(merged.TargetType, "step");
  EXPECT_EQ(merged.Prompt, "built-in prompt");
  // Source, Editable and UpdatedAt stay with the built-in even though the overlay supplied all
  // three, so a filled-in skill still counts as built in.
  EXPECT_EQ(merged.Source, "builtin");
  EXPECT_FALSE(merged.Editable);
  EXPECT_TRUE(merged.UpdatedAt.IsZero());
  // Over a skill that is not built in it is the plain merge.
  base.Source = "local";
  merged = mergeExternalDefinition(base, overlay);
  EXPECT_EQ(merged.Prompt, "other");
  EXPECT_EQ(merged.Source, "external");
  EXPECT_TRUE(merged.Editable);
  EXPECT_EQ(merged.UpdatedAt, util::Time::Unix(5));
  EXPECT_EQ(merged.Name, "x");
}

TEST(SkillRegistry, CatalogReadErrorsAreReturnedUnchanged) {
  auto store = std::make_shared<FakeStore>();
  // Two failures are queued because the test reads the catalog twice: once in ListSkills and once
  // in the lookup inside BuildInvocation.
  store->FailNext("ListSkillCatalog", util::Errorf("disk gone"), 2);
  auto listed = NewRegistry(store).ListSkills();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Message(), "disk gone");
  auto inv =
      Launcher(store).BuildInvocation("review", "", "", {.TargetDiff = "d"}, enabling({"review"}));
  ASSERT_FALSE(inv);
  EXPECT_EQ(inv.error().Message(), "disk gone");
}

// Also fixes the order of the checks: lookup first, then the session's choice, then the input. "
// nope " is enabled yet reported as unknown, and its blanks are kept in the message.
TEST(SkillLauncher, RefusesWhatItCannotLaunch) {
  struct Case {
    const char* name;
    std::string skill;
    Target target;
    SessionContext context;
    std::string error;
  };
  // Spelled out again because kNotEnabled is private to launcher.cpp; a new wording has to be made
  // in both places.
  const std::string notEnabled = "当前 skill 未在本会话启用，请先到 Skill 管理界面勾选";
  // A type given by the caller is trimmed before it reaches the message, so " current-thing " is
  // reported without its blanks. "Error" fails because kinds are matched by exact case.
  const std::vector<Case> cases = {
      {"unknown, named as given", " nope ", {}, enabling({"nope"}), "unknown skill:  nope "},
      {"case matters", "Review", {}, enabling({"Review"}), "unknown skill: Review"},
      {"configured, nothing enabled", "review", {.TargetDiff = "d"}, enabling({}), notEnabled},
      {"enabled names ignore Configured",
       "review",
       {.TargetDiff = "d"},
       SessionContext{{}, {}, false},
       notEnabled},
      {"analyze without a diff",
       "analyze",
       {},
       enabling({"analyze"}),
       "target diff is required for analyze"},
      {"blank diff",
       "review",
       {.TargetDiff = " \n "},
       enabling({"review"}),
       "target diff is required for review"},
      {"step without text",
       "next-step",
       {},
       enabling({"next-step"}),
       "target text is required for next-step"},
      {"error without text and stack",
       "debug",
       {.TargetText = " ", .TargetStack = "\t"},
       enabling({"debug"}),
       "target text or stack is required for debug"},
      {"target type with a capital",
       "debug",
       {.TargetType = "Error", .TargetText = "x"},
       enabling({"debug"}),
       "unsupported skill context: Error"},
      {"unknown target type",
       "review",
       {.TargetType = " current-thing ", .TargetDiff = "d"},
       enabling({"review"}),
       "unsupported skill context: current-thing"},
  };
  // Without a store the registry serves the built-ins alone, which is all these cases need.
  Launcher launcher(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inv = launcher.BuildInvocation(c.skill, "claude", "/w", c.target, c.context);
    // Must stop the test on success, since error() is read next.
    ASSERT_FALSE(inv);
    EXPECT_EQ(inv.error().Message(), c.error);
  }
}

TEST(SkillLauncher, BuildsThePromptForEachKindOfContext) {
  const auto builtins = Builtins();
  const std::string review = builtins.at("review").Prompt;
  const std::string next = builtins.at("next-step").Prompt;
  const std::string debug = builtins.at("debug").Prompt;
  const std::string flutter = builtins.at("flutter-context").Prompt;
  struct Case {
    const char* name;
    std::string skill;
    // Filled with designated initialisers, which C++ accepts only in the order of Target's
    // declaration; moving a field there can stop these tables compiling.
    Target target;
    std::string prompt;
    // The title the launch should resolve, checked against both Target and ContextTitle of the
    // metadata. It keeps "current-error" whole although the prompt is built for kind "error".
    std::string metaTarget;
  };
  // In the first row no title is given, so the type "diff" takes its place; the path keeps its
  // leading blank and the diff "\n+x\n" shrinks to "+x". The last row shows that the caller's
  // type, not the skill's, picks the builder: "review" gets a step prompt and needs no diff.
  const std::vector<Case> cases = {
      {"diff with path and the type as title",
       "review",
       {.TargetPath = " a.go", .TargetDiff = "\n+x\n"},
       review + "\n\n上下文标题：diff\n目标路径： a.go\n\n```diff\n+x\n```",
       "diff"},
      {"context title before target title",
       "review",
       {.TargetTitle = "tt", .TargetDiff = "d", .ContextTitle = " ct "},
       review + "\n\n上下文标题：ct\n\n```diff\nd\n```",
       "ct"},
      {"target title when the context title is blank",
       "review",
       {.TargetTitle = " tt ", .TargetDiff = "d", .ContextTitle = " "},
       review + "\n\n上下文标题：tt\n\n```diff\nd\n```",
       "tt"},
      {"step",
       "next-step",
       {.TargetText = " run tests "},
       next + "\n\n上下文标题：step\n\n步骤上下文：\nrun tests",
       "step"},
      {"error with text and stack",
       "debug",
       {.TargetText = "boom", .TargetStack = " at x\n"},
       debug + "\n\n上下文标题：error\n\n错误信息：\nboom\n\n错误堆栈：\n```text\nat x\n```",
       "error"},
      {"error with the stack only",
       "debug",
       {.TargetStack = "at y"},
       debug + "\n\n上下文标题：error\n\n错误堆栈：\n```text\nat y\n```",
       "error"},
      {"current- prefix",
       "debug",
       {.TargetType = "current-error", .TargetText = "boom"},
       debug + "\n\n上下文标题：current-error\n\n错误信息：\nboom",
       "current-error"},
      {"context without text",
       "flutter-context",
       {},
       flutter + "\n\n上下文标题：context",
       "context"},
      {"context with text",
       "flutter-context",
       {.TargetText = " more "},
       flutter + "\n\n上下文标题：context\n\n当前补充上下文：\nmore",
       "context"},
      {"a diff skill launched on a step",
       "review",
       {.TargetType = "current-step", .TargetText = "s"},
       review + "\n\n上下文标题：current-step\n\n步骤上下文：\ns",
       "current-step"},
  };
  Launcher launcher(std::make_shared<FakeStore>());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inv =
        launcher.BuildInvocation(c.skill, "", "cwd ", c.target, enabling({" " + c.skill + " "}));
    ASSERT_TRUE(inv) << inv.error().Message();
    EXPECT_EQ(inv->Prompt, c.prompt);
    EXPECT_EQ(inv->CWD, "cwd ");
    EXPECT_EQ(inv->RuntimeMeta.Target, c.metaTarget);
    EXPECT_EQ(inv->RuntimeMeta.ContextTitle, c.metaTarget);
    // The definition's own target type, not the resolved one.
    EXPECT_EQ(inv->RuntimeMeta.TargetType, builtins.at(c.skill).TargetType);
  }
}

TEST(SkillLauncher, FillsTheRunMetadataAndPicksTheEngine) {
  Launcher launcher(nullptr);
  // Blanks around three fields show which are trimmed: the path and the context id keep theirs,
  // the text loses them.
  const Target target{
      .TargetType = "step", .TargetPath = " p ", .ContextID = " id ", .TargetText = " text "};
  auto inv =
      launcher.BuildInvocation("explain-step", " CODEX ", "/w", target, enabling({"explain-step"}));
  ASSERT_TRUE(inv);
  // Compared as a whole, so a field not set here must still hold its default after a launch.
  protocol::RuntimeMeta want;
  want.Source = "skill-center";
  want.SkillName = "explain-step";
  want.Target = "step";
  want.TargetType = "step";
  want.TargetPath = " p ";
  want.ResultView = "review-card";
  want.ContextID = " id ";
  want.ContextTitle = "step";
  want.TargetText = "text";
  EXPECT_EQ(inv->RuntimeMeta, want);
  EXPECT_EQ(inv->Engine, "codex");
  // "gpt" and the empty name fall back to "claude"; "Claude" gives the same engine.
  for (const auto& [given, engine] : std::vector<std::pair<std::string, std::string>>{
           {"gemini", "gemini"}, {"gpt", "claude"}, {"", "claude"}, {"Claude", "claude"}}) {
    auto other =
        launcher.BuildInvocation("explain-step", given, "/w", target, enabling({"explain-step"}));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->Engine, engine) << given;
  }
}

// Only m1 and m2 pass: m3 and m4 have other states, m5's state has a leading blank, "off" is not
// enabled, and the enabled id "gone" matches no row and is ignored without an error.
TEST(SkillLauncher, PutsTheEnabledSyncedMemoriesAheadOfThePrompt) {
  auto store = std::make_shared<FakeStore>();
  ASSERT_TRUE(store->SaveMemoryCatalog(
      util::Background(),
      {StoredMemory("m1", " ", " first body ", "synced"),
       StoredMemory("m2", "Second", "two", "synced"), StoredMemory("m3", "Draft", "draft", "draft"),
       StoredMemory("m4", "Failed", "x", "failed"), StoredMemory("m5", "Padded", "x", " synced"),
       StoredMemory("off", "Off", "x", "synced")}));
  Launcher launcher(store);
  const std::string review = Builtins().at("review").Prompt;
  auto inv =
      launcher.BuildInvocation("review", "", "", {.TargetDiff = "d"},
                               enabling({"review"}, {" m2", "m1 ", "m3", "m4", "m5", "gone"}));
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->Prompt,
            "[Quarvel Memory]\n\n"
            "以下内容来自当前会话启用且已同步的 Quarvel memory 镜像，请在回答与执行 skill "
            "时一并参考：\n\n"
            "- m1\nfirst body\n\n"
            "- Second\ntwo\n\n" +
                review + "\n\n上下文标题：diff\n\n```diff\nd\n```");

  auto none = launcher.BuildInvocation("review", "", "", {.TargetDiff = "d"},
                                       enabling({"review"}, {"m3", "off "}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Prompt.starts_with(
      "[Quarvel Memory]\n\n以下内容来自当前会话启用且已同步的 Quarvel memory 镜像，请在回答与执行 "
      "skill 时一并参考：\n\n- Off\nx\n\n"));

  // Nothing selected: no block at all.
  auto draftOnly =
      launcher.BuildInvocation("review", "", "", {.TargetDiff = "d"}, enabling({"review"}, {"m3"}));
  ASSERT_TRUE(draftOnly);
  EXPECT_EQ(draftOnly->Prompt, review + "\n\n上下文标题：diff\n\n```diff\nd\n```");

  // The enabled id m1 matters here: with none the catalog would not be read and the launch would
  // succeed.
  store->FailNext("ListMemoryCatalog", util::Errorf("memory gone"));
  auto failed =
      launcher.BuildInvocation("review", "", "", {.TargetDiff = "d"}, enabling({"review"}, {"m1"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "memory gone");
}

// Covers each empty side by itself, then a null store with an enabled id, which is a success with
// no items and not an error.
TEST(SkillMemoryPrefix, IsEmptyWithoutEnabledIdsOrItems) {
  const std::vector<MemoryItem> items = {StoredMemory("a", "A", "x", "synced")};
  EXPECT_EQ(BuildMemoryPrefix(enabling({}, {}), items), "");
  EXPECT_EQ(BuildMemoryPrefix(enabling({}, {"a"}), {}), "");
  auto none = loadEnabledMemoryItems(nullptr, enabling({}, {"a"}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(SkillPromptQuoting, QuotesAndExtractsTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Text before the first quote is dropped, and only the first quoted part counts. Escaped quotes,
  // backslashes and \n are decoded, but \t stays as two characters. A missing end quote takes
  // everything to the end, and a lone last backslash is kept.
  const std::vector<Case> extract = {
      {"claude", ""},
      {"  claude \"a \\\"b\\\" \\\\ c\\nd\" tail", "a \"b\" \\ c\nd"},
      {"x \"unterminated \\n", "unterminated \n"},
      {"x \"keep \\t pair\"", "keep \\t pair"},
      {"x \"ends with backslash\\", "ends with backslash\\"},
      {"x \"first\" \"second\"", "first"},
      {"  \"\"  ", ""},
  };
  for (const auto& c : extract) EXPECT_EQ(ExtractPrompt(c.in), c.out) << c.in;
  // The input is a, backslash, quote, line feed, b. Each of the middle three becomes a
  // two-character escape, and quotes go around the whole.
  EXPECT_EQ(QuotePrompt("a\\\"\nb"), "\"a\\\\\\\"\\nb\"");
  EXPECT_EQ(Launcher(nullptr).ExtractPrompt("claude " + QuotePrompt("x\"y")), "x\"y");
}

TEST(SkillPromptQuoting, ExtractUndoesQuoteOverRandomTexts) {
  // The fixed seed makes mt19937 give the same numbers on every run, so the printed i leads back
  // to the same text.
  std::mt19937 rng(35);
  // Holds the characters that quoting must escape, others special to a shell, and the three UTF-8
  // bytes of one Chinese character. Bytes are drawn singly, so broken UTF-8 has to survive as
  // well.
  const std::string alphabet = "ab \"\\\n\tn$`'()\r\xe4\xb8\xad";
  for (int i = 0; i < 2000; ++i) {
    std::string p;
    // Lengths run from 0 to 39, so the empty prompt is among those that can be drawn.
    const size_t len = rng() % 40;
    for (size_t j = 0; j < len; ++j) p += alphabet[rng() % alphabet.size()];
    ASSERT_EQ(ExtractPrompt("claude -p " + QuotePrompt(p)), p) << i;
    // Repeated without a command in front, where the opening quote is the very first character.
    ASSERT_EQ(ExtractPrompt(QuotePrompt(p)), p) << i;
  }
}

}  // namespace
}  // namespace quarvel::data::skills
