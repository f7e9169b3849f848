/*
 * Tests both directions between the rows of a session and a Claude Code transcript file. Going
 * out, rows become user and assistant events, and events become JSON lines appended to the file,
 * linked through parentUuid. Coming back, lines become rows again, taken either after a known
 * count or by content the session lacks. The test home fixes the clock, the uuids and the random
 * bytes, so whole lines can be compared; uuids are numbered in the order they are drawn, so one
 * more draw in the writer shifts every later number. File system wrappers make single steps fail
 * or record how the file is opened and written.
 */
#include "data/claudesync/transcript.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/value.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "data/claudesync/mirror.h"
#include "data/claudesync/test_home.h"
#include "data/test_fs.h"
#include "util/json.h"
#include "util/text.h"

namespace quarvel::data::claudesync {
namespace {

using testing::TestHome;

// Empty pieces are dropped, so the final line feed adds no entry, but a stray blank line would not
// change the counts checked below either. The pieces are copied into strings of their own.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  for (auto l : util::Split(text, "\n"))
    if (!l.empty()) out.emplace_back(l);
  return out;
}

// Message and Text are separate on purpose: several tests leave Message blank to see Text used in
// its place.
SnapshotLogEntry row(const std::string& kind, const std::string& message,
                     const std::string& text = "", const std::string& ts = "") {
  SnapshotLogEntry r;
  r.Kind = kind;
  r.Message = message;
  r.Text = text;
  r.Timestamp = ts;
  return r;
}

constexpr const char* kCWD = "/w/app";
// The folder that belongs to kCWD, with each slash turned into a dash: "/w/app" gives "-w-app".
// The two constants have to change together.
const std::string kFolder = "-w-app";

// The n-th uuid the test home gives out, counted from 1 over the life of one TestHome, not per
// call of the writer.
std::string U(int n) {
  return TestHome::UUIDNo(n);
}

TEST(ClaudeTranscriptEvents, ExtractTurns) {
  // Two of the four rows are turns: the user row, trimmed, and the markdown row, whose blank
  // Message gives way to its Text. The terminal row is no turn, and the blank user row yields
  // nothing.
  std::vector<SnapshotLogEntry> rows = {
      row("user", "  run it ", "", "2026-03-01T01:00:00Z"), row("terminal", "ls"),
      row("markdown", " ", " done "), row("user", "   ")};
  auto [events, next] = ExtractJSONLEvents(rows, 0);
  EXPECT_EQ(events, (std::vector<JSONLEvent>{{"user", "run it", "2026-03-01T01:00:00Z"},
                                             {"assistant", "done", ""}}));
  // The next index is the number of rows, not of events, so skipped rows are not looked at again.
  EXPECT_EQ(next, 4);
  // A start at or past the end gives no events, and a negative one counts as 0. Start 2 leaves the
  // markdown row and the blank user row, so one event. The next index is 4 each time, even for
  // start 9.
  struct {
    int64_t start;
    size_t events;
  } cases[] = {{4, 0}, {9, 0}, {-3, 2}, {2, 1}};
  for (const auto& c : cases) {
    auto [got, n] = ExtractJSONLEvents(rows, c.start);
    EXPECT_EQ(got.size(), c.events) << c.start;
    EXPECT_EQ(n, 4) << c.start;
  }
  // Kinds are exact.
  EXPECT_TRUE(ExtractJSONLEvents({row("User", "x"), row(" markdown", "y")}, 0).first.empty());
}

TEST(ClaudeTranscriptEvents, MessageIDsAreUniform) {
  TestHome h;
  // 252 to 255 are drawn again; below that the byte modulo 36 picks the character.
  h.bytes = {0, 35, 252, 253, 254, 255, 36, 251, 71, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  // After the redraws 20 bytes remain, one for each character. 0 gives a and 35 gives 9; 36 wraps
  // to a, and 251 and 71 both leave 35, so 9 again. 252 is 7 times 36, so refusing the bytes from
  // there on keeps all 36 characters equally likely.
  EXPECT_EQ(newMessageID(h.env), "msg_a9a99bcdefghijklmnop");
}

class ClaudeWriteBackTest : public ::testing::Test {
 protected:
  std::string Path() const { return h.ProjectDir(kFolder) + "/S1.jsonl"; }
  TestHome h;
};

TEST_F(ClaudeWriteBackTest, LinesByteForByte) {
  // A transcript whose last line has uuid U; the first line written follows it.
  h.Transcript(kFolder, "S1.jsonl", {R"({"type":"user","uuid":" prev-uuid "})"});
  // The one assistant event takes 20 random bytes, and 1 picks b, hence the id of twenty b's
  // below.
  h.bytes.assign(20, 1);
  std::vector<JSONLEvent> events = {
      {"user", "line one\nsaid \"hi\" <b> & co", "2026-03-01T09:00:00Z"},
      {"ai-title", "A title", ""},
      {"system", "ignored", ""},
      {" assistant ", "done <ok>", "2026-03-01T09:00:01.5Z"},
      {"last-prompt", "again", ""},
  };
  ASSERT_TRUE(WriteSessionToJSONL(kCWD, "S1", events, h.env));
  auto got = linesOf(testing::ReadAll(Path()));
  // One line was there before and four of the five events write one; the system event writes none.
  ASSERT_EQ(got.size(), 5u);
  const std::string tail = R"(,"userType":"external","entrypoint":"cli","cwd":"/w/app","sessionId":"S1","version":"2.1.119","gitBranch":"main"})";
  EXPECT_EQ(got[1], R"({"parentUuid":"prev-uuid","isSidechain":false,"promptId":")" + U(2) +
                        R"(","type":"user","message":{"role":"user","content":"line one\nsaid \"hi\" <b> & co"},"uuid":")" +
                        U(1) + R"(","timestamp":"2026-03-01T09:00:00Z","permissionMode":"default")" + tail);
  // A title line carries no parentUuid. Its event has a blank time, so the timestamp is the
  // clock's.
  EXPECT_EQ(got[2], R"({"cwd":"/w/app","entrypoint":"cli","sessionId":"S1","timestamp":"2026-03-01T10:00:00Z","title":"A title","type":"ai-title","uuid":")" +
                        U(3) + R"(","version":"2.1.119"})");
  // The system event drew U(4) and wrote nothing; the assistant follows the user line.
  EXPECT_EQ(got[3], R"({"parentUuid":")" + U(1) +
                        R"(","isSidechain":false,"type":"assistant","message":{"id":"msg_bbbbbbbbbbbbbbbbbbbb","type":"message","role":"assistant","model":"claude-sonnet-4-6","content":[{"type":"text","text":"done <ok>"}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}},"uuid":")" +
                        U(5) + R"(","timestamp":"2026-03-01T09:00:01.5Z")" + tail);
  // The parent is the assistant line, and no timestamp is written for this kind.
  EXPECT_EQ(got[4], R"({"lastPrompt":"again","parentUuid":")" + U(5) +
                        R"(","sessionId":"S1","type":"last-prompt","uuid":")" + U(6) + R"("})");

  // The next call chains to the file's last line, here the last-prompt line.
  ASSERT_TRUE(WriteSessionToJSONL(kCWD, "S1", {{"user", "more", "2026-03-01T09:05:00Z"}}, h.env));
  got = linesOf(testing::ReadAll(Path()));
  ASSERT_EQ(got.size(), 6u);
  EXPECT_TRUE(util::HasPrefix(got[5], R"({"parentUuid":")" + U(6) + "\"")) << got[5];
  // Written lines read back as rows of the mirror.
  auto rows = ReadJSONLAppendEntries(kCWD, "S1", 0, h.env);
  ASSERT_TRUE(rows) << rows.error().Message();
  // Two turns from the first call and one from the second. The title and last-prompt lines give no
  // rows, and neither does the first line, which has no message.
  ASSERT_EQ(rows->Count, 3);
  EXPECT_EQ(rows->Rows[0].Message, "line one\nsaid \"hi\" <b> & co");
  // The half second written as 09:00:01.5Z is cut off when the line is read back.
  EXPECT_EQ(rows->Rows[1].Timestamp, "2026-03-01T09:00:01Z");
}

TEST_F(ClaudeWriteBackTest, NewFileAndFolder) {
  // Draws U(1) for the title and U(2) and U(3) for the user line, which is why the title of S2
  // below gets U(4).
  ASSERT_TRUE(WriteSessionToJSONL(kCWD, "S1",
                                  {{"ai-title", "t", ""}, {"user", "hello", ""}}, h.env));
  auto got = linesOf(testing::ReadAll(Path()));
  ASSERT_EQ(got.size(), 2u);
  // Within one call a title line is not taken as parent, so the user line after it still starts
  // the chain with null.
  EXPECT_TRUE(util::HasPrefix(got[1], R"({"parentUuid":null,)")) << got[1];
  EXPECT_FALSE(util::Contains(got[0], "parentUuid"));
  // A blank event time is the clock's, with its fraction when it has one.
  EXPECT_TRUE(util::Contains(got[1], R"("timestamp":"2026-03-01T10:00:00Z")")) << got[1];
  // Masking with 0777 leaves the permission bits and drops the file type, which st_mode holds as
  // well.
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(h.ProjectDir(kFolder).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A last line that is an ai-title line is the parent of the next call's first line.
  ASSERT_TRUE(WriteSessionToJSONL(kCWD, "S2", {{"ai-title", "t", ""}}, h.env));
  ASSERT_TRUE(WriteSessionToJSONL(kCWD, "S2", {{"user", "x", ""}}, h.env));
  auto s2 = linesOf(testing::ReadAll(h.ProjectDir(kFolder) + "/S2.jsonl"));
  ASSERT_EQ(s2.size(), 2u);
  EXPECT_TRUE(util::HasPrefix(s2[1], R"({"parentUuid":")" + U(4) + "\"")) << s2[1];

  // Nothing to do: no file and no folder appear.
  for (auto [cwd, id] : {std::pair{"  ", "S3"}, std::pair{kCWD, " "}})
    EXPECT_TRUE(WriteSessionToJSONL(cwd, id, {{"user", "x", ""}}, h.env));
  EXPECT_TRUE(WriteSessionToJSONL("/other", "S3", {}, h.env));
  EXPECT_FALSE(std::filesystem::exists(h.ProjectDir("-other")));
  // A home directory that cannot be found is an error, unlike the calls above that have nothing to
  // do. The environment is changed in a copy, so h.env keeps its home.
  EXPECT_EQ(WriteSessionToJSONL("/w", "S3", {{"user", "x", ""}},
                                [&] {
                                  Env e = h.env;
                                  e.UserHomeDir = []() -> util::Result<std::string> {
                                    return util::Fail("$HOME is not defined");
                                  };
                                  return e;
                                }())
                .error()
                .Message(),
            "resolve home dir failed: $HOME is not defined");
}

TEST_F(ClaudeWriteBackTest, SessionIDsThatAreNoFileNames) {
  // Written as given, these ids would name files outside the project folder or hidden ones.
  h.Transcript(kFolder, "ok.jsonl", {R"({"type":"user","sessionId":"ok"})"});
  // Counts all files and folders under the home, so the comparison at the end also notices one
  // created in a place nobody thought to check.
  const auto before = std::distance(std::filesystem::recursive_directory_iterator(h.home.path()),
                                    std::filesystem::recursive_directory_iterator());
  // Ids with a blank at the edge, such as " S1", are refused, not trimmed; only an id that is
  // blank as a whole counts as nothing to do.
  for (std::string id : {"../../x", "..", "a/b", "a\\b", ".hidden", "-rf", " S1", "S1\n", "x y"}) {
    auto st = WriteSessionToJSONL(kCWD, id, {{"user", "x", ""}}, h.env);
    ASSERT_FALSE(st) << id;
    EXPECT_TRUE(util::HasPrefix(st.error().Message(), "claude session id is not a file name: "))
        << st.error().Message();
    // Only the write reports such an id as an error. Reading and merging treat it like a session
    // without a transcript: success and count 0.
    auto rows = ReadJSONLAppendEntries(kCWD, id, 0, h.env);
    ASSERT_TRUE(rows) << id;
    EXPECT_EQ(rows->Count, 0);
    auto merged = MergeJSONLToSession(kCWD, id, {}, h.env);
    ASSERT_TRUE(merged) << id;
    EXPECT_EQ(merged->Count, 0);
  }
  EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(h.home.path()),
                          std::filesystem::recursive_directory_iterator()),
            before);
  // Where "../../x" would lead from the project folder once .jsonl is appended.
  EXPECT_FALSE(std::filesystem::exists(h.home.path() + "/.claude/x.jsonl"));
}

// A step of the write-back that fails ends it with that step's message; the lines written
// before the failing one stay in the file, whole.
TEST_F(ClaudeWriteBackTest, FailuresNameTheirStepAndKeepEarlierLines) {
  data::testing::FaultFS faults;
  h.env.FS = &faults;
  const std::vector<JSONLEvent> events = {
      {"user", "u", ""}, {"assistant", "a", ""}, {"ai-title", "t", ""}, {"last-prompt", "p", ""}};
  struct {
    std::string op;
    int failingWrite;  // for "write": the line (from 1) whose write fails
    std::string message;
    size_t linesKept;
  } cases[] = {
      {"mkdir", 0, "create claude project dir: ", 0},
      {"open", 0, "open claude jsonl: ", 0},
      {"write", 1, "write user event: ", 0},
      {"write", 2, "write assistant event: ", 1},
      {"write", 3, "write ai-title event: ", 2},
      {"write", 4, "write last-prompt event: ", 3},
  };
  for (const auto& c : cases) {
    // Each case starts without the project folder, so the mkdir and open steps run again and no
    // lines of the previous case are counted.
    std::filesystem::remove_all(h.home.path() + "/.claude");
    int writes = 0;
    // Only writes to the transcript advance the counter. With failingWrite 2 the user line passes,
    // the assistant line fails, and one line stays. For mkdir and open failingWrite is 0, which
    // the counter never equals, so their writes would pass.
    faults.failWhen = [&](const std::string& op, const std::string& path) {
      if (op == "write" && path == Path()) return ++writes == c.failingWrite;
      return op == c.op && c.op != "write";
    };
    auto st = WriteSessionToJSONL(kCWD, "S1", events, h.env);
    ASSERT_FALSE(st) << c.message;
    EXPECT_TRUE(util::HasPrefix(st.error().Message(), c.message)) << st.error().Message();
    const auto lines = std::filesystem::exists(Path()) ? linesOf(testing::ReadAll(Path()))
                                                       : std::vector<std::string>{};
    EXPECT_EQ(lines.size(), c.linesKept) << c.message;
    // A kept line must parse, which a half-written one would not.
    for (const auto& l : lines) EXPECT_TRUE(util::json::Parse(l)) << l;
  }
}

// Records how the transcript is opened and written.
class recordingFS final : public platform::ForwardingFileSystem {
 public:
  struct file final : platform::ForwardingFile {
    file(std::unique_ptr<platform::File> f, recordingFS& fs)
        : ForwardingFile(std::move(f)), owner(fs) {}
    util::Result<size_t> Write(std::string_view data) override {
      // Recorded before it is passed on, with its bytes copied, since the view may not outlive the
      // call.
      owner.writes.emplace_back(data);
      return ForwardingFile::Write(data);
    }
    // A reference, so the file must not outlive the recordingFS that opened it.
    recordingFS& owner;
  };
  util::Result<std::unique_ptr<platform::File>> Open(const std::string& path,
                                                     platform::OpenMode mode,
                                                     platform::FileMode perm) override {
    auto f = ForwardingFileSystem::Open(path, mode, perm);
    // Failed opens and read-only handles go back unwrapped and unrecorded, so reading the
    // transcript does not disturb the counts.
    if (!f || mode == platform::OpenMode::kRead) return f;
    modes.push_back({mode, perm});
    return std::unique_ptr<platform::File>(std::make_unique<file>(std::move(*f), *this));
  }
  std::vector<std::pair<platform::OpenMode, platform::FileMode>> modes;
  std::vector<std::string> writes;
};

// Claude Code appends to the same file: the writer appends through one append-mode handle and
// hands each whole line to one write, so an append of another process lands between lines only.
TEST_F(ClaudeWriteBackTest, OneAppendWritePerWholeLine) {
  recordingFS fs;
  h.env.FS = &fs;
  // The first text holds a line feed, which must be escaped to keep its line in one piece. The
  // second is long enough to show that a large line is not split over several writes.
  ASSERT_TRUE(WriteSessionToJSONL(
      kCWD, "S1", {{"user", "a\nb", ""}, {"assistant", std::string(70000, 'x'), ""}}, h.env));
  ASSERT_EQ(fs.modes.size(), 1u);
  EXPECT_EQ(fs.modes[0].first, platform::OpenMode::kAppendCreate);
  EXPECT_EQ(fs.modes[0].second, 0644u);
  // Two events, two writes: neither the closing line feed nor a part of a line gets a write of its
  // own.
  ASSERT_EQ(fs.writes.size(), 2u);
  for (const auto& w : fs.writes) {
    EXPECT_EQ(std::count(w.begin(), w.end(), '\n'), 1);
    EXPECT_EQ(w.back(), '\n');
    EXPECT_TRUE(util::json::Parse(w.substr(0, w.size() - 1))) << w.substr(0, 100);
  }
}

TEST(ClaudeTranscriptLastUUID, Table) {
  testing::TempDir dir;
  const std::string line = R"({"type":"user","uuid":"U1"})";
  // Only the last line counts, after one final line ending is taken off. A blank, broken or
  // keyless last line gives an empty uuid and does not fall back to U1 before it. A last line of
  // over 4100 bytes gives none either, while a long line before a short last one does no harm.
  struct {
    std::string name, content, uuid;
  } cases[] = {
      {"plain", line + "\n", "U1"},
      {"crlf", "{\"uuid\":\"U0\"}\r\n" + line + "\r\n", "U1"},
      {"no-final-lf", "{\"uuid\":\"U0\"}\n" + line, "U1"},
      {"blank-last", line + "\n\n", ""},
      {"not-json", line + "\n{\"uuid\":\"U2\"\n", ""},
      {"no-key", line + "\n{\"type\":\"x\"}\n", ""},
      {"long-last", line + "\n{\"uuid\":\"U3\",\"pad\":\"" + std::string(4100, 'p') + "\"}\n", ""},
      {"long-earlier", "{\"pad\":\"" + std::string(5000, 'p') + "\"}\n" + line + "\n", "U1"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(readLastUUID(dir.Write(c.name, c.content)), c.uuid) << c.name;
  EXPECT_EQ(readLastUUID(dir.File("missing")), "");
}

class ClaudeReadBackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> lines;
    // Odd lines are prompts with a plain string as content, even lines are replies with a list of
    // text parts, the shape each kind is read from.
    for (int i = 1; i <= 5; ++i) {
      const bool user = i % 2 == 1;
      lines.push_back(std::string("{\"type\":\"") + (user ? "user" : "assistant") +
                      "\",\"sessionId\":\"S\",\"message\":{\"content\":" +
                      (user ? "\"prompt " + std::to_string(i) + "\""
                            : "[{\"type\":\"text\",\"text\":\"reply " + std::to_string(i) + "\"}]") +
                      "}}");
    }
    h.Transcript(kFolder, "S.jsonl", lines);
  }
  TestHome h;
};

TEST_F(ClaudeReadBackTest, KnownCounts) {
  // The known count says how many rows the caller already has. With 3 of 5, rows 4 and 5 come
  // back; with 5 or 7 none do, and a negative count gives them all. Count is the transcript's
  // total of 5 in each case, so a caller that knew 7 can tell that there are fewer now.
  struct {
    int64_t known;
    std::vector<std::string> first;
  } cases[] = {{3, {"reply 4", "prompt 5"}},
               {7, {}},
               {5, {}},
               {-1, {"prompt 1", "reply 2", "prompt 3", "reply 4", "prompt 5"}}};
  for (const auto& c : cases) {
    auto got = ReadJSONLAppendEntries(kCWD, "S", c.known, h.env);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Count, 5) << c.known;
    std::vector<std::string> texts;
    for (const auto& r : got->Rows) texts.push_back(r.Message);
    EXPECT_EQ(texts, c.first) << c.known;
  }
  // A missing transcript and a blank folder or id are no errors; they read as empty.
  for (auto [cwd, id] : {std::pair{"/w/app", "missing"}, std::pair{" ", "S"}, std::pair{kCWD, ""}}) {
    auto none = ReadJSONLAppendEntries(cwd, id, 0, h.env);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->Count, 0);
    EXPECT_TRUE(none->Rows.empty());
  }
}

TEST_F(ClaudeReadBackTest, MergeByContent) {
  // The key is the kind and the text, trimmed and with each run of whitespace made one space. Text
  // stands in for a blank Message, and a row with neither has an empty key.
  EXPECT_EQ(entryDedupKey(row("user", "  run  \t tests\nnow ")), "user:run tests now");
  EXPECT_EQ(entryDedupKey(row("markdown", " ", "x  y")), "markdown:x y");
  EXPECT_EQ(entryDedupKey(row("user", " ", " ")), "");

  // Whitespace runs do not make a row new; the kind does; a repeated prompt is added once.
  {
    // The stream is a temporary, so the line is flushed and the file closed at the end of this
    // statement, before the merge reads it.
    std::ofstream(h.ProjectDir(kFolder) + "/S.jsonl", std::ios::app)
        << R"({"type":"user","sessionId":"S","message":{"content":"prompt 5"}})" << "\n";
  }
  // The first two rows match prompt 1 and reply 2 despite their different whitespace. The third
  // has the text of prompt 3 but the wrong kind, so the prompt is still added.
  std::vector<SnapshotLogEntry> existing = {row("user", "prompt \t  1"), row("markdown", "reply\n2"),
                                            row("markdown", "prompt 3"), row("terminal", "")};
  auto got = MergeJSONLToSession(kCWD, "S", existing, h.env);
  ASSERT_TRUE(got) << got.error().Message();
  std::vector<std::string> texts;
  for (const auto& r : got->Rows) texts.push_back(r.Kind + ":" + r.Message);
  EXPECT_EQ(texts, (std::vector<std::string>{"user:prompt 3", "markdown:reply 4", "user:prompt 5"}));
  // Four existing rows, the empty terminal row included, plus three new ones.
  EXPECT_EQ(got->Count, 7);

  // Nothing new: count 0, not the existing count.
  existing.insert(existing.end(), got->Rows.begin(), got->Rows.end());
  auto again = MergeJSONLToSession(kCWD, "S", existing, h.env);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Rows.empty());
  EXPECT_EQ(again->Count, 0);

  // A transcript with a line over 4 MiB cannot be merged.
  h.Transcript(kFolder, "S.jsonl", {"{\"type\":\"x\",\"p\":\"" + std::string(kParseMaxLine, 'p') + "\"}"});
  // The padding alone is kParseMaxLine long, so the whole line is over the limit. The merge then
  // fails as a whole instead of skipping that line.
  auto broken = MergeJSONLToSession(kCWD, "S", {}, h.env);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(util::HasPrefix(broken.error().Message(), "parse claude jsonl for merge: scan claude jsonl failed: "))
      << broken.error().Message();
}

}  // namespace
}  // namespace quarvel::data::claudesync
