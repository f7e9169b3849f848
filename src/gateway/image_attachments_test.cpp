/*
 * Checks the attachment functions first as plain string operations, then against a temporary home
 * directory. The fixture fixes the clock and the home, so folder paths and the time part of file
 * names can be predicted, leaving the UUID as the varying part. The storage tests build their
 * input with a small encoder of their own, so a fault in the decoder cannot cancel itself out. The
 * refusal test also looks at the disk, to see which files a failing call leaves behind.
 */
#include "gateway/image_attachments.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace quarvel::gateway {
namespace {

namespace fs = std::filesystem;

protocol::ImageAttachment image(std::string name, std::string mime, std::string data) {
  protocol::ImageAttachment a;
  a.Name = std::move(name);
  a.MIMEType = std::move(mime);
  a.Data = std::move(data);
  return a;
}

// Encodes three bytes at a time into four characters. With pad false the tail is written without
// "=", so "ab" gives "YWI" instead of "YWI=".
std::string base64(std::string_view bytes, bool pad = true) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    // Takes the 24 bits six at a time from the top, with shifts of 18, 12, 6 and 0.
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  if (bytes.size() - i == 1) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63]};
    if (pad) out += "==";
  } else if (bytes.size() - i == 2) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63]};
    if (pad) out += "=";
  }
  return out;
}

// The options point at the fixture's own home and clock, so they must not be used after the
// fixture is gone.
struct ImageAttachmentsTest : ::testing::Test {
  quarvel::testing::TempDir home;
  util::FakeClock clock{util::Time::Unix(1773479730)};  // 2026-03-14T09:15:30Z
  AttachmentOptions opts() {
    AttachmentOptions o;
    o.UserHomeDir = [this]() -> util::Result<std::string> { return home.path(); };
    o.Clock = &clock;
    return o;
  }
  std::string dirFor(const std::string& id) {
    return home.path() + "/.quarvel/attachments/" + safeAttachmentSessionID(id);
  }
};

TEST(ImageAttachments, ExtensionsFollowTheDeclaredType) {
  struct Case {
    const char *name, *mime, *want, *err;
  };
  // An empty err means success is expected. The cases cover upper case and spaces in either field,
  // a dot in a folder name, a backslash as separator, a name that contradicts the type, and a
  // blank type.
  const Case cases[] = {
      {"photo.JPEG", "image/jpeg", ".jpeg", ""},
      {"dir.v2/photo.jpg", " IMAGE/JPEG ", ".jpg", ""},
      {"shot.png", "image/jpeg", ".jpg", ""},
      {"a\\b.webp", "image/webp", ".webp", ""},
      {"", "image/gif", ".gif", ""},
      {"x.heic", "image/heic", "", "不支持的图片类型：image/heic"},
      {"x.png", "  ", "", "不支持的图片类型：<empty>"},
  };
  for (const auto& c : cases) {
    auto got = imageAttachmentExtension(image(c.name, c.mime, ""));
    if (*c.err) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.err);
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(ImageAttachments, FolderNamesAndPromptText) {
  EXPECT_EQ(safeAttachmentSessionID("  "), "unknown");
  EXPECT_EQ(safeAttachmentSessionID("claude-session:a/b\\c"), "claude-session_a_b_c");
  // The run of three dots gives "_" for the first two and keeps the third.
  EXPECT_EQ(safeAttachmentSessionID("a..b...c"), "a_b_.c");
  EXPECT_EQ(appendAttachmentPathPrompt("look\n\n", {"/p/1.png"}),
            "look\n\nAttached local image files:\n- /p/1.png\n");
  EXPECT_EQ(appendAttachmentPathPrompt("", {"/a", "/b"}),
            "Attached local image files:\n- /a\n- /b\n");
  // With no paths the input comes back unchanged, its final newline included.
  EXPECT_EQ(appendAttachmentPathPrompt("same\n", {}), "same\n");
  std::vector<data::TimelineAttachment> list(3);
  list[0].Path = " /x ";
  list[1].Path = "  ";
  list[2].Path = "/y";
  EXPECT_EQ(attachmentPaths(list), (std::vector<std::string>{" /x ", "/y"}));
}

TEST(ImageAttachments, Base64WithAndWithoutPadding) {
  EXPECT_EQ(*decodeBase64Lenient(base64("ab")), "ab");
  EXPECT_EQ(*decodeBase64Lenient(base64("ab", false)), "ab");
  EXPECT_EQ(*decodeBase64Lenient(base64("abcdef")), "abcdef");
  // The line break falls between two quanta and is skipped.
  EXPECT_EQ(*decodeBase64Lenient("YWJj\r\nZGVm"), "abcdef");
  // In order: data after padding, a lone character, a character outside the alphabet, padding
  // after a full quantum, and two padded texts joined together.
  for (const char* bad : {"YW=j", "Y", "YWJ*", "YWJj=", "YQ==YQ=="}) {
    auto got = decodeBase64Lenient(bad);
    EXPECT_FALSE(got) << bad;
    if (!got) {
      EXPECT_TRUE(got.error().Message().starts_with("illegal base64 data at input byte "));
    }
  }
}

TEST_F(ImageAttachmentsTest, StoresEachImageAsAPrivateFile) {
  // The bytes include CR, LF and one above 127, so a write that translated text would change the
  // size checked below.
  const std::string png = "\x89PNG\r\n\x1a\nrest";
  auto got = persistImageAttachments(
      util::Background(), "codex-thread:t/1",
      {image(" ", "Image/PNG", base64(png, false)), image("cat.JPEG", "image/jpeg", base64("jpg"))},
      opts());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  const auto& first = (*got)[0];
  const std::string dir = dirFor("codex-thread:t/1");
  EXPECT_EQ(fs::path(first.Path).parent_path(), fs::path(dir));
  const std::string name = fs::path(first.Path).filename();
  EXPECT_TRUE(name.starts_with("20260314T091530Z-01-")) << name;
  EXPECT_TRUE(name.ends_with(".png")) << name;
  EXPECT_EQ(first.Name, name);  // a blank name becomes the file name
  EXPECT_EQ(first.MIMEType, "image/png");
  EXPECT_EQ(first.Size, static_cast<int64_t>(png.size()));
  EXPECT_EQ(first.Kind, "image");
  EXPECT_EQ(first.PreviewStatus, "available");
  EXPECT_EQ(first.Source, "user_upload");
  EXPECT_EQ(first.ID.size(), 36u);
  EXPECT_EQ((*got)[1].Name, "cat.JPEG");
  // The second file carries number 02, which shows that numbering follows the request order from
  // 1.
  EXPECT_TRUE(fs::path((*got)[1].Path).filename().string().find("-02-") != std::string::npos);
  EXPECT_TRUE((*got)[1].Path.ends_with(".jpeg"));

  struct stat st {};
  ASSERT_EQ(::stat(first.Path.c_str(), &st), 0);
  // The image is readable and writable by its owner alone, and the folder below is closed to other
  // users as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(png.size()));
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ImageAttachmentsTest, RefusalsAndPartialFailures) {
  const std::string ok = base64("x");
  // Five images: refused before any folder is made.
  std::vector<protocol::ImageAttachment> five(5, image("a.png", "image/png", ok));
  auto many = persistImageAttachments(util::Background(), "s1", five, opts());
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Message(), "最多一次发送 4 张图片");
  EXPECT_FALSE(fs::exists(dirFor("s1")));

  struct Case {
    std::string data, want;
  };
  // The largest accepted size; adding one "z" makes 4194305 bytes, the smallest size that is
  // refused for its length.
  const std::string max(maxImageAttachmentBytes, 'z');
  const Case cases[] = {
      {"", "图片 2 大小必须在 1B 到 4194304B 之间"},
      {base64(max + "z"), "图片 2 大小必须在 1B 到 4194304B 之间"},
      {"%%%", "decode image attachment 2: illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    // The third image has an unsupported type and would fail with a different message, so the
    // expected text also proves that the call stopped at the second.
    auto got = persistImageAttachments(
        util::Background(), "s2",
        {image("a.png", "image/png", ok), image("b.png", "image/png", c.data),
         image("c.heic", "image/heic", ok)},
        opts());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // Each failing call left its first image on disk and never reached the third.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dirFor("s2"))) files += e.is_regular_file();
  // Three calls leave three files in one folder. Nothing here moves the clock and each file is
  // image 01, so the UUID is what keeps their names apart.
  EXPECT_EQ(files, std::size(cases));

  // The upper limit itself is accepted. The payload is plain text declared as a GIF, since storing
  // does not inspect the content.
  auto exact = persistImageAttachments(util::Background(), "s3",
                                       {image("m.gif", "image/gif", base64(max))}, opts());
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ((*exact)[0].Size, static_cast<int64_t>(maxImageAttachmentBytes));

  AttachmentOptions noHome = opts();
  // The lookup succeeds but returns spaces, which must be refused just as a failed lookup is.
  noHome.UserHomeDir = []() -> util::Result<std::string> { return std::string("  "); };
  auto homeless =
      persistImageAttachments(util::Background(), "s4", {image("a.png", "image/png", ok)}, noHome);
  ASSERT_FALSE(homeless);
  EXPECT_TRUE(homeless.error().Message().starts_with("resolve user home for attachments: "));
}

}  // namespace
}  // namespace quarvel::gateway
