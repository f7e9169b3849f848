#include "gateway/skill_launcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fake_store.h"
#include "util/context.h"

namespace quarvel::gateway {
namespace {

using quarvel::testing::FakeStore;

// Editable follows the source, so a "local" entry is editable and the others are not; the merge
// test relies on this to see the flag carried over.
data::SkillDefinition stored(std::string name, std::string source, std::string description,
                             std::string prompt) {
  data::SkillDefinition d;
  d.Name = std::move(name);
  d.Source = std::move(source);
  d.Description = std::move(description);
  d.Prompt = std::move(prompt);
  d.Editable = d.Source == "local";
  d.SyncState = "synced";
  return d;
}

data::SessionContext enabling(std::vector<std::string> skills,
                              std::vector<std::string> memories = {}) {
  return data::SessionContext{std::move(skills), std::move(memories), true};
}

TEST(SkillLauncher, ListsTheBuiltinsWithTheStoredCatalogMergedOver) {
  // A null store is allowed and leaves just the built-ins, which come out in byte order because
  // the merge uses a std::map.
  SkillLauncher bare(nullptr, CommandShell::Posix);
  auto builtins = bare.ListSkills();
  ASSERT_TRUE(builtins);
  std::vector<std::string> names;
  for (const auto& d : *builtins) names.push_back(d.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"analyze", "debug", "doctor", "explain-step",
                                             "flutter-context", "next-step", "review",
                                             "security-review", "simplify"}));

  auto store = std::make_shared<FakeStore>();
  // Four cases in one catalog: a local entry over a built-in, an external one over a built-in, a
  // new name, and a stored entry that calls itself "builtin".
  ASSERT_TRUE(store->SaveSkillCatalog(util::Background(),
                                      {stored("review", "local", " ", "new review prompt"),
                                       stored("debug", "external", "ext", "ext prompt"),
                                       stored("zeta", "external", "z", "zeta prompt"),
                                       stored("doctor", "builtin", "other", "other prompt")}));
  SkillLauncher launcher(store, CommandShell::Posix);
  // The spaces check that the lookup trims the name it is given.
  auto review = launcher.GetSkill(" review ");
  ASSERT_TRUE(review && *review);
  EXPECT_EQ((*review)->Source, "local");
  EXPECT_TRUE((*review)->Editable);
  // The stored description is a single space, which counts as blank, so the built-in text survives
  // while the prompt is replaced.
  EXPECT_EQ((*review)->Description, "审查当前 diff");
  EXPECT_EQ((*review)->Prompt, "new review prompt");
  auto debug = launcher.GetSkill("debug");
  // An external copy leaves source and prompt alone, although its own prompt "ext prompt" is not
  // blank.
  EXPECT_EQ((*debug)->Source, "builtin");
  EXPECT_EQ((*debug)->Prompt, "请分析当前错误上下文，给出最可能原因、定位思路和下一步修复建议。");
  EXPECT_EQ((*launcher.GetSkill("zeta"))->Prompt, "zeta prompt");
  EXPECT_EQ((*launcher.GetSkill("doctor"))->Description, "诊断当前上下文");
  // The outer result is a success holding an empty optional: a name in the wrong case is not
  // found, which is no error at this level.
  EXPECT_FALSE(*launcher.GetSkill("Review"));

  // The same launcher has already read this catalog, so the failure shows that BuildInvocation
  // reads it again and passes the store's message on unchanged.
  store->FailNext("ListSkillCatalog", util::Error("catalog unreadable"));
  auto failed = launcher.BuildInvocation("review", "", ".", {}, enabling({"review"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "catalog unreadable");
}

TEST(SkillLauncher, BuildsThePromptForTheKindOfContext) {
  auto store = std::make_shared<FakeStore>();
  data::MemoryItem synced;
  synced.ID = "m1";
  synced.Content = " remember this ";
  synced.SyncState = "synced";
  data::MemoryItem draft = synced;
  draft.ID = "m2";
  draft.SyncState = "draft";
  // The two items differ in id and sync state. The flutter-context case enables both, yet the
  // prefix it expects lists m1 alone.
  ASSERT_TRUE(store->SaveMemoryCatalog(util::Background(), {synced, draft}));
  SkillLauncher launcher(store, CommandShell::Posix);
  const auto all = enabling({"review", "analyze", "debug", "explain-step", "flutter-context"});

  struct Case {
    std::string name, engine;
    SkillTarget target;
    data::SessionContext context;
    std::string prompt, err;
  };
  const std::string reviewHead =
      "请审查下面这份 diff，重点指出 bug、可维护性问题、回归风险和可执行改进建议。";
  // The first six rows fail and the last three succeed. The errors follow the order of the checks:
  // unknown name, then not enabled, then a missing or unsupported target.
  const std::vector<Case> cases = {
      {"Review", "", {}, all, "", "unknown skill: Review"},
      {"review", "", {}, enabling({}), "", "当前 skill 未在本会话启用，请先到 Skill 管理界面勾选"},
      {"analyze", "", {}, all, "", "target diff is required for analyze"},
      {"explain-step", "", {}, all, "", "target text is required for explain-step"},
      {"debug",
       "",
       {.TargetType = "current-error"},
       all,
       "",
       "target text or stack is required for debug"},
      {"debug", "", {.TargetType = "Error"}, all, "", "unsupported skill context: Error"},
      {"review",
       "",
       {.TargetPath = "a.go", .TargetDiff = " @@ x \n"},
       all,
       reviewHead + "\n\n上下文标题：diff\n目标路径：a.go\n\n```diff\n@@ x\n```",
       ""},
      {"debug",
       "",
       {.TargetTitle = "T", .TargetText = " boom ", .TargetStack = "at x"},
       all,
       "请分析当前错误上下文，给出最可能原因、定位思路和下一步修复建议。\n\n上下文标题：T\n\n错误信"
       "息：\n"
       "boom\n\n错误堆栈：\n```text\nat x\n```",
       ""},
      {"flutter-context",
       "",
       {},
       enabling({"flutter-context"}, {"m1", "m2"}),
       "[Quarvel Memory]\n\n以下内容来自当前会话启用且已同步的 Quarvel memory 镜像，请在回答与执行 "
       "skill 时一并参考：\n\n- m1\nremember this\n\n",
       ""},
  };
  for (const auto& c : cases) {
    auto inv = launcher.BuildInvocation(c.name, c.engine, "/w", c.target, c.context);
    // A filled err marks a row that must fail; its other expectations are skipped.
    if (!c.err.empty()) {
      ASSERT_FALSE(inv) << c.name;
      EXPECT_EQ(inv.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(inv) << c.name << ": " << inv.error().Message();
    // The skill's own text sits between the two parts checked here. The ending shows the title
    // falling back to the type "context", since the target gives no title.
    if (c.name == "flutter-context") {
      EXPECT_TRUE(inv->Prompt.starts_with(c.prompt)) << inv->Prompt;
      EXPECT_TRUE(inv->Prompt.ends_with("\n\n上下文标题：context")) << inv->Prompt;
    } else {
      EXPECT_EQ(inv->Prompt, c.prompt);
    }
  }

  auto inv = launcher.BuildInvocation("review", " CODEX ", "/w",
                                      {.TargetType = "current-diff",
                                       .TargetPath = "p",
                                       .TargetDiff = "d",
                                       .ContextID = "c",
                                       .TargetText = " t "},
                                      all);
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->Engine, "codex");
  EXPECT_EQ(inv->CWD, "/w");
  const auto& m = inv->RuntimeMeta;
  EXPECT_EQ(m.Source, "skill-center");
  EXPECT_EQ(m.SkillName, "review");
  // With no title given, the title is the type as sent, so the "current-" form stays here, while
  // TargetType below is the skill's own "diff".
  EXPECT_EQ(m.Target, "current-diff");
  EXPECT_EQ(m.ContextTitle, "current-diff");
  EXPECT_EQ(m.TargetType, "diff");
  EXPECT_EQ(m.TargetPath, "p");
  EXPECT_EQ(m.ResultView, "review-card");
  EXPECT_EQ(m.ContextID, "c");
  EXPECT_EQ(m.TargetText, "t");
  // An engine outside the known names is not an error; the run goes to "claude".
  EXPECT_EQ(launcher.BuildInvocation("review", "gpt", ".", {.TargetDiff = "d"}, all)->Engine,
            "claude");
}

}  // namespace
}  // namespace quarvel::gateway
