// The Codex session and the model catalog against the real, pinned Codex CLI, offline: the CLI
// talks to the fake model server on loopback inside a network namespace without other links.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agents/agent_harness.h"
#include "engine/codex_app_session.h"
#include "engine/codex_models.h"
#include "engine/engine_test_util.h"
#include "fakes/fake_codex_runner.h"
#include "protocol/run_events.h"

namespace quarvel::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarvel::testing::AgentKind;
using quarvel::testing::AgentSandbox;

// Runs live Codex sessions against the sandbox in box_ and judges them by the events they emit. A
// test checks box_.Ready(), opens a session, sends input, and polls the shared collector events_
// through waitFor until the wanted event shows up. Because one collector and one runner serve
// every session a test opens, a test notes the event count before a new step and searches only
// from there. Sessions end through Close, a wait for the child, then waitReaders.
class CodexCLITest : public ::testing::Test {
 protected:
  // A thread id in resume continues that thread, while the default empty string is used for a
  // first session. The 60 s context goes in beside an unbounded one, and its cancel function is
  // kept for TearDown instead of being called on return.
  util::Result<std::shared_ptr<codexAppSession>> open(std::string sandboxMode = "",
                                                      std::string resume = "") {
    ExecRequest req;
    req.Command = "codex";
    req.SessionID = "s1";
    req.Mode = kModePty;
    req.CodexSandboxMode = std::move(sandboxMode);
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 60s);
    cancels_.push_back(cancel);
    return newCodexAppSession(util::Background(), ctx, &runner_, req, box_.ProjectDir(),
                              events_.Sink(), resume);
  }
  void TearDown() override {
    for (auto& c : cancels_) c();
  }

  // Polls until an event after the first skip events satisfies pred (deadline 90 s).
  protocol::EventPtr waitFor(size_t skip,
                             const std::function<bool(const protocol::EventValue&)>& pred) {
    auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Takes a fresh copy of the list each round, so the returned pointer stays valid while the
      // session goes on adding events.
      auto evs = events_.Events();
      for (size_t i = skip; i < evs.size(); ++i) {
        if (pred(*evs[i])) return evs[i];
      }
      std::this_thread::sleep_for(10ms);
    }
    // ADD_FAILURE does not leave the test, so callers wrap the call in ASSERT_TRUE to stop on the
    // null result.
    ADD_FAILURE() << "timed out; events: " << ::testing::PrintToString(events_.Summaries());
    return nullptr;
  }
  static bool isPrompt(const protocol::EventValue& e, const char* kind) {
    const auto* p = e.Get<protocol::PromptRequestEvent>();
    return p && p->Base.Meta.BlockingKind == kind;
  }
  // Joins the assistant's messages from index from onwards, since one reply may be spread over
  // several log events.
  std::string assistantText(size_t from = 0) {
    std::string out;
    auto evs = events_.Events();
    for (size_t i = from; i < evs.size(); ++i) {
      const auto* l = evs[i]->Get<protocol::LogEvent>();
      if (l && l->Base.Meta.Source == "codex/assistant") out += l->Message;
    }
    return out;
  }
  static std::string readFile(const std::string& path) {
    std::ifstream f(path);
    // A missing file reads as an empty string, so a comparison with expected content fails without
    // throwing.
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static void endSession(const std::shared_ptr<codexAppSession>& s) {
    s->Close();
    if (auto c = s->child()) (void)c->Wait();
    s->waitReaders();
  }

  // Members are destroyed in reverse order, so the sandbox outlives the runner and the collector.
  AgentSandbox box_{AgentKind::kCodex};
  testing::FakeCodexRunner runner_;
  testutil::Collector events_;
  std::vector<std::function<void()>> cancels_;
};

TEST_F(CodexCLITest, ATurnGetsATextReply) {
  ASSERT_TRUE(box_.Ready());
  auto s = open();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE((*s)->threadIDValue().empty());
  EXPECT_EQ(runner_.AgentSessionID(), (*s)->threadIDValue());
  ASSERT_TRUE((*s)->SendUserInput(nullptr, "hello"));
  // The ready prompt marks the end of the turn; only then can the joined text be compared with the
  // whole reply.
  ASSERT_TRUE(waitFor(0, [](const auto& e) { return isPrompt(e, "ready"); }));
  EXPECT_EQ(assistantText(), "Hello! I am a fake model on loopback.");
  // This Codex has no context-window query: it is refused and remembered.
  auto usage = (*s)->ContextWindowUsage(nullptr);
  ASSERT_TRUE(usage) << usage.error().Message();
  EXPECT_FALSE(usage->Known);
  endSession(*s);
}

TEST_F(CodexCLITest, AnEscalatedCommandAsksIsAcceptedAndRuns) {
  ASSERT_TRUE(box_.Ready());
  auto s = open();
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE((*s)->SendUserInput(nullptr, "run a shell command"));
  auto prompt = waitFor(0, [](const auto& e) { return isPrompt(e, "permission"); });
  ASSERT_TRUE(prompt);
  EXPECT_NE(prompt->Get<protocol::PromptRequestEvent>()->Message.find("命令："), std::string::npos);
  EXPECT_TRUE((*s)->HasPendingPermissionRequest());
  // Counted before the answer is sent: counted afterwards, a quick ready prompt could already lie
  // below the index and waitFor would miss it.
  size_t seen = events_.Events().size();
  ASSERT_TRUE((*s)->WritePermissionResponse(nullptr, "approve"));
  ASSERT_TRUE(waitFor(seen, [](const auto& e) { return isPrompt(e, "ready"); }));
  EXPECT_EQ(readFile(box_.ProjectDir() + "/shell-out.txt"), "hi\n");
  // Exactly one pause and one restart, in that order, for a turn with one permission prompt.
  EXPECT_EQ(runner_.WatchdogCalls(), (std::vector<std::string>{"pause", "restart"}));
  endSession(*s);
}

TEST_F(CodexCLITest, APatchInAReadOnlySandboxAsksIsDeclinedAndChangesNothing) {
  ASSERT_TRUE(box_.Ready());
  auto s = open("read-only");
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE((*s)->SendUserInput(nullptr, "write a patch"));
  auto prompt = waitFor(0, [](const auto& e) { return isPrompt(e, "permission"); });
  ASSERT_TRUE(prompt);
  size_t seen = events_.Events().size();
  ASSERT_TRUE((*s)->WritePermissionResponse(nullptr, "deny"));
  ASSERT_TRUE(waitFor(seen, [](const auto& e) { return isPrompt(e, "ready"); }));
  EXPECT_FALSE(fs::exists(box_.ProjectDir() + "/hello.txt"));
  // Declining does not cut the turn short: the model still replies, and that text comes after the
  // answer.
  EXPECT_NE(assistantText(seen).find("Tool finished"), std::string::npos);
  endSession(*s);
}

TEST_F(CodexCLITest, ClosingDuringASlowTurnEndsTheChildAndASecondSessionResumes) {
  ASSERT_TRUE(box_.Ready());
  auto s = open();
  ASSERT_TRUE(s) << s.error().Message();
  std::string thread = (*s)->threadIDValue();
  ASSERT_TRUE((*s)->SendUserInput(nullptr, "a slow answer please"));
  // Waits for the first piece of the reply, so that Close lands in the middle of a turn.
  ASSERT_TRUE(waitFor(0, [](const auto& e) {
    // The word template is required because e has a deduced type in this generic lambda.
    const auto* l = e.template Get<protocol::LogEvent>();
    return l && l->Base.Meta.Source == "codex/assistant";
  }));
  EXPECT_TRUE((*s)->HasActiveTurn());
  auto started = std::chrono::steady_clock::now();
  (*s)->Close();
  (void)(*s)->child()->Wait();
  (*s)->waitReaders();
  // The fake stalls for 8 s in this reply: the child ended long before that.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
  // Drops the first session before a second one opens on the same runner and collector.
  s->reset();

  size_t before = box_.Requests().size();
  size_t seen = events_.Events().size();
  auto again = open("", thread);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)->threadIDValue(), thread);
  ASSERT_TRUE((*again)->SendUserInput(nullptr, "hello again"));
  // The reply of the new turn: a ready prompt may come earlier, when the resumed thread idles.
  auto reply = waitFor(seen, [](const auto& e) {
    const auto* l = e.template Get<protocol::LogEvent>();
    return l && l->Base.Meta.Source == "codex/assistant";
  });
  ASSERT_TRUE(reply);
  auto requests = box_.Requests();
  // Without a new request, back() would be one from the first session, which could hold the
  // earlier prompt without any resume.
  ASSERT_GT(requests.size(), before);
  // The resumed thread sends the earlier turn to the model again.
  EXPECT_NE(requests.back().find("a slow answer please"), std::string::npos);
  EXPECT_NE(requests.back().find("hello again"), std::string::npos);
  endSession(*again);
}

TEST_F(CodexCLITest, TheModelCatalogListsTheInstalledModels) {
  ASSERT_TRUE(box_.Ready());
  auto [ctx, cancel] = util::WithTimeout(util::Background(), 60s);
  auto models = FetchCodexModelCatalog(ctx, "codex", box_.ProjectDir());
  cancel();
  ASSERT_TRUE(models) << models.error().Message();
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(models->empty());
  for (const auto& m : *models) {
    EXPECT_FALSE(m.Model.empty());
    EXPECT_FALSE(m.Hidden) << m.Model;
  }
  // One model with reasoning efforts is enough; the others may list none.
  bool anyEfforts = false;
  for (const auto& m : *models) anyEfforts |= !m.SupportedReasoningEfforts.empty();
  EXPECT_TRUE(anyEfforts);
}

}  // namespace
}  // namespace quarvel::engine
