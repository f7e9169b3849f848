// The skill and memory catalogs through the server binary over /ws with a temporary HOME: the
// greeting, local edits, pulls from the agents' own files, the memory file written back, the
// blocks put ahead of typed text, and a skill launch whose context holds shell syntax.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_agent_support.h"
#include "support/e2e_server.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace quarvel::testing::e2e;
namespace fs = std::filesystem;

// One user message, answered, then the agent waits for its input to end.
constexpr const char* kClaudeOneTurn =
    "record\n"
    "claude-init\n"
    "claude-expect-user\n"
    "claude-result Done.\n"
    "waiteof\n";

// Claude Code's project folder name of a path.
std::string encodedProject(const std::string& path) {
  std::string out = path;
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == ':' || c == ' ') c = '-';
  }
  return out.starts_with("-") ? out : "-" + out;
}

bool listsItem(const boost::json::object& e, const std::string& key, const std::string& value,
               const std::string& source) {
  auto it = e.find("items");
  if (it == e.end() || !it->value().is_array()) return false;
  for (const auto& item : it->value().as_array()) {
    const auto& o = item.as_object();
    if (str(o, key.c_str()) == value && str(o, "source") == source) return true;
  }
  return false;
}

class CatalogServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agents_.SetScenario(kClaudeOneTurn, "claude");
    const char* file = std::getenv("QUARVEL_FAKE_SCENARIO_CLAUDE");
    ASSERT_NE(file, nullptr);
    server_ = std::make_unique<Server>(
        std::vector<std::string>{},
        std::map<std::string, std::string>{{"QUARVEL_FAKE_SCENARIO_CLAUDE", file},
                                           {"QUARVEL_FAKE_RECORD", agents_.RecordPath()}});
    ASSERT_TRUE(server_->WaitFor("Ready: addr=")) << server_->Output();
    project_ = fs::canonical(server_->home()).string() + "/work/app";
    fs::create_directories(project_);
  }
  void TearDown() override {
    if (HasFailure() && server_) std::cerr << "server output:\n" << server_->Output() << "\n";
  }
  std::unique_ptr<WsClient> connect() {
    return std::make_unique<WsClient>(server_->port(), "/ws?token=" + kToken);
  }
  // A new session working in the project folder, selected on the client.
  std::string create(WsClient& c) {
    c.Send(R"({"action":"session_create","title":"catalogs","cwd":")" + project_ + R"("})");
    auto created = c.Until("session_list_result");
    EXPECT_EQ(typeOf(created.front()), "session_created");
    return str(created.front().at("summary").as_object(), "id");
  }
  // The values the fake agent recorded of the kinds, once one of them holds text (20 s at most).
  std::vector<std::string> agentReceived(const std::vector<std::string>& kinds,
                                         const std::string& text = "") {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      std::vector<std::string> values;
      const auto record = agents_.Record();
      for (const auto& kind : kinds) {
        for (auto& v : record.Values(kind)) values.push_back(std::move(v));
      }
      for (const auto& v : values) {
        if (v.find(text) != std::string::npos) return values;
      }
      if (std::chrono::steady_clock::now() > deadline) return values;
      std::this_thread::sleep_for(50ms);
    }
  }
  std::string home(const std::string& rel) const { return server_->home() + "/" + rel; }
  std::string memoryDir() const {
    return home(".claude/projects/" + encodedProject(project_) + "/memory");
  }

  quarvel::testing::FakeAgentDir agents_{{"claude", "codex"}};
  std::unique_ptr<Server> server_;
  std::string project_;
};

TEST_F(CatalogServerTest, EditsPullsAndBlocksReachThePhoneAndTheAgent) {
  auto c = connect();
  const auto greeting = typesOf(c->Greeting());
  ASSERT_GE(greeting.size(), 4u);
  EXPECT_EQ(greeting[2], "skill_catalog_result");
  EXPECT_EQ(greeting[3], "memory_list_result");
  EXPECT_EQ(str(c->Greeting()[2].at("meta").as_object(), "syncState"), "idle");

  // A skill saved from the phone, then read back.
  c->Send(R"({"action":"skill_catalog_upsert","skill":{"name":" deploy ","prompt":"ship it"}})");
  auto saved = c->Until("skill_catalog_result");
  EXPECT_TRUE(listsItem(saved.back(), "name", "deploy", "local"))
      << boost::json::serialize(saved.back());
  c->Send(R"({"action":"skill_catalog_get"})");
  auto got = c->Until("skill_catalog_result");
  EXPECT_TRUE(listsItem(got.back(), "name", "deploy", "local"));
  EXPECT_EQ(str(got.back().at("meta").as_object(), "syncState"), "draft");

  // The agents' skill files pulled in: the fixed sequence, the file's skill beside the local one.
  quarvel::testing::WriteAll(home(".claude/skills/lint/SKILL.md"),
                             "---\nname: lint\ndescription: check style\n---\nLint the diff.\n");
  quarvel::testing::WriteAll(home(".agents/skills/lint/SKILL.md"), "---\nname: lint\n---\nOther\n");
  c->Send(R"({"action":"skill_sync_pull","clientActionId":"pull-1"})");
  auto pulled = c->Until("skill_catalog_result");
  std::vector<std::string> types;
  for (const auto& e : pulled) {
    const std::string t = typeOf(e);
    if (t != "client_action_ack" && t != "session_updated") types.push_back(t);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"catalog_sync_status", "skill_sync_result",
                                             "catalog_sync_result", "skill_catalog_result"}));
  EXPECT_TRUE(listsItem(pulled.back(), "name", "lint", "external"))
      << boost::json::serialize(pulled.back());
  EXPECT_TRUE(listsItem(pulled.back(), "name", "deploy", "local"));

  // A memory saved in a session writes the Claude project memory file of its folder.
  const std::string id = create(*c);
  c->Send(R"({"action":"memory_upsert","item":{"id":"style","title":"Style","content":"tabs"}})");
  auto mem = c->Until("memory_list_result");
  EXPECT_TRUE(listsItem(mem.back(), "id", "style", "local")) << boost::json::serialize(mem.back());
  EXPECT_EQ(quarvel::testing::ReadAll(memoryDir() + "/style.md"),
            "---\nname: style\ndescription: Style\n---\ntabs\n");

  // A memory file of the project, pulled in as a synced project memory.
  quarvel::testing::WriteAll(memoryDir() + "/notes.md", "---\ntitle: Notes\n---\nuse tabs\n");
  c->Send(R"({"action":"memory_sync_pull","clientActionId":"pull-2"})");
  auto memories = c->Until("memory_list_result");
  EXPECT_TRUE(listsItem(memories.back(), "id", "notes", "claude-project-memory"))
      << boost::json::serialize(memories.back());
  EXPECT_EQ(str(memories.back().at("meta").as_object(), "syncState"), "synced");

  // With the pulled skill and memory enabled, typed text reaches the agent behind both blocks.
  c->Send(R"({"action":"session_context_update","sessionId":")" + id +
          R"(","enabledSkillNames":["lint"],"enabledMemoryIds":["notes"]})");
  c->Until("session_context_result");
  c->Send(R"({"action":"exec","sessionId":")" + id + R"(","cmd":"claude","mode":"pty"})");
  c->Send(R"({"action":"input","sessionId":")" + id + R"(","data":"hello"})");
  const auto users = agentReceived({"claude-user"});
  ASSERT_EQ(users.size(), 1u);
  const std::string& sent = users[0];
  EXPECT_TRUE(sent.starts_with("[Quarvel Enabled Skills]")) << sent;
  EXPECT_NE(
      sent.find("- lint\n  描述：check style\n  适用上下文：context\n  使用要求：Lint the diff."),
      std::string::npos)
      << sent;
  EXPECT_NE(sent.find("[Quarvel Memory]"), std::string::npos) << sent;
  EXPECT_NE(sent.find("- Notes\nuse tabs"), std::string::npos) << sent;
  EXPECT_TRUE(sent.ends_with("\n\n[User Input]\nhello")) << sent;
}

TEST_F(CatalogServerTest, SkillContextWithShellSyntaxReachesTheAgentVerbatim) {
  auto c = connect();
  const std::string id = create(*c);
  c->Send(R"({"action":"session_context_update","sessionId":")" + id +
          R"(","enabledSkillNames":["review"]})");
  c->Until("session_context_result");
  const std::string diff = "+echo $(touch $HOME/pwned) `touch $HOME/pwned2` \"$HOME\" 'q'";
  boost::json::object req{{"action", "skill_exec"},
                          {"sessionId", id},
                          {"name", "review"},
                          {"cwd", project_},
                          {"targetDiff", diff}};
  c->Send(boost::json::serialize(req));
  // The prompt arrives whole, as input or as one argument, and nothing in it ran.
  const std::string fenced = "```diff\n" + diff + "\n```";
  const std::vector<std::string> received = agentReceived({"claude-user", "arg"}, fenced);
  bool verbatim = false;
  for (const auto& text : received) {
    if (text.find(fenced) != std::string::npos) verbatim = true;
  }
  EXPECT_TRUE(verbatim) << "the agent got:\n"
                        << [&] {
                             std::string all;
                             for (const auto& t : received) all += t + "\n---\n";
                             return all;
                           }();
  EXPECT_FALSE(fs::exists(home("pwned")));
  EXPECT_FALSE(fs::exists(home("pwned2")));
}

}  // namespace
