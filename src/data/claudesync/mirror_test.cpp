/*
 * Checks how Claude Code transcripts become mirror sessions, from the pure text and folder-name
 * rules up to whole listings, searches and records. The first tests run tables of inputs through
 * single functions. The fixture tests write JSON lines into project folders of a test home and
 * read them back through its Env, so each expected value follows from the lines, the folder name
 * and the modification time given to the file. Those times decide the order of the sessions, and
 * the test clock stands for "now" wherever a time is absent. Successful full listings made through
 * the fixture's List are also compared with the summary listing.
 */
#include "data/claudesync/mirror.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <tuple>
#include <set>

#include "data/claudesync/test_home.h"
#include "data/claudesync/transcript.h"
#include "data/test_fs.h"
#include "util/context.h"
#include "util/text.h"

namespace quarvel::data::claudesync {
namespace {

using testing::TestHome;

// Joins the text of one user line. An empty sid, ts or cwd leaves its key out altogether, which is
// how the tests reach the fallbacks. contentJSON goes in as raw JSON, so a plain string has to
// bring its own quotes, as in "\"first try\"", and nothing is escaped.
std::string userLine(const std::string& sid, const std::string& contentJSON,
                     const std::string& ts = "2026-03-01T09:00:00Z", const std::string& cwd = "") {
  std::string l = "{\"type\":\"user\"";
  if (!sid.empty()) l += ",\"sessionId\":\"" + sid + "\"";
  if (!cwd.empty()) l += ",\"cwd\":\"" + cwd + "\"";
  if (!ts.empty()) l += ",\"timestamp\":\"" + ts + "\"";
  return l + ",\"message\":{\"role\":\"user\",\"content\":" + contentJSON + "}}";
}
// The assistant counterpart of userLine: only the session id can be left out, and contentJSON is
// again spliced in raw.
std::string assistantLine(const std::string& sid, const std::string& contentJSON,
                          const std::string& ts = "2026-03-01T09:00:01Z") {
  std::string l = "{\"type\":\"assistant\"";
  if (!sid.empty()) l += ",\"sessionId\":\"" + sid + "\"";
  return l + ",\"timestamp\":\"" + ts + "\",\"message\":{\"role\":\"assistant\",\"content\":" +
         contentJSON + "}}";
}
// Wraps text as a content array with a single text block. The text is not escaped, so a quote or
// backslash in it would break the JSON line.
std::string textBlocks(const std::string& text) {
  return "[{\"type\":\"text\",\"text\":\"" + text + "\"}]";
}

// Flattens the rows to "Kind:Message" strings, so that one comparison checks their number, order,
// kind and message together.
std::vector<std::string> kinds(const NativeSession& s) {
  std::vector<std::string> out;
  for (const auto& r : s.LogEntries) out.push_back(r.Kind + ":" + r.Message);
  return out;
}

// The prefix is looked for after trimming and is case-sensitive: "Claude-session:abc" is no mirror
// id and comes back whole, only trimmed. A bare prefix still counts as a mirror id, with an empty
// native id; FindNativeSession has to reject that case itself.
TEST(ClaudeMirrorIDs, PrefixAndFolderNames) {
  struct {
    std::string id;
    bool mirror;
    std::string native;
  } ids[] = {{"  claude-session:abc  ", true, "abc"},
             {"claude-session:", true, ""},
             {"abc", false, "abc"},
             {"codex-thread:abc", false, "codex-thread:abc"},
             {" Claude-session:abc", false, "Claude-session:abc"}};
  for (const auto& c : ids) {
    EXPECT_EQ(IsMirrorSessionID(c.id), c.mirror) << c.id;
    EXPECT_EQ(SessionIDFromMirror(c.id), c.native) << c.id;
  }
  // Letters and digits stay, while separators, colons, dots, underscores and spaces each become
  // one dash after the outer blanks are trimmed. Dashes are not merged: in "/home/../w" style
  // paths with two Chinese characters between the slashes, "home" is followed by 4 dashes, 2 for
  // the characters and 2 for the slashes.
  struct {
    std::string cwd, folder;
  } folders[] = {
      {"C:\\Users\\dev\\my app", "C--Users-dev-my-app"},
      {"/home/\xE5\xBC\xA0\xE4\xB8\x89/w", "-home----w"},  // two Chinese characters, two dashes
      {"/a\xFF\xFE" "b", "-a--b"},                           // each invalid byte is one dash
      {"  /w/proj.x_1  ", "-w-proj-x-1"},
      {"C:\\", "C--"},
      {"C:", "C-"},
      {" \t ", ""},
  };
  for (const auto& c : folders) EXPECT_EQ(EncodeCWDToProjectDir(c.cwd), c.folder) << c.cwd;
}

TEST(ClaudeMirrorIDs, CandidateFolders) {
  namespace fs = std::filesystem;
  // A blank filter offers no candidates, so a caller may not take element 0 without checking.
  EXPECT_TRUE(candidateProjectCWDs("   ").empty());
  // A drive root keeps its colon: C:\ is offered as C:, whose folder is C-.
  auto root = candidateProjectCWDs("C:\\");
  // Guards the indexing in the next lines, which would be undefined on an empty list.
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(root[0], "C:");
  EXPECT_EQ(EncodeCWDToProjectDir(root[0]), "C-");
  // A trailing backslash or a lexical detour names the same first candidate.
  EXPECT_EQ(candidateProjectCWDs("/x/proj\\")[0], "/x/proj");
  EXPECT_EQ(candidateProjectCWDs(" /x/./a/../proj/ ")[0], "/x/proj");
  // The trimmed filter and its absolute form are the same text here, so the repeat is dropped and
  // one candidate remains.
  EXPECT_EQ(candidateProjectCWDs("/x/proj").size(), 1u);  // absolute, missing: nothing to resolve

  testing::TempDir dir;
  fs::create_directories(dir.path() + "/real");
  fs::create_directory_symlink(dir.path() + "/real", dir.path() + "/link");
  // The expected target is itself resolved, because the temporary directory may lie below a link
  // on some systems.
  const std::string real = fs::canonical(dir.path() + "/real").string();
  auto viaLink = candidateProjectCWDs(dir.path() + "/link");
  // Two candidates: the link's own path, which is already absolute, and the path it points to.
  // Claude Code may have recorded the project under either.
  ASSERT_EQ(viaLink.size(), 2u);
  EXPECT_EQ(viaLink[0], dir.path() + "/link");
  EXPECT_EQ(viaLink[1], real);
  auto relative = candidateProjectCWDs("sub");
  // A lower bound only, as a resolved form may add another entry depending on where the test runs.
  ASSERT_GE(relative.size(), 2u);
  EXPECT_EQ(relative[0], "sub");
  EXPECT_EQ(relative[1], fs::current_path().string() + "/sub");
}

TEST(ClaudeMirrorText, PromptFilterAndLineTimes) {
  // The texts are trimmed and compared without regard to case. "Session" must match as a whole, so
  // "sessions" passes as a prompt, while "command finished" is also rejected when more words
  // follow. It must stand at the start and end at a word boundary: "command finishedx" and a
  // phrase after other text are both meaningful.
  struct {
    std::string text;
    bool meaningful;
  } prompts[] = {{"fix the build", true},     {"  ", false},
                 {"Session", false},          {" New Session ", false},
                 {"COMMAND STARTED", false},  {"command finished", false},
                 {"Command finished with exit 0", false},
                 {"command finishedx", true}, {"sessions", true},
                 // Characters that lower to ASCII, and a long prompt read only by its head.
                 {"COMMAND F\u0130N\u0130SHED", false},
                 {"Command F\u0130nished " + std::string(5000, 'x'), false},
                 {"\u547d\u4ee4 command finished", true},
                 {std::string(20, ' ') + "Session" + std::string(20, '\t'), false}};
  for (const auto& c : prompts) EXPECT_EQ(isMeaningfulPromptText(c.text), c.meaningful) << c.text;

  TestHome h;
  // The offset is applied and the fraction is cut, not rounded: 10:00:00.999 at +08:00 gives
  // 02:00:00Z. 23:59:59.5 at -01:30 on 28 February moves to 01:29:59Z on 1 March, as 2026 has no
  // 29 February; for the same reason "2026-02-29" does not parse and passes through, while the
  // 2024 leap day is accepted.
  struct {
    std::string in, out;
  } times[] = {{"2026-03-01T10:00:00.999+08:00", "2026-03-01T02:00:00Z"},
               {" 2026-03-01T10:00:00Z ", "2026-03-01T10:00:00Z"},
               {"2026-02-28T23:59:59.5-01:30", "2026-03-01T01:29:59Z"},
               {" yesterday ", "yesterday"},
               {"2026-03-01T10:00:00.123456789Z", "2026-03-01T10:00:00Z"},
               {"2026-03-01T10:00:00,5Z", "2026-03-01T10:00:00Z"},
               {"2026-03-01t10:00:00.5z", "2026-03-01T10:00:00Z"},
               {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
               {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
               // UTC texts that do not parse pass through unchanged
               {"2026-02-29T10:00:00Z", "2026-02-29T10:00:00Z"},
               {"2026-03-01T24:00:00.1Z", "2026-03-01T24:00:00.1Z"},
               {"2026-03-01T10:00:00.Z", "2026-03-01T10:00:00.Z"},
               {"2026-03-01T10:00:00ZZ", "2026-03-01T10:00:00ZZ"},
               {"", "2026-03-01T10:00:00Z"}};  // the time of the read
  for (const auto& c : times) EXPECT_EQ(normalizeJSONLTimestamp(c.in, h.env), c.out) << c.in;
}

TEST(ClaudeMirrorText, MessageTexts) {
  // Each message goes through both extractors. Plain string content counts for a user line only;
  // the assistant extractor reads nothing but text blocks. A blank block is passed over in favour
  // of the next one, the type "Text" does not match, and a wrongly typed field such as a numeric
  // role empties the result even when the content is usable.
  struct {
    std::string message, user, assistant;
  } cases[] = {
      {R"({"role":"user","content":"  run tests  "})", "run tests", ""},
      {R"({"role":"user","content":[{"type":"tool_result","content":"ok"}]})", "", ""},
      {R"({"content":[{"type":"thinking","thinking":"hm"},{"type":" text ","text":"  "},)"
       R"({"type":"text","text":" second "}]})",
       "second", "second"},
      {R"({"content":[{"type":"tool_use","name":"Bash","input":{}}]})", "", ""},
      {R"({"content":[{"type":"Text","text":"case"}]})", "", ""},
      {R"({"content":[{"type":"text","text":7}]})", "", ""},  // a wrong type spoils the array
      {R"({"content":{"type":"text","text":"x"}})", "", ""},
      {R"("just a string")", "", ""},
      {R"({"role":5,"content":"x"})", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractUserMessageText(c.message), c.user) << c.message;
    EXPECT_EQ(extractAssistantText(c.message), c.assistant) << c.message;
  }
}

// Gives each test its own home, clock and Env through h. Its List helper ties the two listings
// together, so a change to one that is not made to the other fails in the tests that use it.
class ClaudeMirrorTest : public ::testing::Test {
 protected:
  // Lists with rows, and on success repeats the listing without them for comparison. An error is
  // handed back unchecked, so the calling test has to look at the result before using it.
  util::Result<std::vector<NativeSession>> List(const std::string& filter = "") {
    auto list = ListNativeSessions(util::Background(), filter, h.env);
    if (list) expectSummariesAgree(*list, filter);
    return list;
  }
  // The listing without rows gives the same sessions and the same mirror summaries.
  void expectSummariesAgree(const std::vector<NativeSession>& full, const std::string& filter) {
    // The ASSERT macros return from the enclosing function and need it to be void, which is why
    // this is kept apart from List. A fatal failure here ends only the comparison; List still
    // returns its sessions.
    auto light = ListNativeSessionSummaries(util::Background(), filter, h.env);
    ASSERT_TRUE(light) << light.error().Message();
    // Equal sizes must be certain before the loop, which uses one index for both lists.
    ASSERT_EQ(light->size(), full.size());
    for (size_t i = 0; i < full.size(); ++i) {
      const NativeSession& f = full[i];
      const NativeSession& l = (*light)[i];
      EXPECT_TRUE(l.LogEntries.empty());
      // The light session has no rows to count, so its RowCount is measured against the full
      // session's LogEntries.
      EXPECT_EQ(l.RowCount, f.LogEntries.size());
      EXPECT_EQ(f.RowCount, f.LogEntries.size());
      // Ties every field except LogEntries and RowCount, which were checked above. A new field of
      // NativeSession has to be added to both ties to be covered.
      EXPECT_EQ(std::tie(l.SessionID, l.MirrorSessionID, l.Title, l.CWD, l.CreatedAt, l.UpdatedAt,
                         l.FirstUserMessage, l.LastAssistantText, l.JSONLFiles),
                std::tie(f.SessionID, f.MirrorSessionID, f.Title, f.CWD, f.CreatedAt, f.UpdatedAt,
                         f.FirstUserMessage, f.LastAssistantText, f.JSONLFiles))
          << f.SessionID;
      // The summary must not be derived from LogEntries: the light session has none, so an entry
      // count taken from there would be 0.
      EXPECT_EQ(MirrorRecord(l, h.env).Summary, MirrorRecord(f, h.env).Summary) << f.SessionID;
    }
  }
  // googletest builds a new fixture for each test, so transcripts and changes to h.env do not
  // carry over to the next one.
  TestHome h;
};

TEST_F(ClaudeMirrorTest, SessionsOfAFolder) {
  // Encoding the directory here keeps the folder name in step with the filter "/w/app" used for
  // the listing below.
  const std::string folder = EncodeCWDToProjectDir("/w/app");
  // Two files of one session: times span both, rows come from the newer only.
  const std::string older = h.Transcript(
      folder, "old.jsonl", {userLine("S1", "\"first try\""), assistantLine("S1", textBlocks("a"))},
      1'772'000'000);
  // The first line carries no session id, so the id has to come from a later one. The user line
  // has no timestamp but has a cwd of its own, for the two fallback checks further down.
  const std::string newer =
      h.Transcript(folder, "new.jsonl",
                   {"{\"type\":\"summary\"}", userLine("S1", "\"second try\"", "", "/w/app/sub"),
                    assistantLine("S1", textBlocks("done"))},
                   1'772'100'000);
  // No ids inside: the file name is the id. Upper-case extensions are not transcripts.
  h.Transcript(folder, "x.jsonl", {userLine("", "\"plain\"")}, 1'772'050'000);
  // This has the newest time of all, so it would head the list as S9 if the extension were matched
  // without regard to case.
  h.Transcript(folder, "X.JSONL", {userLine("S9", "\"ignored\"")}, 1'772'200'000);
  // Tool results, thinking and tool use add no rows; a torn last line is lost alone.
  h.Raw(folder, "t.jsonl",
        userLine("T", "\"look\"") + "\n" + assistantLine("T", textBlocks("seen")) + "\n" +
            userLine("T", R"([{"type":"tool_result","content":"x"}])") + "\n" +
            assistantLine("T", R"([{"type":"thinking","thinking":"..."}])") + "\n" +
            assistantLine("T", R"([{"type":"tool_use","name":"Bash"}])") + "\n" +
            "{\"type\":\"assistant\",\"sessionId\":\"T\",\"message\":{\"content\":[{\"ty",
        1'771'900'000);

  auto list = List("/w/app");
  ASSERT_TRUE(list) << list.error().Message();
  // Newest first by each session's latest file: S1 at 1'772'100'000, x at 1'772'050'000, T at
  // 1'771'900'000.
  ASSERT_EQ(list->size(), 3u);
  const NativeSession& s1 = (*list)[0];
  EXPECT_EQ(s1.SessionID, "S1");
  EXPECT_EQ(s1.MirrorSessionID, "claude-session:S1");
  EXPECT_EQ(s1.JSONLFiles, (std::vector<std::string>{newer, older}));
  EXPECT_EQ(s1.UpdatedAt, util::Time::Unix(1'772'100'000));
  EXPECT_EQ(s1.CreatedAt, util::Time::Unix(1'772'000'000));
  // "first try" and "a" from the older file must be missing, although that file still sets
  // CreatedAt.
  EXPECT_EQ(kinds(s1), (std::vector<std::string>{"user:second try", "markdown:done"}));
  // A cwd inside the transcript wins over the folder's "/w/app".
  EXPECT_EQ(s1.CWD, "/w/app/sub");
  EXPECT_EQ(s1.Title, "second try");
  EXPECT_EQ(s1.LogEntries[0].Label, "\xE5\x8E\x86\xE5\x8F\xB2\xE8\xBE\x93\xE5\x85\xA5");
  EXPECT_EQ(s1.LogEntries[0].Text, "second try");
  EXPECT_EQ(s1.LogEntries[0].Timestamp, "2026-03-01T10:00:00Z");  // no time: the read's
  EXPECT_EQ(s1.LogEntries[1].Timestamp, "2026-03-01T09:00:01Z");

  const NativeSession& x = (*list)[1];
  EXPECT_EQ(x.SessionID, "x");
  EXPECT_EQ(x.MirrorSessionID, "claude-session:x");
  EXPECT_EQ(x.CWD, "/w/app");  // the folder's working directory

  const NativeSession& t = (*list)[2];
  EXPECT_EQ(kinds(t), (std::vector<std::string>{"user:look", "markdown:seen"}));
  // The thinking, tool use and torn lines after "seen" must neither replace nor clear the last
  // text.
  EXPECT_EQ(t.LastAssistantText, "seen");
}

TEST_F(ClaudeMirrorTest, ListingEdges) {
  // A filter without a project folder, and a home without any: empty lists.
  auto none = List("/no/such/dir");
  // No transcript has been written yet, so the projects folder is missing too; that counts as
  // empty, not as an error.
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(List());
  EXPECT_TRUE(List()->empty());

  // Every folder when there is no filter; a plain file in the projects folder is ignored.
  h.Transcript("-a", "A.jsonl", {userLine("A", "\"one\"")}, 1'772'000'000);
  h.Transcript("-b", "B.jsonl", {userLine("B", "\"two\"")}, 1'772'100'000);
  // An empty folder name puts the file directly into the projects folder, beside the project
  // folders.
  h.Raw("", "stray.jsonl", userLine("Z", "\"stray\""));
  auto all = List("  ");
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].SessionID, "B");
  // No line has a cwd and there is no filter to supply one. The folder name cannot be turned back
  // into a path, since many characters encode to the same dash, so the field stays empty.
  EXPECT_EQ((*all)[0].CWD, "");

  // A line over 4 MiB makes its session disappear, and its transcript unreadable.
  h.Transcript("-b", "B.jsonl",
               {userLine("B", "\"two\""), userLine("B", "\"" + std::string(kParseMaxLine, 'y') + "\"")},
               1'772'100'000);
  auto after = List();
  // The listing itself must still succeed: one oversized transcript costs its own session, not the
  // others.
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].SessionID, "A");
  // The read-back is asked for this one session, so it reports the overlong line as an error where
  // the listing drops the session. "/b" encodes to the folder "-b".
  auto rows = ReadJSONLAppendEntries("/b", "B", 0, h.env);
  ASSERT_FALSE(rows);
  EXPECT_TRUE(util::HasPrefix(rows.error().Message(),
                              "parse claude jsonl for append: scan claude jsonl failed: line too long"))
      << rows.error().Message();

  // A cancelled caller gets its context's error.
  auto [ctx, cancel] = util::WithCancel(util::Background());
  // Cancelling before the calls makes the outcome certain: session A exists, yet neither the
  // listing nor the search may return it.
  cancel();
  auto cancelled = ListNativeSessions(ctx, "", h.env);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Message(), "context canceled");
  auto cancelledFind = FindNativeSession(ctx, "A", h.env);
  ASSERT_FALSE(cancelledFind);
  EXPECT_EQ(cancelledFind.error().Message(), "context canceled");

  // No home directory: every operation fails with the resolution error.
  Env homeless = h.env;
  homeless.UserHomeDir = []() -> util::Result<std::string> { return util::Fail("$HOME is not defined"); };
  EXPECT_EQ(ListNativeSessions(util::Background(), "/w", homeless).error().Message(),
            "resolve home dir failed: $HOME is not defined");
  EXPECT_EQ(ClaudeProjectsDir(homeless).error().Message(),
            "resolve home dir failed: $HOME is not defined");
}

// Folders and files that cannot be read: a listing that needs one fails with the step that
// failed, a search passes over a folder it cannot scan, and a transcript that cannot be opened
// or looked up leaves its session out.
TEST_F(ClaudeMirrorTest, UnreadableFoldersAndFiles) {
  h.Transcript("-a", "A.jsonl", {userLine("A", "\"one\"")}, 1'772'000'000);
  h.Transcript("-b", "B.jsonl", {userLine("B", "\"two\"")}, 1'772'100'000);
  // h.env keeps only a pointer to this local, so it has to live as long as the listings below use
  // it.
  data::testing::FaultFS faults;
  h.env.FS = &faults;
  const std::string root = h.home.path() + "/.claude/projects";
  // Each outcome is the listed ids, newest first, in brackets, or the error's message.
  auto outcome = [](const util::Result<std::vector<NativeSession>>& list) {
    if (!list) return list.error().Message();
    std::string ids;
    for (const auto& s : *list) ids += (ids.empty() ? "" : ",") + s.SessionID;
    // The closing bracket makes the prefix comparison below exact for lists, since "[A]" is no
    // prefix of "[A,B]", and it sets an empty list, "[]", apart from an error.
    return "[" + ids + "]";
  };
  // One fault per row, the first row having none. With the filter "/a" the folder -a is reached
  // directly, so a projects root that cannot be read does not matter, but a failing stat of -a
  // does. Without a filter it is the other way round. When -b cannot be scanned, the full listing
  // fails, while the search moves on and ends with "not found".
  struct {
    std::string op, path;
    std::string all, underA, findB;  // expected outcomes, or the leading part of an error
  } cases[] = {
      {"", "", "[B,A]", "[A]", "[B]"},
      {"readDir", root, "read claude projects dir failed: ", "[A]",
       "read claude projects dir failed: "},
      {"readDir", root + "/-b", "read claude session dir failed: ", "[A]",
       "claude session not found: B"},
      {"stat", root + "/-a", "[B,A]", "stat claude projects dir failed: ", "[B]"},
      {"stat", root + "/-b/B.jsonl", "[A]", "[A]", "claude session not found: B"},
      {"open", root + "/-b/B.jsonl", "[A]", "[A]", "claude session not found: B"},
  };
  for (const auto& c : cases) {
    // Replaced on each pass, so faults do not add up. It captures c by reference, which is valid
    // because the calls it affects are made within the same pass.
    faults.failWhen = [&](const std::string& op, const std::string& path) {
      return op == c.op && path == c.path;
    };
    const std::string name = c.op + " " + c.path;
    auto all = outcome(ListNativeSessions(util::Background(), "", h.env));
    EXPECT_TRUE(util::HasPrefix(all, c.all)) << name << ": " << all;
    auto underA = outcome(ListNativeSessions(util::Background(), "/a", h.env));
    EXPECT_TRUE(util::HasPrefix(underA, c.underA)) << name << ": " << underA;
    auto summaries = outcome(ListNativeSessionSummaries(util::Background(), "", h.env));
    // Compared in full, not by prefix: both listings must fail with the same message as well as
    // return the same ids.
    EXPECT_EQ(summaries, all) << name;
    auto found = FindNativeSession(util::Background(), "B", h.env);
    const std::string findB = found ? "[" + found->SessionID + "]" : found.error().Message();
    EXPECT_TRUE(util::HasPrefix(findB, c.findB)) << name << ": " << findB;
  }
}

TEST_F(ClaudeMirrorTest, FindAndMirrorRecord) {
  EXPECT_EQ(FindNativeSession(util::Background(), "abc", h.env).error().Message(),
            "claude session not found: abc");  // no projects folder
  // Both user texts are filtered out as not meaningful, so the session keeps a single row, the
  // assistant's.
  h.Transcript("-w", "n.jsonl",
               {userLine("N", "\"New Session\""), userLine("N", "\"Command finished with exit 0\""),
                assistantLine("N", textBlocks("  hello there  "))},
               1'772'000'000);
  // The only prompt is filtered out, which leaves a session without title, text or rows that can
  // still be found.
  h.Transcript("-w", "q.jsonl", {userLine("Q", "\"Session\"")}, 1'772'000'100);

  // Trimming and removing the prefix leave nothing, and the search must stop there instead of
  // looking for an empty id.
  EXPECT_EQ(FindNativeSession(util::Background(), " claude-session: ", h.env).error().Message(),
            "empty claude session id");
  EXPECT_EQ(FindNativeSession(util::Background(), "zzz", h.env).error().Message(),
            "claude session not found: zzz");
  auto n = FindNativeSession(util::Background(), " claude-session:N ", h.env);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_TRUE(n->LogEntries.size() == 1 && n->LogEntries[0].Kind == "markdown");
  // The session found is the one listed, rows and all.
  auto listed = List();
  ASSERT_TRUE(listed);
  auto same = std::find_if(listed->begin(), listed->end(),
                           [](const NativeSession& s) { return s.SessionID == "N"; });
  // Must hold before same is dereferenced in the comparison.
  ASSERT_NE(same, listed->end());
  EXPECT_EQ(std::tie(n->MirrorSessionID, n->Title, n->CWD, n->CreatedAt, n->UpdatedAt,
                     n->FirstUserMessage, n->LastAssistantText, n->LogEntries, n->RowCount,
                     n->JSONLFiles),
            std::tie(same->MirrorSessionID, same->Title, same->CWD, same->CreatedAt,
                     same->UpdatedAt, same->FirstUserMessage, same->LastAssistantText,
                     same->LogEntries, same->RowCount, same->JSONLFiles));

  const std::string kFallback = "Claude \xE4\xBC\x9A\xE8\xAF\x9D";
  SessionRecord r = MirrorRecord(*n, h.env);
  EXPECT_EQ(r.Summary.ID, "claude-session:N");
  // Neither user text qualified as a title, so the fixed fallback is used, while the preview still
  // has the trimmed assistant text.
  EXPECT_EQ(r.Summary.Title, kFallback);
  EXPECT_EQ(r.Summary.LastPreview, "hello there");
  EXPECT_EQ(r.Summary.Source, "claude-native");
  EXPECT_TRUE(r.Summary.External);
  EXPECT_EQ(r.Summary.EntryCount, 1);
  EXPECT_EQ(r.Summary.CreatedAt, util::Time::Unix(1'772'000'000));
  // The runtime and the controller carry the native id, which is what Claude Code knows the
  // session by; the record and the controller's SessionID use the prefixed one.
  EXPECT_EQ(r.Summary.Runtime.ResumeSessionID, "N");
  EXPECT_EQ(r.Summary.Runtime.ClaudeLifecycle, "resumable");
  EXPECT_EQ(r.Summary.Runtime.Source, "claude-native");
  EXPECT_EQ(r.Projection.Runtime, r.Summary.Runtime);
  EXPECT_EQ(r.Projection.RawTerminalByStream,
            (std::map<std::string, util::SharedText>{{"stderr", ""}, {"stdout", ""}}));
  EXPECT_EQ(r.Projection.Controller.SessionID, "claude-session:N");
  EXPECT_EQ(r.Projection.Controller.State, "IDLE");
  EXPECT_EQ(r.Projection.Controller.ResumeSession, "N");
  EXPECT_EQ(r.Projection.Controller.ActiveMeta.Command, "claude");
  EXPECT_EQ(r.Projection.Controller.ActiveMeta.ClaudeLifecycle, "resumable");
  EXPECT_TRUE(r.ClientActions.empty());

  // Nothing meaningful at all: the preview falls back to the title too. Zero times are now.
  auto q = FindNativeSession(util::Background(), "Q", h.env);
  ASSERT_TRUE(q);
  // Sessions read from disk get their times from the files, so zero times have to be set on a copy
  // to reach the fallback to the clock.
  NativeSession timeless = *q;
  timeless.CreatedAt = timeless.UpdatedAt = util::Time();
  SessionRecord qr = MirrorRecord(timeless, h.env);
  EXPECT_EQ(qr.Summary.Title, kFallback);
  EXPECT_EQ(qr.Summary.LastPreview, kFallback);
  EXPECT_EQ(qr.Summary.CreatedAt, h.clock.Now().UTC());
  EXPECT_EQ(qr.Summary.UpdatedAt, h.clock.Now().UTC());
}

TEST_F(ClaudeMirrorTest, FirstSessionIDLimits) {
  // A long line before the first id: the id of the file name is used.
  h.Transcript("-w", "long.jsonl",
               {"{\"type\":\"x\",\"pad\":\"" + std::string(kFirstIDMaxLine, 'p') + "\"}",
                userLine("INSIDE", "\"hi\"")});
  // A numeric sessionId and a line that is not an object are skipped without ending the search,
  // and the id finally found is trimmed.
  h.Transcript("-w", "typed.jsonl", {"{\"sessionId\":7}", "[1]", userLine(" S2 ", "\"hi\"")});
  EXPECT_EQ(readFirstSessionID(h.ProjectDir("-w") + "/long.jsonl"), "");
  EXPECT_EQ(readFirstSessionID(h.ProjectDir("-w") + "/typed.jsonl"), "S2");
  EXPECT_EQ(readFirstSessionID(h.ProjectDir("-w") + "/missing.jsonl"), "");
  // Both files give a session: long.jsonl under its file name, although a later line carries
  // INSIDE, and typed.jsonl under S2.
  auto list = ListNativeSessions(util::Background(), "", h.env);
  ASSERT_TRUE(list);
  // A set, because the files were written without explicit times and their order is not under
  // test.
  std::set<std::string> ids;
  for (const auto& s : *list) ids.insert(s.SessionID);
  // The long file parses (its line is under 4 MiB) and takes the id found inside while parsing.
  EXPECT_EQ(ids, (std::set<std::string>{"long", "S2"}));
}

TEST_F(ClaudeMirrorTest, CapturedTranscript) {
  const std::string text = testing::ReadAll(std::string(QUARVEL_CLAUDESYNC_TESTDATA) + "/captured.jsonl");
  // Stops early when the sample could not be read, before an empty transcript causes misleading
  // failures further down.
  ASSERT_FALSE(text.empty());
  h.Raw("-tmp-work", "capture.jsonl", text);
  auto list = List("/tmp/work");
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  const NativeSession& s = (*list)[0];
  // The file name would give the 7 characters of "capture", so a length of 36, that of a UUID in
  // text form, shows that the id came from inside the transcript.
  EXPECT_EQ(s.SessionID.size(), 36u);
  std::vector<std::string> got;
  for (const auto& r : s.LogEntries) got.push_back(r.Kind);
  EXPECT_EQ(got, (std::vector<std::string>{"user", "markdown", "user", "markdown", "markdown",
                                           "user", "markdown", "markdown"}));
  // The title is the first meaningful prompt and the first row is a user row, so the two must
  // agree; likewise the last assistant text and the final row.
  EXPECT_EQ(s.Title, s.LogEntries[0].Message);
  EXPECT_EQ(s.LastAssistantText, s.LogEntries.back().Message);
  // A closing Z shows that each time went through normalization to UTC or was already written that
  // way.
  for (const auto& r : s.LogEntries) EXPECT_TRUE(util::HasSuffix(r.Timestamp, "Z")) << r.Timestamp;
}

}  // namespace
}  // namespace quarvel::data::claudesync
