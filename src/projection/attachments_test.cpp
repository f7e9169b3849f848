/*
 * Runs the attachment scan against a fake machine with listed files, then once against the real
 * disk. The tests go from text to paths, from paths to full attachments, and down to the ID and
 * absolute-path helpers. Expected paths are compared as ordered lists, which pins order and
 * duplicates as well as content.
 */
#include "projection/attachments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "projection/test_events.h"
#include "support/temp_dir.h"

namespace quarvel::projection {
namespace {

using platform::PathStyle;
using testing::FakeHost;

std::vector<std::string> Paths(std::string_view text, const AttachmentHost& host = FakeHost()) {
  std::vector<std::string> out;
  for (const auto& a : TimelineAttachmentsFromText(text, "assistant_path", host))
    out.push_back(a.Path);
  return out;
}

TEST(Attachments, WhichPathsAreTaken) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // The table fixes the edges of a bare path: a blank, round bracket or quote may come before it,
  // but not a colon or a square bracket. Trailing marks such as "." or "?!)" are dropped, an
  // upper-case extension also matches, and image targets come before bare paths.
  for (const Case& c : {
           Case{"no slash here.png", {}},
           Case{"see ![shot](/tmp/a.png) and /tmp/a.png.", {"/tmp/a.png"}},
           Case{"open /tmp/report.PDF,", {"/tmp/report.PDF"}},
           Case{"/tmp/archive.tar.gz and /tmp/Makefile", {}},
           Case{"/tmp/x.md/", {}},
           Case{"dir:/tmp/a.png", {}},
           Case{"x(/tmp/p.png) '/tmp/q.png' \"/tmp/r.png\"",
                {"/tmp/p.png", "/tmp/q.png", "/tmp/r.png"}},
           Case{"[/tmp/s.png]", {}},
           Case{"first\n/tmp/b.json\n  /tmp/c.yaml", {"/tmp/b.json", "/tmp/c.yaml"}},
           Case{"![i](/tmp/z.png) /tmp/y.png ![j](/tmp/x.png)",
                {"/tmp/z.png", "/tmp/x.png", "/tmp/y.png"}},
           Case{"/tmp/../etc/./n.txt and /etc/n.txt", {"/etc/n.txt"}},
           Case{"!?/tmp/a.go!?", {}},  // the leading marks are not a path start
           Case{"(/tmp/a.go?!)", {"/tmp/a.go"}},
       }) {
    EXPECT_EQ(Paths(c.text), c.want) << c.text;
  }
}

TEST(Attachments, DescribesFiles) {
  // gone.PDF is not among the fake files, so it stands for a path the host cannot stat: size 0,
  // yet still pending. dir.md, listed with -1, is the one that turns unsupported.
  auto host = FakeHost({{"/tmp/a.png", 42}, {"/tmp/dir.md", -1}});
  auto got =
      TimelineAttachmentsFromText("/tmp/a.png /tmp/dir.md /tmp/gone.PDF", "assistant_path", host);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ID, "tmp_a.png");
  EXPECT_EQ(got[0].Kind, "image");
  EXPECT_EQ(got[0].Name, "a.png");
  EXPECT_EQ(got[0].MIMEType, "image/png");
  EXPECT_EQ(got[0].Size, 42);
  EXPECT_EQ(got[0].PreviewStatus, "pending");
  EXPECT_EQ(got[0].Source, "assistant_path");
  EXPECT_EQ(got[1].PreviewStatus, "unsupported");
  EXPECT_EQ(got[1].Kind, "file");
  EXPECT_EQ(got[2].Size, 0);
  EXPECT_EQ(got[2].PreviewStatus, "pending");
  EXPECT_EQ(got[2].MIMEType, "application/pdf");
  // A size of 0 leaves no size key in the encoded text.
  EXPECT_EQ(
      util::json::Encode(got[2]),
      R"({"id":"tmp_gone.PDF","kind":"file","name":"gone.PDF","mimeType":"application/pdf","path":"/tmp/gone.PDF","previewStatus":"pending","source":"assistant_path"})");
  // Every allowed extension has a type; images are images.
  for (auto ext : {".md",  ".ts",   ".go",   ".js",   ".pdf",  ".yml",  ".zip",  ".tsv",
                   ".tsx", ".png",  ".txt",  ".jpg",  ".jsx",  ".log",  ".bmp",  ".csv",
                   ".gif", ".dart", ".heic", ".heif", ".webp", ".yaml", ".jpeg", ".json"}) {
    auto a = timelineAttachmentForPath(std::string("/f") + ext, "s", host);
    EXPECT_FALSE(a.MIMEType.empty()) << ext;
    bool image = std::string_view(".png .jpg .bmp .gif .heic .heif .webp .jpeg").find(ext) !=
                 std::string_view::npos;
    EXPECT_EQ(a.Kind, image ? "image" : "file") << ext;
  }
}

TEST(Attachments, IDs) {
  // The colon, the backslash and the space become one underscore each, while a leading slash
  // leaves none.
  EXPECT_EQ(attachmentIDForPath("C:\\tmp\\a b.png"), "C__tmp_a_b.png");
  EXPECT_EQ(attachmentIDForPath("/tmp/a.png"), "tmp_a.png");
  // This path has no letter or digit to make a name from, so its bytes are written in hex instead:
  // 2f 5f 3a 20 5c. An empty path has no bytes and keeps the bare prefix.
  EXPECT_EQ(attachmentIDForPath("/_: \\"), "path-2f5f3a205c");
  EXPECT_EQ(attachmentIDForPath(""), "path-");
}

TEST(Attachments, HostPathRulesForBothStyles) {
  struct Case {
    PathStyle style;
    std::string cwd, path, want;
  };
  for (const Case& c : {
           Case{PathStyle::Posix, "/work", "/tmp//x/../a.png", "/tmp/a.png"},
           Case{PathStyle::Posix, "", "/tmp/a.png", "/tmp/a.png"},
           Case{PathStyle::Windows, "C:\\work", "/tmp/a.png", "C:\\tmp\\a.png"},
           Case{PathStyle::Windows, "D:\\", "/x/./y/../a.png", "D:\\x\\a.png"},
           Case{PathStyle::Windows, "\\\\host\\share\\w", "/a.png", "\\\\host\\share\\a.png"},
           Case{PathStyle::Windows, "", "/tmp/a.png", ""},
       }) {
    AttachmentHost h = FakeHost({}, c.style, c.cwd);
    EXPECT_EQ(absoluteAttachmentPath(c.path, h), c.want) << c.cwd << " " << c.path;
  }
  // The fake file is keyed by its Windows path, so a size of 7 shows that the path is made
  // absolute before the stat. Both spellings clean to one path, hence a single attachment.
  auto win = FakeHost({{"C:\\tmp\\a.png", 7}}, PathStyle::Windows, "C:\\work");
  auto got = TimelineAttachmentsFromText("look at /tmp/a.png and /tmp/../tmp/a.png",
                                         "assistant_path", win);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Path, "C:\\tmp\\a.png");
  EXPECT_EQ(got[0].Name, "a.png");
  EXPECT_EQ(got[0].ID, "C__tmp_a.png");
  EXPECT_EQ(got[0].Size, 7);
  // Without a working directory a drive-less path cannot be made absolute: skipped.
  EXPECT_TRUE(
      TimelineAttachmentsFromText("/tmp/a.png", "s", FakeHost({}, PathStyle::Windows, "")).empty());
}

}  // namespace
}  // namespace quarvel::projection

namespace quarvel::projection {
namespace {

TEST(Attachments, HostStatsRealFiles) {
  namespace fs = std::filesystem;
  quarvel::testing::TempDir tmp("quarvel-attach");
  const fs::path dir = tmp.path();
  // A directory with an image extension: its name passes the scan, and only the stat shows that it
  // has no preview.
  fs::create_directories(dir / "shots.png");
  // The temporary stream closes at the end of this statement, so all 5 bytes are written before
  // the scan.
  std::ofstream(dir / "a.txt") << "hello";
  auto got = TimelineAttachmentsFromText("see " + (dir / "a.txt").string() + " and " +
                                             (dir / "shots.png").string() + " and " +
                                             (dir / "gone.md").string(),
                                         "assistant_path");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Size, 5);
  EXPECT_EQ(got[1].PreviewStatus, "unsupported");
  EXPECT_EQ(got[2].Size, 0);
  EXPECT_EQ(got[2].PreviewStatus, "pending");
}

}  // namespace
}  // namespace quarvel::projection
