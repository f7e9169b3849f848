/*
 * Compares the two prefix blocks and their injection with complete expected strings, so a single
 * changed space or punctuation mark fails. Expected blocks are put together from head, item and
 * tail constants. The fixture's fake store supplies one skill and three memories, and the built-in
 * review skill joins them when the builder merges the catalogs. Later tests pass a null store and
 * make the store fail, and the last table needs no store because it only joins ready prefixes to
 * an input.
 */
#include "data/skills/conversation_prefixes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "data/skills/test_catalog.h"
#include "support/fake_store.h"
#include "util/context.h"
#include "util/text.h"

namespace quarvel::data::skills {
namespace {

using quarvel::testing::FakeStore;
using testing::StoredMemory;
using testing::StoredSkill;

const std::string kSkillsHead =
    "[Quarvel Enabled Skills]\n\n"
    "以下内容由 Quarvel 会话上下文注入，表示当前会话在 UI 中显式启用的 "
    "skills。它会覆盖当前会话里更早出现过的 Quarvel skill / memory "
    "注入内容；如果和历史对话冲突，以这里为准。\n\n"
    "已启用 skills：\n\n";
// Expected when a choice was saved with an empty name list. It brings its own "(无)" row; a list
// that becomes empty only after blank names or unsynced memories are dropped gets that row with
// the ordinary tail instead.
const std::string kSkillsNoneTail =
    "- (无)\n\n"
    "如果用户直接询问当前启用了哪些 skill，请明确回答当前没有启用 "
    "skill，不要沿用更早轮次里的旧状态。";
const std::string kSkillsTail =
    "在后续回答中，优先复用这些已启用 skills；如果用户直接询问当前启用了哪些 "
    "skill，请直接列出上面的项目；若列表为“(无)”，请明确回答当前没有启用 skill。";
const std::string kMemoryHead =
    "[Quarvel Memory]\n\n"
    "以下内容来自当前会话启用且已同步的 Quarvel memory 镜像。它会覆盖当前会话里更早出现过的 "
    "Quarvel skill / memory 注入内容；如果和历史对话冲突，以这里为准。\n\n"
    "已启用 memories：\n\n";
const std::string kMemoryNoneTail =
    "- (无)\n\n"
    "如果用户直接询问当前启用了哪些 memory，请明确回答当前没有启用 "
    "memory，不要沿用更早轮次里的旧状态。";
const std::string kMemoryTail =
    "在后续回答中，优先参考这些 memories；如果用户直接询问当前启用了哪些 "
    "memory，请直接列出上面的项目；若列表为“(无)”，请明确回答当前没有启用 memory。";
// One full skill item, with a line for each filled field. It has no newline at its end, so the
// cases add the blank line before the tail.
const std::string kReviewPart =
    "- review\n  描述：审查当前 diff\n  适用上下文：diff\n  使用要求：请审查下面这份 "
    "diff，重点指出 bug、可维护性问题、回归风险和可执行改进建议。";

class ConversationPrefixesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<FakeStore>();
    SkillDefinition lint;
    // The blank description must lose its whole line, and the padded prompt must come out trimmed.
    lint.Name = "lint";
    lint.Source = "local";
    lint.Description = "  ";
    lint.Prompt = " run the linter ";
    ASSERT_TRUE(store->SaveSkillCatalog(util::Background(), {lint}));
    // Covers one rule per memory: notes has a blank title and falls back to its id, draft is not
    // synced and must be left out, and build is stored after notes so that a case enabling it
    // first can prove the store's order wins.
    ASSERT_TRUE(store->SaveMemoryCatalog(util::Background(),
                                         {StoredMemory("notes", " ", " remember this \n", "synced"),
                                          StoredMemory("draft", "Draft", "not yet", "draft"),
                                          StoredMemory("build", "Build steps", "make", "synced")}));
  }
  std::shared_ptr<FakeStore> store;
};

TEST_F(ConversationPrefixesTest, BlocksByteForByte) {
  struct Case {
    const char* name;
    SessionContext context;
    std::string skills;
    std::string memory;
  };
  // The last value of each context tells whether a choice was saved; names count even when it is
  // false. Skill names are trimmed, blanks dropped and repeats merged, so " review", "review" and
  // "" give one item. The two blocks treat unknown names differently: the vanished skill "gone"
  // stays listed by name alone, while the memory "unknown" disappears.
  const std::vector<Case> cases = {
      {"never saved a choice", SessionContext{{}, {}, false}, "", ""},
      {"configured with nothing", SessionContext{{}, {}, true}, kSkillsHead + kSkillsNoneTail,
       kMemoryHead + kMemoryNoneTail},
      {"review with a leading blank, review again, a blank name",
       SessionContext{{" review", "review", ""}, {}, true},
       kSkillsHead + kReviewPart + "\n\n" + kSkillsTail, kMemoryHead + kMemoryNoneTail},
      {"names enabled without a saved choice", SessionContext{{"review"}, {}, false},
       kSkillsHead + kReviewPart + "\n\n" + kSkillsTail, ""},
      {"only blank names", SessionContext{{" ", ""}, {}, true},
       kSkillsHead + "- (无)\n\n" + kSkillsTail, kMemoryHead + kMemoryNoneTail},
      {"a vanished skill and a stored one with blank fields",
       SessionContext{{"gone ", "lint"}, {}, true},
       kSkillsHead + "- gone\n\n- lint\n  使用要求：run the linter\n\n" + kSkillsTail,
       kMemoryHead + kMemoryNoneTail},
      {"only a draft memory", SessionContext{{}, {"draft"}, false}, "",
       kMemoryHead + "- (无)\n\n" + kMemoryTail},
      {"synced memories in the store's order, a blank title under its id",
       SessionContext{{}, {"build", " notes", "draft", "unknown"}, true},
       kSkillsHead + kSkillsNoneTail,
       kMemoryHead + "- notes\nremember this\n\n- Build steps\nmake\n\n" + kMemoryTail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto skills = BuildEnabledSkillsPrefix(store, c.context);
    ASSERT_TRUE(skills) << skills.error().Message();
    EXPECT_EQ(*skills, c.skills);
    auto memory = BuildEnabledMemoryPrefix(store, c.context);
    ASSERT_TRUE(memory) << memory.error().Message();
    EXPECT_EQ(*memory, c.memory);
  }
}

// The memory name is given but cannot be found, so the block shows the "(无)" row with the ordinary
// tail, not the one for an empty choice.
TEST_F(ConversationPrefixesTest, WithoutAStoreTheBuiltinsAreListedAndNoMemoryIsSelected) {
  const SessionContext context{{"review"}, {"notes"}, true};
  auto skills = BuildEnabledSkillsPrefix(nullptr, context);
  ASSERT_TRUE(skills);
  EXPECT_EQ(*skills, kSkillsHead + kReviewPart + "\n\n" + kSkillsTail);
  auto memory = BuildEnabledMemoryPrefix(nullptr, context);
  ASSERT_TRUE(memory);
  EXPECT_EQ(*memory, kMemoryHead + "- (无)\n\n" + kMemoryTail);
}

// Each failure is set just before the builder that lists that catalog. The messages must equal the
// store's own, so the builders add no text around them.
TEST_F(ConversationPrefixesTest, StoreErrorsEndTheBlockUnchanged) {
  store->FailNext("ListSkillCatalog", util::Errorf("skills unreadable"));
  auto skills = BuildEnabledSkillsPrefix(store, SessionContext{{"review"}, {}, true});
  ASSERT_FALSE(skills);
  EXPECT_EQ(skills.error().Message(), "skills unreadable");
  store->FailNext("ListMemoryCatalog", util::Errorf("memories unreadable"));
  auto memory = BuildEnabledMemoryPrefix(store, SessionContext{{}, {"notes"}, true});
  ASSERT_FALSE(memory);
  EXPECT_EQ(memory.error().Message(), "memories unreadable");
}

// Prefixes are trimmed but the input keeps its blanks and newlines. A marker anywhere in the input
// stops the injection, even one of the other block: input holding the memory marker gets no skills
// prefix either. Empty input still receives the prefix and the input heading.
TEST(ConversationPrefixInjection, Table) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> prefixes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no prefixes", " hi\n", {}, " hi\n"},
      {"only blank prefixes", " hi\n", {"", " \n "}, " hi\n"},
      {"both blocks, input untouched",
       "  typed\n",
       {" [Quarvel Enabled Skills]\nA \n", "", "[Quarvel Memory]\nB"},
       "[Quarvel Enabled Skills]\nA\n\n[Quarvel Memory]\nB\n\n[User Input]\n  typed\n"},
      {"input already marked with the memory marker",
       "again [Quarvel Memory] x",
       {"[Quarvel Enabled Skills]"},
       "again [Quarvel Memory] x"},
      {"input already marked with the skills marker",
       "[Quarvel Enabled Skills]\nold",
       {"[Quarvel Memory]"},
       "[Quarvel Enabled Skills]\nold"},
      {"empty input", "", {"P"}, "P\n\n[User Input]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InjectConversationPrefixes(c.input, c.prefixes), c.want);
  }
}

}  // namespace
}  // namespace quarvel::data::skills
