/*
 * Checks HTTP file serving by handing built requests to the handlers and inspecting what a
 * response recorder captured. The first group serves one 20-byte disk file with a fixed
 * modification time through ranges, conditions and headers. The second drives the download route,
 * from its token and path checks to the refusal of FIFOs and devices. The third puts a compiled-in
 * tree behind a request mux, so redirects from the mux and from the file server both appear.
 * Requests come from one helper that parses a raw target, so escaping and query decoding take part
 * in the results.
 */
#include "app/file_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "app/routes.h"
#include "support/temp_dir.h"
#include "transport/http_request.h"
#include "transport/http_text.h"
#include "transport/response_recorder.h"
#include "transport/response_writer.h"
#include "transport/serve_mux.h"

namespace quarvel::app {
namespace {

using transport::HttpRequest;
using transport::ResponseRecorder;

// The target goes through the real parser, so a case can carry escapes and a query string. A
// target that does not parse fails the test but the request is still returned, because EXPECT does
// not stop the run.
HttpRequest request(std::string method, std::string target,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  EXPECT_TRUE(transport::ParseRequestTarget(r.target, r));
  for (auto& [k, v] : headers) r.header.Add(k, v);
  return r;
}

using testing::TempDir;

// ---- Single files with ranges and preconditions
// --------------------------------------------------

class ServeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Twenty distinct bytes let a body reveal its offsets: 'a' is at 10 and 'f' at 15, so "fghij"
    // can only be bytes 15 to 19.
    file_ = dir_.Write("data.txt", "0123456789abcdefghij");         // 20 bytes
    // The first entry is the access time and the second the modification time. The latter is
    // pinned to a whole second because the conditional tests compare it with HTTP dates, which
    // have no fractions.
    struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};  // Tue, 14 Nov 2023 22:13:20
    utimensat(AT_FDCWD, file_.c_str(), times, 0);
  }
  // The file served is always file_; the request's own path does not choose it, so the "/download"
  // in these tests is only a placeholder.
  ResponseRecorder serve(HttpRequest r) {
    ResponseRecorder w;
    ServeFile(w, r, file_);
    return w;
  }
  TempDir dir_;
  std::string file_;
};

TEST_F(ServeFileTest, WholeFileAndHead) {
  auto w = serve(request("GET", "/download"));
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "0123456789abcdefghij");
  EXPECT_EQ(w.sent.Get("Content-Length"), "20");
  EXPECT_EQ(w.sent.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(w.sent.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");

  // HEAD must announce the length GET would send, 20, while the body stays empty.
  auto head = serve(request("HEAD", "/download"));
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.sent.Get("Content-Length"), "20");
}

TEST_F(ServeFileTest, ByteRanges) {
  struct Case {
    std::string range;
    int code;
    std::string body;
    std::string contentRange;
  };
  const std::vector<Case> cases = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/20"},
      {"bytes=15-", 206, "fghij", "bytes 15-19/20"},
      {"bytes=-3", 206, "hij", "bytes 17-19/20"},
      {"bytes=18-100", 206, "ij", "bytes 18-19/20"},
      {"bytes=-100", 206, "0123456789abcdefghij", "bytes 0-19/20"},
      {"bytes= 2-2 ,", 206, "2", "bytes 2-2/20"},
      {"bytes=20-", 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"bytes=5-2", 416, "invalid range\n", ""},
      {"bytes=x-2", 416, "invalid range\n", ""},
      {"items=0-1", 416, "invalid range\n", ""},
      {"bytes=--1", 416, "invalid range\n", ""},
      // A suffix of no bytes selects none.
      {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"bytes=-0,2-3", 206, "23", "bytes 2-3/20"},
      // Ranges adding up to more than the file are ignored: the whole file.
      {"bytes=0-19,0-19", 200, "0123456789abcdefghij", ""},
  };
  for (const auto& c : cases) {
    auto w = serve(request("GET", "/download", {{"Range", c.range}}));
    EXPECT_EQ(w.code, c.code) << c.range;
    EXPECT_EQ(w.body, c.body) << c.range;
    EXPECT_EQ(w.sent.Get("Content-Range"), c.contentRange) << c.range;
    // On success the length must describe the bytes actually sent, so a 206 for 0-3 says 4 and not
    // 20.
    if (c.code != 416) {
      EXPECT_EQ(w.sent.Get("Content-Length"), std::to_string(w.body.size())) << c.range;
    }
  }
  // An empty file answers whole, a suffix range too.
  const std::string empty = dir_.Write("empty.txt", "");
  // With size 0 no range can select a byte, yet the answer is 200 and not 416. Note that
  // "bytes=-0" gives 416 on the 20-byte file above but 200 here.
  for (const char* range : {"bytes=-5", "bytes=0-", "bytes=-0"}) {
    transport::ResponseRecorder w;
    ServeFile(w, request("GET", "/download", {{"Range", range}}), empty);
    EXPECT_EQ(w.code, 200) << range;
    EXPECT_EQ(w.sent.Get("Content-Range"), "") << range;
    EXPECT_EQ(w.sent.Get("Content-Length"), "0") << range;
  }
}

TEST_F(ServeFileTest, MultipleRangesAsMultipart) {
  auto w = serve(request("GET", "/download", {{"Range", "bytes=0-1,5-6"}}));
  // ASSERT stops the test here, since the boundary below can only be cut out of a multipart
  // Content-Type.
  ASSERT_EQ(w.code, 206);
  std::string type = w.sent.Get("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The boundary is not known in advance, so it is read from the response header and the expected
  // body is built around it.
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(boundary.size(), 60u);
  // Each part is a delimiter line, its own Content-Range and Content-Type, a blank line and the
  // data. The line break after the data belongs to the next delimiter, and the closing delimiter
  // ends in two more dashes.
  std::string want = "--" + boundary +
                     "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; "
                     "charset=utf-8\r\n\r\n01\r\n--" +
                     boundary +
                     "\r\nContent-Range: bytes 5-6/20\r\nContent-Type: text/plain; "
                     "charset=utf-8\r\n\r\n56\r\n--" +
                     boundary + "--\r\n";
  EXPECT_EQ(w.body, want);
  // The length covers the delimiters and part headers too, not just the four data bytes.
  EXPECT_EQ(w.sent.Get("Content-Length"), std::to_string(want.size()));
}

TEST_F(ServeFileTest, ConditionalRequests) {
  // The first date equals the file's modification time and the second is one second older, which
  // is the smallest difference an HTTP date can express.
  const std::string at = "Tue, 14 Nov 2023 22:13:20 GMT";
  const std::string before = "Tue, 14 Nov 2023 22:13:19 GMT";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int code;
    std::string body;
  };
  // An equal date counts as unmodified, in all three date formats HTTP accepts, and an unreadable
  // date is ignored. If-None-Match takes precedence: "x" does not match, so the answer is 200
  // although the date alone would give 304. If-Match on "x" fails with 412 because the response
  // has no such tag. If-Range never causes an error: when its date or tag does not match, the
  // Range header is dropped and the whole file is sent.
  const std::vector<Case> cases = {
      {{{"If-Modified-Since", at}}, 304, ""},
      {{{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304, ""},
      {{{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304, ""},
      {{{"If-Modified-Since", before}}, 200, "0123456789abcdefghij"},
      {{{"If-Modified-Since", "garbage"}}, 200, "0123456789abcdefghij"},
      {{{"If-Unmodified-Since", before}}, 412, ""},
      {{{"If-Unmodified-Since", at}}, 200, "0123456789abcdefghij"},
      {{{"If-None-Match", "*"}}, 304, ""},
      {{{"If-None-Match", "\"x\""}, {"If-Modified-Since", at}}, 200, "0123456789abcdefghij"},
      {{{"If-Match", "\"x\""}}, 412, ""},
      {{{"Range", "bytes=0-1"}, {"If-Range", at}}, 206, "01"},
      {{{"Range", "bytes=0-1"}, {"If-Range", before}}, 200, "0123456789abcdefghij"},
      {{{"Range", "bytes=0-1"}, {"If-Range", "\"etag\""}}, 200, "0123456789abcdefghij"},
  };
  for (const auto& c : cases) {
    auto w = serve(request("GET", "/download", c.headers));
    // The failure message reads the first header, so every case needs at least one.
    EXPECT_EQ(w.code, c.code) << c.headers[0].first << ": " << c.headers[0].second;
    EXPECT_EQ(w.body, c.body) << c.headers[0].first << ": " << c.headers[0].second;
    // A 304 has no body, so a Content-Type left on it would describe nothing.
    if (c.code == 304) {
      EXPECT_FALSE(w.sent.Has("Content-Type"));
    }
  }
}

TEST_F(ServeFileTest, PresetContentTypeIsKept) {
  ResponseRecorder w;
  w.Header().Set("Content-Type", "application/x-custom");
  ServeFile(w, request("GET", "/download"), file_);
  EXPECT_EQ(w.sent.Get("Content-Type"), "application/x-custom");
}

// ---- The download route
// ----------------------------------------------------------------------------

TEST(Download, Answers) {
  TempDir dir;
  // The quotes in the name test the escaping in Content-Disposition further down.
  std::string quoted = dir.Write("say \"hi\".bin", "xyz");
  std::string plain = dir.Write("notes.md", "# notes");
  auto get = [](const std::string& target) {
    ResponseRecorder w;
    // The expected token contains a space, so the cases also cover the decoding of "+" and "%20"
    // in the query.
    serveDownload(w, request("GET", target), "tok en");
    return w;
  };
  // Paths are escaped so that characters such as the quotes above survive as part of the query
  // value.
  auto escape = [](const std::string& p) { return transport::EscapePath(p); };

  struct Case {
    std::string target;
    int code;
    std::string body;
  };
  // The token is checked before the path, so a valid path without the right token still gets 401.
  // "tok%20en%20" decodes to the token plus a trailing space, which is not trimmed away, while a
  // path of only spaces counts as missing. The "%00.txt" case must not be cut at the zero byte, or
  // it would open notes.md. In the last case the folder x does not exist, so the path has to be
  // cleaned as text before it is opened.
  const std::vector<Case> cases = {
      {"/download", 401, "unauthorized\n"},
      {"/download?path=" + escape(plain), 401, "unauthorized\n"},
      {"/download?token=tok&path=" + escape(plain), 401, "unauthorized\n"},
      {"/download?token=tok%20en%20", 401, "unauthorized\n"},
      {"/download?token=tok+en", 400, "path is required\n"},
      {"/download?token=tok+en&path=%20%20", 400, "path is required\n"},
      {"/download?token=tok+en&path=" + escape(dir.path()), 400, "path is a directory\n"},
      {"/download?token=tok+en&path=" + escape(dir.path() + "/missing"), 400, "file not found\n"},
      {"/download?token=tok+en&path=" + escape(plain) + "%00.txt", 400, "file not found\n"},
      {"/download?token=tok+en&path=" + escape(plain), 200, "# notes"},
      {"/download?token=tok+en&path=" + escape(dir.path() + "/./x/../notes.md"), 200, "# notes"},
  };
  for (const auto& c : cases) {
    auto w = get(c.target);
    EXPECT_EQ(w.code, c.code) << c.target;
    EXPECT_EQ(w.body, c.body) << c.target;
    // Errors are sent as plain text with nosniff, so a browser does not guess another type from
    // the message.
    if (c.code >= 400) {
      EXPECT_EQ(w.sent.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.sent.Get("X-Content-Type-Options"), "nosniff");
    }
  }
  auto md = get("/download?token=tok+en&path=" + escape(plain));
  EXPECT_EQ(md.sent.Get("Content-Disposition"), "attachment; filename=\"notes.md\"");
  EXPECT_EQ(md.sent.Get("Content-Type"), "text/markdown; charset=utf-8");

  auto q = get("/download?token=tok+en&path=" + escape(quoted));
  EXPECT_EQ(q.code, 200);
  EXPECT_EQ(q.sent.Get("Content-Disposition"), "attachment; filename=\"say \\\"hi\\\".bin\"");
  EXPECT_EQ(q.sent.Get("Content-Type"), "application/octet-stream");
}

// A FIFO, a device or a socket is refused at once, on the route's own check and, for a path
// that turned into one after that check, when the file is opened. Each request runs on a
// thread of its own: one that still waits after a few seconds is released by opening the
// FIFO's other end, so the test fails instead of hanging.
TEST(Download, RefusesEveryPathThatIsNotARegularFileAtOnce) {
  TempDir dir;
  const std::string fifo = dir.File("pipe.bin");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string target = "/download?token=tok&path=";
  auto fifoTree = DirFS(dir.path());
  struct Case {
    std::string name;
    std::function<ResponseRecorder()> serve;
  };
  // The route cases meet the route's own check first. Calling ServeFile directly skips that check,
  // so there the refusal must come from opening the file, and the last case takes the same path
  // through a folder tree. The lambdas capture locals by reference, which holds because each
  // answer is collected before the test function returns.
  const std::vector<Case> cases = {
      {"route, FIFO",
       [&] {
         ResponseRecorder w;
         serveDownload(w, request("GET", target + transport::EscapePath(fifo)), "tok");
         return w;
       }},
      {"route, device",
       [&] {
         ResponseRecorder w;
         serveDownload(w, request("GET", target + "/dev/zero"), "tok");
         return w;
       }},
      {"opened after the check, FIFO",
       [&] {
         ResponseRecorder w;
         ServeFile(w, request("GET", "/download"), fifo);
         return w;
       }},
      {"opened after the check, device",
       [&] {
         ResponseRecorder w;
         ServeFile(w, request("GET", "/download"), "/dev/zero");
         return w;
       }},
      {"file tree on disk, FIFO",
       [&] {
         ResponseRecorder w;
         auto r = request("GET", "/pipe.bin");
         FileServer(fifoTree)(w, r);
         return w;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The async policy forces a new thread. A deferred call would not start until get(), and the
    // timed wait could never report it ready.
    auto answer = std::async(std::launch::async, c.serve);
    if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer after 5 s";
      // O_NONBLOCK keeps this open from waiting as well: with no reader on the FIFO it fails at
      // once, hence the check before closing.
      int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    ResponseRecorder w = answer.get();
    EXPECT_EQ(w.code, 400);
    EXPECT_EQ(w.body, "path is not a regular file\n");
  }
}

// Only the last element counts, after either kind of slash, so the dot in the folder "a.d" gives
// README no extension. Case is ignored, and an unknown or empty extension falls back to
// application/octet-stream.
TEST(Download, ContentTypeByLastElement) {
  EXPECT_EQ(downloadContentType("/a/b.PNG"), "image/png");
  EXPECT_EQ(downloadContentType("C:\\x\\app.wasm"), "application/wasm");
  EXPECT_EQ(downloadContentType("/a.d/README"), "application/octet-stream");
  EXPECT_EQ(downloadContentType("/a/b.unknownext"), "application/octet-stream");
  EXPECT_EQ(downloadContentType("/a/b."), "application/octet-stream");
}

// ---- The static tree
// -----------------------------------------------------------------------------------

class StaticTreeTest : public ::testing::Test {
 protected:
  // The font's data needs an explicit length of 5, because a view built from the bare literal
  // would stop before the zero byte. The hidden file is listed so that a test can show it is not
  // served.
  StaticTreeTest()
      : handler_(staticHandler(EmbeddedFS({
            {"index.html", "<!doctype html><p>home</p>"},
            {"app.js", "console.log(1)"},
            {"UPPER.JS", "x"},
            {"assets/style.css", "p{}"},
            {"assets/fonts/a.woff2", std::string_view("wOF2\0", 5)},
            {"docs/index.html", "<p>docs</p>"},
            {".hidden", "secret"},
        }))) {}
  // Requests pass through a mux with a second route, so path cleaning and route choice happen
  // before the static handler sees anything.
  ResponseRecorder get(const std::string& target, const std::string& method = "GET") {
    ResponseRecorder w;
    auto r = request(method, target);
    transport::ServeMux mux;
    mux.Handle("/ws",
               [](transport::ResponseWriter& w, transport::HttpRequest&) { w.Write("gateway"); });
    // The "/" pattern takes whatever no other pattern matches. "/ws" has no trailing slash and
    // matches only exactly, so "/ws/" and "/ws/x" end up here and give 404.
    mux.Handle("/", handler_);
    mux.ServeHTTP(w, r);
    return w;
  }
  transport::HandlerFunc handler_;
};

TEST_F(StaticTreeTest, Cases) {
  struct Case {
    std::string target;
    int code;
    std::string location;
    std::string type;
    std::string bodyPart;
  };
  // The file server redirects with relative locations such as "docs/" or "../style.css" and keeps
  // the query, as in "./?x=1". The mux redirects uncleaned paths with absolute ones:
  // "/assets/%2e%2e/app.js" is decoded, then cleaned to "/app.js". A folder without index.html is
  // listed in name order, with a slash after subfolders.
  const std::vector<Case> cases = {
      {"/", 200, "", "text/html; charset=utf-8", "home"},
      {"/index.html", 301, "./", "", ""},
      {"/docs/index.html?x=1", 301, "./?x=1", "", ""},
      {"/docs", 301, "docs/", "", ""},
      {"/docs/", 200, "", "text/html; charset=utf-8", "docs"},
      {"/assets", 301, "assets/", "", ""},
      {"/assets/", 200, "", "text/html; charset=utf-8",
       "<a href=\"fonts/\">fonts/</a>\n<a href=\"style.css\">style.css</a>\n"},
      {"/assets/style.css", 200, "", "text/css; charset=utf-8", "p{}"},
      {"/assets/style.css/", 301, "../style.css", "", ""},
      {"/assets/fonts/a.woff2", 200, "", "font/woff2", "wOF2"},
      {"/app.js", 200, "", "application/javascript", "console.log(1)"},
      {"/UPPER.JS", 200, "", "text/javascript; charset=utf-8", "x"},
      {"/missing.js", 404, "", "text/plain; charset=utf-8", "404 page not found\n"},
      {"/missing", 404, "", "text/plain; charset=utf-8", "404 page not found\n"},
      {"/.hidden", 404, "", "text/plain; charset=utf-8", "404 page not found\n"},
      {"/api/tts/synthesize", 404, "", "text/plain; charset=utf-8", "404 page not found\n"},
      {"/ws", 200, "", "", "gateway"},
      {"/ws/", 404, "", "text/plain; charset=utf-8", "404 page not found\n"},
      {"/ws/x", 404, "", "text/plain; charset=utf-8", "404 page not found\n"},
      {"/../etc/passwd", 301, "/etc/passwd", "text/html; charset=utf-8", ""},
      {"/assets/%2e%2e/app.js", 301, "/app.js", "text/html; charset=utf-8", ""},
      {"//ws", 301, "/ws", "text/html; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    auto w = get(c.target);
    EXPECT_EQ(w.code, c.code) << c.target;
    EXPECT_EQ(w.sent.Get("Location"), c.location) << c.target;
    // An empty type skips this check, whereas an empty location is compared above and so demands
    // that there is no redirect.
    if (!c.type.empty()) {
      EXPECT_EQ(w.sent.Get("Content-Type"), c.type) << c.target;
    }
    // An empty bodyPart is found in any body, so those cases leave the body unchecked.
    EXPECT_NE(w.body.find(c.bodyPart), std::string::npos) << c.target << ": " << w.body;
    // Compiled-in files carry no modification time.
    EXPECT_FALSE(w.sent.Has("Last-Modified")) << c.target;
  }
}

TEST_F(StaticTreeTest, HeadAndRangesOnCompiledInFiles) {
  auto head = get("/app.js", "HEAD");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.sent.Get("Content-Length"), "14");

  ResponseRecorder w;
  auto r =
      request("GET", "/app.js",
              {{"Range", "bytes=0-6"}, {"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}});
  // The handler is called directly because get() has no way to pass headers. Bytes 0 to 6 are the
  // seven letters of "console".
  handler_(w, r);
  EXPECT_EQ(w.code, 206);  // no modification time: the condition does not apply
  EXPECT_EQ(w.body, "console");
}

}  // namespace
}  // namespace quarvel::app
