/*
 * Tests the download stream from its parts upward: chunk size limits, the frames the builders
 * make, cutting a source into chunks, and the send window. Most checks are tables whose rows pair
 * an input with the exact error text, where an empty text means success, so a changed message or a
 * changed order of checks shows up as a failure. The chunker runs against a scripted reader that
 * controls how the bytes arrive. The window test is one sequence on a single object, so each step
 * depends on the state left by the steps before it.
 */
#include "relay/e2ee/file_download.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel::relay::e2ee {
namespace {

// Maps success to an empty string, so one comparison covers both outcomes and a failure prints the
// message.
std::string errorText(const util::Status& st) {
  return st ? "" : st.error().Message();
}

TEST(FileDownloadFrames, ChunkSizesNormalise) {
  struct Case {
    int64_t in;
    // 0 can mark failure because a successful call never returns it: an input of 0 becomes 262144.
    int64_t want;  // 0: fails
    std::string err;
  };
  // The rows sit on the edges of the range: 524288 is the largest size kept, 524289 and -1 are the
  // nearest ones refused.
  for (const Case& c : std::vector<Case>{{0, 262144, ""},
                                         {1, 1, ""},
                                         {262144, 262144, ""},
                                         {524288, 524288, ""},
                                         {524289, 0, "invalid file download chunk size: 524289"},
                                         {-1, 0, "invalid file download chunk size: -1"}}) {
    auto got = normalizeFileDownloadChunkSize(c.in);
    if (c.want == 0) {
      // ASSERT ends the test here, so error() is not called on a result that holds a value.
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(FileDownloadFrames, BuildersValidateWhatTheyMake) {
  FileDownloadMetadata meta{"/r/a.txt", "a.txt", "text/plain", 5};
  auto [open, openSt] = NewFileDownloadOpenFrame(3, meta, 4);
  ASSERT_TRUE(openSt) << errorText(openSt);
  EXPECT_EQ(open.Type, "stream.open");
  EXPECT_EQ(open.Version, 1);
  EXPECT_EQ(open.StreamType, "file.download");
  EXPECT_EQ(open.Window, 4u);
  EXPECT_EQ(open.Seq, 0u);
  EXPECT_EQ(open.Metadata, (std::map<std::string, std::string>{{"path", "/r/a.txt"},
                                                               {"fileName", "a.txt"},
                                                               {"contentType", "text/plain"},
                                                               {"size", "5"}}));
  // The wire text pins the member order and shows that the zero Seq is left out. Metadata comes
  // out sorted by key because it is a std::map.
  auto wire = MarshalTunnelFrame(open);
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, R"({"type":"stream.open","version":1,"streamId":3,"streamType":"file.download",)"
                   R"("window":4,"metadata":{"contentType":"text/plain","fileName":"a.txt",)"
                   R"("path":"/r/a.txt","size":"5"}})");

  // Blank names and an unset or negative size are left out; size 0 stays.
  EXPECT_EQ((FileDownloadMetadata{"/p", " ", "", std::nullopt}.toMap()),
            (std::map<std::string, std::string>{{"path", "/p"}}));
  EXPECT_EQ((FileDownloadMetadata{"/p", "", "", -1}.toMap()),
            (std::map<std::string, std::string>{{"path", "/p"}}));
  EXPECT_EQ((FileDownloadMetadata{"/p", "", "", 0}.toMap().at("size")), "0");

  struct Case {
    std::string name;
    std::pair<TunnelFrame, util::Status> built;
    std::string err;
  };
  std::vector<Case> cases;
  // A single space as path is copied into the metadata by toMap and refused only by the download's
  // shape rule.
  cases.push_back({"open blank path", NewFileDownloadOpenFrame(3, {" ", "", "", {}}, 4),
                   "file download path is required"});
  // This row and the next fail in the general tunnel check, which runs before the download rules.
  cases.push_back(
      {"open window 0", NewFileDownloadOpenFrame(3, meta, 0), "tunnel frame missing window"});
  cases.push_back(
      {"open stream 0", NewFileDownloadOpenFrame(0, meta, 4), "tunnel frame missing streamId"});
  // A limit of 0 stands for the default, which the full and over rows below test at 262144 and
  // 262145 bytes.
  cases.push_back({"data", NewFileDownloadDataFrame(3, 1, "abc", 0), ""});
  // The general check catches the empty payload first, so the chunk rule's own "is empty" message
  // does not appear.
  cases.push_back(
      {"data empty", NewFileDownloadDataFrame(3, 1, "", 0), "tunnel frame missing payload"});
  cases.push_back({"data full", NewFileDownloadDataFrame(3, 1, std::string(262144, 'x'), 0), ""});
  cases.push_back({"data over", NewFileDownloadDataFrame(3, 1, std::string(262145, 'x'), 0),
                   "file download chunk exceeds 262144 bytes"});
  cases.push_back({"data over own limit", NewFileDownloadDataFrame(3, 1, "abcd", 3),
                   "file download chunk exceeds 3 bytes"});
  // One byte would fit under any limit, so this failure comes from the limit itself.
  cases.push_back({"data bad limit", NewFileDownloadDataFrame(3, 1, "a", 524289),
                   "invalid file download chunk size: 524289"});
  cases.push_back(
      {"data seq 0", NewFileDownloadDataFrame(3, 0, "a", 0), "tunnel frame missing seq"});
  cases.push_back({"close", NewFileDownloadCloseFrame(3, 1), ""});
  cases.push_back({"close seq 0", NewFileDownloadCloseFrame(3, 0), "tunnel frame missing seq"});
  for (std::string_view code :
       {"download_denied", "download_failed", "stream_cancelled", "stream_window_exceeded"})
    cases.push_back(
        {std::string(code), NewFileDownloadErrorFrame(3, code, {{"message", "m"}}), ""});
  cases.push_back({"error foreign code", NewFileDownloadErrorFrame(3, "e2ee_required", {}),
                   "unknown file download error code: e2ee_required"});
  // The two spaces in the expected text are the message's own and the one that pads the code,
  // which is not trimmed.
  cases.push_back({"error padded code", NewFileDownloadErrorFrame(3, " download_denied", {}),
                   "unknown file download error code:  download_denied"});
  for (const Case& c : cases) EXPECT_EQ(errorText(c.built.second), c.err) << c.name;

  // The phone's control frames through the same check: an open of another type is refused.
  TunnelFrame ws{"stream.open", 1, 2, "quarvel.ws", 0, 0, 1, "", "", {{"path", "/x"}}};
  // The frame has a stream id, a window and a path, so it passes the general check and fails on
  // its stream type alone.
  EXPECT_EQ(errorText(ValidateFileDownloadFrame(ws, 0)),
            "file download stream.open must use file.download");
}

// A reader handing out scripted pieces: text, or an error when the text is "!".
class ScriptReader final : public platform::Reader {
 public:
  explicit ScriptReader(std::vector<std::string> steps) : steps_(std::move(steps)) {}
  // Serves at most n bytes of the current step and keeps the rest: abcdefgh read four bytes at a
  // time gives abcd, then efgh. A "!" step is used up by the call that reports it, and once the
  // script has run out each call returns 0, the end of data.
  util::Result<size_t> Read(char* buf, size_t n) override {
    if (next_ >= steps_.size()) return size_t{0};
    std::string& s = steps_[next_];
    if (s == "!") {
      ++next_;
      return util::Fail("disk gone");
    }
    size_t k = std::min(n, s.size());
    s.copy(buf, k);
    s.erase(0, k);
    // Moving on only when the text is used up means one call never joins two steps; filling a
    // chunk across them is left to the chunker.
    if (s.empty()) ++next_;
    return k;
  }

 private:
  std::vector<std::string> steps_;
  size_t next_ = 0;
};

TEST(FileDownloadChunker, ReadsUntilFullAndReportsShortChunksAndFailures) {
  // The null reader is reported although the size 0 is valid; the next check has a valid reader
  // and a bad size.
  EXPECT_EQ(FileDownloadChunker::New(nullptr, 0).error().Message(), "download reader is required");
  ScriptReader none({});
  EXPECT_EQ(FileDownloadChunker::New(&none, 524289).error().Message(),
            "invalid file download chunk size: 524289");

  struct Case {
    std::string name;
    std::vector<std::string> steps;
    int64_t size;
    std::vector<std::string> want;  // chunks, then "<end>" or "<err:…>"
  };
  for (const Case& c : std::vector<Case>{
           {"empty", {}, 4, {"<end>"}},
           {"pieces fill one chunk", {"ab", "c", "d"}, 4, {"abcd", "<end>"}},
           {"exact multiple", {"abcdefgh"}, 4, {"abcd", "efgh", "<end>"}},
           {"short last", {"abcdef"}, 4, {"abcd", "ef", "<end>"}},
           {"failure after some bytes", {"ab", "!"}, 4, {"ab", "<end>"}},
           {"failure after some bytes, more follows", {"ab", "!", "cd"}, 4, {"ab", "cd", "<end>"}},
           {"failure with nothing read", {"!"}, 4, {"<err:disk gone>"}},
           {"failure at a chunk boundary", {"abcd", "!"}, 4, {"abcd", "<err:disk gone>"}},
       }) {
    // The chunker keeps a pointer to r, so r is declared first and is destroyed after it.
    ScriptReader r(c.steps);
    auto chunker = FileDownloadChunker::New(&r, c.size);
    ASSERT_TRUE(chunker);
    std::vector<std::string> got;
    // No row needs more than three calls; the bound stops the loop if the chunker never reports an
    // end.
    for (int i = 0; i < 10; ++i) {
      auto next = chunker->Next();
      if (!next) {
        got.push_back("<err:" + next.error().Message() + ">");
        break;
      }
      // The outer result holds a value here, so an empty optional means the end of data and not a
      // failure.
      if (!*next) {
        got.push_back("<end>");
        break;
      }
      got.push_back(**next);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The builder's status is dropped because ObserveSend validates the frame again.
TunnelFrame data(uint64_t seq) {
  return NewFileDownloadDataFrame(7, seq, "x", 0).first;
}
// Values follow the member order of TunnelFrame: the 0 after the empty stream type is the seq,
// then come the ack and the window.
TunnelFrame ack(uint64_t a, uint32_t window) {
  return {"stream.ack", 1, 7, "", 0, a, window, "", "", {}};
}

TEST(FileDownloadSendWindow, CountsDataFramesAndMovesWithAcks) {
  EXPECT_EQ(FileDownloadSendWindow::New(0).error().Message(), "stream_window_exceeded");
  // A size below 0 is refused when the window is made, not at the first send.
  EXPECT_EQ(FileDownloadSendWindow::WithChunkSize(1, -5).error().Message(),
            "invalid file download chunk size: -5");

  // Window 2, five chunks: 1 and 2 go, 3 waits; ack 2 with window 4 lets 3, 4, 5 and the close
  // go.
  auto w = FileDownloadSendWindow::New(2);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->ObserveSend(data(1)));
  EXPECT_TRUE(w->ObserveSend(data(2)));
  // Two frames are in flight and the window is 2, so 2 >= 2 refuses the third, and the count
  // checked next is still 2.
  EXPECT_EQ(errorText(w->ObserveSend(data(3))), "stream_window_exceeded");
  EXPECT_EQ(w->InFlight(), 2u);
  // Ack 2 covers seqs 1 and 2 at once, which empties the set, and the window becomes 4, not 2 + 4.
  EXPECT_TRUE(w->ObserveAck(ack(2, 4)));
  EXPECT_EQ(w->Window(), 4u);
  EXPECT_EQ(w->InFlight(), 0u);
  for (uint64_t s : {3, 4, 5}) EXPECT_TRUE(w->ObserveSend(data(s))) << s;
  EXPECT_TRUE(w->ObserveSend(NewFileDownloadCloseFrame(7, 6).first));  // not counted
  EXPECT_EQ(w->InFlight(), 3u);

  // A partial ack drops only the seqs up to it; a smaller window can leave it over-full.
  EXPECT_TRUE(w->ObserveAck(ack(3, 1)));
  // Ack 3 leaves 4 and 5 in flight while the window is now 1, so the next data frame is refused
  // because 2 >= 1.
  EXPECT_EQ(w->InFlight(), 2u);
  EXPECT_EQ(errorText(w->ObserveSend(data(6))), "stream_window_exceeded");
  // A reset or other valid frame changes nothing; an invalid one is refused.
  EXPECT_TRUE(w->ObserveAck({"stream.reset", 1, 7, "", 0, 0, 0, "", "", {}}));
  // A reset passes validation, but its window of 0 is not taken over, since only an ack updates
  // the state.
  EXPECT_EQ(w->InFlight(), 2u);
  // Validation runs before any change, so neither of these two acks touches the window or the set,
  // though the second names seq 5, which is in flight.
  EXPECT_EQ(errorText(w->ObserveAck(ack(0, 4))), "tunnel frame missing ack");
  EXPECT_EQ(errorText(w->ObserveAck(ack(5, 0))), "tunnel frame missing window");
  EXPECT_EQ(w->InFlight(), 2u);
  // A data frame over the window's chunk size is refused before counting.
  auto small = FileDownloadSendWindow::WithChunkSize(8, 2);
  ASSERT_TRUE(small);
  // The builder accepts the three bytes under the default limit; the window applies its own limit
  // of 2 and refuses them.
  EXPECT_EQ(errorText(small->ObserveSend(NewFileDownloadDataFrame(7, 1, "abc", 0).first)),
            "file download chunk exceeds 2 bytes");
  EXPECT_EQ(small->InFlight(), 0u);
}

}  // namespace
}  // namespace quarvel::relay::e2ee
