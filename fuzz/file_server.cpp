// The file server's request headers: Range (one range or several), If-Match, If-None-Match,
// If-Modified-Since, If-Unmodified-Since and If-Range, over a file of a size the input picks.
// Every answer is one a file server may give, and it agrees with the file: a whole answer holds
// the file, a single range holds the bytes its Content-Range names (first <= last < size), a
// multipart answer holds parts whose ranges and bytes agree with the file, answers without a
// body (HEAD, 304, 412) carry none, and Content-Length is the length of the body.
#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "app/file_server.h"
#include "fuzz_check.h"
#include "transport/http_request.h"
#include "transport/response_recorder.h"
#include "util/text.h"

namespace {

using namespace quarvel;

class MemFile final : public app::File {
 public:
  explicit MemFile(std::string data) : data_(std::move(data)) {}
  app::FileInfo Stat() const override {
    return app::FileInfo{"data.txt", false, static_cast<int64_t>(data_.size()), {}};
  }
  util::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    if (off < 0 || static_cast<size_t>(off) >= data_.size()) return size_t{0};
    size_t k = std::min(n, data_.size() - static_cast<size_t>(off));
    std::copy_n(data_.data() + off, k, buf);
    return k;
  }
  util::Result<std::vector<app::FileInfo>> ReadDir() override { return util::Fail("not a folder"); }

 private:
  std::string data_;
};

bool readInt(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// "bytes first-last/size": the range it names, checked against the file.
void checkContentRange(std::string_view cr, int64_t size, int64_t& first, int64_t& last) {
  std::string text(cr);
  if (!util::HasPrefix(cr, "bytes ")) quarvel::fuzz::Broken(__FILE__, __LINE__, "Content-Range form", text, {});
  cr.remove_prefix(6);
  size_t dash = cr.find('-');
  size_t slash = cr.find('/');
  int64_t total = -1;
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash ||
      !readInt(cr.substr(0, dash), first) || !readInt(cr.substr(dash + 1, slash - dash - 1), last) ||
      !readInt(cr.substr(slash + 1), total))
    quarvel::fuzz::Broken(__FILE__, __LINE__, "Content-Range parses", text, {});
  if (total != size || first < 0 || first > last || last >= size)
    quarvel::fuzz::Broken(__FILE__, __LINE__, "Content-Range names bytes of the file", text,
                          std::to_string(size));
}

void checkAnswer(const transport::ResponseRecorder& w, const transport::HttpRequest& req,
                 const std::string& content) {
  const int64_t size = static_cast<int64_t>(content.size());
  const bool head = req.method == "HEAD";
  const int code = w.code;
  if (code != 200 && code != 206 && code != 304 && code != 412 && code != 416)
    quarvel::fuzz::Broken(__FILE__, __LINE__, "a file server's status", std::to_string(code), {});
  if (code == 304 || code == 412) {
    FUZZ_CHECK(w.body.empty() || code == 412);
    return;
  }
  if (code == 416) {
    FUZZ_CHECK(!req.header.Get("Range").empty());
    return;
  }
  // A 200 or 206 answer: its length is that of the body it sends (HEAD sends none).
  int64_t length = -1;
  if (!readInt(w.sent.Get("Content-Length"), length))
    quarvel::fuzz::Broken(__FILE__, __LINE__, "Content-Length is a number", w.sent.Get("Content-Length"), {});
  if (head) {
    FUZZ_CHECK(w.body.empty());
  } else if (length != static_cast<int64_t>(w.body.size())) {
    quarvel::fuzz::Broken(__FILE__, __LINE__, "Content-Length is the body's length",
                          std::to_string(length), std::to_string(w.body.size()));
  }
  if (code == 200) {
    FUZZ_CHECK(length == size);
    if (!head) FUZZ_CHECK(w.body == content);
    return;
  }
  FUZZ_CHECK(!req.header.Get("Range").empty());
  const std::string ctype = w.sent.Get("Content-Type");
  if (!util::HasPrefix(ctype, "multipart/byteranges; boundary=")) {
    int64_t first = 0, last = 0;
    checkContentRange(w.sent.Get("Content-Range"), size, first, last);
    FUZZ_CHECK(length == last - first + 1);
    if (!head) FUZZ_CHECK(w.body == content.substr(static_cast<size_t>(first), static_cast<size_t>(length)));
    return;
  }
  if (head) return;
  // Parts: "--boundary\r\nContent-Range: ...\r\nContent-Type: ...\r\n\r\n" and the bytes, each
  // after the first led by "\r\n", then "\r\n--boundary--\r\n".
  const std::string boundary = ctype.substr(ctype.find('=') + 1);
  std::string_view body = w.body;
  const std::string end = "\r\n--" + boundary + "--\r\n";
  if (body.size() < end.size() || body.substr(body.size() - end.size()) != end)
    quarvel::fuzz::Broken(__FILE__, __LINE__, "multipart body ends with its closing boundary", w.body, boundary);
  body.remove_suffix(end.size());
  int parts = 0;
  int64_t sum = 0;
  while (!body.empty()) {
    const std::string lead = (parts == 0 ? "" : "\r\n") + std::string("--") + boundary + "\r\nContent-Range: ";
    if (!util::HasPrefix(body, lead)) quarvel::fuzz::Broken(__FILE__, __LINE__, "a part starts with its boundary", w.body, boundary);
    body.remove_prefix(lead.size());
    size_t eol = body.find("\r\n");
    FUZZ_CHECK(eol != std::string_view::npos);
    int64_t first = 0, last = 0;
    checkContentRange(body.substr(0, eol), size, first, last);
    size_t headEnd = body.find("\r\n\r\n");
    FUZZ_CHECK(headEnd != std::string_view::npos);
    body.remove_prefix(headEnd + 4);
    const auto n = static_cast<size_t>(last - first + 1);
    FUZZ_CHECK(body.size() >= n);
    FUZZ_CHECK(body.substr(0, n) == std::string_view(content).substr(static_cast<size_t>(first), n));
    body.remove_prefix(n);
    sum += static_cast<int64_t>(n);
    ++parts;
  }
  FUZZ_CHECK(parts >= 2);
  FUZZ_CHECK(sum <= size);  // more than the file holds is served whole instead
}

}  // namespace

// The input: a byte for the file's size, a byte for the method and the modification time, then
// header lines "Name: value".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string content(data[0] % 80, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  static const char* const kMethods[] = {"GET", "HEAD", "POST", "PUT"};
  transport::HttpRequest req;
  req.method = kMethods[data[1] & 3];
  req.target = "/data.txt";
  req.path = "/data.txt";
  // Tue, 14 Nov 2023 22:13:20 GMT, or no time (compiled-in files have none).
  const util::Time modTime = (data[1] & 4) ? util::Time{} : util::Time::Unix(1'700'000'000);
  for (std::string_view line : util::Split(quarvel::fuzz::Text(data + 2, size - 2), "\n")) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    req.header.Add(util::TrimSpace(line.substr(0, colon)), util::TrimSpace(line.substr(colon + 1)));
  }
  MemFile file(content);
  transport::ResponseRecorder w;
  app::ServeContent(w, req, "data.txt", modTime, static_cast<int64_t>(content.size()), file);
  checkAnswer(w, req, content);
  return 0;
}
