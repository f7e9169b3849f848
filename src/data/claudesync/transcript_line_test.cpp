/*
 * Checks two readers of a transcript line against each other instead of against expected values.
 * Each line goes through the one-pass reader and through the reader of the parsed value, first
 * without texts and then with them, and the two results are turned into strings and compared. The
 * lines come from a hand-written table of edge cases and from a folder of saved fuzzer inputs. A
 * reader hands out views that live only during its callback, so a result is copied into owned
 * strings there, before the comparison.
 */
#include "data/claudesync/transcript_line.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quarvel::data::claudesync {
namespace {

// What a decode gives: nullopt for a line that is not of the format, else its views copied.
std::optional<transcriptLine> decodeWith(bool tree, std::string_view line, bool withText) {
  // Stays nullopt unless the callback runs, which is how a refused line is told from a decoded
  // one.
  std::optional<transcriptLine> out;
  // The readers take a plain function pointer, so this lambda must not capture; the place to store
  // the result travels through self instead. The cast is only right because &out is what both
  // calls below pass as self.
  auto keep = [](void* self, const transcriptLineView& v) {
    *static_cast<std::optional<transcriptLine>*>(self) =
        transcriptLine{std::string(v.Type),      std::string(v.SessionID), std::string(v.CWD),
                       std::string(v.Timestamp), std::string(v.UUID),      std::string(v.Text)};
  };
  const bool decoded = tree ? detail::withTranscriptLineTree(line, withText, keep, &out)
                            : detail::withTranscriptLine(line, withText, keep, &out);
  // The returned bool and the callback must tell the same story: true with a call, false without
  // one. A reader that returned false after calling back would fail here even if the other reader
  // did the same.
  EXPECT_EQ(decoded, out.has_value()) << line;
  return out;
}

// A refused line gets a text of its own, so it never compares equal to a line that decoded with
// all fields empty, which reads "type= sid= cwd=" and so on. Strings also make a failed comparison
// readable in the test output.
std::string describe(const std::optional<transcriptLine>& l) {
  if (!l) return "(not a line)";
  return "type=" + l->Type + " sid=" + l->SessionID + " cwd=" + l->CWD + " ts=" + l->Timestamp +
         " uuid=" + l->UUID + " text=" + l->Text;
}

// The one-pass reader and the reader of the parsed value agree on the line, with and without
// texts.
void expectAgree(std::string_view line) {
  // Both modes are needed because withText decides whether Text is filled, and the readers have to
  // agree on refusing a line in either mode.
  for (bool withText : {false, true}) {
    const auto fast = decodeWith(false, line, withText);
    const auto tree = decodeWith(true, line, withText);
    EXPECT_EQ(describe(fast), describe(tree)) << "line: " << line << " withText " << withText;
  }
}

TEST(TranscriptLineReaders, OnePassAgreesWithTheParsedValue) {
  // The readers are compared only with each other, so a new case needs no expected value. Raw
  // strings hold the plain JSON cases: repeated keys, wrong types, nulls, escaped key names, known
  // keys nested where they do not count, and text after the object. Cases with invalid bytes need
  // ordinary literals, since a raw string would keep \xff as four characters. One of them splits
  // "us\xff" from "er" because a hex escape swallows every hex digit after it, and the e would
  // become part of the number.
  const std::vector<std::string> lines = {
      R"({"type":"user","sessionId":"s","cwd":"/w","timestamp":"t","uuid":"u","message":{"role":"user","content":"  hi  "}})",
      R"({"type":" assistant ","message":{"content":[{"type":"thinking","thinking":"x"},{"type":"text","text":"  "},{"type":" text ","text":" a "},{"type":"text","text":"b"}]}})",
      R"({"type":"assistant","message":{"content":"a string is no assistant text"}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","content":[{"type":"text","text":"inner"}]}]}})",
      R"({"type":"user","message":{"content":[null,{"type":"text","text":"after null"}]}})",
      R"({"type":"user","message":{"content":[{"type":"text","text":"first"},7]}})",
      R"({"type":"user","message":{"content":[{"type":"text","text":"first"},"str"]}})",
      R"({"type":"user","message":{"content":[{"type":"text","text":"first"},[]]}})",
      R"({"type":"user","message":{"content":[{"type":"text","text":"first"},{"type":1}]}})",
      R"({"type":"user","message":{"content":[{"type":"text","text":"first"},{"text":{}}]}})",
      R"({"type":"user","message":{"content":[{"type":null,"text":"x"},{"type":"text","text":null},{"type":"text","text":"y"}]}})",
      R"({"type":"user","message":{"role":5,"content":"x"}})",
      R"({"type":"user","message":{"role":null,"content":"x"}})",
      R"({"type":"user","message":{"role":{"a":1},"content":"x"}})",
      R"({"type":"user","message":{"role":"bad","role":"user","content":"x"}})",
      R"({"type":"user","message":{"role":1,"role":"user","content":"x"}})",
      R"({"type":"user","message":{"role":"user","role":[],"content":"x"}})",
      R"({"type":"user","message":{"content":"one","content":"two"}})",
      R"({"type":"user","message":{"content":[{"type":"text","text":"arr"}],"content":"str"}})",
      R"({"type":"user","message":{"content":"str","content":[{"type":"text","text":"arr"}]}})",
      R"({"type":"user","message":{"content":"str","content":null}})",
      R"({"type":"user","message":{"content":"str","content":{"type":"text","text":"obj"}}})",
      R"({"type":"user","message":{"content":[{"type":"text","text":"a"}]},"message":"gone"})",
      R"({"type":"user","message":{"content":"a"},"message":{"content":"b"}})",
      R"({"type":"user","message":{"content":"a"},"message":{"role":"user"}})",
      R"({"type":"user","message":[{"content":"a"}]})",
      R"({"type":"user","message":null})",
      R"({"type":"user"})",
      R"({"message":{"content":"x"},"type":"user"})",
      R"({"type":"user","type":"assistant","message":{"content":[{"type":"text","text":"t"}]}})",
      R"({"type":5,"type":"user","message":{"content":"x"}})",
      R"({"type":"user","type":5,"message":{"content":"x"}})",
      R"({"type":"user","sessionId":{"id":"x"}})",
      R"({"type":"user","cwd":["/w"]})",
      R"({"type":"user","timestamp":1})",
      R"({"type":"user","uuid":true})",
      R"({"type":null,"sessionId":null,"cwd":null,"timestamp":null,"uuid":null})",
      R"({"sessionId":"a","sessionId":"b"})",
      R"({"typ\u0065":"us\u0065r","mess\u0061ge":{"cont\u0065nt":"esc\u00e4ped \ud83d\ude00"}})",
      R"({"type":"user","message":{"content":"line\nbreak \"quoted\" \\ slash"}})",
      R"({"type":"user","x":{"type":"assistant","message":{"content":"nested"}},"message":{"content":"top"}})",
      R"({"type":"user","message":{"x":{"content":"deep"},"content":"top"}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"t","input":{"type":"x","text":"y"}}]}})",
      R"({"type":"assistant","message":{"content":[{"x":[{"type":"text","text":"deep"}],"type":"text","text":"own"}]}})",
      R"({"type":"user","message":{"content":[{"type":"text","text":"x"}]}} )",
      R"( {"type":"user"})",
      R"({"type":"user","message":{"content":"x"}} trailing)",
      R"({"type":"user","message":{"content":"x"})",
      R"({"type":"user","message":{"content":"lone \ud800 surrogate"}})",
      "{\"type\":\"user\",\"message\":{\"content\":\"bad \xff byte\"}}",
      "{\"type\":\"us\xc3\",\"message\":{\"content\":\"x\"}}",
      // Invalid UTF-8 in each string the readers keep, in strings they never read, and in keys.
      "{\"type\":\"user\",\"sessionId\":\"s\xff\",\"message\":{\"content\":\"x\"}}",
      "{\"type\":\"user\",\"cwd\":\"/w\xc3\",\"timestamp\":\"t\xe2\x82\",\"uuid\":\"\x80\"}",
      "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"te\xffxt\",\"text\":\"a\"},"
      "{\"type\":\"text\",\"text\":\"b \xed\xa0\x80 surrogate bytes\"}]}}",
      "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"first\"},"
      "{\"type\":\"text\",\"text\":\"second \xff\"}]}}",
      "{\"type\":\"user\",\"message\":{\"role\":\"us\xff"
      "er\",\"content\":\"\xf0\x9f\x98 cut\"}}",
      "{\"type\":\"user\",\"toolUseResult\":\"\xff\xfe out\",\"message\":{\"content\":[{\"type\":"
      "\"tool_result\",\"content\":\"\xc0\xaf\"},{\"type\":\"text\",\"text\":\"kept\",\"x\":"
      "\"\xff\"}]}}",
      "{\"type\":\"user\",\"type\xff\":\"assistant\",\"message\xff\":{\"content\":\"no\"},"
      "\"message\":{\"content\":\"yes\"}}",
      "{\"type\":\"\xffuser\",\"type\":\"user\",\"message\":{\"content\":\"last wins\"}}",
      "{\"type\":\"user\",\"message\":{\"content\":\"\xff\",\"content\":\"later\"}}",
      "{\"type\":\"user\",\"attachment\":{\"content\":\"" + std::string(2000, '\xff') +
          "\"},\"message\":{\"content\":\"after a long invalid string\"}}",
      R"([{"type":"user"}])",
      R"("text")",
      R"(17)",
      R"(null)",
      R"({})",
      R"({"type":"user","n":[1,-2.5e3,true,false,null,{"a":[[]]}],"message":{"content":"after values"}})",
      R"({"type":"user","message":{"content":[{"type":"text","text":"x"},]}})",
      R"({"type":"user","message":{"content":"x"}} // comment)",
      "{\"type\":\"user\",\"message\":{\"content\":\"" + std::string(70000, 'k') + "\"}}",
      "{\"type\":\"user\",\"" + std::string(5000, 'q') + "\":1,\"message\":{\"content\":\"" +
          std::string(3000, 'e') + "\\n" + std::string(9000, 'f') + "\"}}",
  };
  // The checks inside are EXPECTs, so one disagreement does not hide those of later lines.
  for (const auto& l : lines) expectAgree(l);
}

// Every line of the fuzzer's saved inputs for the transcript reader: the two readers agree on
// each of them.
TEST(TranscriptLineReaders, AgreeOnTheFuzzCorpus) {
  namespace fs = std::filesystem;
  // The folder's path comes in as a macro, so it has to be defined when this file is compiled.
  const fs::path dir = QUARVEL_CLAUDE_TRANSCRIPT_CORPUS;
  // Stops here with the path in the message; directory_iterator would throw on a folder that is
  // not there.
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    // Binary mode keeps the bytes as saved, so carriage returns and invalid UTF-8 reach the
    // readers unchanged.
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string line;
    // Splits at line feeds, and a last piece without one is still read. One trailing carriage
    // return is dropped, so "{}\r\n" is compared as "{}". Empty lines are not skipped: both
    // readers have to agree on them too.
    while (std::getline(text, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      expectAgree(line);
    }
    ++files;
  }
  // Without this an empty or nearly empty folder would pass with nothing compared. At least 101
  // entries must have been read.
  EXPECT_GT(files, 100u);
}

}  // namespace
}  // namespace quarvel::data::claudesync
