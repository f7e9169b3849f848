// The writers of one Claude Code transcript running at once: the server's write-back of turns,
// the runner's rewrite of the file (a temporary file renamed over it), and another process
// appending lines as Claude Code itself does.

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "data/claudesync/test_home.h"
#include "data/claudesync/transcript.h"
#include "engine/claude_transcript.h"
#include "platform/child.h"
#include "platform/fs.h"
#include "util/json.h"
#include "util/text.h"

namespace quarvel {
namespace {

using data::claudesync::JSONLEvent;
using data::claudesync::testing::TestHome;

constexpr const char* kCWD = "/w/app";
constexpr const char* kID = "S1";
constexpr int kWriters = 4;
constexpr int kCalls = 40;

struct parsedLine {
  std::string type, uuid, parent, text;
};

// Every line of the transcript parsed; a line that is not a JSON object fails the test.
std::vector<parsedLine> readLines(const std::string& path) {
  std::vector<parsedLine> out;
  const std::string text = data::claudesync::testing::ReadAll(path);
  for (auto raw : util::Split(text, "\n")) {
    if (raw.empty()) continue;
    auto v = util::json::Parse(raw);
    EXPECT_TRUE(v && v->is_object()) << "not a whole JSON line: " << raw.substr(0, 200);
    if (!v || !v->is_object()) continue;
    const auto& o = v->get_object();
    parsedLine l;
    auto str = [&](const char* key) -> std::string {
      auto it = o.find(key);
      return it != o.end() && it->value().is_string() ? std::string(it->value().get_string())
                                                      : std::string();
    };
    l.type = str("type");
    l.uuid = str("uuid");
    l.parent = str("parentUuid");
    if (auto it = o.find("message"); it != o.end() && it->value().is_object()) {
      const auto& m = it->value().get_object();
      if (auto c = m.find("content"); c != m.end()) {
        if (c->value().is_string())
          l.text = std::string(c->value().get_string());
        else if (c->value().is_array() && !c->value().get_array().empty())
          l.text = std::string(c->value().get_array()[0].get_object().at("text").get_string());
      }
    }
    out.push_back(std::move(l));
  }
  return out;
}

// Runs kWriters threads, each making kCalls write-backs of a user and an assistant turn.
void writeBackFromThreads(const data::claudesync::Env& env) {
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&env, w] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string tag = std::to_string(w) + "-" + std::to_string(i);
        auto st = data::claudesync::WriteSessionToJSONL(
            kCWD, kID, {{"user", "ask " + tag, ""}, {"assistant", "answer " + tag, ""}}, env);
        EXPECT_TRUE(st) << st.error().Message();
      }
    });
  }
  for (auto& t : writers) t.join();
}

// Every turn written is in the file exactly once, and each call's lines follow the line before
// them: no call's lines were split by another's.
void expectEveryTurnOnce(const std::vector<parsedLine>& lines) {
  std::map<std::string, int> seen;
  const parsedLine* prev = nullptr;
  for (const auto& l : lines) {
    if (l.type == "user" || l.type == "assistant") {
      ++seen[l.text];
      if (prev != nullptr && !prev->uuid.empty()) {
        EXPECT_EQ(l.parent, prev->uuid) << l.text;
      }
    }
    prev = &l;
  }
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kCalls; ++i) {
      const std::string tag = std::to_string(w) + "-" + std::to_string(i);
      EXPECT_EQ(seen["ask " + tag], 1) << tag;
      EXPECT_EQ(seen["answer " + tag], 1) << tag;
    }
  }
  EXPECT_EQ(seen.size(), size_t{2 * kWriters * kCalls});
}

TEST(TranscriptWriters, WriteBackAndRewriteLoseNoLine) {
  TestHome h;
  h.env.NewUUID = {};  // real UUIDs: the threads draw many
  const std::string folder = data::claudesync::EncodeCWDToProjectDir(kCWD);
  h.Transcript(folder, std::string(kID) + ".jsonl", {R"({"type":"queue-operation"})"});
  // The runner names the same file in its own spelling.
  const std::string runnerPath =
      h.home.path() + "/.claude/./projects//" + folder + "/" + kID + ".jsonl";
  std::atomic<bool> done{false};
  std::atomic<int> rewrites{0};
  std::thread rewriter([&] {
    while (!done) {
      auto st = engine::rewriteClaudeTranscript(platform::OsFS(), runnerPath, kID, kCWD,
                                                util::Time::Unix(1'772'359'200));
      EXPECT_TRUE(st) << st.error().Message();
      ++rewrites;
    }
  });
  writeBackFromThreads(h.env);
  done = true;
  rewriter.join();
  EXPECT_GT(rewrites.load(), 0);
  expectEveryTurnOnce(readLines(h.ProjectDir(folder) + "/" + kID + ".jsonl"));
}

TEST(TranscriptWriters, AnotherProcessAppendingKeepsEveryLineWhole) {
  TestHome h;
  h.env.NewUUID = {};
  const std::string folder = data::claudesync::EncodeCWDToProjectDir(kCWD);
  const std::string path =
      h.Transcript(folder, std::string(kID) + ".jsonl", {R"({"type":"queue-operation"})"});
  // Claude Code appends whole lines of its own, one write each, while the write-backs run.
  const std::string pad(3000, 'p');
  platform::ChildOptions opts;
  opts.Path = "/bin/sh";
  opts.Args = {"-c",
               "i=0; while [ $i -lt 300 ]; do printf '{\"type\":\"progress\",\"n\":%d,\"pad\":\"" +
                   pad + "\"}\\n' $i >> \"$0\"; i=$((i+1)); done",
               path};
  platform::Child other(nullptr, opts);
  ASSERT_TRUE(other.Start());
  writeBackFromThreads(h.env);
  ASSERT_TRUE(other.Wait());
  auto lines = readLines(path);
  int progress = 0;
  for (const auto& l : lines) progress += l.type == "progress";
  EXPECT_EQ(progress, 300);
  std::map<std::string, int> seen;
  for (const auto& l : lines)
    if (l.type == "user" || l.type == "assistant") ++seen[l.text];
  EXPECT_EQ(seen.size(), size_t{2 * kWriters * kCalls});
  for (const auto& [text, n] : seen) EXPECT_EQ(n, 1) << text;
}

}  // namespace
}  // namespace quarvel
