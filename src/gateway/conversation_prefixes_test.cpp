/*
 * Pins the exact wording and layout of the skill and memory blocks, how they are joined to the
 * input, and which runtimes count as Codex. The tests run the real builders over a fake store
 * whose catalogs they fill themselves. The expected strings are literal copies of the text, so a
 * change of wording in the builders has to be repeated here.
 */
#include "gateway/conversation_prefixes.h"

#include <gtest/gtest.h>

#include "support/fake_store.h"

namespace quarvel::gateway {
namespace {

data::SessionContext context(std::vector<std::string> skills, std::vector<std::string> memories,
                             bool configured) {
  data::SessionContext c;
  c.EnabledSkillNames = std::move(skills);
  c.EnabledMemoryIDs = std::move(memories);
  c.Configured = configured;
  return c;
}

TEST(ConversationPrefixes, NothingSavedGivesNoBlocks) {
  quarvel::testing::FakeStore store;
  const auto ctx = util::Background();
  EXPECT_EQ(*BuildEnabledSkillsPrefix(&store, ctx, context({}, {}, false)), "");
  EXPECT_EQ(*BuildEnabledMemoryPrefix(&store, ctx, context({}, {}, false)), "");
  // The blank prefixes are dropped, and the kept newline shows that the input itself is not
  // trimmed.
  EXPECT_EQ(InjectConversationPrefixes("hi\n", {"", "  "}), "hi\n");
}

TEST(ConversationPrefixes, ConfiguredEmptyChoiceSaysSo) {
  quarvel::testing::FakeStore store;
  const auto ctx = util::Background();
  // Only the configured flag differs from the test above, and it alone turns an empty result into
  // a block.
  auto skills = BuildEnabledSkillsPrefix(&store, ctx, context({}, {}, true));
  auto memory = BuildEnabledMemoryPrefix(&store, ctx, context({}, {}, true));
  ASSERT_TRUE(skills && memory);
  EXPECT_TRUE(skills->starts_with("[Quarvel Enabled Skills]\n\n以下内容由 Quarvel 会话上下文注入"));
  EXPECT_TRUE(skills->ends_with(
      "已启用 skills：\n\n- (无)\n\n如果用户直接询问当前启用了哪些 skill，请明确回答当前没有启用 "
      "skill，不要沿用更早轮次里的旧状态。"));
  EXPECT_TRUE(memory->ends_with(
      "已启用 memories：\n\n- (无)\n\n如果用户直接询问当前启用了哪些 memory，请明确回答当前没有"
      "启用 memory，不要沿用更早轮次里的旧状态。"));
  EXPECT_EQ(InjectConversationPrefixes("text", {*skills, *memory}),
            *skills + "\n\n" + *memory + "\n\n[User Input]\ntext");
  // A text that already carries a block is sent unchanged.
  EXPECT_EQ(InjectConversationPrefixes("again [Quarvel Memory] x", {*skills}),
            "again [Quarvel Memory] x");
}

TEST(ConversationPrefixes, EnabledItemsFromTheCatalogs) {
  quarvel::testing::FakeStore store;
  const auto ctx = util::Background();
  data::SkillDefinition review;
  // The padding here and in the chosen names below checks that both sides are trimmed before they
  // are compared.
  review.Name = " review ";
  review.Description = "审查当前 diff";
  review.TargetType = "diff";
  review.Prompt = " look closely ";
  ASSERT_TRUE(store.SaveSkillCatalog(ctx, {review}));
  data::MemoryItem synced, draft, untitled;
  synced.ID = "m1";
  synced.Title = "Style";
  synced.Content = " tabs ";
  synced.SyncState = "synced";
  draft.ID = "m2";
  draft.Title = "Draft";
  draft.SyncState = "draft";
  untitled.ID = "m3";
  untitled.Content = "c";
  untitled.SyncState = "synced";
  ASSERT_TRUE(store.SaveMemoryCatalog(ctx, {synced, draft, untitled}));

  auto skills =
      BuildEnabledSkillsPrefix(&store, ctx, context({" review", "review", "", "gone"}, {}, false));
  ASSERT_TRUE(skills);
  EXPECT_NE(
      skills->find("已启用 skills：\n\n- review\n  描述：审查当前 diff\n  适用上下文：diff\n  "
                   "使用要求：look closely\n\n- gone\n\n在后续回答中"),
      std::string::npos)
      << *skills;
  // Chosen as m2, m3, m1 but expected as m1, m3: catalog order wins, the draft m2 is left out, and
  // the untitled m3 shows its id as title.
  auto memory = BuildEnabledMemoryPrefix(&store, ctx, context({}, {"m2", "m3", "m1"}, false));
  ASSERT_TRUE(memory);
  EXPECT_NE(memory->find("已启用 memories：\n\n- Style\ntabs\n\n- m3\nc\n\n在后续回答中"),
            std::string::npos)
      << *memory;
  // A choice that selects nothing gets the "none" line followed by the general closing text, not
  // the closing text of an empty choice.
  auto onlyDraft = BuildEnabledMemoryPrefix(&store, ctx, context({}, {"m2"}, false));
  ASSERT_TRUE(onlyDraft);
  EXPECT_NE(onlyDraft->find("- (无)\n\n在后续回答中，优先参考这些 memories"), std::string::npos);
}

TEST(ConversationPrefixes, CodexRuntimes) {
  auto rt = [](std::string source, std::string engine, std::string command) {
    data::SessionRuntime r;
    r.Source = std::move(source);
    r.Engine = std::move(engine);
    r.Command = std::move(command);
    return r;
  };
  EXPECT_TRUE(isCodexRuntime(rt(" Codex-Native ", "", "")));
  // The engine decides here although the command names another agent.
  EXPECT_TRUE(isCodexRuntime(rt("", "CODEX", "claude")));
  EXPECT_TRUE(isCodexRuntime(rt("", "", "/opt/bin/codex resume x")));
  EXPECT_TRUE(isCodexRuntime(rt("", "", "Codex.exe")));
  // The command name has to match whole: "codexx" merely begins with codex.
  EXPECT_FALSE(isCodexRuntime(rt("quarvel", "claude", "codexx")));
}

}  // namespace
}  // namespace quarvel::gateway
